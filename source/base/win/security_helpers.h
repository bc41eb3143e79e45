#ifndef BASE_WIN_SECURITY_HELPERS_H
#define BASE_WIN_SECURITY_HELPERS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace base::win {

// An owned security descriptor (or one of its parts: an access-control list or a security
// identifier) held as a plain byte buffer. Movable, not copyable.
class ScopedSd
{
public:
    ScopedSd() = default;
    explicit ScopedSd(size_t size);
    ~ScopedSd() = default;

    ScopedSd(ScopedSd&& other) noexcept;
    ScopedSd& operator=(ScopedSd&& other) noexcept;

    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return data_ == nullptr; }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;

    ScopedSd(const ScopedSd&) = delete;
    ScopedSd& operator=(const ScopedSd&) = delete;
};

// Converts SDDL text into a self-relative descriptor. The accepted subset is what the system
// writes: "O:", "G:", "D:" and "S:" components; allow, deny and mandatory-label entries; the
// well-known aliases SY, LS, NS, BA, AU, WD and the integrity levels LW, ME, HI, SI; numeric
// identifiers S-1-5-18 (and the other service accounts), S-1-5-11, S-1-1-0, S-1-5-32-544,
// S-1-16-<level> and the Unix identifiers S-1-22-1-<uid> (user) and S-1-22-2-<gid> (group).
// Malformed or unsupported text logs one WARNING and answers an empty buffer.
ScopedSd convertSddlToSd(const std::wstring& sddl);

// Sets the process-wide COM security. Answers false after logging when it fails, which includes
// every call after the first one in a process.
bool initializeComSecurity();

// The text form of the identifier of a local account: LocalSystem for root, "S-1-22-1-<uid>"
// for every other user.
std::wstring sidStringForUid(uint32_t uid);

// The identifier of the current process's user.
std::wstring currentUserSidString();

// What a descriptor means for a local object here (a socket file or a shared-memory block): the
// owner and group to give the file, its mode, and which peers may use it.
struct PosixAccess
{
    std::optional<uint32_t> owner_uid;
    std::optional<uint32_t> group_gid;

    // Every local user is granted access (null DACL, Everyone or Authenticated Users).
    bool any_local_user = false;

    // Users granted access by name, after removing the denied ones.
    std::vector<uint32_t> allowed_uids;

    bool allowsUid(uint32_t uid) const;

    // 0666 when every local user may connect, else 0600.
    uint32_t mode() const;
};

// Answers nullopt when |sd| is not a descriptor made by convertSddlToSd.
std::optional<PosixAccess> posixAccessFromSd(const ScopedSd& sd);

namespace internal {

// Splits a self-relative descriptor into its absolute form: the descriptor header, the DACL, the
// SACL, the owner and the primary group, each in its own buffer (absent parts stay empty).
bool makeScopedAbsoluteSd(const ScopedSd& relative_sd, ScopedSd* absolute_sd, ScopedSd* dacl,
                          ScopedSd* sacl, ScopedSd* owner, ScopedSd* primary_group);

} // namespace internal

} // namespace base::win

#endif // BASE_WIN_SECURITY_HELPERS_H
