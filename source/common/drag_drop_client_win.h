#ifndef COMMON_DRAG_DROP_CLIENT_WIN_H
#define COMMON_DRAG_DROP_CLIENT_WIN_H

#include "base/win/message_queue_win.h"
#include "base/win/ole_win.h"
#include "common/data_object_impl.h"
#include "common/drag_drop_client.h"
#include "common/drag_source_window.h"
#include "common/drop_source_impl.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

namespace common {

// The drag of DragDropClient on this desktop: the pointer is moved to the viewer's position, a
// drag source window put under it and the left button pressed there through synthesized input;
// the window's press starts the drag of a DataObjectImpl on the drag thread, which stays inside
// the drag until it ends. The viewer's moves, drop and end act on it from the owner's thread as
// synthesized input and the drop source's cancel. Made by DragDropClient::create.
class DragDropClientWin final : public DragDropClient, public DataObjectImpl::Delegate
{
public:
    // |thread| runs |ui_task_runner| (both may be empty when the thread did not start; the client
    // then drags nothing).
    DragDropClientWin(DragDropClient::Delegate* delegate,
                      std::shared_ptr<base::TaskRunner> caller_task_runner,
                      std::unique_ptr<base::Thread> thread,
                      std::shared_ptr<base::TaskRunner> ui_task_runner);
    ~DragDropClientWin() override;

    // The normalized absolute position (0..65535 over the virtual screen) of |point| of the
    // viewer's screen; nothing, after a WARNING, when the virtual screen is narrower or lower than
    // 2 pixels.
    static std::optional<base::Point> translateEventCoordinates(const base::Point& point,
                                                                const base::Point& screen_offset);

    // Whether a drag is under way (from its start until the viewer's drop or end); for tests.
    bool isDragging() const { return dragging_; }

protected:
    // DragDropClient.
    void onDragStart(uint32_t id, const proto::DragAction& action) override;
    void onDragEnd(uint32_t id, const proto::DragAction& action) override;
    void onDragOver(uint32_t id, const proto::DragAction& action) override;
    void onDrop(uint32_t id, const proto::DragAction& action) override;
    void onFormatDataResponse(uint32_t id, const proto::FormatDataResponse& response) override;
    void onFileContentsResponse(uint32_t id, const proto::FileContentsResponse& response) override;

    // DataObjectImpl::Delegate (drag thread).
    void onFileStreamStart(uint32_t id, uint32_t file_index) override;
    void onFileStreamEnd(uint32_t id, uint32_t file_index) override;
    void requestFormatData(uint32_t id, const proto::FormatDataRequest& request,
                           std::promise<proto::FormatDataResponse> promise) override;
    void requestFileContents(uint32_t id, const proto::FileContentsRequest& request,
                             std::promise<proto::FileContentsResponse> promise) override;

private:
    bool onWindowMessage(base::win::UINT message, base::win::WPARAM wparam,
                         base::win::LPARAM lparam, base::win::LRESULT& result);
    void moveCursor(const base::Point& point);
    void lButtonDown(const base::Point& point);
    void lButtonUp(const base::Point& point);
    void sendMouseInput(const base::Point& point, uint32_t flags);
    base::Point lastPosition();

    // Drag thread only.
    base::win::ComPtr<DataObjectImpl> data_object_;
    std::unique_ptr<DragSourceWindow> window_;

    std::unique_ptr<base::Thread> thread_;
    // The drag thread's work is posted to it; the owner's calls are checked by DragDropClient.
    std::shared_ptr<base::TaskRunner> ui_task_runner_;

    // Guards what both threads touch: the drop source (replaced on the drag thread, cancelled
    // from the owner's), the pending requests and their promises (kept on the drag thread,
    // fulfilled on the owner's), the abort flag of the drag thread, the shutdown flag and the last
    // synthesized position.
    std::mutex lock_;
    base::win::ComPtr<DropSourceImpl> drop_source_;
    std::optional<std::promise<proto::FormatDataResponse>> format_data_promise_;
    uint32_t pending_format_data_id_ = 0;
    std::optional<std::promise<proto::FileContentsResponse>> file_contents_promise_;
    uint32_t pending_file_contents_id_ = 0;
    std::shared_ptr<std::atomic<bool>> abort_flag_;
    bool shutting_down_ = false;
    // The position of the last synthesized input.
    base::Point last_position_;

    std::atomic<uint32_t> drag_id_ = 0;
    std::atomic<bool> dragging_ = false;
    std::atomic<bool> streaming_ = false;
};

} // namespace common

#endif // COMMON_DRAG_DROP_CLIENT_WIN_H
