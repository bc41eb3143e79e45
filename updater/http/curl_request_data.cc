/*
 * Wraps one libcurl easy handle and turns failed calls into exceptions. The constructor obtains
 * the handle, the option and share calls configure it, and close() frees it, at the latest on
 * destruction. Result codes pass through verify(), which takes its text from error().
 */
#include "updater/http/curl_request_data.h"

#include <stdexcept>

namespace updater::http {

void verify(CURLcode code)
{
    if (code == CURLE_OK)
        return;
    throw std::runtime_error("Unexpected curl verify: " + error(code).value_or("null"));
}

std::optional<std::string> error(CURLcode code)
{
    const char* text = curl_easy_strerror(code);
    if (!text)
        return std::nullopt;
    return std::string(text);
}

CurlRequestData::CurlRequestData(std::string url, CurlResponseData::ProgressCallback progress)
    : url_(std::move(url)),
      handle_(curl_easy_init()),
      response_(std::make_shared<CurlResponseData>())
{
    if (!handle_)
        throw std::runtime_error("Curl request init failed!");
    response_->progress = std::move(progress);
}

CurlRequestData::~CurlRequestData()
{
    // Runs before the members are destroyed, so the handle is gone when share_ is released.
    close();
}

void CurlRequestData::option(CURLoption option, int64_t value)
{
    DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
    // curl_easy_setopt is variadic and reads a numeric option as a long, so the argument must have
    // exactly that type.
    verify(curl_easy_setopt(handle_, option, static_cast<long>(value)));
}

void CurlRequestData::option(CURLoption option, void* value)
{
    DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
    verify(curl_easy_setopt(handle_, option, value));
}

void CurlRequestData::option(CURLoption option, const std::string& value)
{
    DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
    // libcurl copies the text.
    verify(curl_easy_setopt(handle_, option, value.c_str()));
}

void CurlRequestData::share(std::shared_ptr<CURLSH> share)
{
    DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
    verify(curl_easy_setopt(handle_, CURLOPT_SHARE, share.get()));
    share_ = std::move(share);
}

void CurlRequestData::close()
{
    DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_checker_);
    if (handle_)
    {
        curl_easy_cleanup(handle_);
        // Makes a second close() harmless, such as the destructor's after an explicit one.
        handle_ = nullptr;
    }
}

} // namespace updater::http
