#ifndef BASE_WIN_COM_SECURITY_H
#define BASE_WIN_COM_SECURITY_H

#include <cstdint>
#include <string>

namespace base::win {

// Result codes of the COM layer: negative means failure.
using HRESULT = int32_t;

inline constexpr HRESULT kComOk = 0;
// An argument is outside the values COM accepts.
inline constexpr HRESULT kComInvalidArgument = static_cast<HRESULT>(0x80070057);
// Process-wide security was already set; it can be set only once.
inline constexpr HRESULT kComTooLate = static_cast<HRESULT>(0x80010119);

inline constexpr uint32_t kRpcAuthnLevelNone = 1;
inline constexpr uint32_t kRpcAuthnLevelPacketPrivacy = 6;
inline constexpr uint32_t kRpcImpLevelIdentify = 2;
inline constexpr uint32_t kEoacNone = 0;
inline constexpr uint32_t kEoacDynamicCloaking = 0x40;
inline constexpr uint32_t kEoacDisableAAA = 0x1000;

// Process-wide COM security. There is no COM runtime here to enforce it, so the layer only keeps
// the contract callers rely on: the first valid call succeeds, every later one answers
// kComTooLate.
HRESULT coInitializeSecurity(const void* absolute_sd, long auth_service_count, uint32_t authn_level,
                             uint32_t imp_level, uint32_t capabilities);

// The system's message text for a COM or DXGI result without its trailing line break, or
// "Unknown error 0x<HEX>" for a code that has none.
std::string comErrorText(HRESULT result);

} // namespace base::win

#endif // BASE_WIN_COM_SECURITY_H
