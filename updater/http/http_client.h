#ifndef UPDATER_HTTP_HTTP_CLIENT_H
#define UPDATER_HTTP_HTTP_CLIENT_H

#include "base/threading/sequence_checker.h"
#include "updater/http/curl_request_data.h"
#include "updater/http/curl_response_data.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace updater::http {

// The updater's HTTPS requests to the update server: one libcurl easy handle per request, every
// option set up front, one blocking transfer, the whole response in memory (or, for a download,
// handed piece by piece to a sink, so that what a server sends is never held whole). Exactly one
// attempt per request; retries, response codes and checking what arrived are the caller's
// business.
// Nothing is logged, credentials included.
//
// The server's certificate is checked, when the check is on, against the system's trust store and
// the certificate authority file named by $ORVINTA_CA_FILE, when it is set. Redirects are followed
// to https only. A client may serve any number of requests, one thread at a time.
//
// The requests of one client share its connections, TLS sessions and name lookups: a command
// that fetches hundreds of files from one server makes one TLS connection instead of one per
// file (each new one loads the whole trust store and does a full handshake, tens of
// milliseconds of CPU). libcurl reuses a connection only for the same server, proxy and TLS
// settings, and opens a new one when a kept connection turns out to be closed.
class HttpClient
{
public:
    static constexpr int64_t kConnectTimeoutMs = 15000;
    // A whole transfer may take up to an hour.
    static constexpr int64_t kTimeoutSeconds = 3600;
    // A transfer slower than 500 bytes per second for 30 seconds is aborted.
    static constexpr int64_t kLowSpeedLimit = 500;
    static constexpr std::chrono::seconds kLowSpeedTime{30};
    static constexpr char kUserAgent[] = "Velmora V (Windows x64) 5.4.2.1 ";

    // A proxy URL that is present but empty means no proxy, not even one named by the
    // environment; an absent one leaves libcurl to the environment's. Credentials are used only
    // with a proxy URL and when both are present.
    HttpClient(std::optional<std::string> proxy_url, std::optional<std::string> proxy_user,
               std::optional<std::string> proxy_password, bool ssl_cert_check);

    // A request for |url| with every option set; |progress|, when set, sees the size of each
    // body piece as it arrives. |sink|, when set, takes the body in place of the response's
    // buffer; an error it throws ends the transfer at once and reaches processResponse's caller.
    std::unique_ptr<CurlRequestData> createCurlRequest(
        const std::string& url, CurlResponseData::ProgressCallback progress = {},
        CurlResponseData::BodySink sink = {});

    // Runs the transfer to its end and answers the response code (whatever it is: a 404 is an
    // answer too) with what arrived. A failed transfer (no connection, time-out, low speed,
    // certificate or host-name check, proxy) throws std::runtime_error "Unexpected curl verify:
    // " and libcurl's text; one without a response code throws HttpResponseException.
    std::pair<int64_t, std::shared_ptr<CurlResponseData>> processResponse(CurlRequestData& request);

    // Tests shorten the low-speed window.
    void setLowSpeedTimeForTesting(std::chrono::seconds time)
    {
        DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
        low_speed_time_ = time;
    }

private:
    std::optional<std::string> proxy_url_;
    std::optional<std::string> proxy_user_;
    std::optional<std::string> proxy_password_;
    bool ssl_cert_check_;
    std::chrono::seconds low_speed_time_ = kLowSpeedTime;
    // $ORVINTA_CA_FILE when the client was made; it must outlive every request.
    std::string extra_ca_file_;
    // What the requests share; each request keeps it until its handle is freed, so a request
    // may outlive its client.
    std::shared_ptr<CURLSH> share_;

    [[no_unique_address]] base::SequenceChecker sequence_checker_;
};

// |segment| as one segment of a URL's path: every byte but letters, digits and "-._~" written
// as %XX (upper-case hex), so that "/", "?", "#", "%" and blanks in a file name stay part of it.
std::string encodePathSegment(std::string_view segment);

} // namespace updater::http

#endif // UPDATER_HTTP_HTTP_CLIENT_H
