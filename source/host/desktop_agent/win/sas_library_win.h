#ifndef HOST_WIN_SAS_LIBRARY_WIN_H
#define HOST_WIN_SAS_LIBRARY_WIN_H

#include <cstdint>
#include <functional>
#include <string_view>

// Our stand-in for the system library that generates the secure attention sequence
// (LoadLibraryExW of "sas.dll", GetProcAddress of "SendSAS", FreeLibrary). Linux has no
// sequence that only the system can raise, so SendSAS is simulated: it logs the request and hands
// it to the process's sink, which the agent's owner (or a test) may install; without a sink it
// locks the calling process's session (base::PowerController::lock: logind's LockSession).

namespace host::win {

inline constexpr uint32_t LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;

struct SasLibraryWin;
using SasModule = SasLibraryWin*;
using SendSasFunction = void (*)(int as_user);

// Only "sas.dll" with LOAD_LIBRARY_SEARCH_SYSTEM32; null with the last error set otherwise, or
// while the library is made unavailable.
SasModule loadLibraryExW(std::wstring_view name, const void* file, uint32_t flags);
// Only "SendSAS"; null with the last error set otherwise.
SendSasFunction getProcAddress(SasModule module, std::string_view name);
bool freeLibrary(SasModule module);

// Receives every request (|as_user| as given to SendSAS); null restores the default, which
// locks the session. Any thread; the sink runs on the thread that calls SendSAS.
void setSasSink(std::function<void(bool as_user)> sink);

// For tests: a library that cannot be loaded (ENOENT) or has no SendSAS export (ENOENT).
void setSasLibraryAvailable(bool library_present, bool export_present = true);

} // namespace host::win

#endif // HOST_WIN_SAS_LIBRARY_WIN_H
