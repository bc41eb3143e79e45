/*
 * An HTTP or HTTPS server for tests that serves files below a root folder and misbehaves on
 * request. One background thread runs an io_context; acceptLoop() starts a serve() coroutine for
 * each connection, which reads requests, records them and has answer() apply a matching rule or
 * send the file. Tests add rules and read the records from their own threads, so both lists sit
 * behind one mutex, while sockets, timers and the connection set are used on the server thread
 * once it runs. start() comes before port() and url(), and stop() ends the connections and joins
 * the thread.
 */
#include "updater/test/test_update_server.h"

#include "base/logging.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace updater::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an awaited operation return its error as the first tuple element instead of throwing. An
// exception would leave serve() before it closes and erases its connection.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// A drip sends a tenth of its rate this often.
constexpr std::chrono::milliseconds kDripInterval{100};
// Has to agree with the interval above: 10 pieces, 100 ms apart, make up one second.
constexpr int kDripPiecesPerSecond = 10;
// A flood is written in pieces of this size, so that it never needs its whole size in memory.
constexpr size_t kFloodPiece = size_t{64} * 1024;
// A file goes out in writes of this size, one full TLS record each, as web servers send them
// (Beast's file body would write 4 KiB at a time, four times the pieces a client sees).
constexpr size_t kFilePiece = size_t{16} * 1024;

// The path of |target| without its query, with %XX escapes decoded; nothing when it is malformed.
std::optional<std::string> decodePath(std::string_view target)
{
    // Without a query this is npos, and substr() then takes the whole target.
    const size_t query = target.find('?');
    const std::string_view raw = target.substr(0, query);
    std::string path;
    for (size_t i = 0; i < raw.size(); ++i)
    {
        if (raw[i] != '%')
        {
            path += raw[i];
            continue;
        }
        int value = 0;
        // An escape needs two characters after the '%', and the number has to use up both: "%4" at
        // the end and "%4g" are both refused.
        if (i + 2 >= raw.size() ||
            std::from_chars(raw.data() + i + 1, raw.data() + i + 3, value, 16).ptr !=
                raw.data() + i + 3)
            return std::nullopt;
        path += static_cast<char>(value);
        // Skips the two digits; the loop's own step moves past the '%'.
        i += 2;
    }
    return path;
}

// N of "try=N" in the query of |target|.
std::optional<int> tryNumber(std::string_view target)
{
    // Goes through the query pair by pair: "/a?x=1&try=2" gives 2. A value that is not wholly a
    // number, as in "try=2x", is passed over and the search goes on.
    const size_t query = target.find('?');
    if (query == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = target.substr(query + 1);
    while (!rest.empty())
    {
        const size_t end = rest.find('&');
        const std::string_view pair = rest.substr(0, end);
        if (pair.starts_with("try="))
        {
            int value = 0;
            const auto [last, error] =
                std::from_chars(pair.data() + 4, pair.data() + pair.size(), value);
            if (error == std::errc() && last == pair.data() + pair.size())
                return value;
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// The file that |path| names below |root|; nothing for a path that could leave it.
std::optional<std::filesystem::path> fileOf(const std::string& root, const std::string& path)
{
    // serve() records an empty path for a malformed target, which ends here. A NUL would cut the
    // name short once it reaches the system as a C string.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    std::filesystem::path relative(path.substr(1));
    // Compares whole components, so "/a..b/c" passes while "/a/../b" is refused.
    for (const auto& part : relative)
    {
        if (part == "..")
            return std::nullopt;
    }
    std::filesystem::path file = std::filesystem::path(root) / relative;
    // Folders and missing names give nothing, which answer() turns into a 404.
    if (!std::filesystem::is_regular_file(file))
        return std::nullopt;
    return file;
}

// Nothing means that the file did not open; an empty file gives an empty string.
std::optional<std::string> readWhole(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Lets one set hold plain and TLS connections, so that stop() can close them without knowing their
// stream type.
class ConnectionBase
{
public:
    virtual ~ConnectionBase() = default;
    virtual void close() = 0;
};

// A client's stream with the timer that drip() and stall() wait on. Both use the same executor, so
// their completions run on the server thread.
template <class Stream>
class Connection final : public ConnectionBase
{
public:
    // The parameter has been moved from by the time the timer is built, hence this->stream for the
    // executor.
    explicit Connection(Stream stream)
        : stream(std::move(stream)), timer(this->stream.get_executor())
    {}

    // Closes the TCP socket directly, with no TLS shutdown. Pending reads, writes and timer waits
    // then complete with an error, which wakes the coroutine that awaits them. Calling it again
    // does no harm, as happens when serve() ends after stop().
    void close() override
    {
        error_code ignored;
        beast::get_lowest_layer(stream).close(ignored);
        timer.cancel();
    }

    // Has to stay declared before the timer, because members are built in this order and the timer
    // takes its executor from the stream.
    Stream stream;
    asio::steady_timer timer;
};

} // namespace

// Holds the state that callers and the server thread share. The thread and the coroutines use it
// through a plain this pointer, so it has to outlive the thread; the owner's destructor sees to
// that by calling stop().
class TestUpdateServer::Impl : public std::enable_shared_from_this<TestUpdateServer::Impl>
{
public:
    explicit Impl(Options options) : options_(std::move(options)) {}

    bool start();
    void stop();

    Options options_;
    asio::io_context io_context_;
    // Filled by start() when a certificate and a key are given. Its presence selects TLS in
    // acceptLoop() and the scheme in url().
    std::optional<asio::ssl::context> ssl_context_;
    tcp::acceptor acceptor_{io_context_};
    // Keeps io_context_.run() from returning for lack of work until stop() releases it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    uint16_t port_ = 0;

    // Guards rules_ and requests_. It is mutable because ruleFor() locks it in a const method.
    mutable std::mutex lock_;
    std::vector<Rule> rules_;
    std::vector<Request> requests_;
    // Atomic rather than under the lock: the server thread adds to it while a test may be reading
    // it.
    std::atomic<uint64_t> flood_bytes_sent_{0};

private:
    asio::awaitable<void> acceptLoop();

    template <class Stream>
    asio::awaitable<void> serve(std::shared_ptr<Connection<Stream>> connection);

    // Answers one request; false when the connection is to end afterwards.
    template <class Stream>
    asio::awaitable<bool> answer(Connection<Stream>& connection,
                                 const http::request<http::string_body>& request,
                                 const Request& record);

    template <class Stream>
    asio::awaitable<bool> drip(Connection<Stream>& connection, unsigned version,
                               const std::string& content, size_t bytes_per_second);

    template <class Stream>
    asio::awaitable<bool> stall(Connection<Stream>& connection, unsigned version);

    template <class Stream>
    asio::awaitable<bool> flood(Connection<Stream>& connection, unsigned version, uint64_t bytes,
                                bool announce_length);

    void record(const Request& request);
    std::optional<Rule> ruleFor(const Request& request) const;

    // Server thread only.
    std::set<std::shared_ptr<ConnectionBase>> connections_;
};

// Prepares TLS, then the listening socket, then the thread. A failure is logged and gives false
// before the thread exists, so a later stop() has nothing to do.
bool TestUpdateServer::Impl::start()
{
    // TLS needs both files; with one or neither the server speaks plain HTTP.
    const bool secure = !options_.cert_file.empty() && !options_.key_file.empty();
    if (secure)
    {
        ssl_context_.emplace(asio::ssl::context::tls_server);
        // Leaves TLS 1.2 and later.
        ssl_context_->set_options(asio::ssl::context::default_workarounds |
                                  asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                                  asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        error_code error;
        ssl_context_->use_certificate_chain_file(options_.cert_file, error);
        if (!error)
            ssl_context_->use_private_key_file(options_.key_file, asio::ssl::context::pem, error);
        if (error)
        {
            LOG(ERROR) << "Test update server: certificate: " << error.message();
            return false;
        }
    }

    // Each step below runs only while this is clear. A later call would otherwise overwrite the
    // first failure, and the log would give the wrong reason.
    error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address(options_.address, error), options_.port);
    if (!error)
        acceptor_.open(endpoint.protocol(), error);
    // Has to precede bind(). It lets a server start again on a port whose earlier connections are
    // still in TIME_WAIT.
    if (!error)
        acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error)
        acceptor_.bind(endpoint, error);
    if (!error)
        acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error)
    {
        LOG(ERROR) << "Test update server: cannot listen on " << options_.address << ":"
                   << options_.port << ": " << error.message();
        return false;
    }
    // Asked from the socket because port 0 in the options lets the system choose a free one.
    port_ = acceptor_.local_endpoint().port();

    work_.emplace(io_context_.get_executor());
    // The loop first runs when the thread does, but the socket is already listening, so a client
    // that connects right after start() returns is queued by the system.
    asio::co_spawn(io_context_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_context_.run(); });
    return true;
}

// Has the server thread close the acceptor and the connections, then waits for that thread. The
// closed sockets make the waiting coroutines end, after which run() is out of work and returns.
void TestUpdateServer::Impl::stop()
{
    // Covers a server that never started or has already stopped, so the destructor may follow an
    // explicit stop().
    if (!thread_.joinable())
        return;
    // Posted rather than done here, because the acceptor and connections_ belong to the server
    // thread.
    asio::post(io_context_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
        // close() does not resume a coroutine on the spot, so no serve() erases its entry while
        // this loop walks the set.
        for (const auto& connection : connections_)
            connection->close();
    });
    // With the guard still held, run() would wait for more work and join() would not return.
    work_.reset();
    thread_.join();
}

asio::awaitable<void> TestUpdateServer::Impl::acceptLoop()
{
    for (;;)
    {
        auto [error, socket] = co_await acceptor_.async_accept(kAsTuple);
        // This is also how stop() ends the loop: closing the acceptor completes the pending accept
        // with an error.
        if (error)
            co_return;
        // Sends small writes, such as the pieces of a drip, at once instead of letting the system
        // gather them.
        socket.set_option(tcp::no_delay(true), error);
        if (ssl_context_)
        {
            using Stream = asio::ssl::stream<tcp::socket>;
            auto connection =
                std::make_shared<Connection<Stream>>(Stream(std::move(socket), *ssl_context_));
            // The set lets stop() reach the connection; the pointer passed to serve() keeps it
            // alive while the coroutine runs. serve() takes the entry out again.
            connections_.insert(connection);
            asio::co_spawn(io_context_, serve(connection), asio::detached);
        }
        else
        {
            auto connection = std::make_shared<Connection<tcp::socket>>(std::move(socket));
            connections_.insert(connection);
            asio::co_spawn(io_context_, serve(connection), asio::detached);
        }
    }
}

// Runs one connection from handshake to close, answering its requests one after another. Each way
// out of the loop reaches the close and the erase at the end.
template <class Stream>
asio::awaitable<void> TestUpdateServer::Impl::serve(std::shared_ptr<Connection<Stream>> connection)
{
    bool open = true;
    // Compiled in for TLS streams only. A failed handshake skips the loop but not the cleanup.
    if constexpr (!std::is_same_v<Stream, tcp::socket>)
    {
        auto [error] =
            co_await connection->stream.async_handshake(asio::ssl::stream_base::server, kAsTuple);
        open = !error;
    }

    // Lives across requests, because a read may fetch bytes of the next request, which have to be
    // kept for the next round.
    beast::flat_buffer buffer;
    while (open)
    {
        http::request<http::string_body> request;
        auto [error, bytes] =
            co_await http::async_read(connection->stream, buffer, request, kAsTuple);
        // A client that simply closes its connection also ends up here, as an end-of-stream error.
        if (error)
            break;

        Request record;
        record.method = std::string(request.method_string());
        record.target = std::string(request.target());
        record.path = decodePath(record.target).value_or(std::string());
        record.try_number = tryNumber(record.target);
        record.user_agent = std::string(request[http::field::user_agent]);
        // Recorded before the answer goes out, so a test that has its response finds the request
        // in requests(). The this-> is needed because the local variable hides the method.
        this->record(record);

        // The connection is reused only if the answer left it usable and the client did not ask to
        // close it.
        open = co_await answer(*connection, request, record) && request.keep_alive();
    }
    connection->close();
    connections_.erase(std::static_pointer_cast<ConnectionBase>(connection));
}

// Picks the response: a matching rule first, whatever the method and whether or not the file
// exists, then the method check, then the file.
template <class Stream>
asio::awaitable<bool> TestUpdateServer::Impl::answer(
    Connection<Stream>& connection, const http::request<http::string_body>& request,
    const Request& record)
{
    const std::optional<Rule> rule = ruleFor(record);
    const std::optional<std::filesystem::path> file = fileOf(options_.root, record.path);
    const unsigned version = request.version();

    // Captures answer()'s locals by reference, so its result has to be awaited before answer()
    // ends, as each use here does.
    auto send = [&](http::status status, std::string body,
                    const std::string& location) -> asio::awaitable<bool> {
        http::response<http::string_body> response(status, version);
        response.set(http::field::server, "orvinta-test-update-server");
        if (!location.empty())
            response.set(http::field::location, location);
        response.body() = std::move(body);
        response.keep_alive(request.keep_alive());
        // Has to follow the body, from whose size it sets Content-Length: "not found\n" gives 10.
        response.prepare_payload();
        auto [error, bytes] = co_await http::async_write(connection.stream, response, kAsTuple);
        co_return !error;
    };

    if (rule)
    {
        switch (rule->action)
        {
            case Rule::Action::STATUS:
                co_return co_await send(static_cast<http::status>(rule->status), rule->body, {});
            case Rule::Action::REDIRECT:
                co_return co_await send(static_cast<http::status>(rule->status), {},
                                        rule->location);
            case Rule::Action::BODY:
                co_return co_await send(http::status::ok, rule->body, {});
            case Rule::Action::DRIP:
            {
                // A text in the rule wins over the file. parseRule() sets none for a drip, so such
                // rules drip the requested file, or an empty body if there is none.
                std::optional<std::string> content =
                    rule->body.empty() && file ? readWhole(*file) : rule->body;
                co_return co_await drip(connection, version, content.value_or(std::string()),
                                        rule->bytes_per_second);
            }
            case Rule::Action::STALL:
                co_return co_await stall(connection, version);
            case Rule::Action::FLOOD:
                co_return co_await flood(connection, version, rule->bytes, rule->announce_length);
        }
    }

    if (request.method() != http::verb::get && request.method() != http::verb::head)
        co_return co_await send(http::status::method_not_allowed, "method not allowed\n", {});
    if (!file)
        co_return co_await send(http::status::not_found, "not found\n", {});

    beast::file body;
    error_code error;
    body.open(file->c_str(), beast::file_mode::scan, error);
    // The size is asked for only after a successful open, so the one check below covers both
    // failures.
    const uint64_t size = error ? 0 : body.size(error);
    if (error)
        co_return co_await send(http::status::not_found, "not found\n", {});
    http::response<http::empty_body> response(http::status::ok, version);
    response.set(http::field::server, "orvinta-test-update-server");
    response.set(http::field::content_type, "application/octet-stream");
    response.keep_alive(request.keep_alive());
    response.content_length(size);
    // The response type has no body of its own: the header goes out with the file's length, and
    // the loop below writes the bytes itself.
    http::response_serializer<http::empty_body> serializer(response);
    auto [header_error, header_bytes] =
        co_await http::async_write_header(connection.stream, serializer, kAsTuple);
    // HEAD gets the same header as GET, length included, and no body; the connection stays usable.
    if (header_error || request.method() == http::verb::head)
        co_return !header_error;

    std::vector<char> piece(kFilePiece);
    for (uint64_t sent = 0; sent < size;)
    {
        // Never reads past the announced size, even if the file grows meanwhile. A file of 40000
        // bytes goes out as 16384, 16384 and 7232.
        const size_t read =
            body.read(piece.data(), std::min<uint64_t>(piece.size(), size - sent), error);
        // The file became shorter than announced. Ending the connection is the one way left to
        // show the client that the body is incomplete.
        if (error || read == 0)
            co_return false;
        auto [write_error, written] = co_await asio::async_write(
            connection.stream, asio::buffer(piece.data(), read), kAsTuple);
        if (write_error)
            co_return false;
        sent += read;
    }
    co_return true;
}

// Sends the header with the full length at once, then one piece after each interval, so a slow but
// steady download can be tested.
template <class Stream>
asio::awaitable<bool> TestUpdateServer::Impl::drip(Connection<Stream>& connection, unsigned version,
                                                   const std::string& content,
                                                   size_t bytes_per_second)
{
    http::response<http::empty_body> response(http::status::ok, version);
    response.set(http::field::content_type, "application/octet-stream");
    response.content_length(content.size());
    http::response_serializer<http::empty_body> serializer(response);
    auto [error, bytes] =
        co_await http::async_write_header(connection.stream, serializer, kAsTuple);
    if (error)
        co_return false;

    // 2500 bytes per second give pieces of 250. A rate of 5 divides to 0 and is raised to 1, since
    // empty pieces would never finish the loop; it then really sends 10 bytes per second.
    const size_t piece = std::max<size_t>(1, bytes_per_second / kDripPiecesPerSecond);
    for (size_t sent = 0; sent < content.size();)
    {
        connection.timer.expires_after(kDripInterval);
        auto [wait_error] = co_await connection.timer.async_wait(kAsTuple);
        // close() cancels the timer, so a stopping server does not sit out the rest of the drip.
        if (wait_error)
            co_return false;
        const size_t size = std::min(piece, content.size() - sent);
        auto [write_error, written] = co_await asio::async_write(
            connection.stream, asio::buffer(content.data() + sent, size), kAsTuple);
        if (write_error)
            co_return false;
        sent += size;
    }
    co_return true;
}

// Announces 1 MiB, sends a single byte and then goes quiet, so the client is left waiting in the
// middle of a body.
template <class Stream>
asio::awaitable<bool> TestUpdateServer::Impl::stall(Connection<Stream>& connection,
                                                    unsigned version)
{
    http::response<http::empty_body> response(http::status::ok, version);
    response.content_length(1024 * 1024);
    http::response_serializer<http::empty_body> serializer(response);
    auto [error, bytes] =
        co_await http::async_write_header(connection.stream, serializer, kAsTuple);
    if (error)
        co_return false;
    const char first = 'x';
    auto [write_error, written] =
        co_await asio::async_write(connection.stream, asio::buffer(&first, 1), kAsTuple);
    if (write_error)
        co_return false;
    // Until the client gives up or the server stops.
    connection.timer.expires_at(asio::steady_timer::time_point::max());
    co_await connection.timer.async_wait(kAsTuple);
    // The announced body was never completed, so the connection cannot carry another response.
    co_return false;
}

// Sends the given number of filler bytes, with or without telling the client the size beforehand.
template <class Stream>
asio::awaitable<bool> TestUpdateServer::Impl::flood(Connection<Stream>& connection,
                                                    unsigned version, uint64_t bytes,
                                                    bool announce_length)
{
    http::response<http::empty_body> response(http::status::ok, version);
    response.set(http::field::content_type, "application/octet-stream");
    // Without a length the client can tell the end only by the connection closing, so the header
    // has to say that it will close.
    if (announce_length)
        response.content_length(bytes);
    else
        response.keep_alive(false);
    http::response_serializer<http::empty_body> serializer(response);
    auto [error, written] =
        co_await http::async_write_header(connection.stream, serializer, kAsTuple);
    if (error)
        co_return false;
    const std::string piece(kFloodPiece, 'f');
    for (uint64_t sent = 0; sent < bytes;)
    {
        // 150000 bytes go out as 65536, 65536 and 18928, all from the same buffer.
        const size_t size = static_cast<size_t>(std::min<uint64_t>(piece.size(), bytes - sent));
        auto [write_error, count] = co_await asio::async_write(
            connection.stream, asio::buffer(piece.data(), size), kAsTuple);
        if (write_error)
            co_return false;
        sent += count;
        // Updated after each completed write, so a test can see how much went out before the
        // client broke off. These bytes were handed to the connection; the client need not have
        // read them.
        flood_bytes_sent_ += count;
    }
    // Without a length the body ends with the connection.
    co_return announce_length;
}

// Appends to the list and, if one is set, to the log file. The log is opened and closed for each
// request, so its line is written out before the answer is sent.
void TestUpdateServer::Impl::record(const Request& request)
{
    std::lock_guard lock(lock_);
    requests_.push_back(request);
    if (!options_.log_file.empty())
    {
        std::ofstream log(options_.log_file, std::ios::app);
        log << request.method << " " << request.target << "\n";
    }
}

// Returns a copy, so a test may clear or add rules while a long drip or flood still uses this one.
std::optional<TestUpdateServer::Rule> TestUpdateServer::Impl::ruleFor(const Request& request) const
{
    std::lock_guard lock(lock_);
    // The newest rule wins. With "/a" added first and "/a?try=1" second, try 1 gets the second
    // rule and try 2 falls back to the first.
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule)
    {
        // A rule without a number fits any try; a rule with one does not fit a request that has
        // none.
        if (rule->path == request.path &&
            (!rule->try_number || rule->try_number == request.try_number))
            return *rule;
    }
    return std::nullopt;
}

TestUpdateServer::TestUpdateServer(Options options)
    : impl_(std::make_shared<Impl>(std::move(options)))
{}

// Joins the thread before the state it uses goes away; destroying a thread that is still joinable
// would end the process.
TestUpdateServer::~TestUpdateServer()
{
    stop();
}

bool TestUpdateServer::start()
{
    return impl_->start();
}

void TestUpdateServer::stop()
{
    impl_->stop();
}

// 0 until start() has bound the socket.
uint16_t TestUpdateServer::port() const
{
    return impl_->port_;
}

std::string TestUpdateServer::url(const std::string& path) const
{
    const std::string host = impl_->ssl_context_ ? "https://localhost:" : "http://127.0.0.1:";
    return host + std::to_string(impl_->port_) + path;
}

// May be called while the server runs; it counts for requests looked up afterwards and takes
// precedence over earlier rules for the same path.
void TestUpdateServer::addRule(Rule rule)
{
    std::lock_guard lock(impl_->lock_);
    impl_->rules_.push_back(std::move(rule));
}

void TestUpdateServer::clearRules()
{
    std::lock_guard lock(impl_->lock_);
    impl_->rules_.clear();
}

// A copy made under the lock, so the caller can go through it while more requests arrive.
std::vector<TestUpdateServer::Request> TestUpdateServer::requests() const
{
    std::lock_guard lock(impl_->lock_);
    return impl_->requests_;
}

void TestUpdateServer::clearRequests()
{
    std::lock_guard lock(impl_->lock_);
    impl_->requests_.clear();
}

// The sum over all floods of this server; clearRequests() does not reset it.
uint64_t TestUpdateServer::floodBytesSent() const
{
    return impl_->flood_bytes_sent_;
}

// static
std::optional<TestUpdateServer::Rule> TestUpdateServer::parseRule(const std::string& text)
{
    // Reads the target, the action and then that action's own arguments. "/a.zip?try=2 status 503
    // busy" gives path "/a.zip", try 2, status 503 and body "busy".
    std::istringstream words(text);
    std::string target;
    std::string action;
    if (!(words >> target >> action))
        return std::nullopt;

    Rule rule;
    // Decoded just as serve() decodes a request's target, so that ruleFor() can compare the two as
    // plain strings.
    const std::optional<std::string> path = decodePath(target);
    if (!path || path->empty() || path->front() != '/')
        return std::nullopt;
    rule.path = *path;
    rule.try_number = tryNumber(target);
    // Refuses a query without a usable try number; the rule would otherwise match every try of the
    // path.
    if (target.find('?') != std::string::npos && !rule.try_number)
        return std::nullopt;

    // The rest of the line after one blank, for texts that hold blanks themselves.
    auto rest = [&words] {
        std::string text;
        // Leading blanks are skipped, and with nothing left on the line the text stays empty, so
        // "status 404" is valid and has no body.
        std::getline(words >> std::ws, text);
        return text;
    };

    if (action == "status")
    {
        rule.action = Rule::Action::STATUS;
        if (!(words >> rule.status) || rule.status < 100 || rule.status > 599)
            return std::nullopt;
        rule.body = rest();
    }
    else if (action == "redirect")
    {
        rule.action = Rule::Action::REDIRECT;
        // The location is required and ends at the next blank.
        if (!(words >> rule.status >> rule.location) || rule.status < 300 || rule.status > 399)
            return std::nullopt;
    }
    else if (action == "body")
    {
        rule.action = Rule::Action::BODY;
        rule.body = rest();
    }
    else if (action == "drip")
    {
        rule.action = Rule::Action::DRIP;
        // A rate of zero is refused here, as it stands for no speed that drip() could keep.
        if (!(words >> rule.bytes_per_second) || rule.bytes_per_second == 0)
            return std::nullopt;
    }
    else if (action == "stall")
    {
        rule.action = Rule::Action::STALL;
    }
    else if (action == "flood")
    {
        rule.action = Rule::Action::FLOOD;
        std::string length;
        // The last word is optional: "flood 1000" announces no length, "flood 1000 length" does,
        // and any other word there refuses the rule.
        if (!(words >> rule.bytes) || ((words >> length) && length != "length"))
            return std::nullopt;
        rule.announce_length = length == "length";
    }
    else
    {
        return std::nullopt;
    }
    return rule;
}

} // namespace updater::test
