#ifndef BASE_WIN_REGISTRY_STORE_H
#define BASE_WIN_REGISTRY_STORE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The registry is a file-backed key store under $ORVINTA_ROOT/var/lib/orvinta/registry: one
// directory per key (names compared without regard to case, as the registry does), its values in
// one file per key. Writers take an exclusive lock on the store and replace the file by an atomic
// rename, so concurrent writers in several processes never corrupt it, and readers, who take no
// lock, always see a whole file. The lock file sits in the folder ".lock.d" of the store, which
// only the store's writer may enter (mode 0700), so another user cannot hold it; a writer waits
// for another writer at most 5 s, then fails with ERROR_CANTWRITE and a log line.

namespace base::win {

// Windows error codes that registry operations answer. Access denied and invalid parameter carry
// the registry's name: the service layer has its own, as errno values (service_protocol_win.h).
inline constexpr int32_t kErrorSuccess = 0;
inline constexpr int32_t kErrorFileNotFound = 2;
inline constexpr int32_t kRegistryErrorAccessDenied = 5;
inline constexpr int32_t kErrorInvalidHandle = 6;
inline constexpr int32_t kErrorOutOfMemory = 14;
inline constexpr int32_t kRegistryErrorInvalidParameter = 87;
inline constexpr int32_t kErrorMoreData = 234;
inline constexpr int32_t kErrorBadDb = 1009;
inline constexpr int32_t kErrorCantRead = 1012;
inline constexpr int32_t kErrorCantWrite = 1013;

// Value types.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

struct RegistryValue
{
    uint32_t type = kRegNone;
    std::vector<uint8_t> data;
};

class RegistryStore
{
public:
    // The store's directory.
    static std::string rootDirectory();

    // The directory of the key |subkey| (backslash-separated) under the top-level key directory
    // |root| ("HKEY_LOCAL_MACHINE", ...). With |create| missing keys are made. Answers an error
    // code.
    static int32_t keyDirectory(const std::string& root, std::wstring_view subkey, bool create,
                                std::string* directory);

    static int32_t readValue(const std::string& key_directory, std::wstring_view name,
                             RegistryValue* value);
    static int32_t writeValue(const std::string& key_directory, std::wstring_view name,
                              const RegistryValue& value);
    // kErrorFileNotFound when there is no such value.
    static int32_t deleteValue(const std::string& key_directory, std::wstring_view name);
    // Removes the key with its values and sub-keys.
    static int32_t deleteKeyTree(const std::string& key_directory);
};

} // namespace base::win

#endif // BASE_WIN_REGISTRY_STORE_H
