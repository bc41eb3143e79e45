#ifndef BASE_IPC_TEST_IPC_TEST_UTIL_H
#define BASE_IPC_TEST_IPC_TEST_UTIL_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace base {
class MessageLoop;
} // namespace base

namespace base::test {

// Points ORVINTA_IPC_DIR at a fresh scratch directory (mode 1777, so helpers that drop to another
// user can use it too) for the lifetime of the object.
class ScopedIpcDirectory
{
public:
    ScopedIpcDirectory();
    ~ScopedIpcDirectory();

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> previous_;
};

// Runs |loop| until |done| answers true (checked every few milliseconds) or |timeout| passes.
// Answers |done|'s last answer.
bool runLoopUntil(MessageLoop* loop, const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs |loop| for |duration|; used only to show that something does NOT happen.
void runLoopFor(MessageLoop* loop, std::chrono::milliseconds duration);

} // namespace base::test

#endif // BASE_IPC_TEST_IPC_TEST_UTIL_H
