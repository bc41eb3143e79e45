/*
 * Opens a clipboard lock with a few short retries and releases it when the guard goes out of
 * scope. The lock is the one passed in, else the registered one, else a process-wide default that
 * records its owner window under a mutex.
 */
#include "base/win/scoped_clipboard.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/system_error.h"

namespace base::win {

namespace {

// Another program usually holds the clipboard only for a moment.
constexpr int kMaxAttemptsToOpenClipboard = 5;
constexpr std::chrono::milliseconds kSleepTimeBetweenAttempts(5);

class ProcessClipboardLock final : public ClipboardLock
{
public:
    bool tryOpen(HWND owner) final
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (open_ && owner_ != owner)
        {
            setSystemError(EBUSY);
            return false;
        }
        open_ = true;
        owner_ = owner;
        return true;
    }

    void close() final
    {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = false;
        owner_ = nullptr;
    }

private:
    std::mutex lock_;
    bool open_ = false;
    HWND owner_ = nullptr;
};

ProcessClipboardLock& processClipboardLock()
{
    // Never deleted, so the lock stays usable while static objects are being destroyed.
    static ProcessClipboardLock* lock = new ProcessClipboardLock();
    return *lock;
}

std::atomic<ClipboardLock*> g_registered_lock{nullptr};

} // namespace

ClipboardLock* clipboardLock()
{
    ClipboardLock* lock = g_registered_lock.load();
    return lock ? lock : &processClipboardLock();
}

void setClipboardLock(ClipboardLock* lock)
{
    g_registered_lock.store(lock);
}

// The lock is chosen once, here; a later setClipboardLock() does not change which lock this guard
// opens and closes.
ScopedClipboard::ScopedClipboard(ClipboardLock* lock) : lock_(lock ? lock : clipboardLock()) {}

ScopedClipboard::~ScopedClipboard()
{
    // A guard that never got the clipboard must not close it, as close() would free another
    // window's hold.
    if (opened_)
        lock_->close();
}

bool ScopedClipboard::init(HWND owner)
{
    // Pauses fall between attempts only: five attempts make four pauses, at least 20 ms in all
    // before giving up.
    for (int attempt = 0; attempt < kMaxAttemptsToOpenClipboard; ++attempt)
    {
        if (attempt > 0)
            std::this_thread::sleep_for(kSleepTimeBetweenAttempts);
        if (lock_->tryOpen(owner))
        {
            opened_ = true;
            return true;
        }
    }
    return false;
}

} // namespace base::win
