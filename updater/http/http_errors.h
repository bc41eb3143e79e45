#ifndef UPDATER_HTTP_HTTP_ERRORS_H
#define UPDATER_HTTP_HTTP_ERRORS_H

#include <stdexcept>

namespace updater::http {

// A transfer that ended without an error but also without a response code.
class HttpResponseException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Named for a transfer that timed out before any response; the client reports such a transfer
// with the general error, as every failed transfer, so nothing raises this yet.
class HttpTimeoutException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Named for a transfer refused by the TLS certificate check before any response; reported with
// the general error like the timeout above.
class HttpIllegalStateException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace updater::http

#endif // UPDATER_HTTP_HTTP_ERRORS_H
