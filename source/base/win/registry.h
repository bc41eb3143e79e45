#ifndef BASE_WIN_REGISTRY_H
#define BASE_WIN_REGISTRY_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace base::win {

struct RegistryKeyHandle;
struct RegistryValue;

// An open registry key; the predefined top-level keys are fixed values that are never freed.
using HKEY = RegistryKeyHandle*;
using REGSAM = uint32_t;

HKEY predefinedKey(uintptr_t value);

inline const HKEY HKEY_CLASSES_ROOT = predefinedKey(0x80000000);
inline const HKEY HKEY_CURRENT_USER = predefinedKey(0x80000001);
inline const HKEY HKEY_LOCAL_MACHINE = predefinedKey(0x80000002);
inline const HKEY HKEY_USERS = predefinedKey(0x80000003);

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Owns one open registry key and reads and writes its values. Every operation that touches the
// registry answers a Windows error code (0 for success) and logs nothing. Movable, not copyable.
class RegistryKey
{
public:
    RegistryKey() = default;
    ~RegistryKey();

    RegistryKey(RegistryKey&& other) noexcept;
    RegistryKey& operator=(RegistryKey&& other) noexcept;

    // |rootkey| is a predefined key or another open key; |subkey| is backslash-separated.
    int32_t open(HKEY rootkey, std::wstring_view subkey, REGSAM access);

    // As open, but makes the key (and its parents) when missing.
    int32_t create(HKEY rootkey, std::wstring_view subkey, REGSAM access);

    // A text value (REG_SZ, or REG_EXPAND_SZ with its environment variables expanded) of at
    // most 1024 UTF-16 units. Any other type answers ERROR_CANTREAD and leaves |value| unchanged.
    int32_t readValue(std::wstring_view name, std::wstring* value) const;

    // A REG_DWORD or REG_BINARY value of exactly 4 bytes.
    int32_t readValueDW(std::wstring_view name, uint32_t* value) const;

    // REG_DWORD.
    int32_t writeValue(std::wstring_view name, uint32_t value);

    // REG_SZ with its terminating zero; an empty name writes the key's default value.
    int32_t writeValue(std::wstring_view name, std::wstring_view value);

    // Needs KEY_SET_VALUE; ERROR_FILE_NOT_FOUND when there is no such value.
    int32_t deleteValue(std::wstring_view name);

    bool isValid() const { return key_ != nullptr; }
    HKEY handle() const { return key_; }
    void close();

private:
    int32_t openOrCreate(HKEY rootkey, std::wstring_view subkey, REGSAM access, bool create);
    // The stored value |name| of this key, after the handle and access checks.
    int32_t readStored(std::wstring_view name, RegistryValue* stored) const;

    HKEY key_ = nullptr;

    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
};

// Deletes |subkey| of |rootkey| with all its values and sub-keys (RegDeleteTreeW). An empty
// |subkey| is refused (ERROR_INVALID_PARAMETER).
int32_t deleteRegistryTree(HKEY rootkey, std::wstring_view subkey);

// The errno value that stands for a registry error code, so that systemErrorText names it.
uint32_t errnoFromRegistryError(int32_t error);

} // namespace base::win

#endif // BASE_WIN_REGISTRY_H
