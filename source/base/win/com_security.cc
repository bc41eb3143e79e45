/*
 * Accepts a process's COM security settings once and turns result codes into readable text. The
 * settings are checked for range but not stored; the only state is a flag recording that a valid
 * call was made. A later valid call gets kComTooLate, for which comErrorText has a message as
 * well.
 */
#include "base/win/com_security.h"

#include <atomic>
#include <cstdio>

namespace base::win {

namespace {

// Set by the first valid call and never cleared, so the choice holds for the life of the process.
std::atomic<bool> g_security_initialized{false};

// Authentication levels run from "default" (0) to "packet privacy" (6).
constexpr uint32_t kMaxAuthnLevel = 6;
// Impersonation levels run from "default" (0) to "delegate" (4).
constexpr uint32_t kMaxImpLevel = 4;

} // namespace

HRESULT coInitializeSecurity(const void* /* absolute_sd */, long auth_service_count,
                             uint32_t authn_level, uint32_t imp_level, uint32_t /* capabilities */)
{
    // Checked before the flag is touched, so a call with bad arguments does not use up the single
    // initialization. The levels are unsigned and need only an upper bound; -1 is the lowest count
    // accepted.
    if (auth_service_count < -1 || authn_level > kMaxAuthnLevel || imp_level > kMaxImpLevel)
        return kComInvalidArgument;
    // The exchange reads the old value and sets the new one in a single step, so when two threads
    // race exactly one sees false and succeeds.
    if (g_security_initialized.exchange(true))
        return kComTooLate;
    return kComOk;
}

std::string comErrorText(HRESULT result)
{
    // HRESULT is a signed 32-bit type and failure codes have the top bit set, so the hexadecimal
    // labels need a cast to match.
    switch (result)
    {
        case kComOk:
            return "The operation completed successfully.";
        case static_cast<HRESULT>(0x80004005): // E_FAIL
            return "Unspecified error";
        case static_cast<HRESULT>(0x80004002): // E_NOINTERFACE
            return "No such interface supported";
        case static_cast<HRESULT>(0x80070057): // E_INVALIDARG
            return "The parameter is incorrect.";
        case static_cast<HRESULT>(0x8007000E): // E_OUTOFMEMORY
            return "Not enough memory resources are available to complete this operation.";
        case static_cast<HRESULT>(0x80070005): // E_ACCESSDENIED
            return "Access is denied.";
        case static_cast<HRESULT>(0x887A0001): // DXGI_ERROR_INVALID_CALL
            return "The application made a call that is invalid.";
        case static_cast<HRESULT>(0x887A0002): // DXGI_ERROR_NOT_FOUND
            return "The object was not found.";
        case static_cast<HRESULT>(0x887A0003): // DXGI_ERROR_MORE_DATA
            return "The buffer supplied by the application is not big enough to hold the "
                   "requested data.";
        case static_cast<HRESULT>(0x887A0004): // DXGI_ERROR_UNSUPPORTED
            return "The requested functionality is not supported by the device or the driver.";
        case static_cast<HRESULT>(0x887A0005): // DXGI_ERROR_DEVICE_REMOVED
            return "The video card has been physically removed from the system, or a driver "
                   "upgrade for the video card has occurred.";
        case static_cast<HRESULT>(0x887A0022): // DXGI_ERROR_NOT_CURRENTLY_AVAILABLE
            return "The requested functionality is not currently available.";
        case static_cast<HRESULT>(0x887A0026): // DXGI_ERROR_ACCESS_LOST
            return "The desktop duplication interface is invalid, usually because the display "
                   "mode changed.";
        case static_cast<HRESULT>(0x887A0027): // DXGI_ERROR_WAIT_TIMEOUT
            return "The time-out interval elapsed before the next desktop frame was available.";
        case kComTooLate:
            return "Security must be initialized before any interfaces are marshalled or "
                   "unmarshalled. It cannot be changed once initialized.";
        default:
            break;
    }
    // The longest text is 16 characters of prefix, 8 hex digits and the terminator, 25 bytes in
    // all.
    char text[32];
    // The unsigned cast prints the code's bit pattern: 0x80004001, which has no case above,
    // becomes "Unknown error 0x80004001". No width is given, so small codes are not padded with
    // zeros.
    std::snprintf(text, sizeof(text), "Unknown error 0x%0X", static_cast<uint32_t>(result));
    return text;
}

} // namespace base::win
