#ifndef UPDATER_TEST_TEST_UPDATE_SERVER_H
#define UPDATER_TEST_TEST_UPDATE_SERVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace updater::test {

// An update server for tests, benchmarks and the demo: a small HTTPS (or plain HTTP) server on
// its own thread that serves the files of a folder by their path ("/desktop/linux/stable/app"
// is <root>/desktop/linux/stable/app), answers 404 for anything else, and logs every request.
// Rules make it misbehave per path, and per the "try" number of the query ("?try=2"), as the
// updater's tests need: another status, a redirect, another body, a slow drip, a stall, or a
// flood of more bytes than any plan names.
class TestUpdateServer
{
public:
    struct Rule
    {
        enum class Action
        {
            STATUS,   // answer |status| with |body|
            REDIRECT, // answer |status| (a 3xx) with Location |location|
            BODY,     // answer 200 with |body| in place of the file
            DRIP,     // send the file (or |body|) at |bytes_per_second|
            STALL,    // send the headers and the first byte, then nothing
            FLOOD     // answer 200 with |bytes| filler bytes, as fast as the client takes them;
                      // their length announced with |announce_length|, else up to the close
        };

        std::string path;              // without the query; exact
        std::optional<int> try_number; // only requests with "try=N"; nothing: any request
        Action action = Action::STATUS;
        int status = 200;
        std::string location;
        std::string body;
        size_t bytes_per_second = 0;
        uint64_t bytes = 0;
        bool announce_length = false;
    };

    struct Options
    {
        std::string address = "127.0.0.1";
        uint16_t port = 0; // 0 picks a free port
        std::string root;  // the folder whose files are served
        // TLS when both are set (PEM files).
        std::string cert_file;
        std::string key_file;
        // Each request is also appended here as "<method> <target>", when set.
        std::string log_file;
    };

    struct Request
    {
        std::string method;
        std::string target; // as sent: path and query
        std::string path;   // decoded, without the query
        std::optional<int> try_number;
        std::string user_agent;
    };

    explicit TestUpdateServer(Options options);
    // Stops the server and drops every connection.
    ~TestUpdateServer();

    // Binds and starts serving; false (after a log line) when the address cannot be used.
    bool start();
    void stop();

    uint16_t port() const;
    // "https://localhost:<port>" followed by |path| ("http://127.0.0.1:<port>" without TLS; the
    // test certificates name localhost).
    std::string url(const std::string& path) const;

    // Any thread. The rule added last wins where several match.
    void addRule(Rule rule);
    void clearRules();
    std::vector<Request> requests() const;
    void clearRequests();
    // The body bytes floods have handed to their connections so far.
    uint64_t floodBytesSent() const;

    // Parses "<path>[?try=N] <action> [arguments]" with the actions "status <code> [body...]",
    // "redirect <code> <url>", "body <text...>", "drip <bytes per second>", "stall" and
    // "flood <bytes> [length]".
    static std::optional<Rule> parseRule(const std::string& text);

    class Impl;

private:
    std::shared_ptr<Impl> impl_;

    TestUpdateServer(const TestUpdateServer&) = delete;
    TestUpdateServer& operator=(const TestUpdateServer&) = delete;
};

} // namespace updater::test

#endif // UPDATER_TEST_TEST_UPDATE_SERVER_H
