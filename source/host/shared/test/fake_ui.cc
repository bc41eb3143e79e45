/*
 * Plays the application's end of the UI pipe, either as the server (serve(), then waitForHost())
 * or as a client (connect()). Both ways end with one channel that has this object as its listener.
 * Each message received is parsed and appended to a list, and waitFor() walks that list with a
 * cursor that lasts from one wait to the next. Sending and disconnecting need the channel to be
 * there.
 */
#include "host/shared/test/fake_ui.h"

#include "base/test/test_loop.h"
#include "host/shared/message_serialization.h"

namespace host::test {

FakeUi::FakeUi() = default;

FakeUi::~FakeUi()
{
    // The channel must not call back into this object while it is being destroyed.
    if (channel_)
        channel_->setListener(nullptr);
}

bool FakeUi::serve()
{
    channel_id_ = base::IpcServer::createUniqueId();
    server_ = std::make_unique<base::IpcServer>();
    return server_->start(channel_id_, this);
}

bool FakeUi::waitForHost(std::chrono::milliseconds timeout)
{
    const bool connected =
        base::test::runLoopUntil([this]() { return channel_ != nullptr; }, timeout);
    // The server goes whether or not the host came, so another wait for a host needs a new
    // serve().
    server_.reset();
    return connected;
}

bool FakeUi::connect(const std::wstring& channel_id)
{
    auto channel = std::make_unique<base::IpcChannel>();
    if (!channel->connect(channel_id))
        return false;
    channel_ = std::move(channel);
    // The listener is set before reading starts, so that the first message already finds it.
    channel_->setListener(this);
    channel_->resume();
    return true;
}

void FakeUi::send(const proto::internal::UiToService& message)
{
    channel_->send(serializeMessage(message));
}

void FakeUi::sendOffer(const proto::ConnectionOffer& offer)
{
    proto::internal::UiToService message;
    *message.mutable_connection_offer() = offer;
    send(message);
}

void FakeUi::sendControl(proto::internal::ServiceControl::Code code,
                         const std::string& connection_id, bool enable)
{
    proto::internal::UiToService message;
    proto::internal::ServiceControl* control = message.mutable_service_control();
    control->set_code(code);
    control->set_connection_id(connection_id);
    control->set_enable(enable);
    send(message);
}

void FakeUi::disconnect()
{
    channel_->disconnect(FROM_HERE);
}

std::optional<proto::internal::ServiceToUi> FakeUi::waitFor(
    const std::function<bool(const proto::internal::ServiceToUi&)>& predicate,
    std::chrono::milliseconds timeout)
{
    std::optional<proto::internal::ServiceToUi> found;
    base::test::runLoopUntil(
        [&]() {
            // Asked once more after the wait: the message found stays the answer, and the ones
            // after it stay for the next wait.
            if (found)
                return true;
            // Messages the predicate turns down are passed for good: a later wait does not see
            // them again, even after a timeout. A test therefore has to wait for messages in the
            // order they come.
            for (; wait_cursor_ < messages_.size(); ++wait_cursor_)
            {
                if (predicate(messages_[wait_cursor_]))
                {
                    // The cursor steps past the match. If message 1 of three matches, the next
                    // wait begins at message 2.
                    found = messages_[wait_cursor_++];
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

bool FakeUi::waitForDisconnect(std::chrono::milliseconds timeout)
{
    return base::test::runLoopUntil([this]() { return disconnected_; }, timeout);
}

void FakeUi::onNewConnection(std::unique_ptr<base::IpcChannel> channel)
{
    // The first host only.
    if (channel_)
        return;
    channel_ = std::move(channel);
    channel_->setListener(this);
    channel_->resume();
}

void FakeUi::onIpcMessageReceived(const base::ByteArray& buffer)
{
    proto::internal::ServiceToUi message;
    // An unparsable message is kept as an empty one, which no test waits for.
    message.ParseFromArray(buffer.data(), static_cast<int>(buffer.size()));
    messages_.push_back(std::move(message));
}

} // namespace host::test
