/*
 * Carries one WebSocket connection of the test relay, with one coroutine that reads and another
 * that writes. run() takes the connection through TLS if there is any, the HTTP upgrade and a
 * first message that registers it, then plays a misbehaving mode or hands each further message to
 * its partner's queue. writeLoop() drains that queue and wakes a partner that stopped reading
 * because the queue had outgrown the forward window. The completion handler of run() holds the
 * session alive and calls finish(), while the deadline handlers hold it weakly. The mode, the
 * error code, the connection count and the registrations sit behind the relay's lock_.
 */
#ifndef BASE_NET_TEST_TEST_RELAY_SESSION_H
#define BASE_NET_TEST_TEST_RELAY_SESSION_H

// The test relay's session over one stream type: the registration, the modes that misbehave on
// purpose, and the forwarding. Included only by the two files that instantiate it.

#include "base/logging.h"
#include "base/net/test/test_relay_internal.h"
#include "proto/relay.pb.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include <mutex>

namespace base::test::relay_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

// Larger than the clients' own limit, so that an oversized message reaches the other end and is
// refused there.
inline constexpr size_t kMaxRelayedMessage = 64 * 1024 * 1024;

// Makes an awaited operation return its error as the first element of a tuple instead of throwing
// it, so a closed socket is an ordinary way out of a loop.
inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// NextLayer is what lies below the WebSocket: a tcp_stream, or a TLS stream over one. Must be
// owned by a shared_ptr, since the coroutines and timers are started with self().
template <class NextLayer>
class Session final : public RelaySession
{
public:
    // Copies the options under the lock and overlays the relay's current mode and error code, so a
    // later change of either reaches new connections and leaves this one as it is.
    Session(TestRelay::Impl* relay, NextLayer&& next_layer)
        : relay_(relay),
          stream_(std::move(next_layer)),
          timer_(stream_.get_executor()),
          deadline_timer_(stream_.get_executor()),
          room_timer_(stream_.get_executor())
    {
        // An expiry that never comes: a wait on this timer ends only when it is cancelled or given
        // a new expiry, which is what the STALL mode relies on.
        timer_.expires_at(asio::steady_timer::time_point::max());
        std::scoped_lock lock(relay_->lock_);
        options_ = relay_->options_;
        options_.mode = relay_->mode_;
        options_.error_code = relay_->error_code_;
        ++relay_->connection_count_;
    }

    // Kept apart from the constructor because self() needs a shared_ptr that already owns the
    // object.
    void start()
    {
        // A window of 4096 asks for buffers of 16384, the minimum; a window of 65536 is asked for
        // as it stands. Zero means no window, and the buffers keep the system's sizes.
        if (options_.forward_window_bytes > 0)
        {
            // The kernel would otherwise take megabytes of either side before TCP pushes back.
            const int buffer_size =
                static_cast<int>(std::max<size_t>(options_.forward_window_bytes, kMinSocketBuffer));
            error_code ignored;
            auto& socket = beast::get_lowest_layer(stream_).socket();
            socket.set_option(asio::socket_base::receive_buffer_size(buffer_size), ignored);
            socket.set_option(asio::socket_base::send_buffer_size(buffer_size), ignored);
        }

        // The whole set-up, TLS to registration, within the limit.
        deadline_timer_.expires_after(options_.handshake_timeout);
        deadline_timer_.async_wait([weak =
                                        std::weak_ptr<Session>(self())](const error_code& error) {
            // Set when the wait was cancelled, either by shutdown() or by watchIdle(), which gives
            // the same timer a new expiry once the connection has registered.
            if (error)
                return;
            if (std::shared_ptr<Session> session = weak.lock())
            {
                LOG(WARNING) << "Test relay: closing a connection that did not register in time";
                session->shutdown();
            }
        });

        // The handler's copy of self() keeps the session alive for as long as run() is under way,
        // and finish() follows however run() ends, by a return or by an exception.
        asio::co_spawn(stream_.get_executor(), run(),
                       [self = self()](std::exception_ptr) { self->finish(); });
    }

    // An empty message has no size and skips the limit. It queues behind what is already there, so
    // earlier messages are written before the close.
    void enqueue(Message message) final
    {
        if (message)
        {
            // The limit itself is still allowed: with a limit of 1000 and 900 bytes waiting, a
            // message of 100 is queued and one of 101 closes the connection.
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
        // A WebSocket stream takes one message write at a time, so a single writeLoop() runs per
        // session. The flag is set before the spawn, so that a second enqueue() only adds to the
        // queue and the running loop picks it up.
        if (!writing_)
        {
            writing_ = true;
            asio::co_spawn(stream_.get_executor(), writeLoop(),
                           [self = self()](std::exception_ptr) { self->writing_ = false; });
        }
    }

    // Closing the socket makes pending reads and writes complete with an error, and cancelling the
    // timers ends the waits on them, so the coroutines run to their end by themselves. A second
    // call does no harm, which matters because finish() calls this again after a timeout or the
    // DROP mode.
    void shutdown() final
    {
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).socket().close(ignored);
        timer_.cancel();
        deadline_timer_.cancel();
        room_timer_.cancel();
        releaseSender(/* always= */ true);
    }

    // Leaves out the message being written at the moment: writeLoop() subtracts its size when it
    // takes it off the queue.
    size_t outgoingBytes() const final { return outgoing_bytes_; }

    // The reading loop tests the queue again after each wake, so waking it too early costs no more
    // than another wait.
    void wakeReader() final { room_timer_.cancel(); }

private:
    // Whatever is not a bare tcp_stream counts as TLS; run() needs this at compile time, because a
    // tcp_stream has no handshake to call.
    static constexpr bool kSecure = !std::is_same_v<NextLayer, beast::tcp_stream>;
    // The smallest socket buffer the relay asks for: below it TCP itself crawls.
    static constexpr size_t kMinSocketBuffer = size_t{16} * 1024;

    // Lets the partner that waits for room here read again: once the room is there, or at
    // once when this end is finished with (|always|).
    void releaseSender(bool always = false)
    {
        // A queue exactly as large as the window releases the sender, which matches the reading
        // loop: it waits only while the queue is larger.
        if (!always && outgoing_bytes_ > options_.forward_window_bytes)
            return;
        if (std::shared_ptr<RelaySession> sender = blocked_sender.lock())
        {
            // Cleared before the wake, so one wait gets one wake; a sender that still finds no
            // room enters itself again.
            blocked_sender.reset();
            sender->wakeReader();
        }
    }

    std::shared_ptr<Session> self()
    {
        return std::static_pointer_cast<Session>(shared_from_this());
    }

    void finish()
    {
        // Holds the session through the rest of this function, after sessions_ has given up its
        // share.
        auto self = shared_from_this();
        relay_->unregisterSession(self);
        relay_->sessions_.erase(self);
        shutdown();
    }

    // Closes the connection once it has been quiet (no message, no ping) for the idle limit.
    void watchIdle()
    {
        // Counted from the last activity and not from now, so arming the timer late does not
        // lengthen the limit. The new expiry also cancels the set-up limit that was pending on
        // this timer.
        deadline_timer_.expires_at(last_activity_ + options_.idle_timeout);
        deadline_timer_.async_wait(
            [weak = std::weak_ptr<Session>(self())](const error_code& error) {
                if (error)
                    return;
                std::shared_ptr<Session> session = weak.lock();
                if (!session)
                    return;
                // Activity only moves last_activity_ and leaves the timer alone. With a limit of
                // 60 s and a message at 40 s, the timer fires at 60 s, finds that the limit now
                // falls at 100 s, and is armed again for that moment.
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

    // Drops what the client sends. The reading itself matters: Beast answers pings and notices the
    // client's close only while a read is under way.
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

    // Each co_return here, early or late, ends the connection, since the completion handler set in
    // start() calls finish().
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
            // The name the client asked for is known only once the handshake is done. Over plain
            // TCP, or when the client sent none, |sni| stays empty.
            if (const char* name = SSL_get_servername(stream_.next_layer().native_handle(),
                                                      TLSEXT_NAMETYPE_host_name))
                sni = name;
        }

        // Comes after TLS and before the HTTP request is read. The set-up limit is still running,
        // so handshake_timeout ends this loop if the client does not hang up first.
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

        // The upgrade request is read here, apart from async_accept(), because its target and host
        // are recorded with the registration below.
        beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        {
            auto [error, size] =
                co_await http::async_read(stream_.next_layer(), buffer, request, kAsTuple);
            if (error)
                co_return;
        }

        stream_.read_message_max(kMaxRelayedMessage);
        // Without automatic fragments a write goes out as a single frame, so the stream modes
        // decide the framing themselves.
        stream_.auto_fragment(false);
        websocket::stream_base::timeout timeout;
        timeout.handshake_timeout = options.handshake_timeout;
        // Beast's own idle limit and pings are off: watchIdle() keeps the limit, and the relay
        // sends no pings that would stir a quiet connection.
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        stream_.set_option(timeout);
        {
            auto [error] = co_await stream_.async_accept(request, kAsTuple);
            if (error)
                co_return;
        }

        // A WebSocket client sends no frames before it has the answer to its upgrade, so the
        // buffer can be emptied and reused for the first message.
        buffer.clear();
        {
            auto [error, size] = co_await stream_.async_read(buffer, kAsTuple);
            if (error)
                co_return;
        }

        // Registered: from now on only a quiet connection is closed.
        last_activity_ = asio::steady_timer::clock_type::now();
        // Needs last_activity_ set first, as the idle limit is counted from it.
        watchIdle();
        // Called for pings, pongs and closes while a read is under way. The bare |this| holds
        // because the callback is stored in stream_, a member of this session.
        stream_.control_callback([this](websocket::frame_type, beast::string_view) {
            last_activity_ = asio::steady_timer::clock_type::now();
        });
        const std::string registration = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        proto::Request parsed;
        parsed.ParseFromString(registration);
        {
            // The index is the size before the entry is added: with three entries there, this one
            // becomes number 3. An index survives when the vector grows and moves its entries,
            // where a pointer would not, but it relies on no earlier entry being removed.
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

            // The TCP connection goes away with no close frame, unlike in the CLOSE mode.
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
                // A negative code leaves the error field out, so the client gets a bare ERR
                // status.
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
                    // The false says that this frame is not the last of its message. An interval
                    // of zero skips the wait below and sends as fast as the socket takes the
                    // bytes.
                    auto [error, size] =
                        co_await stream_.async_write_some(false, asio::buffer(kByte), kAsTuple);
                    if (error)
                        co_return;
                    if (options.stream_interval.count() > 0)
                    {
                        // Replaces the expiry that never comes. A shutdown() during the wait
                        // cancels it, and the error ends the loop.
                        timer_.expires_after(options.stream_interval);
                        auto [wait_error] = co_await timer_.async_wait(kAsTuple);
                        if (wait_error)
                            co_return;
                    }
                }
            }

            // These three answer OK first and part ways after that.
            case TestRelay::Mode::ANSWER_OK:
            case TestRelay::Mode::STALL:
            case TestRelay::Mode::STREAM_MESSAGES:
                break;
        }

        proto::Response response;
        // A size of 4 turns the id "abcdef" into "abcd", 0 gives an empty id, and a size beyond
        // the id's length gives it whole. A negative size leaves the id as it came.
        response.set_connection_id(
            options.response_id_size < 0
                ? parsed.connection_id()
                : parsed.connection_id().substr(0, static_cast<size_t>(options.response_id_size)));
        // A status that is not negative is sent as it stands, even if the protocol does not define
        // it.
        response.set_status(options.response_status < 0
                                ? proto::Response::OK
                                : static_cast<proto::Response::Status>(options.response_status));
        const std::string bytes = response.SerializeAsString();
        {
            auto [error, size] = co_await stream_.async_write(asio::buffer(bytes), kAsTuple);
            if (error)
                co_return;
        }

        if (options.mode == TestRelay::Mode::STALL)
        {
            // Nothing is read from here on, so the client's messages pile up in the socket
            // buffers. last_activity_ no longer moves either, so the idle limit ends the wait
            // through shutdown().
            co_await timer_.async_wait(kAsTuple);
            co_return;
        }
        if (options.mode == TestRelay::Mode::STREAM_MESSAGES)
        {
            // Framed here, many to a write, so the relay outpaces any reader: each is a final,
            // unmasked binary frame of one byte.
            std::string frames;
            // 16384 frames of three bytes make 49152 bytes a write. None of the three bytes is
            // zero, so appending them as a C string loses nothing.
            for (int i = 0; i < 16384; ++i)
                frames += "\x82\x01\x5A";
            for (;;)
            {
                // Goes past stream_ straight to the layer below. That works because the answer has
                // been written and the session is not registered with the relay, so no partner can
                // start a writeLoop() in between.
                auto [error, size] = co_await asio::async_write(stream_.next_layer(),
                                                                asio::buffer(frames), kAsTuple);
                if (error)
                    co_return;
            }
        }

        // Set before registerSession(), which is given nothing but the session to find the pair
        // by.
        connection_id = parsed.connection_id();
        relay_->registerSession(shared_from_this());

        // Each message is read straight into the string that is handed to the other end, with
        // room for as much as the one before, so that it is neither copied nor moved as it grows.
        size_t expected_size = 0;
        for (;;)
        {
            // A new string for each message: the partner may still be writing the last one while
            // this loop reads on.
            auto message = std::make_shared<std::string>();
            message->reserve(expected_size);
            auto message_buffer = asio::dynamic_buffer(*message, kMaxRelayedMessage);
            auto [error, size] = co_await stream_.async_read(message_buffer, kAsTuple);
            // Records the code of a close that the client began. After a close by the relay, the
            // code that comes back is no more than the client's reply.
            if (error == websocket::error::closed && !close_sent_)
            {
                std::scoped_lock lock(relay_->lock_);
                relay_->registrations_[registration_index_].close_code = stream_.reason().code;
            }
            if (error)
                co_return;
            last_activity_ = asio::steady_timer::clock_type::now();

            expected_size = message->size();
            relay_->bytes_relayed_ += message->size();

            if (std::shared_ptr<RelaySession> partner = relay_->partnerOf(*this))
            {
                partner->enqueue(std::move(message));
                // Not reading is what slows the sender down: the socket buffers fill and TCP
                // pushes back. With a window of 65536 and 100000 bytes queued at the partner, this
                // loop waits until at most 65536 are left. It is a loop because a wake does not
                // promise room.
                while (options.forward_window_bytes > 0 &&
                       partner->outgoingBytes() > options.forward_window_bytes)
                {
                    // Entered anew before each wait, since releaseSender() clears it. Both ends
                    // run on the relay's thread, so no wake can slip in between this line and the
                    // wait.
                    partner->blocked_sender = self();
                    room_timer_.expires_at(asio::steady_timer::time_point::max());
                    co_await room_timer_.async_wait(kAsTuple);
                    // shutdown() cancels the same timer as wakeReader() does; the closed socket
                    // tells the two apart.
                    if (!beast::get_lowest_layer(stream_).socket().is_open())
                        co_return;
                }
                continue;
            }
            // No partner yet: the messages stay with this session, in order of arrival and under
            // the same limit as a write queue. Going over it returns from run(), and finish()
            // closes the connection.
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

    // Runs until the queue is empty and is spawned again by the next enqueue(). Messages added
    // while a write is under way are taken up by the same run.
    asio::awaitable<void> writeLoop()
    {
        while (!outgoing_.empty())
        {
            // The local pointer keeps the bytes alive until the write completes.
            Message message = std::move(outgoing_.front());
            outgoing_.pop_front();
            if (message)
                outgoing_bytes_ -= message->size();

            if (!message)
            {
                // Set before the close starts, so that the reading loop, which sees the stream
                // close meanwhile, does not record the code as the client's.
                close_sent_ = true;
                co_await stream_.async_close(websocket::close_code::normal, kAsTuple);
                // Nothing can be sent after a close frame, so what was queued behind it is dropped
                // and a waiting partner is let go.
                outgoing_.clear();
                outgoing_bytes_ = 0;
                releaseSender(/* always= */ true);
                co_return;
            }

            auto [error, size] = co_await stream_.async_write(asio::buffer(*message), kAsTuple);
            if (error)
            {
                // With the queue emptied and its count at zero, the woken partner finds room and
                // does not wait again for an end that no longer writes.
                outgoing_.clear();
                outgoing_bytes_ = 0;
                releaseSender(/* always= */ true);
                co_return;
            }
            // Comes after the write and not when the message is taken off the queue, so a slow
            // client holds the sender back.
            releaseSender();
        }
    }

    // Not owned: the relay has to outlive its sessions, since finish() still uses it.
    TestRelay::Impl* relay_;
    websocket::stream<NextLayer> stream_;
    asio::steady_timer timer_;
    // First the set-up's limit, then the idle limit.
    asio::steady_timer deadline_timer_;
    // The reading loop's wait for room at its partner.
    asio::steady_timer room_timer_;
    TestRelay::Options options_;
    asio::steady_timer::time_point last_activity_;
    // An empty pointer in the queue stands for a close request.
    std::deque<Message> outgoing_;
    // The sum of the sizes in outgoing_; wherever the queue changes, this has to change with it,
    // or the window and the limit go wrong.
    size_t outgoing_bytes_ = 0;
    bool writing_ = false;
    size_t registration_index_ = 0;
    // This end's close was begun by the relay.
    bool close_sent_ = false;
};

} // namespace base::test::relay_internal

#endif // BASE_NET_TEST_TEST_RELAY_SESSION_H
