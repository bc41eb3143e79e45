#ifndef UPDATER_HTTP_CURL_REQUEST_DATA_H
#define UPDATER_HTTP_CURL_REQUEST_DATA_H

#include "base/threading/sequence_checker.h"
#include "updater/http/curl_response_data.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace updater::http {

// Returns when |code| is CURLE_OK; otherwise throws std::runtime_error with
// "Unexpected curl verify: " and libcurl's text for the code.
void verify(CURLcode code);

// libcurl's text for |code|, or nothing.
std::optional<std::string> error(CURLcode code);

// One request: its URL and its own libcurl easy handle, used for one transfer and freed by
// close() (or on destruction). The response it fills is shared, so it stays usable after close.
// Not copyable; used by one thread at a time.
class CurlRequestData
{
public:
    // Throws "Curl request init failed!" when libcurl gives no handle.
    CurlRequestData(std::string url, CurlResponseData::ProgressCallback progress);
    ~CurlRequestData();

    const std::string& url() const { return url_; }
    CURL* handle() const { return handle_; }
    const std::shared_ptr<CurlResponseData>& response() const { return response_; }

    // Set an option, each checked with verify().
    void option(CURLoption option, int64_t value);
    void option(CURLoption option, void* value);
    void option(CURLoption option, const std::string& value);
    template <typename Result, typename... Args>
    void option(CURLoption option, Result (*function)(Args...))
    {
        DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
        verify(curl_easy_setopt(handle_, option, function));
    }

    // Reads a piece of information of the transfer into |value|, checked with verify().
    template <typename T>
    void getInfo(CURLINFO info, T* value)
    {
        DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
        verify(curl_easy_getinfo(handle_, info, value));
    }

    // Attaches the handle to |share| (connections, TLS sessions, name lookups of other requests),
    // which this request then keeps until it is destroyed.
    void share(std::shared_ptr<CURLSH> share);

    void close();

private:
    std::string url_;
    // Released only after the handle is freed: a share must outlive every handle attached to it.
    std::shared_ptr<CURLSH> share_;
    CURL* handle_ = nullptr;
    std::shared_ptr<CurlResponseData> response_;

    [[no_unique_address]] base::SequenceChecker sequence_checker_;

    CurlRequestData(const CurlRequestData&) = delete;
    CurlRequestData& operator=(const CurlRequestData&) = delete;
};

} // namespace updater::http

#endif // UPDATER_HTTP_CURL_REQUEST_DATA_H
