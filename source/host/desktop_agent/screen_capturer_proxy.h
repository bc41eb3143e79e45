#ifndef HOST_SCREEN_CAPTURER_PROXY_H
#define HOST_SCREEN_CAPTURER_PROXY_H

#include "base/desktop/size.h"
#include "base/threading/thread_checker.h"
#include "host/shared/screen_capturer.h"

#include <chrono>
#include <memory>

namespace base {
class SharedMemoryFactory;
class TaskRunner;
} // namespace base

namespace host {

// Drives the screen capturer on the desktop agent's capture thread for the agent's main thread:
// every call is posted to the capture thread, where the core owns the capturer and the display
// resizer, and every result is posted back to the thread that called start(). Calls are made on
// the owner's thread only and return at once; they run in the order made.
class ScreenCapturerProxy
{
public:
    explicit ScreenCapturerProxy(std::shared_ptr<base::TaskRunner> task_runner);
    // Deletes the core on the capture thread after the tasks already posted.
    ~ScreenCapturerProxy();

    // Delegate calls go to the calling thread's message loop.
    void start(ScreenCapturer::Delegate* delegate);
    void createCapturer();
    void setSharedMemoryFactory(base::SharedMemoryFactory* factory);
    // Selects |screen_id|; for the screen already selected, |resolution| (unless empty) is the
    // display mode wanted for it. Reports the screen list in any case but a refused mode.
    void selectScreen(ScreenCapturer::ScreenId screen_id, const base::Size& resolution);
    void captureFrame();
    // Resets a compositor's capturer after the work queued before: it gives up its screen-cast
    // session and streams until the next capture, which also begins a new sharing after the
    // person at the computer stopped the last one. An X capturer is left as it is.
    void releaseDesktop();

    // How often the capture loop compares the screens with the list the viewers last heard of: a
    // monitor's scale, mode or place can change without the number of screens changing, and a
    // viewer then shows the wrong screens and resolutions until told. Once a second is soon
    // enough for a person, and keeps the question off nearly every capture.
    static constexpr std::chrono::seconds kScreenListCheckInterval{1};

    class Core;

private:
    std::unique_ptr<Core> core_;
    std::shared_ptr<base::TaskRunner> task_runner_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    ScreenCapturerProxy(const ScreenCapturerProxy&) = delete;
    ScreenCapturerProxy& operator=(const ScreenCapturerProxy&) = delete;
};

} // namespace host

#endif // HOST_SCREEN_CAPTURER_PROXY_H
