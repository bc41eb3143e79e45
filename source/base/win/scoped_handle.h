#ifndef BASE_WIN_SCOPED_HANDLE_H
#define BASE_WIN_SCOPED_HANDLE_H

namespace base::win {

// A kernel object handle. Here every kernel object (pipe, file, shared-memory block, process
// descriptor) is a file descriptor.
using HANDLE = int;

// The "no object" value that failed calls answer. Descriptor 0 is a real object, so unlike
// Windows there is no second invalid value.
inline constexpr HANDLE kInvalidHandle = -1;

// Owns one kernel handle and closes it exactly once. Movable, not copyable.
class ScopedHandle
{
public:
    ScopedHandle() = default;
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    ~ScopedHandle();

    ScopedHandle(ScopedHandle&& other) noexcept;
    ScopedHandle& operator=(ScopedHandle&& other) noexcept;

    HANDLE get() const { return handle_; }
    bool isValid() const { return handle_ >= 0; }

    // Closes the current handle, then takes |handle|.
    void reset(HANDLE handle = kInvalidHandle);

    // Gives up ownership without closing.
    HANDLE release();

    // For calls that hand out a handle through an out-parameter: closes the current handle first.
    HANDLE* receive();

    operator HANDLE() const { return handle_; }

private:
    HANDLE handle_ = kInvalidHandle;

    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
};

} // namespace base::win

#endif // BASE_WIN_SCOPED_HANDLE_H
