/*
 * Runs HTTPS transfers through libcurl and collects what they receive. createCurlRequest
 * configures a handle whose callbacks write into the request's shared CurlResponseData;
 * processResponse then performs the blocking transfer, during which onHeaders and onBody fill that
 * object or feed the sink. Errors raised while a body piece is handled are parked in the response
 * and rethrown once libcurl has returned. The client's share handle ties its requests together, so
 * they can reuse connections.
 */
#include "updater/http/http_client.h"

#include "updater/http/http_errors.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace updater::http {

namespace {

// The body buffer is sized up front from the announced length, up to this much; beyond it the
// buffer grows as the data comes, so a server cannot make us reserve memory it never sends.
constexpr uint64_t kMaxReservation = 256 * 1024 * 1024;
// CURLSSLOPT_REVOKE_BEST_EFFORT: a revocation check that cannot reach its server does not fail.
constexpr int64_t kSslOptions = CURLSSLOPT_REVOKE_BEST_EFFORT;
constexpr char kRedirectProtocols[] = "https";

// In lower case, because announcedLength lowers only the line's characters before comparing.
constexpr std::string_view kContentLength = "content-length:";

// The body length a header line announces, if it is a Content-Length line.
std::optional<uint64_t> announcedLength(std::string_view line)
{
    // The length test must come first: std::equal reads as many characters from the line as the
    // name has.
    if (line.size() <= kContentLength.size() ||
        !std::equal(kContentLength.begin(), kContentLength.end(), line.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        }))
        return std::nullopt;
    line.remove_prefix(kContentLength.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    uint64_t length = 0;
    // For "Content-Length: 42\r\n" the text left here is "42\r\n"; parsing stops at the carriage
    // return and gives 42. No digits, or a number too large for 64 bits, counts as no
    // announcement.
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), length);
    if (error != std::errc() || end == line.data())
        return std::nullopt;
    return length;
}

size_t onHeaders(char* data, size_t size, size_t count, void* user)
{
    auto* response = static_cast<CurlResponseData*>(user);
    const size_t bytes = size * count;
    response->headers.append(data, bytes);
    // An announced 1 GiB reserves 256 MiB. The length is just a hint: the body may turn out
    // shorter or longer, and with a sink nothing is reserved because the buffer stays unused.
    if (const std::optional<uint64_t> length = announcedLength(std::string_view(data, bytes));
        length && !response->sink)
        response->body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kMaxReservation)));
    // libcurl aborts the transfer when a receive callback returns anything but the number of bytes
    // it was given.
    return bytes;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* response = static_cast<CurlResponseData*>(user);
    const size_t bytes = size * count;
    // An error must not unwind through libcurl: it stops the transfer and is raised after it.
    try
    {
        if (response->sink)
            response->sink(std::string_view(data, bytes));
        else
            response->body.append(data, bytes);
        // Reported after the piece is stored or taken, so a piece the sink rejected is not
        // counted.
        if (response->progress)
            response->progress(static_cast<int64_t>(bytes));
    }
    catch (...)
    {
        response->callback_error = std::current_exception();
        // Fewer bytes than were offered, which makes libcurl stop with a write error.
        // processResponse looks at callback_error before that code.
        return 0;
    }
    return bytes;
}

// Adds the authority of $ORVINTA_CA_FILE to the system's trust store of this connection.
CURLcode addCaFile(CURL* /* handle */, void* ssl_context, void* file)
{
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    // Adds to the certificates already in the context instead of replacing them. A file that
    // cannot be loaded fails the transfer.
    if (SSL_CTX_load_verify_locations(context, static_cast<const char*>(file), nullptr) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

} // namespace

HttpClient::HttpClient(std::optional<std::string> proxy_url, std::optional<std::string> proxy_user,
                       std::optional<std::string> proxy_password, bool ssl_cert_check)
    : proxy_url_(std::move(proxy_url)),
      proxy_user_(std::move(proxy_user)),
      proxy_password_(std::move(proxy_password)),
      ssl_cert_check_(ssl_cert_check)
{
    // libcurl's global setup runs once per process, even when several threads create their first
    // clients together.
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_ALL); });
    if (const char* file = std::getenv("ORVINTA_CA_FILE"))
        extra_ca_file_ = file;

    // No lock functions: the client's requests run one at a time, on one thread at a time.
    CURLSH* share = curl_share_init();
    if (!share)
        throw std::runtime_error("Curl share init failed!");
    // Owned from here on, so an exception in the loop below still frees the share.
    share_.reset(share, [](CURLSH* unused) { curl_share_cleanup(unused); });
    for (const curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
    {
        if (curl_share_setopt(share, CURLSHOPT_SHARE, data) != CURLSHE_OK)
            throw std::runtime_error("Curl share setup failed!");
    }
}

std::unique_ptr<CurlRequestData> HttpClient::createCurlRequest(
    const std::string& url, CurlResponseData::ProgressCallback progress,
    CurlResponseData::BodySink sink)
{
    DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
    auto request = std::make_unique<CurlRequestData>(url, std::move(progress));
    // The raw pointer handed to libcurl below stays valid as long as the handle, because the
    // request holds a reference to the response and frees the handle first.
    CurlResponseData* response = request->response().get();
    response->sink = std::move(sink);

    request->option(CURLOPT_URL, url);
    request->option(CURLOPT_USERAGENT, std::string(kUserAgent));
    request->option(CURLOPT_HEADERFUNCTION, &onHeaders);
    request->option(CURLOPT_HEADERDATA, static_cast<void*>(response));
    request->option(CURLOPT_WRITEFUNCTION, &onBody);
    request->option(CURLOPT_WRITEDATA, static_cast<void*>(response));
    // Read back by processResponse to confirm that the handle still belongs to this response.
    request->option(CURLOPT_PRIVATE, static_cast<void*>(response));
    // The empty value asks for every encoding this libcurl supports. It decodes the body before
    // onBody, so progress counts decoded bytes, not those sent.
    request->option(CURLOPT_ACCEPT_ENCODING, std::string());
    request->option(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    request->option(CURLOPT_TIMEOUT, kTimeoutSeconds);
    request->option(CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
    request->option(CURLOPT_LOW_SPEED_TIME, static_cast<int64_t>(low_speed_time_.count()));
    request->option(CURLOPT_FOLLOWLOCATION, int64_t{1});
    // A redirect never leaves TLS.
    request->option(CURLOPT_REDIR_PROTOCOLS_STR, std::string(kRedirectProtocols));
    // The peer check covers the chain to a trusted authority, the host check the name in the
    // certificate. One setting switches both.
    request->option(CURLOPT_SSL_VERIFYPEER, int64_t{ssl_cert_check_ ? 1 : 0});
    request->option(CURLOPT_SSL_VERIFYHOST, int64_t{ssl_cert_check_ ? 1 : 0});
    request->option(CURLOPT_SSL_OPTIONS, kSslOptions);
    if (ssl_cert_check_ && !extra_ca_file_.empty())
    {
        request->option(CURLOPT_SSL_CTX_FUNCTION, &addCaFile);
        // libcurl keeps the pointer without copying the text, and addCaFile reads it during the
        // transfer. The client must therefore live until the transfer is over, even though an idle
        // request may outlive it.
        request->option(CURLOPT_SSL_CTX_DATA, static_cast<void*>(extra_ca_file_.data()));
    }
    if (proxy_url_)
    {
        request->option(CURLOPT_PROXY, *proxy_url_);
        if (proxy_user_ && proxy_password_)
            request->option(CURLOPT_PROXYUSERPWD, *proxy_user_ + ":" + *proxy_password_);
    }
    // Requests run on several threads of the service: no signals for time-outs.
    request->option(CURLOPT_NOSIGNAL, int64_t{1});
    request->share(share_);
    return request;
}

std::pair<int64_t, std::shared_ptr<CurlResponseData>> HttpClient::processResponse(
    CurlRequestData& request)
{
    DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
    const CURLcode result = curl_easy_perform(request.handle());
    const std::shared_ptr<CurlResponseData>& response = request.response();
    // Checked before the result: a callback's failure also makes the transfer fail, and libcurl's
    // general write error would hide the real cause. The exchange leaves the response without the
    // exception.
    if (response->callback_error)
        std::rethrow_exception(std::exchange(response->callback_error, nullptr));
    verify(result);

    // Must be a long, since libcurl writes one through the pointer.
    long code = 0;
    request.getInfo(CURLINFO_RESPONSE_CODE, &code);
    char* data = nullptr;
    request.getInfo(CURLINFO_PRIVATE, &data);
    if (reinterpret_cast<CurlResponseData*>(data) != response.get())
        throw std::runtime_error("Unexpected curl verify: the response data was lost");

    // libcurl reports 0 when no response code was received.
    if (code != 0)
        return {static_cast<int64_t>(code), response};
    throw HttpResponseException("Error: " + error(result).value_or("null"));
}

std::string encodePathSegment(std::string_view segment)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    // RFC 3986's unreserved characters; everything else is escaped, even where a path allows it.
    auto unreserved = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
    };
    std::string encoded;
    // A lower bound: each escaped byte takes three characters instead of one.
    encoded.reserve(segment.size());
    for (const char c : segment)
    {
        if (unreserved(c))
        {
            encoded += c;
            continue;
        }
        // char may be signed, and a negative value would give a wrong table index. The byte 0xC3
        // splits into 12 and 3 and becomes "%C3". A "%" is escaped too, so encoding "%20" again
        // gives "%2520".
        const auto byte = static_cast<unsigned char>(c);
        encoded += '%';
        encoded += kHex[byte >> 4];
        encoded += kHex[byte & 0x0f];
    }
    return encoded;
}

} // namespace updater::http
