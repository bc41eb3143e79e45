#ifndef BASE_NET_TEST_TEST_RELAY_H
#define BASE_NET_TEST_TEST_RELAY_H

#include "proto/relay.pb.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace base::test {

// A relay server for tests and the demo: a WebSocket server (plain or TLS) on its own thread that
// reads one registration per connection, answers once, and then forwards each message whole and in
// order to the other end registered with the same connection id. When one end of a pair leaves,
// it closes the other end's WebSocket. Switches make it misbehave in the ways tests need.
//
// It holds up against hostile clients: a connection must be registered within the handshake
// limit and stay silent no longer than the idle limit, the bytes waiting for one end (its partner
// not yet there, or the end not reading) are capped, and a failed accept is retried after a
// pause rather than at once.
class TestRelay
{
public:
    enum class Mode
    {
        ANSWER_OK,        // answer OK and forward
        ANSWER_ERR,       // answer ERR (with an error code when one is set)
        ANSWER_GARBAGE,   // answer bytes that are no Response
        SILENT,           // never answer
        DROP,             // drop the TCP connection instead of answering
        CLOSE,            // close the WebSocket (code 1000) instead of answering
        STALL,            // answer OK, then read nothing more (pings go unanswered)
        STREAM_FRAGMENTS, // instead of answering, one endless message of 1-byte fragments
        STREAM_MESSAGES   // answer OK, then endless 1-byte messages, many to a write
    };

    struct Options
    {
        std::string address = "127.0.0.1";
        // 0 picks a free port.
        uint16_t port = 0;
        // TLS when both are set (PEM files).
        std::string cert_file;
        std::string key_file;
        Mode mode = Mode::ANSWER_OK;
        // For ANSWER_ERR: the Response.Error code to send, or -1 for no error sub-message.
        int error_code = -1;
        // Silent until the TCP connection is accepted: the WebSocket handshake is never answered.
        bool silent_handshake = false;
        // For ANSWER_OK: the answer carries only the first N bytes of the registered connection
        // id (pairing still uses the whole id); negative for the whole id.
        int response_id_size = -1;
        // For ANSWER_OK: the status to answer with, for a value that no relay sends today;
        // negative for OK.
        int response_status = -1;
        // For STREAM_FRAGMENTS: the pause between two fragments.
        std::chrono::milliseconds stream_interval{0};

        // From the TCP accept to the registration read.
        std::chrono::milliseconds handshake_timeout{30000};
        // A registered connection that sends nothing (not even a ping) for this long is closed;
        // clients ping after 25 s without a write of their own.
        std::chrono::milliseconds idle_timeout{300000};
        // Bytes that may wait for one end: for its partner to register, or for it to read. A
        // connection past the limit is closed.
        size_t max_queued_bytes = 64 * 1024 * 1024;
        // 0: every message is taken as it comes. Otherwise an end is not read while more than
        // this many bytes wait for its partner, and the relay's socket buffers are kept near
        // this size, as on a relay of bounded memory: a reader that falls behind then slows its
        // sender down through TCP instead of filling the relay.
        size_t forward_window_bytes = 0;
    };

    // What the relay saw of one registration.
    struct Registration
    {
        std::string target;
        std::string host;
        std::string request; // the serialized proto.Request
        std::string sni;     // the TLS server name the client asked for, if any
        // The code of the WebSocket close this end began after it was registered, or -1.
        int close_code = -1;
    };

    explicit TestRelay(const Options& options);
    // Stops the relay and closes every connection.
    ~TestRelay();

    // Binds and starts serving; false (after a log line) when the address cannot be used.
    bool start();
    void stop();

    uint16_t port() const;
    bool isSecure() const;

    // An offer that registers |connection_id| here: over TLS to "localhost" (the name of the test
    // certificates) for a TLS relay, else plain to the relay's address.
    proto::ConnectionOffer offerFor(const std::string& connection_id) const;

    // Any thread; takes effect for connections that register afterwards.
    void setMode(Mode mode);
    void setErrorCode(int error_code);

    // Any thread.
    std::vector<Registration> registrations() const;
    size_t connectionCount() const;
    // Bytes of the session messages carried between partners so far, both ways.
    uint64_t bytesRelayed() const;

    // Parses "ok", "err", "garbage", "silent", "drop", "close", "stall", "stream-fragments",
    // "stream-messages".
    static bool parseMode(const std::string& text, Mode* mode);

    // The server itself; defined in the source file only.
    class Impl;

private:
    std::shared_ptr<Impl> impl_;

    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;
};

// A TLS test relay with the trusted test certificates (trustedRelayCertificates), started; null
// when it did not start. It also sets $ORVINTA_CA_FILE, so call it before the first program that
// connects to it starts: the program inherits it.
std::unique_ptr<TestRelay> startTlsRelay(TestRelay::Options options = TestRelay::Options());

// A connection id of the bytes 0 to 15 in order, whose text is
// "00010203-0405-0607-0809-0a0b0c0d0e0f": the same id every call.
std::string sequentialId();

} // namespace base::test

#endif // BASE_NET_TEST_TEST_RELAY_H
