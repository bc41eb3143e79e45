#ifndef COMMON_DRAG_DROP_CLIENT_H
#define COMMON_DRAG_DROP_CLIENT_H

#include "base/desktop/point.h"
#include "base/threading/thread.h"
#include "proto/clipboard.pb.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace base {
class TaskRunner;
} // namespace base

namespace common {

// Turns a remote viewer's drag of its own files into a real drag on this desktop. The viewer
// reports its drag as proto::DragEvent messages; the owner (the desktop agent) hands them to
// injectDragEvent, and sends on every event that this client gives its delegate. While a target
// reads the dropped files, their list and contents are asked of the viewer through the delegate
// (format_data_request, file_contents_request with the start's id) and the viewer's answers come
// back through injectDragEvent.
//
// The exchange for one drag:
//   viewer: {id N, drag_action START (x, y)}  pointer to (x, y), left button pressed there
//   viewer: {id, drag_action OVER (x, y)}...  pointer moves; drop targets follow it
//   viewer: {id, drag_action DROP (x, y)}     button released: the target under it takes the drop
//   here:   {id N, format_data_request}, viewer: {id N, format_data_response (file list)}
//   here:   {id N, file_contents_request}, viewer: {id N, file_contents_response}  per range
// or, instead of the drop, viewer: {id, drag_action END (x, y)}: the drag is cancelled.
// Positions are pixels of the screen the viewer sees; setScreenOffset says where that screen
// lies on the virtual desktop.
//
// Threads and lifetime: made, used and destroyed on the owner's thread (the caller's task runner),
// which also receives every call of the delegate. The drag runs on a thread of the client's own.
// The destructor ends a drag in progress (a target still reading sees the files fail), stops and
// joins that thread, and drops events not yet delivered: the delegate is never called after the
// client has gone, so it need only outlive the client.
class DragDropClient : public base::Thread::Delegate
{
public:
    class Delegate
    {
    public:
        // An event for the viewer; owner's thread.
        virtual void onDragEvent(const proto::DragEvent& event) = 0;

        virtual ~Delegate() = default;
    };

    // Starts the drag thread and answers the client. |caller_task_runner| is the owner's thread.
    static std::unique_ptr<DragDropClient> create(
        Delegate* delegate, std::shared_ptr<base::TaskRunner> caller_task_runner);

    ~DragDropClient() override;

    // An event from the viewer: a drag action (start, over, drop, end) or an answer to a request.
    // Anything else logs "Wrong message type".
    void injectDragEvent(const proto::DragEvent& event);

    // The top-left corner of the captured screen within the virtual desktop; (0, 0) at first.
    void setScreenOffset(const base::Point& offset);

protected:
    DragDropClient(Delegate* delegate, std::shared_ptr<base::TaskRunner> caller_task_runner);

    virtual void onDragStart(uint32_t id, const proto::DragAction& action) = 0;
    virtual void onDragEnd(uint32_t id, const proto::DragAction& action) = 0;
    virtual void onDragOver(uint32_t id, const proto::DragAction& action) = 0;
    virtual void onDrop(uint32_t id, const proto::DragAction& action) = 0;
    virtual void onFormatDataResponse(uint32_t id, const proto::FormatDataResponse& response) = 0;
    virtual void onFileContentsResponse(uint32_t id,
                                        const proto::FileContentsResponse& response) = 0;

    // To the delegate on the owner's thread; from another thread the event is posted there (and
    // dropped when the client has gone by then).
    void sendDragEvent(const proto::DragEvent& event);

    base::Point screenOffset() const;
    const std::shared_ptr<base::TaskRunner>& callerTaskRunner() const
    {
        return caller_task_runner_;
    }

private:
    Delegate* delegate_;
    mutable std::mutex screen_offset_lock_;
    base::Point screen_offset_;
    std::shared_ptr<base::TaskRunner> caller_task_runner_;
    // Owner's thread only: false once the client is being destroyed, for events posted to it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace common

#endif // COMMON_DRAG_DROP_CLIENT_H
