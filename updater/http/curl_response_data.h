#ifndef UPDATER_HTTP_CURL_RESPONSE_DATA_H
#define UPDATER_HTTP_CURL_RESPONSE_DATA_H

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace updater::http {

// Tells the two receive callbacks of a transfer apart.
enum class PacketType
{
    HEADERS,
    BODY
};

// What a transfer receives: every header line of every response in a redirect chain, status
// lines included, and the final body, whole in memory unless a sink takes it piece by piece.
struct CurlResponseData
{
    using ProgressCallback = std::function<void(int64_t bytes)>;
    // Takes each body piece as it arrives; the piece is valid during the call only.
    using BodySink = std::function<void(std::string_view piece)>;

    // Called with the size of each body piece as it arrives, on the transferring thread.
    ProgressCallback progress;
    // When set, the body goes here in place of |body|, which stays empty: a download is never
    // held in memory whole.
    BodySink sink;
    std::string headers;
    std::string body;

    // An error the sink or the progress callback raised; the transfer stops and the error
    // reaches the caller of processResponse.
    std::exception_ptr callback_error;

    // Releases both buffers.
    void close();
};

} // namespace updater::http

#endif // UPDATER_HTTP_CURL_RESPONSE_DATA_H
