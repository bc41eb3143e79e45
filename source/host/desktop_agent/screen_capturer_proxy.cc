/*
 * Runs a screen capturer on the capture thread and brings its results to the thread that called
 * start(). The proxy checks its owner's thread and posts each call to Core, which holds the
 * capturer, the display resizer and the screens last reported, and which posts the delegate's
 * calls back. A capture first looks for changed screens, then takes the frame and, every second
 * time, the cursor. createCapturer() and start() may run in either order, but the delegate hears
 * nothing before start().
 */
#include "host/desktop_agent/screen_capturer_proxy.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/frame.h"
#include "base/desktop/mouse_cursor.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"
#include "host/desktop_agent/win/desktop_resizer_win.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace host {

namespace {

// Compares pair by pair, so lists of different length differ, and so do the same screens in
// another order.
bool sameScreens(const std::vector<ScreenCapturer::Screen>& a,
                 const std::vector<ScreenCapturer::Screen>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const ScreenCapturer::Screen& x, const ScreenCapturer::Screen& y) {
                          return x.id == y.id && x.title == y.title && x.position == y.position &&
                                 x.resolution == y.resolution && x.dpi == y.dpi &&
                                 x.is_primary == y.is_primary;
                      });
}

} // namespace

// The capture thread's side: owns the capturer and the display resizer, touched only by tasks
// on the capture thread (checked once start() has named that thread).
class ScreenCapturerProxy::Core
{
public:
    Core() = default;
    ~Core();

    void start(ScreenCapturer::Delegate* delegate,
               std::shared_ptr<base::TaskRunner> caller_task_runner,
               std::shared_ptr<base::TaskRunner> capture_task_runner);
    void createCapturer();
    void setSharedMemoryFactory(base::SharedMemoryFactory* factory);
    void selectScreen(ScreenCapturer::ScreenId screen_id, const base::Size& resolution);
    void captureFrame();
    void releaseDesktop();

private:
    ScreenCapturer::ScreenId defaultScreen();
    // Sends the delegate the screens now, with the modes of |screen_id| (the selected one).
    void reportScreenList(ScreenCapturer::ScreenId screen_id);
    void onCapturerPermanentError(ScreenCapturer::Type type);
    // Has the capturer tell the delegate of its new pictures, once both are there.
    void watchPictures();

    // Not owned. Posted tasks hold the bare pointer, so the delegate must outlive them.
    ScreenCapturer::Delegate* delegate_ = nullptr;
    // Starts at 0, so the first capture that finds a screen takes the path of a changed count,
    // which makes the resizer and selects the default screen.
    int screen_count_ = 0;
    int capture_count_ = 0;
    // The screens of the last list the delegate was sent, and when they are compared next.
    std::vector<ScreenCapturer::Screen> reported_screens_;
    std::chrono::steady_clock::time_point next_list_check_;
    base::Point last_cursor_position_;
    // The last screen that was selected with success, kept to be restored when the capturer is
    // replaced.
    ScreenCapturer::ScreenId selected_screen_ = ScreenCapturer::kInvalidScreenId;
    // Not owned. Kept so that a capturer made later gets it too.
    base::SharedMemoryFactory* shared_memory_factory_ = nullptr;
    std::shared_ptr<base::TaskRunner> caller_task_runner_;
    std::shared_ptr<base::TaskRunner> capture_task_runner_;
    std::unique_ptr<DesktopResizer> desktop_resizer_;
    // The permanent error of a capturer over the desktop backend has been logged.
    bool backend_error_logged_ = false;
    bool resizer_off_logged_ = false;
    std::unique_ptr<ScreenCapturer> capturer_;
};

// The resets fix the order whatever the order of the fields: the capturer ends first, with the
// source that may still tell of pictures, and the task runners last.
ScreenCapturerProxy::Core::~Core()
{
    capturer_.reset();
    desktop_resizer_.reset();
    caller_task_runner_.reset();
    capture_task_runner_.reset();
}

// A capturer made before this gets its watcher here; one made afterwards gets it in
// createCapturer().
void ScreenCapturerProxy::Core::start(ScreenCapturer::Delegate* delegate,
                                      std::shared_ptr<base::TaskRunner> caller_task_runner,
                                      std::shared_ptr<base::TaskRunner> capture_task_runner)
{
    delegate_ = delegate;
    caller_task_runner_ = std::move(caller_task_runner);
    capture_task_runner_ = std::move(capture_task_runner);
    watchPictures();
}

void ScreenCapturerProxy::Core::watchPictures()
{
    if (!capturer_ || !delegate_ || !caller_task_runner_)
        return;
    // Called on the thread of the capturer's source: the news goes to the caller's thread like
    // the capturer's results, ahead of the owner's end (see DesktopAgentCapture::stop()), as the
    // source and the thread that calls this go with the capturer, on the capture thread.
    capturer_->watchPictures([delegate = delegate_, caller = caller_task_runner_]() {
        // The callback holds its own copies and does not reach into Core, whose fields belong to
        // the capture thread. The shared pointer keeps the caller's runner alive as long as the
        // callback.
        caller->postTask([delegate]() { delegate->onPictureArrived(); });
    });
}

void ScreenCapturerProxy::Core::createCapturer()
{
    // The old capturer is gone before the new one is made, so the two do not overlap. If creation
    // fails there is none, and the other methods check for that.
    capturer_.reset();
    capturer_ = ScreenCapturer::create(ScreenCapturer::Type::DEFAULT);
    if (!capturer_)
    {
        LOG(ERROR) << "Failed to create the capturer";
        return;
    }
    if (shared_memory_factory_)
        capturer_->setSharedMemoryFactory(shared_memory_factory_);
    watchPictures();
}

void ScreenCapturerProxy::Core::setSharedMemoryFactory(base::SharedMemoryFactory* factory)
{
    shared_memory_factory_ = factory;
    if (capturer_)
        capturer_->setSharedMemoryFactory(factory);
}

// With a capturer and after start(), each call posts one onScreenCaptured(), with a null frame
// when nothing was captured. Without a capturer it only logs, and the delegate gets no answer.
void ScreenCapturerProxy::Core::captureFrame()
{
    DCHECK(!capture_task_runner_ || capture_task_runner_->belongsToCurrentThread());
    if (!capturer_)
    {
        LOG(ERROR) << "Screen capturer NOT initialized";
        return;
    }
    ++capture_count_;

    const int count = capturer_->screenCount();
    if (count != screen_count_)
    {
        LOG(INFO) << "Screen count changed: " << count << " (old: " << screen_count_ << ")";
        // Dropped before it is known whether a new one is made: a null resizer is how
        // selectScreen() and reportScreenList() know that modes cannot be changed.
        desktop_resizer_.reset();
        // The display-settings stand-in changes the modes through the session's backend: one
        // without them (a Wayland compositor's are its own) gets no resizer.
        std::shared_ptr<base::DesktopBackend> backend = base::DesktopBackend::forProcess();
        if (backend->supports(base::DesktopFacility::DISPLAY_MODES))
            desktop_resizer_ = std::make_unique<DesktopResizerWin>();
        else if (!resizer_off_logged_)
            LOG(INFO) << backend->unsupported(base::DesktopFacility::DISPLAY_MODES);
        // Stays true after the first pass without a resizer, so the reason is logged once and not
        // at each change of the count.
        resizer_off_logged_ = resizer_off_logged_ || !desktop_resizer_;
        // Stored whether or not the selection below succeeds, so a failure is not repeated at each
        // capture.
        screen_count_ = count;
        // The empty size asks for no change of mode. If the default screen is the current one
        // already, selectScreen() still goes on to report the list, so the delegate learns of the
        // new count either way.
        selectScreen(defaultScreen(), base::Size());
    }
    else if (const auto now = std::chrono::steady_clock::now(); now >= next_list_check_)
    {
        // Finds what leaves the count alone, such as one monitor going from 1920x1080 to 1280x720.
        // The time is set before the list is read, so a failed read waits for the next interval
        // too.
        next_list_check_ = now + ScreenCapturerProxy::kScreenListCheckInterval;
        ScreenCapturer::ScreenList list;
        if (capturer_->screenList(&list) && !sameScreens(list.screens, reported_screens_))
        {
            LOG(INFO) << "The screens changed (a mode, a place or a scale)";
            // The selection is left alone here: the current screen is reported again with the new
            // list.
            reportScreenList(capturer_->currentScreen());
        }
    }

    ScreenCapturer::Error error = ScreenCapturer::Error::SUCCEEDED;
    const base::Frame* frame = capturer_->captureFrame(&error);
    // This may replace the capturer or leave none, hence the check of |capturer_| before the
    // cursor is read. The frame is null on this path, so no pointer into the old capturer is
    // posted.
    if (!frame && error == ScreenCapturer::Error::PERMANENT)
        onCapturerPermanentError(capturer_->type());
    // Posted ahead of the null frame below, which still follows.
    if (!frame && error == ScreenCapturer::Error::STOPPED && delegate_ && caller_task_runner_)
        caller_task_runner_->postTask([delegate = delegate_]() { delegate->onSharingStopped(); });

    const base::MouseCursor* cursor = nullptr;
    // The count was raised above, so the cursor is read at the 2nd, 4th and 6th capture and so on;
    // the captures between pass a null cursor.
    if (capture_count_ % 2 == 0 && capturer_)
    {
        cursor = capturer_->captureCursor();
        const base::Point position = capturer_->cursorPosition();
        // A step of one pixel is not told: from (100, 100), a move to (101, 101) is silent and one
        // to (102, 100) is posted. The stored position is the last one that passed this test, so
        // slow movement adds up until it passes.
        if (std::abs(position.x() - last_cursor_position_.x()) > 1 ||
            std::abs(position.y() - last_cursor_position_.y()) > 1)
        {
            last_cursor_position_ = position;
            if (delegate_ && caller_task_runner_)
            {
                caller_task_runner_->postTask([delegate = delegate_, position]() {
                    delegate->onCursorPositionChanged(position);
                });
            }
        }
    }

    if (delegate_ && caller_task_runner_)
    {
        // Only the pointers travel, not the pixels. The capturer keeps the frame, so the delegate
        // has to be done with it before its buffer is painted again.
        caller_task_runner_->postTask(
            [delegate = delegate_, frame, cursor]() { delegate->onScreenCaptured(frame, cursor); });
    }
}

// The capturer itself stays, so the next captureFrame() can begin a new session without
// createCapturer().
void ScreenCapturerProxy::Core::releaseDesktop()
{
    DCHECK(!capture_task_runner_ || capture_task_runner_->belongsToCurrentThread());
    // Only the compositor's screen cast holds a session of the desktop's that must go while nobody
    // watches; an X capturer holds none, and starting it over kept the next viewer's cursor window
    // from showing.
    if (capturer_ && capturer_->type() == ScreenCapturer::Type::LINUX_WAYLAND)
        capturer_->reset();
}

// Does one thing at a call: another screen is switched to and |resolution| ignored, while for the
// current screen the mode is changed. With screen 1 current, a call for screen 2 at 1280x720 only
// switches; the same call again sets the mode.
void ScreenCapturerProxy::Core::selectScreen(ScreenCapturer::ScreenId screen_id,
                                             const base::Size& resolution)
{
    DCHECK(!capture_task_runner_ || capture_task_runner_->belongsToCurrentThread());
    if (!capturer_)
    {
        LOG(ERROR) << "Screen capturer not initialized";
        return;
    }

    if (screen_id != capturer_->currentScreen())
    {
        LOG(INFO) << "Try to select screen: " << screen_id;
        if (capturer_->selectScreen(screen_id))
        {
            LOG(INFO) << "Screen " << screen_id << " selected";
            selected_screen_ = screen_id;
        }
        else
        {
            LOG(ERROR) << "Screen selection failed";
        }
    }
    else if (resolution.width() < 1 || resolution.height() < 1)
    {
        LOG(WARNING) << "Empty resolution";
    }
    else if (!desktop_resizer_)
    {
        LOG(WARNING) << "No desktop resizer";
    }
    else
    {
        LOG(INFO) << "Change resolution for screen " << screen_id << " to: " << resolution;
        if (!desktop_resizer_->setResolution(screen_id, resolution))
        {
            LOG(WARNING) << "setResolution failed";
            // A refused mode ends the call without a report, unlike the other branches.
            return;
        }
    }

    reportScreenList(screen_id);
}

void ScreenCapturerProxy::Core::reportScreenList(ScreenCapturer::ScreenId screen_id)
{
    ScreenCapturer::ScreenList list;
    // On failure nothing is sent and |reported_screens_| stays, so the check in captureFrame()
    // goes on comparing with the last list that was read here.
    if (!capturer_->screenList(&list))
    {
        LOG(ERROR) << "ScreenCapturer::screenList failed";
        return;
    }

    LOG(INFO) << "Received an updated list of screens";
    if (desktop_resizer_)
    {
        // Asked for one screen only. Without a resizer the resolutions stay empty, and the
        // delegate gets the screens alone.
        list.resolutions = desktop_resizer_->supportedResolutions(screen_id);
        if (list.resolutions.empty())
            LOG(INFO) << "No supported resolutions";
        for (const base::Size& size : list.resolutions)
            LOG(INFO) << "Supported resolution: " << size;
    }
    else
    {
        LOG(INFO) << "No desktop resizer";
    }

    for (const ScreenCapturer::Screen& screen : list.screens)
    {
        LOG(INFO) << "Screen #" << screen.id << " (position: " << screen.position
                  << " resolution: " << screen.resolution << " DPI: " << screen.dpi << ")";
    }

    // Copied while the list is whole: it is moved into the task below.
    reported_screens_ = list.screens;
    if (delegate_ && caller_task_runner_)
    {
        caller_task_runner_->postTask([delegate = delegate_, list = std::move(list), screen_id]() {
            delegate->onScreenListChanged(list, screen_id);
        });
    }
    // The screens were read just now, so the periodic comparison waits a full interval from here.
    next_list_check_ =
        std::chrono::steady_clock::now() + ScreenCapturerProxy::kScreenListCheckInterval;
}

ScreenCapturer::ScreenId ScreenCapturerProxy::Core::defaultScreen()
{
    if (!capturer_)
    {
        LOG(ERROR) << "Screen capturer not initialized";
        return ScreenCapturer::kInvalidScreenId;
    }

    ScreenCapturer::ScreenList list;
    if (!capturer_->screenList(&list))
    {
        LOG(WARNING) << "ScreenCapturer::screenList failed";
        return ScreenCapturer::kFullDesktopScreenId;
    }
    for (const ScreenCapturer::Screen& screen : list.screens)
    {
        if (screen.is_primary)
        {
            LOG(INFO) << "Primary screen found: " << screen.id;
            return screen.id;
        }
    }
    // An X server names no primary monitor unless one was set (Xvfb never does). The screen at
    // the desktop's origin, where the primary lies, takes its place, else the first: the viewer
    // then starts with a screen and its modes, as it would with a primary.
    if (list.screens.empty())
    {
        LOG(INFO) << "Primary screen NOT found";
        return ScreenCapturer::kFullDesktopScreenId;
    }
    // With unmarked screens at (1920, 0) and (0, 0) the second is taken; with none at (0, 0), the
    // first in the list.
    auto at_origin = std::find_if(
        list.screens.begin(), list.screens.end(),
        [](const ScreenCapturer::Screen& screen) { return screen.position == base::Point(); });
    const ScreenCapturer::Screen& chosen =
        at_origin != list.screens.end() ? *at_origin : list.screens.front();
    LOG(INFO) << "No screen is marked primary: screen " << chosen.id << " taken in its place";
    return chosen.id;
}

// Either keeps the capturer or replaces it with the GDI one. Called from within captureFrame(), so
// the replacement takes its first frame at the next capture.
void ScreenCapturerProxy::Core::onCapturerPermanentError(ScreenCapturer::Type type)
{
    // The capturer over the desktop backend has nothing to fall back to (an X capturer on a
    // Wayland desktop sends a black screen): it stays, and says so once.
    const bool backend =
        type == ScreenCapturer::Type::LINUX_X11 || type == ScreenCapturer::Type::LINUX_WAYLAND;
    if (backend && backend_error_logged_)
        return;
    LOG(ERROR) << "Permanent error for the capturer (type=" << ScreenCapturer::typeToString(type)
               << ").";
    // Only a capturer over the backend sets the flag; for other types each permanent error is
    // logged.
    backend_error_logged_ = backend;
    // GDI is itself the fallback, so it stays as well.
    if (type == ScreenCapturer::Type::WIN_GDI || backend)
        return;

    capturer_.reset();
    capturer_ = ScreenCapturer::create(ScreenCapturer::Type::WIN_GDI);
    if (!capturer_)
        return;
    LOG(INFO) << "Switched to GDI capturer.";
    capturer_->setSharedMemoryFactory(shared_memory_factory_);
    watchPictures();

    // No screen was ever selected, so the new capturer keeps the one it starts with.
    if (selected_screen_ == ScreenCapturer::kInvalidScreenId)
        return;
    LOG(INFO) << "Restore selected screen: " << selected_screen_;
    // The empty size restores the screen without touching its mode.
    selectScreen(selected_screen_, base::Size());
}

ScreenCapturerProxy::ScreenCapturerProxy(std::shared_ptr<base::TaskRunner> task_runner)
    : core_(std::make_unique<Core>()), task_runner_(std::move(task_runner))
{
    LOG(INFO) << "Ctor";
}

ScreenCapturerProxy::~ScreenCapturerProxy()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    // Queued tasks hold a bare pointer to the core, so it is deleted through the same runner,
    // behind them. This also ends the capturer on the capture thread, where it is used.
    task_runner_->deleteSoon(std::move(core_));
    task_runner_.reset();
}

void ScreenCapturerProxy::start(ScreenCapturer::Delegate* delegate)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Read here and not in the task, where current() would be the capture thread's loop. The
    // calling thread must have a message loop, as the delegate is called through it.
    std::shared_ptr<base::TaskRunner> caller_task_runner =
        base::MessageLoop::current()->taskRunner();
    // The lambda is mutable so that the runners it holds can be moved on into the core.
    task_runner_->postTask([core = core_.get(), delegate, caller = std::move(caller_task_runner),
                            capture = task_runner_]() mutable {
        core->start(delegate, std::move(caller), std::move(capture));
    });
}

void ScreenCapturerProxy::createCapturer()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    task_runner_->postTask([core = core_.get()]() { core->createCapturer(); });
}

// Returns before the capture thread has the pointer, so the factory must stay alive beyond this
// call.
void ScreenCapturerProxy::setSharedMemoryFactory(base::SharedMemoryFactory* factory)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    task_runner_->postTask(
        [core = core_.get(), factory]() { core->setSharedMemoryFactory(factory); });
}

// The outcome is not returned: the caller learns of it from onScreenListChanged().
void ScreenCapturerProxy::selectScreen(ScreenCapturer::ScreenId screen_id,
                                       const base::Size& resolution)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    task_runner_->postTask([core = core_.get(), screen_id, resolution]() {
        core->selectScreen(screen_id, resolution);
    });
}

// Calls are not merged: three in a row queue three captures, each with its own answer.
void ScreenCapturerProxy::captureFrame()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    task_runner_->postTask([core = core_.get()]() { core->captureFrame(); });
}

// Runs behind the captures already queued; one posted afterwards opens the desktop's session
// again.
void ScreenCapturerProxy::releaseDesktop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    task_runner_->postTask([core = core_.get()]() { core->releaseDesktop(); });
}

} // namespace host
