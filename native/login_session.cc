/*
 * Reports that no login session exists, whatever id is asked about.
 */
#include "native/login_session.h"

namespace native {

uint32_t activeConsoleSessionId()
{
    return kNoSessionId;
}

std::optional<LoginSessionUser> loginSessionUser(uint32_t /* session_id */)
{
    return std::nullopt;
}

} // namespace native
