#include "common/drag_drop_client_win.h"

#include "base/desktop/size.h"
#include "base/desktop/win/display_devices_win.h"
#include "base/desktop/win/input_win.h"
#include "base/logging.h"
#include "base/task_runner.h"
#include "common/win/drag_drop_win.h"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <limits>

namespace common {

using namespace base::win;

namespace {

// The largest normalized absolute coordinate: the right or bottom edge of the virtual screen.
constexpr int64_t kNormalizedMax = 65535;

int32_t clampToInt32(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

} // namespace

DragDropClientWin::DragDropClientWin(DragDropClient::Delegate* delegate,
                                     std::shared_ptr<base::TaskRunner> caller_task_runner,
                                     std::unique_ptr<base::Thread> thread,
                                     std::shared_ptr<base::TaskRunner> ui_task_runner)
    : DragDropClient(delegate, std::move(caller_task_runner)),
      thread_(std::move(thread)),
      ui_task_runner_(std::move(ui_task_runner))
{
    if (!ui_task_runner_)
        return;
    // The drag thread's abort flag, taken before any drag can start there (tasks run in order).
    ui_task_runner_->postTask([this]() {
        std::scoped_lock lock(lock_);
        abort_flag_ = win::dragAbortFlag();
        if (shutting_down_)
            abort_flag_->store(true);
    });
}

DragDropClientWin::~DragDropClientWin()
{
    {
        // Waits still pending see a broken promise, requests from now on get one at once, and a
        // drag in progress ends.
        std::scoped_lock lock(lock_);
        shutting_down_ = true;
        format_data_promise_.reset();
        file_contents_promise_.reset();
        if (abort_flag_)
            abort_flag_->store(true);
        if (drop_source_)
            drop_source_->cancel();
    }
    // A button still held for the drag would stay held on the display.
    if (dragging_.exchange(false))
        lButtonUp(lastPosition());

    if (ui_task_runner_)
    {
        // What lives on the drag thread goes there, and is waited for: the stop's quit message
        // may overtake a task still queued, which would then be dropped and leave the window to
        // this thread. Not inside a drag, whose modal loop runs in the window's own handler: the
        // drag ends first (aborted above). A data object still referenced by someone no longer
        // reaches this object. The promise breaks when the task is dropped unrun, so the wait
        // ends whatever becomes of the thread.
        auto cleaned_up = std::make_shared<std::promise<void>>();
        std::future<void> done = cleaned_up->get_future();
        ui_task_runner_->postNonNestableTask([this, cleaned_up]() {
            window_.reset();
            if (data_object_)
            {
                data_object_->detach();
                data_object_.reset();
            }
            cleaned_up->set_value();
        });
        cleaned_up.reset();
        done.wait();
        thread_->stop();
    }
    ui_task_runner_.reset();
    thread_.reset();

    std::scoped_lock lock(lock_);
    drop_source_.reset();
}

// static
std::optional<base::Point> DragDropClientWin::translateEventCoordinates(
    const base::Point& point, const base::Point& screen_offset)
{
    const int cx = getSystemMetrics(SM_CXVIRTUALSCREEN);
    const int cy = getSystemMetrics(SM_CYVIRTUALSCREEN);
    if (cx < 2 || cy < 2)
    {
        LOG(WARNING) << "Invalid screen size: " << base::Size(cx, cy);
        return std::nullopt;
    }

    // 64-bit products: a position far out times 65535 does not overflow.
    const int64_t x = (int64_t{point.x()} + screen_offset.x()) * kNormalizedMax / (cx - 1);
    const int64_t y = (int64_t{point.y()} + screen_offset.y()) * kNormalizedMax / (cy - 1);
    return base::Point(clampToInt32(x), clampToInt32(y));
}

void DragDropClientWin::onDragStart(uint32_t id, const proto::DragAction& action)
{
    if (streaming_ || dragging_)
        return;
    if (!ui_task_runner_)
        return;

    if (!ui_task_runner_->belongsToCurrentThread())
    {
        ui_task_runner_->postTask([this, id, action]() { onDragStart(id, action); });
        return;
    }

    {
        std::scoped_lock lock(lock_);
        if (shutting_down_)
            return;
    }

    drag_id_ = id;
    data_object_ = ComPtr<DataObjectImpl>::attach(DataObjectImpl::create(this, id));

    const base::Point offset = screenOffset();
    const std::optional<base::Point> position =
        translateEventCoordinates(base::Point(action.x(), action.y()), offset);
    if (!position)
        return;
    moveCursor(*position);

    window_ = std::make_unique<DragSourceWindow>();
    const int x =
        clampToInt32(int64_t{getSystemMetrics(SM_XVIRTUALSCREEN)} + action.x() + offset.x());
    const int y =
        clampToInt32(int64_t{getSystemMetrics(SM_YVIRTUALSCREEN)} + action.y() + offset.y());
    if (!window_->createAt(
            [this](UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result) {
                return onWindowMessage(message, wparam, lparam, result);
            },
            x, y))
    {
        LOG(ERROR) << "Couldn't create DragSourceWindow.";
        return;
    }

    lButtonDown(*position);
}

bool DragDropClientWin::onWindowMessage(UINT message, WPARAM /* wparam */, LPARAM /* lparam */,
                                        LRESULT& result)
{
    if (message != WM_LBUTTONDOWN)
        return false;

    result = 0;
    if (!data_object_)
        return true;

    ComPtr<DropSourceImpl> drop_source = ComPtr<DropSourceImpl>::attach(DropSourceImpl::create());
    {
        std::scoped_lock lock(lock_);
        if (shutting_down_)
            return true;
        drop_source_ = drop_source;
    }
    dragging_ = true;

    // The drag holds its own references: nothing replaces them meanwhile, but they must outlive
    // the drag whatever happens.
    ComPtr<DataObjectImpl> data_object = data_object_;
    uint32_t effect = DROPEFFECT_NONE;
    win::doDragDrop(data_object.get(), drop_source.get(), DROPEFFECT_COPY, &effect);
    return true;
}

void DragDropClientWin::onDragOver(uint32_t /* id */, const proto::DragAction& action)
{
    if (!dragging_)
        return;
    const std::optional<base::Point> position =
        translateEventCoordinates(base::Point(action.x(), action.y()), screenOffset());
    if (position)
        moveCursor(*position);
}

void DragDropClientWin::onDrop(uint32_t /* id */, const proto::DragAction& action)
{
    if (!dragging_.exchange(false))
        return;
    const std::optional<base::Point> position =
        translateEventCoordinates(base::Point(action.x(), action.y()), screenOffset());
    if (position)
        lButtonUp(*position);
}

void DragDropClientWin::onDragEnd(uint32_t /* id */, const proto::DragAction& action)
{
    if (!dragging_.exchange(false))
        return;
    {
        std::scoped_lock lock(lock_);
        if (drop_source_)
            drop_source_->cancel();
    }
    const std::optional<base::Point> position =
        translateEventCoordinates(base::Point(action.x(), action.y()), screenOffset());
    if (position)
        lButtonUp(*position);
}

void DragDropClientWin::onFormatDataResponse(uint32_t id, const proto::FormatDataResponse& response)
{
    std::scoped_lock lock(lock_);
    // Only the first answer to the pending request counts.
    if (!format_data_promise_ || id != pending_format_data_id_)
        return;
    format_data_promise_->set_value(response);
    format_data_promise_.reset();
}

void DragDropClientWin::onFileContentsResponse(uint32_t id,
                                               const proto::FileContentsResponse& response)
{
    std::scoped_lock lock(lock_);
    if (!file_contents_promise_ || id != pending_file_contents_id_)
        return;
    file_contents_promise_->set_value(response);
    file_contents_promise_.reset();
}

void DragDropClientWin::onFileStreamStart(uint32_t /* id */, uint32_t /* file_index */)
{
    streaming_ = true;
}

void DragDropClientWin::onFileStreamEnd(uint32_t /* id */, uint32_t /* file_index */)
{
    streaming_ = false;
}

void DragDropClientWin::requestFormatData(uint32_t id, const proto::FormatDataRequest& request,
                                          std::promise<proto::FormatDataResponse> promise)
{
    {
        std::scoped_lock lock(lock_);
        // Going away: the promise is dropped here, which ends the wait at once.
        if (shutting_down_)
            return;
        pending_format_data_id_ = id;
        format_data_promise_ = std::move(promise);
    }
    proto::DragEvent event;
    event.set_id(id);
    *event.mutable_format_data_request() = request;
    sendDragEvent(event);
}

void DragDropClientWin::requestFileContents(uint32_t id, const proto::FileContentsRequest& request,
                                            std::promise<proto::FileContentsResponse> promise)
{
    {
        std::scoped_lock lock(lock_);
        if (shutting_down_)
            return;
        pending_file_contents_id_ = id;
        file_contents_promise_ = std::move(promise);
    }
    proto::DragEvent event;
    event.set_id(id);
    *event.mutable_file_contents_request() = request;
    sendDragEvent(event);
}

void DragDropClientWin::moveCursor(const base::Point& point)
{
    sendMouseInput(point, MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE);
}

void DragDropClientWin::lButtonDown(const base::Point& point)
{
    sendMouseInput(point, MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE);
}

void DragDropClientWin::lButtonUp(const base::Point& point)
{
    sendMouseInput(point, MOUSEEVENTF_LEFTUP | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE);
}

void DragDropClientWin::sendMouseInput(const base::Point& point, uint32_t flags)
{
    INPUT input;
    input.type = INPUT_MOUSE;
    input.mi.dx = point.x();
    input.mi.dy = point.y();
    input.mi.mouseData = 0;
    input.mi.dwFlags = flags;
    input.mi.time = 0;
    // The local input monitor knows the process's own input by this mark.
    input.mi.dwExtraInfo = static_cast<uintptr_t>(getpid());
    if (sendInput(1, &input, sizeof(INPUT)) == 0)
        LOG(ERROR) << "SendInput failed";
    std::scoped_lock lock(lock_);
    last_position_ = point;
}

base::Point DragDropClientWin::lastPosition()
{
    std::scoped_lock lock(lock_);
    return last_position_;
}

} // namespace common
