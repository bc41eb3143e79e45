#include "base/net/test/test_relay.h"

#include "base/logging.h"
#include "proto/relay.pb.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace base::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Larger than the clients' own limit, so that an oversized message reaches the other end and is
// refused there.
constexpr size_t kMaxRelayedMessage = 64 * 1024 * 1024;

constexpr std::chrono::seconds kStopGrace{5};

// Pause before a failed accept is tried again, doubled after each failure in a row: running out
// of descriptors lasts until some connection goes.
constexpr std::chrono::milliseconds kMinAcceptRetryDelay{10};
constexpr std::chrono::milliseconds kMaxAcceptRetryDelay{1000};

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

using Message = std::shared_ptr<const std::string>;

} // namespace

// One accepted connection, whichever stream it runs over. Lives on the relay's thread.
class RelaySession : public std::enable_shared_from_this<RelaySession>
{
public:
    virtual ~RelaySession() = default;

    // A message from the other end; an empty pointer asks for a close with code 1000.
    virtual void enqueue(Message message) = 0;
    // Ends every operation of the session.
    virtual void shutdown() = 0;

    // Messages that arrived before the other end registered, and their bytes.
    std::deque<Message> waiting_for_partner;
    size_t waiting_bytes = 0;
    std::string connection_id;
};

class TestRelay::Impl : public std::enable_shared_from_this<TestRelay::Impl>
{
public:
    explicit Impl(const Options& options)
        : options_(options), mode_(options.mode), error_code_(options.error_code)
    {}

    bool start();
    void stop();

    Options options_;
    asio::io_context io_context_;
    std::optional<asio::ssl::context> ssl_context_;
    tcp::acceptor acceptor_{io_context_};
    asio::steady_timer accept_retry_timer_{io_context_};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    uint16_t port_ = 0;

    mutable std::mutex lock_;
    Mode mode_;
    int error_code_;
    std::vector<Registration> registrations_;
    size_t connection_count_ = 0;

    // Relay thread only.
    std::map<std::string, std::vector<std::weak_ptr<RelaySession>>> pairs_;
    std::set<std::shared_ptr<RelaySession>> sessions_;

    std::shared_ptr<RelaySession> partnerOf(const RelaySession& session);
    void registerSession(const std::shared_ptr<RelaySession>& session);
    void unregisterSession(const std::shared_ptr<RelaySession>& session);

private:
    asio::awaitable<void> acceptLoop();
};

namespace {

template <class NextLayer>
class Session final : public RelaySession
{
public:
    Session(TestRelay::Impl* relay, NextLayer&& next_layer)
        : relay_(relay),
          stream_(std::move(next_layer)),
          timer_(stream_.get_executor()),
          deadline_timer_(stream_.get_executor())
    {
        timer_.expires_at(asio::steady_timer::time_point::max());
        std::scoped_lock lock(relay_->lock_);
        options_ = relay_->options_;
        options_.mode = relay_->mode_;
        options_.error_code = relay_->error_code_;
        ++relay_->connection_count_;
    }

    void start()
    {
        // The whole set-up, TLS to registration, within the limit.
        deadline_timer_.expires_after(options_.handshake_timeout);
        deadline_timer_.async_wait(
            [weak = std::weak_ptr<Session>(self())](const error_code& error) {
                if (error)
                    return;
                if (std::shared_ptr<Session> session = weak.lock())
                {
                    LOG(WARNING) << "Test relay: closing a connection that did not register in time";
                    session->shutdown();
                }
            });

        asio::co_spawn(stream_.get_executor(), run(),
                       [self = self()](std::exception_ptr) { self->finish(); });
    }

    void enqueue(Message message) final
    {
        if (message)
        {
            if (outgoing_bytes_ + message->size() > options_.max_queued_bytes)
            {
                LOG(WARNING) << "Test relay: closing a connection that does not read ("
                             << outgoing_bytes_ << " bytes wait for it)";
                shutdown();
                return;
            }
            outgoing_bytes_ += message->size();
        }
        outgoing_.push_back(std::move(message));
        if (!writing_)
        {
            writing_ = true;
            asio::co_spawn(stream_.get_executor(), writeLoop(),
                           [self = self()](std::exception_ptr) { self->writing_ = false; });
        }
    }

    void shutdown() final
    {
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).socket().close(ignored);
        timer_.cancel();
        deadline_timer_.cancel();
    }

private:
    static constexpr bool kSecure = !std::is_same_v<NextLayer, beast::tcp_stream>;

    std::shared_ptr<Session> self()
    {
        return std::static_pointer_cast<Session>(shared_from_this());
    }

    void finish()
    {
        auto self = shared_from_this();
        relay_->unregisterSession(self);
        relay_->sessions_.erase(self);
        shutdown();
    }

    // Closes the connection once it has been quiet (no message, no ping) for the idle limit.
    void watchIdle()
    {
        deadline_timer_.expires_at(last_activity_ + options_.idle_timeout);
        deadline_timer_.async_wait([weak = std::weak_ptr<Session>(self())](const error_code& error) {
            if (error)
                return;
            std::shared_ptr<Session> session = weak.lock();
            if (!session)
                return;
            if (asio::steady_timer::clock_type::now() <
                session->last_activity_ + session->options_.idle_timeout)
            {
                session->watchIdle();
                return;
            }
            LOG(WARNING) << "Test relay: closing a connection that has been quiet too long";
            session->shutdown();
        });
    }

    asio::awaitable<void> readUntilClosed()
    {
        beast::flat_buffer buffer;
        for (;;)
        {
            auto [error, size] = co_await stream_.async_read(buffer, kAsTuple);
            if (error)
                co_return;
            buffer.consume(buffer.size());
        }
    }

    asio::awaitable<void> run()
    {
        const TestRelay::Options& options = options_;

        std::string sni;
        if constexpr (kSecure)
        {
            auto [error] = co_await stream_.next_layer().async_handshake(
                asio::ssl::stream_base::server, kAsTuple);
            if (error)
                co_return;
            if (const char* name = SSL_get_servername(stream_.next_layer().native_handle(),
                                                      TLSEXT_NAMETYPE_host_name))
                sni = name;
        }

        if (options.silent_handshake)
        {
            // Take whatever arrives and never answer.
            std::array<char, 4096> sink;
            for (;;)
            {
                auto [error, size] =
                    co_await stream_.next_layer().async_read_some(asio::buffer(sink), kAsTuple);
                if (error)
                    co_return;
            }
        }

        beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        {
            auto [error, size] =
                co_await http::async_read(stream_.next_layer(), buffer, request, kAsTuple);
            if (error)
                co_return;
        }

        stream_.read_message_max(kMaxRelayedMessage);
        stream_.auto_fragment(false);
        websocket::stream_base::timeout timeout;
        timeout.handshake_timeout = options.handshake_timeout;
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        stream_.set_option(timeout);
        {
            auto [error] = co_await stream_.async_accept(request, kAsTuple);
            if (error)
                co_return;
        }

        buffer.clear();
        {
            auto [error, size] = co_await stream_.async_read(buffer, kAsTuple);
            if (error)
                co_return;
        }

        // Registered: from now on only a quiet connection is closed.
        last_activity_ = asio::steady_timer::clock_type::now();
        watchIdle();
        stream_.control_callback([this](websocket::frame_type, beast::string_view) {
            last_activity_ = asio::steady_timer::clock_type::now();
        });
        const std::string registration = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        proto::Request parsed;
        parsed.ParseFromString(registration);
        {
            std::scoped_lock lock(relay_->lock_);
            registration_index_ = relay_->registrations_.size();
            relay_->registrations_.push_back({std::string(request.target()),
                                              std::string(request[http::field::host]), registration,
                                              sni});
        }

        stream_.binary(true);

        switch (options.mode)
        {
            case TestRelay::Mode::SILENT:
                co_await readUntilClosed();
                co_return;

            case TestRelay::Mode::DROP:
                shutdown();
                co_return;

            case TestRelay::Mode::CLOSE:
                co_await stream_.async_close(websocket::close_code::normal, kAsTuple);
                co_await readUntilClosed();
                co_return;

            case TestRelay::Mode::ANSWER_GARBAGE:
            {
                // A field tag that is cut short: no parser takes this for a message.
                static const uint8_t kGarbage[] = {0xFF, 0xFF, 0xFF, 0xFF};
                co_await stream_.async_write(asio::buffer(kGarbage), kAsTuple);
                co_await readUntilClosed();
                co_return;
            }

            case TestRelay::Mode::ANSWER_ERR:
            {
                proto::Response response;
                response.set_connection_id(parsed.connection_id());
                response.set_status(proto::Response::ERR);
                if (options.error_code >= 0)
                {
                    response.mutable_error()->set_code(
                        static_cast<proto::Response::Error::Code>(options.error_code));
                    response.mutable_error()->set_message("refused by the test relay");
                }
                const std::string bytes = response.SerializeAsString();
                co_await stream_.async_write(asio::buffer(bytes), kAsTuple);
                co_await readUntilClosed();
                co_return;
            }

            case TestRelay::Mode::STREAM_FRAGMENTS:
            {
                // One message that never ends: the first frame opens it, every later one
                // continues it.
                static const uint8_t kByte[] = {0x5A};
                for (;;)
                {
                    auto [error, size] =
                        co_await stream_.async_write_some(false, asio::buffer(kByte), kAsTuple);
                    if (error)
                        co_return;
                    if (options.stream_interval.count() > 0)
                    {
                        timer_.expires_after(options.stream_interval);
                        auto [wait_error] = co_await timer_.async_wait(kAsTuple);
                        if (wait_error)
                            co_return;
                    }
                }
            }

            case TestRelay::Mode::ANSWER_OK:
            case TestRelay::Mode::STALL:
            case TestRelay::Mode::STREAM_MESSAGES:
                break;
        }

        proto::Response response;
        response.set_connection_id(
            options.response_id_size < 0
                ? parsed.connection_id()
                : parsed.connection_id().substr(0, static_cast<size_t>(options.response_id_size)));
        response.set_status(proto::Response::OK);
        const std::string bytes = response.SerializeAsString();
        {
            auto [error, size] = co_await stream_.async_write(asio::buffer(bytes), kAsTuple);
            if (error)
                co_return;
        }

        if (options.mode == TestRelay::Mode::STALL)
        {
            co_await timer_.async_wait(kAsTuple);
            co_return;
        }
        if (options.mode == TestRelay::Mode::STREAM_MESSAGES)
        {
            // Framed here, many to a write, so the relay outpaces any reader: each is a final,
            // unmasked binary frame of one byte.
            std::string frames;
            for (int i = 0; i < 16384; ++i)
                frames += "\x82\x01\x5A";
            for (;;)
            {
                auto [error, size] =
                    co_await asio::async_write(stream_.next_layer(), asio::buffer(frames), kAsTuple);
                if (error)
                    co_return;
            }
        }

        connection_id = parsed.connection_id();
        relay_->registerSession(shared_from_this());

        // Each message is read straight into the string that is handed to the other end, with
        // room for as much as the one before, so that it is neither copied nor moved as it grows.
        size_t expected_size = 0;
        for (;;)
        {
            auto message = std::make_shared<std::string>();
            message->reserve(expected_size);
            auto message_buffer = asio::dynamic_buffer(*message, kMaxRelayedMessage);
            auto [error, size] = co_await stream_.async_read(message_buffer, kAsTuple);
            if (error == websocket::error::closed && !close_sent_)
            {
                std::scoped_lock lock(relay_->lock_);
                relay_->registrations_[registration_index_].close_code = stream_.reason().code;
            }
            if (error)
                co_return;
            last_activity_ = asio::steady_timer::clock_type::now();
            expected_size = message->size();

            if (std::shared_ptr<RelaySession> partner = relay_->partnerOf(*this))
            {
                partner->enqueue(std::move(message));
                continue;
            }
            if (waiting_bytes + message->size() > options.max_queued_bytes)
            {
                LOG(WARNING) << "Test relay: closing a connection whose partner does not come ("
                             << waiting_bytes << " bytes wait for it)";
                co_return;
            }
            waiting_bytes += message->size();
            waiting_for_partner.push_back(std::move(message));
        }
    }

    asio::awaitable<void> writeLoop()
    {
        while (!outgoing_.empty())
        {
            Message message = std::move(outgoing_.front());
            outgoing_.pop_front();
            if (message)
                outgoing_bytes_ -= message->size();

            if (!message)
            {
                close_sent_ = true;
                co_await stream_.async_close(websocket::close_code::normal, kAsTuple);
                outgoing_.clear();
                outgoing_bytes_ = 0;
                co_return;
            }

            auto [error, size] = co_await stream_.async_write(asio::buffer(*message), kAsTuple);
            if (error)
            {
                outgoing_.clear();
                outgoing_bytes_ = 0;
                co_return;
            }
        }
    }

    TestRelay::Impl* relay_;
    websocket::stream<NextLayer> stream_;
    asio::steady_timer timer_;
    // First the set-up's limit, then the idle limit.
    asio::steady_timer deadline_timer_;
    TestRelay::Options options_;
    asio::steady_timer::time_point last_activity_;
    std::deque<Message> outgoing_;
    size_t outgoing_bytes_ = 0;
    bool writing_ = false;
    size_t registration_index_ = 0;
    // This end's close was begun by the relay.
    bool close_sent_ = false;
};

} // namespace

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
        for (Message& message : partner->waiting_for_partner)
            session->enqueue(std::move(message));
        partner->waiting_for_partner.clear();
        partner->waiting_bytes = 0;
        for (Message& message : session->waiting_for_partner)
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
            if (!acceptor_.is_open())
                co_return;
            LOG(WARNING) << "Test relay: accept failed: " << error.message();
            accept_retry_timer_.expires_after(retry_delay);
            retry_delay = std::min(retry_delay * 2, kMaxAcceptRetryDelay);
            co_await accept_retry_timer_.async_wait(kAsTuple);
            continue;
        }
        retry_delay = kMinAcceptRetryDelay;

        socket.set_option(tcp::no_delay(true));
        std::shared_ptr<RelaySession> session;
        if (ssl_context_)
        {
            auto typed = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)),
                                                           *ssl_context_));
            typed->start();
            session = typed;
        }
        else
        {
            auto typed = std::make_shared<Session<beast::tcp_stream>>(
                this, beast::tcp_stream(std::move(socket)));
            typed->start();
            session = typed;
        }
        sessions_.insert(session);
    }
}

bool TestRelay::Impl::start()
{
    error_code error;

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
    port_ = acceptor_.local_endpoint().port();

    work_.emplace(io_context_.get_executor());
    asio::co_spawn(io_context_, acceptLoop(), asio::detached);
    thread_ = std::thread([this]() { io_context_.run(); });
    return true;
}

void TestRelay::Impl::stop()
{
    if (!thread_.joinable())
        return;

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
    std::thread waiter([this, &done]() {
        thread_.join();
        done.set_value();
    });
    if (finished.wait_for(kStopGrace) != std::future_status::ready)
        io_context_.stop();
    waiter.join();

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
    std::scoped_lock lock(impl_->lock_);
    return impl_->registrations_;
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
        {"ok", Mode::ANSWER_OK},  {"err", Mode::ANSWER_ERR}, {"garbage", Mode::ANSWER_GARBAGE},
        {"silent", Mode::SILENT}, {"drop", Mode::DROP},      {"close", Mode::CLOSE},
        {"stall", Mode::STALL},   {"stream-fragments", Mode::STREAM_FRAGMENTS},
        {"stream-messages", Mode::STREAM_MESSAGES},
    };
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

} // namespace base::test
