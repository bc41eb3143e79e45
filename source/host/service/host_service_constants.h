#ifndef HOST_HOST_SERVICE_CONSTANTS_H
#define HOST_HOST_SERVICE_CONSTANTS_H

// Who the host service is to the service layer and to the people who manage it.

namespace host {

inline constexpr wchar_t kHostServiceName[] = L"velmora-host-service";
inline constexpr wchar_t kHostServiceDisplayName[] = L"Velmora Host Service";
inline constexpr wchar_t kHostServiceDescription[] =
    L"Accepts incoming remote desktop connections to this computer.";

} // namespace host

#endif // HOST_HOST_SERVICE_CONSTANTS_H
