#ifndef BASE_WIN_SCOPED_SC_HANDLE_H
#define BASE_WIN_SCOPED_SC_HANDLE_H

#include <string>

namespace base::win {

// A handle of the service layer: the manager itself (empty service name) or one service.
struct ScHandleObject
{
    std::string service_name;
};
using SC_HANDLE = ScHandleObject*;

// Null, with the last error set, when the service layer cannot be reached.
SC_HANDLE openSCManager();
// Null, with the last error set (kErrorServiceDoesNotExist for an unknown name).
SC_HANDLE openService(SC_HANDLE manager, const std::string& name);
void closeServiceHandle(SC_HANDLE handle);

// Owns one handle of the service layer and closes it when destroyed. Movable, not copyable.
class ScopedScHandle
{
public:
    ScopedScHandle() = default;
    explicit ScopedScHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ScopedScHandle() { reset(); }

    ScopedScHandle(ScopedScHandle&& other) noexcept : handle_(other.release()) {}
    ScopedScHandle& operator=(ScopedScHandle&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    SC_HANDLE get() const { return handle_; }
    bool isValid() const { return handle_ != nullptr; }
    void reset(SC_HANDLE handle = nullptr)
    {
        if (handle_)
            closeServiceHandle(handle_);
        handle_ = handle;
    }
    SC_HANDLE release()
    {
        SC_HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    SC_HANDLE handle_ = nullptr;

    ScopedScHandle(const ScopedScHandle&) = delete;
    ScopedScHandle& operator=(const ScopedScHandle&) = delete;
};

} // namespace base::win

#endif // BASE_WIN_SCOPED_SC_HANDLE_H
