// A clipboard agent for tests: speaks the agent's side of the clipboard pipe like the real one.
// Its clipboard is a mirror: while enabled (after ENABLE, until DISABLE) every clipboard event
// the service sends comes back unchanged as the user's next clipboard change, so that a test
// sees contents cross the pipe both ways. Started by the service as the real agent is (the
// switch "channel_id", and "process" when the service has it); it ends when the pipe closes.

#include "base/command_line.h"
#include "base/ipc/ipc_channel.h"
#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"
#include "host/shared/message_serialization.h"
#include "proto/host_agent.pb.h"

#include <memory>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitConnectFailed = 2;
constexpr int kExitUsage = 64;

// The program's one thread runs everything; the runner only takes its quit, so no thread check.
class FakeClipboardAgent final : public base::IpcChannel::Listener
{
public:
    explicit FakeClipboardAgent(std::shared_ptr<base::TaskRunner> task_runner)
        : task_runner_(std::move(task_runner))
    {}

    ~FakeClipboardAgent() final { channel_.setListener(nullptr); }

    bool connect(const std::wstring& channel_id)
    {
        if (!channel_.connect(channel_id))
            return false;
        channel_.setListener(this);
        channel_.resume();
        return true;
    }

private:
    // base::IpcChannel::Listener implementation.
    void onIpcDisconnected() final { task_runner_->postQuit(); }

    void onIpcMessageReceived(const base::ByteArray& buffer) final
    {
        proto::internal::ServiceToClipboard message;
        if (!message.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
            return;

        proto::internal::ClipboardToService reply;
        switch (message.message_case())
        {
            case proto::internal::ServiceToClipboard::kControl:
                if (message.control().action() == proto::internal::DesktopControl::ENABLE)
                    enabled_ = true;
                else if (message.control().action() == proto::internal::DesktopControl::DISABLE)
                    enabled_ = false;
                return;
            case proto::internal::ServiceToClipboard::kClipboardEvent:
                *reply.mutable_clipboard_event() = message.clipboard_event();
                break;
            case proto::internal::ServiceToClipboard::kTextClipboardEvent:
                *reply.mutable_text_clipboard_event() = message.text_clipboard_event();
                break;
            default:
                return;
        }

        if (enabled_)
            channel_.send(host::serializeMessage(reply));
    }

    std::shared_ptr<base::TaskRunner> task_runner_;
    base::IpcChannel channel_;
    bool enabled_ = false;
};

} // namespace

int main()
{
    base::CommandLine::init();
    const std::wstring channel_id =
        base::CommandLine::forCurrentProcess()->switchValue(L"channel_id");
    if (channel_id.empty())
        return kExitUsage;

    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    FakeClipboardAgent agent(loop.taskRunner());
    if (!agent.connect(channel_id))
        return kExitConnectFailed;
    loop.run();
    return kExitOk;
}
