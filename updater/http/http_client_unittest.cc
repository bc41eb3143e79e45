/*
 * Exercises HttpClient against real TLS servers and proxies on the local machine, and checks the
 * test server's rule parser and its stand-alone program. The fixture starts three servers over one
 * scratch folder once for the whole suite, then clears the trusted server's rules and requests and
 * the proxy variables before each of its tests. Most fixture tests go through fetch(), which turns
 * an exception into a message with code 0, so success and failure can share one table of cases.
 */
#include "updater/http/http_client.h"

#include "base/test/scratch_dir.h"
#include "base/test/test_certificates.h"
#include "base/test/test_process.h"
#include "base/test/test_proxies.h"
#include "updater/http/http_errors.h"
#include "updater/test/test_update_server.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace updater::http {
namespace {

using test::TestUpdateServer;

// Starts with a slash because it is appended both to the server's root folder and to its URL.
constexpr char kFile[] = "/desktop/linux/stable/app.bin";
// More than one read of libcurl's, so that it arrives in several pieces.
constexpr size_t kFileSize = 1024 * 1024 + 17;

// A repeatable pattern, so the test can compute the expected bytes again instead of keeping a
// copy. It begins 0, 16, 32, 49, and its changing values make a lost or swapped piece likely to
// show.
std::string content()
{
    std::string bytes(kFileSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131) >> 3);
    return bytes;
}

// Sets or removes environment variables for the lifetime of the object.
class ScopedEnvironment
{
public:
    // A null value removes the variable. The state before each call is saved first, so one name
    // may be set several times.
    void set(const char* name, const char* value)
    {
        remember(name);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

    // Undone newest first. The Proxies test changes https_proxy twice after SetUp has cleared it,
    // which leaves three saved entries; going backwards, the value from before SetUp is restored
    // last and stays.
    ~ScopedEnvironment()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
        {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    void remember(const char* name)
    {
        // The value is copied at once, as the setenv that follows may invalidate the pointer from
        // getenv.
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Three servers over one folder: one with a certificate the test authority signed for
// localhost, one signed for another name, one from an authority nobody trusts.
class HttpClientTest : public ::testing::Test
{
protected:
    // Runs once for all tests of the fixture. The folder comes first because startServer passes
    // its path to every server.
    static void SetUpTestSuite()
    {
        scratch_ = new base::test::ScratchDir;
        std::filesystem::create_directories(scratch_->file("root/desktop/linux/stable"));
        // The temporary stream closes at the end of the statement, so the whole file is on disk
        // before a server starts.
        std::ofstream(scratch_->file("root") + kFile, std::ios::binary) << content();
        std::ofstream(scratch_->file("root/small.txt")) << "small";

        trusted_ = startServer(base::test::trustedRelayCertificates());
        wrong_name_ = startServer(base::test::wrongNameRelayCertificates());
        untrusted_ = startServer(base::test::untrustedRelayCertificates());
    }

    // The servers go before the scratch folder they serve from.
    static void TearDownTestSuite()
    {
        delete trusted_;
        delete wrong_name_;
        delete untrusted_;
        delete scratch_;
    }

    // The caller owns the returned server; TearDownTestSuite deletes it. A failed start is
    // recorded with EXPECT_TRUE, since ASSERT_TRUE cannot be used in a function that returns a
    // value.
    static TestUpdateServer* startServer(const base::test::TestCertificates& certificates)
    {
        TestUpdateServer::Options options;
        options.root = scratch_->file("root");
        options.cert_file = certificates.cert_file;
        options.key_file = certificates.key_file;
        auto* server = new TestUpdateServer(options);
        EXPECT_TRUE(server->start());
        return server;
    }

    // The servers outlive the single test, so rules and recorded requests would leak into the next
    // one. Clearing the trusted server is enough, as the tests give no rules to the other two and
    // do not look at their requests.
    void SetUp() override
    {
        trusted_->clearRules();
        trusted_->clearRequests();
        // Proxies come only from the client's settings in these tests.
        environment_.set("https_proxy", nullptr);
        environment_.set("HTTPS_PROXY", nullptr);
        environment_.set("all_proxy", nullptr);
        environment_.set("ALL_PROXY", nullptr);
        environment_.set("no_proxy", nullptr);
        environment_.set("NO_PROXY", nullptr);
    }

    struct Result
    {
        int64_t code = 0;
        std::shared_ptr<CurlResponseData> response;
        std::string error; // the message of what was thrown, if anything
        std::vector<int64_t> pieces;
    };

    // A std::exception becomes the error text, with the code left at 0 and the response null. The
    // lambda may capture the result by reference because the transfer ends before this function
    // returns.
    static Result fetch(HttpClient& client, const std::string& url)
    {
        Result result;
        try
        {
            std::unique_ptr<CurlRequestData> request = client.createCurlRequest(
                url, [&](int64_t bytes) { result.pieces.push_back(bytes); });
            std::tie(result.code, result.response) = client.processResponse(*request);
            // The handle is freed here, yet the returned response stays readable because it is
            // shared.
            request->close();
        }
        catch (const std::exception& error)
        {
            result.error = error.what();
        }
        return result;
    }

    // Absent proxy settings leave the choice to the environment, which SetUp has emptied. Hence
    // the connection is direct unless a test sets a variable.
    static HttpClient direct(bool ssl_cert_check)
    {
        return HttpClient(std::nullopt, std::nullopt, std::nullopt, ssl_cert_check);
    }

    inline static base::test::ScratchDir* scratch_ = nullptr;
    inline static TestUpdateServer* trusted_ = nullptr;
    inline static TestUpdateServer* wrong_name_ = nullptr;
    inline static TestUpdateServer* untrusted_ = nullptr;
    // Belongs to the single test's fixture object, so the environment is restored after every
    // test.
    ScopedEnvironment environment_;
};

TEST_F(HttpClientTest, Transfers)
{
    trusted_->addRule(*TestUpdateServer::parseRule("/redirect/https redirect 302 " +
                                                   trusted_->url("/small.txt")));
    // The target's scheme is what matters: libcurl refuses to follow a redirect to plain http, so
    // the case expects "Unsupported protocol" and not the small file.
    trusted_->addRule(*TestUpdateServer::parseRule(
        "/redirect/http redirect 302 http://127.0.0.1:" + std::to_string(trusted_->port()) +
        "/small.txt"));
    trusted_->addRule(*TestUpdateServer::parseRule("/broken status 500 server error"));

    const struct
    {
        const char* what;
        TestUpdateServer* server;
        const char* path;
        bool ssl_cert_check;
        int64_t code;      // 0: the transfer fails
        const char* error; // the start of the message then
        const char* body;  // nullptr: the big file
    } kCases[] = {
        {"trusted", trusted_, kFile, true, 200, "", nullptr},
        {"unknown authority", untrusted_, "/small.txt", true, 0,
         "Unexpected curl verify: SSL peer certificate or SSH remote key was not OK", ""},
        {"unknown authority unchecked", untrusted_, "/small.txt", false, 200, "", "small"},
        {"wrong name", wrong_name_, "/small.txt", true, 0,
         "Unexpected curl verify: SSL peer certificate or SSH remote key was not OK", ""},
        {"wrong name unchecked", wrong_name_, "/small.txt", false, 200, "", "small"},
        {"https redirect", trusted_, "/redirect/https", true, 200, "", "small"},
        {"http redirect", trusted_, "/redirect/http", true, 0,
         "Unexpected curl verify: Unsupported protocol", ""},
        {"missing", trusted_, "/missing", true, 404, "", "not found\n"},
        {"server error", trusted_, "/broken", true, 500, "", "server error"},
    };
    for (const auto& test : kCases)
    {
        SCOPED_TRACE(test.what);
        // A new client for every case, so no connection or TLS session kept from an earlier one
        // can influence the certificate check.
        HttpClient client = direct(test.ssl_cert_check);
        const Result result = fetch(client, test.server->url(test.path));
        EXPECT_EQ(result.code, test.code);
        if (test.code == 0)
        {
            EXPECT_TRUE(result.error.starts_with(test.error)) << result.error;
            // A failed transfer leaves no response to look at.
            continue;
        }
        ASSERT_TRUE(result.response) << result.error;
        const std::string expected = test.body ? test.body : content();
        EXPECT_EQ(result.response->body, expected);
        // Every body piece is reported as it arrives, and nothing else.
        EXPECT_EQ(std::accumulate(result.pieces.begin(), result.pieces.end(), int64_t{0}),
                  static_cast<int64_t>(expected.size()));
        if (!test.body)
        {
            EXPECT_GT(result.pieces.size(), 1u);
        }
    }

    // The headers of every response of a redirect chain are kept.
    HttpClient client = direct(true);
    const Result redirected = fetch(client, trusted_->url("/redirect/https"));
    ASSERT_TRUE(redirected.response);
    const std::string& headers = redirected.response->headers;
    const size_t first = headers.find("HTTP/1.1 302");
    const size_t second = headers.find("HTTP/1.1 200");
    EXPECT_NE(first, std::string::npos) << headers;
    EXPECT_NE(second, std::string::npos) << headers;
    // onHeaders appends lines as they arrive, so the redirect's status line must stand before that
    // of the final answer.
    EXPECT_LT(first, second);
    EXPECT_NE(headers.find("Location: " + trusted_->url("/small.txt")), std::string::npos);

    // The server saw the client's user agent (HTTP drops the blank at the end of a value).
    EXPECT_EQ(trusted_->requests().front().user_agent, "Velmora V (Windows x64) 5.4.2.1");
}

// A client's requests to one server reuse its connection: one TLS handshake for many files.
// Another client connects anew.
TEST_F(HttpClientTest, RequestsOfOneClientShareTheirConnection)
{
    // Runs one request and answers how many connections libcurl had to open for it: 1 for a new
    // one, 0 when a kept one was reused. The initial -1 cannot be mistaken for either.
    auto newConnections = [](HttpClient& client, const std::string& url) {
        std::unique_ptr<CurlRequestData> request = client.createCurlRequest(url);
        const auto [code, response] = client.processResponse(*request);
        EXPECT_EQ(code, 200);
        EXPECT_EQ(response->body, "small");
        long connections = -1;
        request->getInfo(CURLINFO_NUM_CONNECTS, &connections);
        return connections;
    };
    const std::string url = trusted_->url("/small.txt");

    HttpClient client = direct(true);
    EXPECT_EQ(newConnections(client, url), 1);
    // A request made and not yet run holds no connection.
    std::unique_ptr<CurlRequestData> kept = client.createCurlRequest(url);
    // The first request and its handle are gone by now; the connection survived in the client's
    // share.
    EXPECT_EQ(newConnections(client, url), 0);
    EXPECT_EQ(newConnections(client, url), 0);
    kept.reset();

    // Has a share of its own, so the connection kept by the first client is out of its reach.
    HttpClient other = direct(true);
    EXPECT_EQ(newConnections(other, url), 1);

    // A request may outlive its client.
    std::unique_ptr<CurlRequestData> orphan;
    {
        HttpClient brief = direct(true);
        orphan = brief.createCurlRequest(url);
    }
    // The client is gone, and the request holds the last reference to the share. Destroying it
    // must free the handle first and the share after it.
    orphan.reset();
}

TEST_F(HttpClientTest, SlowTransfersAreAborted)
{
    // 100 bytes per second of a 1 MiB file, and a server that stops sending.
    trusted_->addRule(*TestUpdateServer::parseRule(std::string(kFile) + " drip 100"));
    trusted_->addRule(*TestUpdateServer::parseRule("/stalled stall"));
    for (const char* path : {kFile, "/stalled"})
    {
        SCOPED_TRACE(path);
        HttpClient client = direct(true);
        // Two seconds below the limit are enough to abort, instead of the usual thirty.
        client.setLowSpeedTimeForTesting(std::chrono::seconds(2));
        const auto start = std::chrono::steady_clock::now();
        const Result result = fetch(client, trusted_->url(path));
        EXPECT_EQ(result.error, "Unexpected curl verify: Timeout was reached");
        // The overall time limit gives the same message, so the elapsed time tells the two apart.
        // At 100 bytes per second the big file would need almost three hours, and the overall
        // limit would strike after one; ending within 20 seconds points to the low-speed check.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

TEST_F(HttpClientTest, AProgressErrorStopsTheTransferAndReachesTheCaller)
{
    HttpClient client = direct(true);
    // Throws on the first body piece, inside libcurl's write callback.
    std::unique_ptr<CurlRequestData> request = client.createCurlRequest(
        trusted_->url(kFile), [](int64_t) { throw std::runtime_error("client went away"); });
    try
    {
        client.processResponse(*request);
        ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error& error)
    {
        // The original message, without the "Unexpected curl verify: " prefix, shows that the
        // callback's own exception arrived and not libcurl's write error.
        EXPECT_STREQ(error.what(), "client went away");
    }
}

TEST_F(HttpClientTest, Proxies)
{
    // A transfer sent through this port fails, so the outcome shows whether the proxy setting was
    // used.
    base::test::ClosedPort closed;
    const std::string closed_proxy = "http://127.0.0.1:" + std::to_string(closed.port());

    // An empty proxy URL means no proxy at all, whatever the environment says; an absent one
    // leaves the choice to the environment.
    environment_.set("https_proxy", closed_proxy.c_str());
    {
        // An optional that holds an empty string, which is different from the absent value
        // direct() passes.
        HttpClient client(std::string(), std::nullopt, std::nullopt, true);
        EXPECT_EQ(fetch(client, trusted_->url("/small.txt")).code, 200);
    }
    {
        HttpClient client = direct(true);
        // Code 0 means the transfer failed, so the proxy from the environment was indeed picked
        // up.
        EXPECT_EQ(fetch(client, trusted_->url("/small.txt")).code, 0);
    }
    environment_.set("https_proxy", nullptr);

    std::unique_ptr<base::test::TinyProxy> open = base::test::TinyProxy::start(scratch_->path());
    // This proxy demands a user name and password, while the one above takes requests without
    // them.
    std::unique_ptr<base::test::TinyProxy> guarded =
        base::test::TinyProxy::start(scratch_->path(), "updater", "s3cret");
    ASSERT_TRUE(open && guarded);
    const std::string open_url = "http://127.0.0.1:" + std::to_string(open->port());
    const std::string guarded_url = "http://127.0.0.1:" + std::to_string(guarded->port());

    const struct
    {
        const char* what;
        std::optional<std::string> url;
        std::optional<std::string> user;
        std::optional<std::string> password;
        int64_t code;
    } kCases[] = {
        {"open proxy", open_url, std::nullopt, std::nullopt, 200},
        {"closed proxy", closed_proxy, std::nullopt, std::nullopt, 0},
        {"right password", guarded_url, "updater", "s3cret", 200},
        {"wrong password", guarded_url, "updater", "wrong", 0},
        {"no credentials", guarded_url, std::nullopt, std::nullopt, 0},
        // Without a password no credentials are sent at all.
        {"user alone", guarded_url, "updater", std::nullopt, 0},
    };
    for (const auto& test : kCases)
    {
        SCOPED_TRACE(test.what);
        // Requests pile up on the shared server, so each case starts from an empty list for the
        // count below.
        trusted_->clearRequests();
        HttpClient client(test.url, test.user, test.password, true);
        const Result result = fetch(client, trusted_->url("/small.txt"));
        EXPECT_EQ(result.code, test.code) << result.error;
        // A refused or unreachable proxy must stop the request before the server sees it; a
        // fallback to a direct connection would show up here as one request.
        EXPECT_EQ(trusted_->requests().size(), test.code ? 1u : 0u);
    }
}

TEST(TestUpdateServerTest, ParsesRules)
{
    // The parser decodes "%20" in the path, takes the try number out of the query, and keeps
    // everything after the status code, blanks included, as the body.
    const auto rule = TestUpdateServer::parseRule("/a%20b?try=2 status 500 out of order");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->path, "/a b");
    EXPECT_EQ(rule->try_number, 2);
    EXPECT_EQ(rule->action, TestUpdateServer::Rule::Action::STATUS);
    EXPECT_EQ(rule->status, 500);
    EXPECT_EQ(rule->body, "out of order");

    // Each of these must be rejected, among them a path without a leading slash, a status of 99, a
    // redirect with code 200, a drip rate of zero and an unknown action.
    for (const char* bad : {"", "/a", "a status 404", "/a status 99", "/a redirect 200 /b",
                            "/a drip 0", "/a?try=x stall", "/a teleport"})
        EXPECT_FALSE(TestUpdateServer::parseRule(bad)) << bad;
}

TEST(TestUpdateServerTest, RunsAsAProgramWithRulesAndALog)
{
    base::test::ScratchDir scratch;
    std::filesystem::create_directories(scratch.file("root"));
    std::ofstream(scratch.file("root/file")) << "served";
    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();
    // Chosen here and passed on the command line, so the test knows the port without asking the
    // program.
    const uint16_t port = base::test::pickFreePort();
    auto process = base::test::TestProcess::start(
        {ORVINTA_TEST_UPDATE_SERVER_PATH, "--root=" + scratch.file("root"),
         "--port=" + std::to_string(port), "--cert=" + certificates.cert_file,
         "--key=" + certificates.key_file, "--log=" + scratch.file("requests.log"),
         "--rule=/file?try=1 status 503"});
    ASSERT_TRUE(process);
    // The program needs time to start listening; a request sent earlier would be refused.
    ASSERT_TRUE(base::test::waitForTcpPort(port, std::chrono::seconds(20), process.get()));

    HttpClient client(std::nullopt, std::nullopt, std::nullopt, true);
    // The host has to be localhost, the name the trusted certificate was signed for, because this
    // client checks certificates.
    const std::string url = "https://localhost:" + std::to_string(port) + "/file";
    // The rule names try 1, so the first request gets its 503 and the second falls through to the
    // file itself.
    for (const auto& [query, code] :
         std::vector<std::pair<std::string, int64_t>>{{"?try=1", 503}, {"?try=2", 200}})
    {
        auto request = client.createCurlRequest(url + query);
        EXPECT_EQ(client.processResponse(*request).first, code) << query;
    }

    std::ifstream log(scratch.file("requests.log"));
    std::stringstream lines;
    lines << log.rdbuf();
    // One line per request in order of arrival, with the query kept, and the request answered by a
    // rule is logged like the other.
    EXPECT_EQ(lines.str(), "GET /file?try=1\nGET /file?try=2\n");
}

} // namespace
} // namespace updater::http
