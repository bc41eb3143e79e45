/*
 * Gives registry-style access to keys that RegistryStore keeps as directories. Opening or creating
 * a key resolves it to a directory and remembers that with the requested access; later calls check
 * the access, then convert between C++ values and the stored little-endian bytes. Results are
 * registry error codes, which errnoFromRegistryError translates for callers that need errno.
 */
#include "base/win/registry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/strings/unicode.h"
#include "base/win/registry_store.h"

namespace base::win {

// What the HKEY of an opened key points to. |directory| is the full path, store root included, and
// |access| is the mask given at opening, tested again by each value operation. Predefined keys are
// bare numbers and must never be dereferenced.
struct RegistryKeyHandle
{
    std::string directory;
    REGSAM access = 0;
};

namespace {

// The read buffer of readValue: 2048 bytes, 1024 UTF-16 units.
constexpr size_t kMaxValueBytes = 2048;
constexpr size_t kMaxTextUnits = kMaxValueBytes / 2;

bool isPredefined(HKEY key)
{
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
           key == HKEY_USERS;
}

// The current user's key lives under HKEY_USERS by effective user id, so user 1000 gets
// "HKEY_USERS/1000". Anything unrecognized ends as HKEY_USERS, so callers must check isPredefined
// first.
std::string predefinedDirectory(HKEY key)
{
    if (key == HKEY_CLASSES_ROOT)
        return "HKEY_CLASSES_ROOT";
    if (key == HKEY_CURRENT_USER)
        return "HKEY_USERS/" + std::to_string(::geteuid());
    if (key == HKEY_LOCAL_MACHINE)
        return "HKEY_LOCAL_MACHINE";
    return "HKEY_USERS";
}

// Stops at the first zero unit, after |max_units|, or at the end of the data; an odd last byte is
// ignored. The bytes 41 00 42 00 00 00 give "AB".
std::wstring textFromUtf16Le(const std::vector<uint8_t>& data, size_t max_units)
{
    std::u16string units;
    size_t count = std::min(data.size() / 2, max_units);
    for (size_t i = 0; i < count; ++i)
    {
        char16_t unit = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        if (unit == 0)
            break;
        units.push_back(unit);
    }
    return wideFromUtf16(units);
}

// %NAME% is replaced by the variable's value when it is set and kept as written otherwise.
std::wstring expandEnvironmentStrings(const std::wstring& text)
{
    std::wstring out;
    size_t pos = 0;
    // With HOME=/root and no variable x, "1%x%HOME%" first finds the name "x", copies "%x" and
    // resumes at the second sign, which then opens "HOME"; the result is "1%x/root". Inserted
    // values are not scanned again.
    while (pos < text.size())
    {
        size_t open = text.find(L'%', pos);
        if (open == std::wstring::npos)
            break;
        size_t close = text.find(L'%', open + 1);
        if (close == std::wstring::npos)
            break;
        out.append(text, pos, open - pos);
        std::wstring name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(utf8FromWide(name).c_str());
        if (value)
        {
            out += wideFromUtf8(value);
            pos = close + 1;
        }
        else
        {
            // The closing sign may open the next name.
            out.append(text, open, close - open);
            pos = close;
        }
    }
    // Copies what follows the last pair, including a sign that has no partner.
    out.append(text, pos, std::wstring::npos);
    return out;
}

} // namespace

HKEY predefinedKey(uintptr_t value)
{
    return reinterpret_cast<HKEY>(value);
}

RegistryKey::~RegistryKey()
{
    close();
}

RegistryKey::RegistryKey(RegistryKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept
{
    // Without this test, moving a key onto itself would free its handle and leave it closed.
    if (this != &other)
    {
        close();
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}

int32_t RegistryKey::open(HKEY rootkey, std::wstring_view subkey, REGSAM access)
{
    return openOrCreate(rootkey, subkey, access, false);
}

int32_t RegistryKey::create(HKEY rootkey, std::wstring_view subkey, REGSAM access)
{
    return openOrCreate(rootkey, subkey, access, true);
}

int32_t RegistryKey::openOrCreate(HKEY rootkey, std::wstring_view subkey, REGSAM access,
                                  bool create)
{
    if (!rootkey)
        return kErrorInvalidHandle;

    std::string directory;
    int32_t result;
    if (isPredefined(rootkey))
    {
        result =
            RegistryStore::keyDirectory(predefinedDirectory(rootkey), subkey, create, &directory);
    }
    else
    {
        // Relative to an open key: its directory below the store's root.
        std::string root = RegistryStore::rootDirectory() + '/';
        // The store takes paths relative to its root, so the prefix is cut off: with the root
        // "/r", "/r/HKEY_USERS/1000" becomes "HKEY_USERS/1000". A key outside the present root is
        // rejected.
        const std::string& parent = rootkey->directory;
        if (parent.compare(0, root.size(), root) != 0)
            return kErrorInvalidHandle;
        result =
            RegistryStore::keyDirectory(parent.substr(root.size()), subkey, create, &directory);
    }
    if (result != kErrorSuccess)
        return result;

    // The old key is closed only after the new one is resolved. A failed open therefore leaves
    // this object as it was, and |rootkey| may be this object's own handle.
    close();
    key_ = new RegistryKeyHandle{std::move(directory), access};
    return kErrorSuccess;
}

int32_t RegistryKey::readStored(std::wstring_view name, RegistryValue* stored) const
{
    if (!key_)
        return kErrorInvalidHandle;
    if (!(key_->access & KEY_QUERY_VALUE))
        return kRegistryErrorAccessDenied;
    return RegistryStore::readValue(key_->directory, name, stored);
}

// Reads text values only; |value| is left untouched on any failure.
int32_t RegistryKey::readValue(std::wstring_view name, std::wstring* value) const
{
    RegistryValue stored;
    int32_t result = readStored(name, &stored);
    if (result != kErrorSuccess)
        return result;
    // The limit applies to the stored bytes, terminator included: 2048 bytes pass, 2050 do not.
    if (stored.data.size() > kMaxValueBytes)
        return kErrorMoreData;

    if (stored.type == kRegSz)
    {
        *value = textFromUtf16Le(stored.data, kMaxTextUnits);
        return kErrorSuccess;
    }
    if (stored.type == kRegExpandSz)
    {
        std::wstring expanded =
            expandEnvironmentStrings(textFromUtf16Le(stored.data, kMaxTextUnits));
        // The expansion buffer holds 1024 units including the terminating zero.
        if (utf16FromWide(expanded).size() + 1 > kMaxTextUnits)
            return kErrorMoreData;
        *value = std::move(expanded);
        return kErrorSuccess;
    }
    return kErrorCantRead;
}

int32_t RegistryKey::readValueDW(std::wstring_view name, uint32_t* value) const
{
    RegistryValue stored;
    int32_t result = readStored(name, &stored);
    if (result != kErrorSuccess)
        return result;
    // Four bytes of binary data are accepted as a number too. They are read lowest byte first, so
    // 01 02 00 00 gives 513.
    if ((stored.type != kRegDword && stored.type != kRegBinary) || stored.data.size() != 4)
        return kErrorCantRead;

    *value = uint32_t{stored.data[0]} | (uint32_t{stored.data[1]} << 8) |
             (uint32_t{stored.data[2]} << 16) | (uint32_t{stored.data[3]} << 24);
    return kErrorSuccess;
}

int32_t RegistryKey::writeValue(std::wstring_view name, uint32_t value)
{
    if (!key_)
        return kErrorInvalidHandle;
    if (!(key_->access & KEY_SET_VALUE))
        return kRegistryErrorAccessDenied;

    RegistryValue stored;
    stored.type = kRegDword;
    // Lowest byte first whatever the machine's own order, matching readValueDW.
    stored.data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                   static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return RegistryStore::writeValue(key_->directory, name, stored);
}

int32_t RegistryKey::writeValue(std::wstring_view name, std::wstring_view value)
{
    if (!key_)
        return kErrorInvalidHandle;
    if (!(key_->access & KEY_SET_VALUE))
        return kRegistryErrorAccessDenied;

    RegistryValue stored;
    stored.type = kRegSz;
    std::u16string units = utf16FromWide(value);
    // Two bytes per unit plus a terminating zero, so "AB" takes six bytes. The longest text
    // readValue can return is 1023 units, which fills 2048 bytes; longer text is not refused here.
    stored.data.reserve((units.size() + 1) * 2);
    for (char16_t unit : units)
    {
        stored.data.push_back(static_cast<uint8_t>(unit));
        stored.data.push_back(static_cast<uint8_t>(unit >> 8));
    }
    stored.data.push_back(0);
    stored.data.push_back(0);
    return RegistryStore::writeValue(key_->directory, name, stored);
}

int32_t RegistryKey::deleteValue(std::wstring_view name)
{
    if (!key_)
        return kErrorInvalidHandle;
    if (!(key_->access & KEY_SET_VALUE))
        return kRegistryErrorAccessDenied;
    return RegistryStore::deleteValue(key_->directory, name);
}

void RegistryKey::close()
{
    // Only handles made by openOrCreate are heap objects; a predefined key is just a number and
    // must not be deleted. Clearing the pointer makes a second close harmless.
    if (key_ && !isPredefined(key_))
        delete key_;
    key_ = nullptr;
}

int32_t deleteRegistryTree(HKEY rootkey, std::wstring_view subkey)
{
    // An empty subkey, or one of backslashes alone, would name |rootkey| itself and delete
    // everything below it.
    if (subkey.find_first_not_of(L'\\') == std::wstring_view::npos)
        return kRegistryErrorInvalidParameter;
    RegistryKey key;
    // Opening without creating makes a missing key an error and yields the directory to delete.
    int32_t result = key.open(rootkey, subkey, KEY_READ);
    if (result != kErrorSuccess)
        return result;
    return RegistryStore::deleteKeyTree(key.handle()->directory);
}

uint32_t errnoFromRegistryError(int32_t error)
{
    switch (error)
    {
        case kErrorSuccess:
            return 0;
        case kErrorFileNotFound:
            return ENOENT;
        case kRegistryErrorAccessDenied:
            return EACCES;
        case kErrorInvalidHandle:
            return EBADF;
        case kErrorOutOfMemory:
            return ENOMEM;
        case kRegistryErrorInvalidParameter:
            return EINVAL;
        case kErrorMoreData:
            return EOVERFLOW;
        case kErrorBadDb:
            return EBADMSG;
        // Codes without a case of their own, such as kErrorCantRead, become a general I/O error.
        default:
            return EIO;
    }
}

} // namespace base::win
