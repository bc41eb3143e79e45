#include "base/win/com_security.h"

#include <atomic>
#include <cstdio>

namespace base::win {

namespace {

std::atomic<bool> g_security_initialized{false};

// Authentication levels run from "default" (0) to "packet privacy" (6).
constexpr uint32_t kMaxAuthnLevel = 6;
// Impersonation levels run from "default" (0) to "delegate" (4).
constexpr uint32_t kMaxImpLevel = 4;

} // namespace

HRESULT coInitializeSecurity(const void* /* absolute_sd */, long auth_service_count,
                             uint32_t authn_level, uint32_t imp_level, uint32_t /* capabilities */)
{
    if (auth_service_count < -1 || authn_level > kMaxAuthnLevel || imp_level > kMaxImpLevel)
        return kComInvalidArgument;
    if (g_security_initialized.exchange(true))
        return kComTooLate;
    return kComOk;
}

std::string comErrorText(HRESULT result)
{
    const char* text = "Unknown error";
    switch (result)
    {
        case kComOk:
            text = "The operation completed successfully";
            break;
        case kComInvalidArgument:
            text = "The parameter is incorrect";
            break;
        case kComTooLate:
            text =
                "Security must be initialized before any interfaces are marshalled or "
                "unmarshalled. It cannot be changed once initialized";
            break;
        default:
            break;
    }
    char code[32];
    std::snprintf(code, sizeof(code), " (0x%08X)", static_cast<uint32_t>(result));
    return std::string(text) + code;
}

} // namespace base::win
