#ifndef BASE_NET_TEST_TEST_RELAY_INTERNAL_H
#define BASE_NET_TEST_TEST_RELAY_INTERNAL_H

// What the test relay's files share: the relay itself (test_relay.cc accepts and pairs) and its
// sessions, one file per stream type (test_relay_session_plain.cc, test_relay_session_secure.cc),
// since each session type instantiates most of Beast and the two compile best apart.

#include "base/net/test/test_relay.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace base::test {

// One accepted connection, whichever stream it runs over. Lives on the relay's thread.
class RelaySession : public std::enable_shared_from_this<RelaySession>
{
public:
    using Message = std::shared_ptr<const std::string>;

    virtual ~RelaySession() = default;

    // A message from the other end; an empty pointer asks for a close with code 1000.
    virtual void enqueue(Message message) = 0;
    // Ends every operation of the session.
    virtual void shutdown() = 0;
    // Bytes of the messages waiting to be written to this end.
    virtual size_t outgoingBytes() const = 0;
    // Ends the wait of a reading loop that waits for room at its partner.
    virtual void wakeReader() = 0;

    // The partner whose reading waits until this end's outgoing bytes fall within the window.
    std::weak_ptr<RelaySession> blocked_sender;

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
    boost::asio::io_context io_context_;
    std::optional<boost::asio::ssl::context> ssl_context_;
    boost::asio::ip::tcp::acceptor acceptor_{io_context_};
    boost::asio::steady_timer accept_retry_timer_{io_context_};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
    uint16_t port_ = 0;

    mutable std::mutex lock_;
    Mode mode_;
    int error_code_;
    std::vector<Registration> registrations_;
    size_t connection_count_ = 0;
    // Bytes of the messages carried from one end to its partner.
    std::atomic<uint64_t> bytes_relayed_{0};

    // Relay thread only.
    std::map<std::string, std::vector<std::weak_ptr<RelaySession>>> pairs_;
    std::set<std::shared_ptr<RelaySession>> sessions_;

    std::shared_ptr<RelaySession> partnerOf(const RelaySession& session);
    void registerSession(const std::shared_ptr<RelaySession>& session);
    void unregisterSession(const std::shared_ptr<RelaySession>& session);

private:
    boost::asio::awaitable<void> acceptLoop();
};

// Start a session on an accepted connection; the session keeps itself alive until its socket
// closes. Relay thread only.
std::shared_ptr<RelaySession> startPlainSession(TestRelay::Impl* relay,
                                                boost::asio::ip::tcp::socket socket);
std::shared_ptr<RelaySession> startSecureSession(TestRelay::Impl* relay,
                                                 boost::asio::ip::tcp::socket socket,
                                                 boost::asio::ssl::context& context);

} // namespace base::test

#endif // BASE_NET_TEST_TEST_RELAY_INTERNAL_H
