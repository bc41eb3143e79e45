/*
 * Gives back a response's memory by swapping, since clear() would keep the strings' capacity.
 */
#include "updater/http/curl_response_data.h"

namespace updater::http {

void CurlResponseData::close()
{
    std::string().swap(headers);
    std::string().swap(body);
}

} // namespace updater::http
