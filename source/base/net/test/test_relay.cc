/*
 * Accepts connections on a private thread and pairs up sessions that register the same connection
 * id. start opens the listener and launches acceptLoop, which makes a plain or TLS session for an
 * accepted socket. Sessions meet through pairs_, where registerSession hands over messages that
 * came early and unregisterSession closes the end left behind. stop posts the shutdown to the
 * private thread and waits for it. The mode, the error code and the records that tests read from
 * other threads are guarded by lock_.
 */
#include "base/net/test/test_relay.h"

#include "base/logging.h"
#include "base/net/test/test_relay_internal.h"
#include "base/test/test_certificates.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <future>

namespace base::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::chrono::seconds kStopGrace{5};

// Pause before a failed accept is tried again, doubled after each failure in a row: running out
// of descriptors lasts until some connection goes.
constexpr std::chrono::milliseconds kMinAcceptRetryDelay{10};
constexpr std::chrono::milliseconds kMaxAcceptRetryDelay{1000};

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

} // namespace

// Returns the first live session under the same id other than the given one, or null. The list
// holds weak pointers, so sessions that are already gone are skipped here.
std::shared_ptr<RelaySession> TestRelay::Impl::partnerOf(const RelaySession& session)
{
    auto it = pairs_.find(session.connection_id);
    if (it == pairs_.end())
        return nullptr;
    for (const auto& weak : it->second)
    {
        std::shared_ptr<RelaySession> other = weak.lock();
        if (other && other.get() != &session)
            return other;
    }
    return nullptr;
}

void TestRelay::Impl::registerSession(const std::shared_ptr<RelaySession>& session)
{
    auto& members = pairs_[session->connection_id];
    members.push_back(session);

    if (std::shared_ptr<RelaySession> partner = partnerOf(*session))
    {
        // Each end's early messages go to the other end in the order they were stored. They are
        // moved out, so the lists hold only emptied entries afterwards and are cleared together
        // with their byte counts.
        for (RelaySession::Message& message : partner->waiting_for_partner)
            session->enqueue(std::move(message));
        partner->waiting_for_partner.clear();
        partner->waiting_bytes = 0;
        for (RelaySession::Message& message : session->waiting_for_partner)
            partner->enqueue(std::move(message));
        session->waiting_for_partner.clear();
        session->waiting_bytes = 0;
    }
}

void TestRelay::Impl::unregisterSession(const std::shared_ptr<RelaySession>& session)
{
    auto it = pairs_.find(session->connection_id);
    if (it == pairs_.end() || session->connection_id.empty())
        return;

    std::shared_ptr<RelaySession> partner = partnerOf(*session);

    auto& members = it->second;
    // Drops this session and entries whose session is already gone, so that an id with no live end
    // leaves pairs_ altogether.
    std::erase_if(members, [&](const std::weak_ptr<RelaySession>& weak) {
        std::shared_ptr<RelaySession> member = weak.lock();
        return !member || member == session;
    });
    if (members.empty())
        pairs_.erase(it);

    // One end left: the other end hears a normal close.
    if (partner)
        partner->enqueue(nullptr);
}

asio::awaitable<void> TestRelay::Impl::acceptLoop()
{
    std::chrono::milliseconds retry_delay = kMinAcceptRetryDelay;
    for (;;)
    {
        auto [error, socket] = co_await acceptor_.async_accept(kAsTuple);
        if (error)
        {
            // A closed acceptor means stop was called; other errors are treated as passing.
            if (!acceptor_.is_open())
                co_return;
            LOG(WARNING) << "Test relay: accept failed: " << error.message();
            // Failures in a row wait 10, 20, 40 and so on up to 640 ms, then 1000 ms each; one
            // success starts over at 10.
            accept_retry_timer_.expires_after(retry_delay);
            retry_delay = std::min(retry_delay * 2, kMaxAcceptRetryDelay);
            // stop cancels this wait; the next accept then fails on the closed acceptor and the
            // loop ends.
            co_await accept_retry_timer_.async_wait(kAsTuple);
            continue;
        }
        retry_delay = kMinAcceptRetryDelay;

        socket.set_option(tcp::no_delay(true));
        std::shared_ptr<RelaySession> session =
            ssl_context_ ? startSecureSession(this, std::move(socket), *ssl_context_)
                         : startPlainSession(this, std::move(socket));
        sessions_.insert(session);
    }
}

bool TestRelay::Impl::start()
{
    error_code error;

    // With only one of the two files set the relay stays plain. Whether ssl_context_ holds a value
    // decides the kind of session and the result of isSecure.
    if (!options_.cert_file.empty() && !options_.key_file.empty())
    {
        ssl_context_.emplace(asio::ssl::context::tls_server);
        ssl_context_->set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        ssl_context_->use_certificate_chain_file(options_.cert_file, error);
        if (!error)
            ssl_context_->use_private_key_file(options_.key_file, asio::ssl::context::pem, error);
        if (error)
        {
            LOG(ERROR) << "Test relay cannot load its certificate: " << error.message();
            return false;
        }
    }

    const auto address = asio::ip::make_address(options_.address, error);
    if (error)
    {
        LOG(ERROR) << "Test relay address: " << error.message();
        return false;
    }

    const tcp::endpoint endpoint(address, options_.port);
    // Each step runs only if the one before succeeded, so error keeps the first failure for the
    // log line.
    acceptor_.open(endpoint.protocol(), error);
    if (!error)
        acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor_.bind(endpoint, error);
    if (!error)
        acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error)
    {
        LOG(ERROR) << "Test relay cannot listen on " << options_.address << ":" << options_.port
                   << ": " << error.message();
        return false;
    }
    // Asked from the socket, since options_.port may be 0, and stored before the relay's thread
    // starts.
    port_ = acceptor_.local_endpoint().port();

    // Keeps run() from returning while no handler is pending; stop releases it.
    work_.emplace(io_context_.get_executor());
    asio::co_spawn(io_context_, acceptLoop(), asio::detached);
    thread_ = std::thread([this]() { io_context_.run(); });
    return true;
}

// Ends the relay and blocks until its thread is gone. Does nothing before a successful start or on
// a later repeat, as thread_ is not joinable then. It must not be called on the relay's own
// thread, which it would wait for forever.
void TestRelay::Impl::stop()
{
    if (!thread_.joinable())
        return;

    // Done on the relay's thread, since the acceptor, the timer and the sessions are in use there.
    asio::post(io_context_, [this]() {
        error_code ignored;
        acceptor_.close(ignored);
        accept_retry_timer_.cancel();
        for (const auto& session : sessions_)
            session->shutdown();
        work_.reset();
    });

    // Everything ends once its socket is closed; give it a moment, then stop regardless.
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // std::thread has no join with a time limit, so a helper thread joins and the promise lets
    // this one wait with a limit.
    std::thread waiter([this, &done]() {
        thread_.join();
        done.set_value();
    });
    if (finished.wait_for(kStopGrace) != std::future_status::ready)
        io_context_.stop();
    waiter.join();

    // Reached only after the relay's thread has ended, so nothing else is using these containers.
    sessions_.clear();
    pairs_.clear();
}

TestRelay::TestRelay(const Options& options) : impl_(std::make_shared<Impl>(options)) {}

TestRelay::~TestRelay()
{
    stop();
}

bool TestRelay::start()
{
    return impl_->start();
}

void TestRelay::stop()
{
    impl_->stop();
}

uint16_t TestRelay::port() const
{
    return impl_->port_;
}

bool TestRelay::isSecure() const
{
    return impl_->ssl_context_.has_value();
}

// The port is known only after a successful start, so offers must be made after that.
proto::ConnectionOffer TestRelay::offerFor(const std::string& connection_id) const
{
    proto::ConnectionOffer offer;
    offer.set_server_address(isSecure() ? "localhost" : impl_->options_.address);
    offer.set_server_port(port());
    offer.mutable_request()->set_connection_id(connection_id);
    if (!isSecure())
        offer.set_use_tls(false);
    return offer;
}

void TestRelay::setMode(Mode mode)
{
    std::scoped_lock lock(impl_->lock_);
    impl_->mode_ = mode;
}

void TestRelay::setErrorCode(int error_code)
{
    std::scoped_lock lock(impl_->lock_);
    impl_->error_code_ = error_code;
}

std::vector<TestRelay::Registration> TestRelay::registrations() const
{
    // The copy is made under the lock, so the caller can walk it while new registrations arrive.
    std::scoped_lock lock(impl_->lock_);
    return impl_->registrations_;
}

uint64_t TestRelay::bytesRelayed() const
{
    return impl_->bytes_relayed_;
}

size_t TestRelay::connectionCount() const
{
    std::scoped_lock lock(impl_->lock_);
    return impl_->connection_count_;
}

// static
bool TestRelay::parseMode(const std::string& text, Mode* mode)
{
    static const std::pair<const char*, Mode> kModes[] = {
        {"ok", Mode::ANSWER_OK},
        {"err", Mode::ANSWER_ERR},
        {"garbage", Mode::ANSWER_GARBAGE},
        {"silent", Mode::SILENT},
        {"drop", Mode::DROP},
        {"close", Mode::CLOSE},
        {"stall", Mode::STALL},
        {"stream-fragments", Mode::STREAM_FRAGMENTS},
        {"stream-messages", Mode::STREAM_MESSAGES},
    };
    // The match is exact and case-sensitive, so "OK" is refused; without a match the caller's mode
    // keeps its old value.
    for (const auto& [name, value] : kModes)
    {
        if (text == name)
        {
            *mode = value;
            return true;
        }
    }
    return false;
}

std::unique_ptr<TestRelay> startTlsRelay(TestRelay::Options options)
{
    // The trusted pair replaces any certificate paths the caller had set in options.
    const TestCertificates& certificates = trustedRelayCertificates();
    options.cert_file = certificates.cert_file;
    options.key_file = certificates.key_file;
    auto relay = std::make_unique<TestRelay>(options);
    if (!relay->start())
        return nullptr;
    return relay;
}

std::string sequentialId()
{
    // The first byte is 0, so the id must travel as a std::string; read as a C string it would be
    // empty.
    std::string id;
    for (int i = 0; i < 16; ++i)
        id += static_cast<char>(i);
    return id;
}

} // namespace base::test
