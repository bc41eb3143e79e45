#ifndef COMMON_CLIPBOARD_H
#define COMMON_CLIPBOARD_H

#include "proto/clipboard.pb.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace base {
class TaskRunner;
} // namespace base

namespace common {

// The clipboard of one end of a session: reports the local clipboard's changes as events for the
// peer and places what the peer sends. Text travels as TextOnlyClipboardEvent; every other
// format, and files, as ClipboardEvent requests and responses.
//
// Lives on the clipboard thread (its task runner, given to start()). The handlers may be called
// from the owner's thread: those that touch the local clipboard move themselves to the clipboard
// thread, those that only complete a waiting request (the two responses) run where they are
// called, since the clipboard thread may be the one that waits.
class Clipboard
{
public:
    // Receives the clipboard's events for the peer, on the clipboard thread. Not owned.
    class Delegate
    {
    public:
        virtual void onClipboardEvent(const proto::TextOnlyClipboardEvent& event) = 0;
        virtual void onClipboardEvent(const proto::ClipboardEvent& event) = 0;
        virtual ~Delegate() = default;
    };

    // One of the peer's formats as offered on the local clipboard.
    struct Format
    {
        uint32_t local_id = 0;
        uint32_t remote_id = 0;
        std::u16string name; // empty for standard formats
    };

    virtual ~Clipboard();

    // On the clipboard thread: keeps both and calls init(). |delegate| must outlive the object.
    void start(std::shared_ptr<base::TaskRunner> task_runner, Delegate* delegate);

    // Text from the peer: decoded by its mime type and placed on the local clipboard, where a
    // local change to the same text is then not sent back. Any thread.
    void injectClipboardEvent(const proto::TextOnlyClipboardEvent& event);

    // A ClipboardEvent from the peer: its member goes to the handler below of its case, with the
    // event's id; an event of any other case is dropped. Called from the owner's thread, as the
    // handlers are.
    void dispatchClipboardEvent(const proto::ClipboardEvent& event);

    virtual void init() = 0;
    // Places UTF-8 |text| on the local clipboard; an empty text empties it. Clipboard thread.
    virtual void setData(const std::string& text) = 0;

    virtual void sendFormatList() = 0;
    virtual void sendFormatListResponse() = 0;

    // |id| is the id of the ClipboardEvent that carried the message.
    virtual void onClipboardCapabilities(uint32_t id,
                                         const proto::ClipboardCapabilities& capabilities) = 0;
    virtual void onFormatList(uint32_t id, const proto::FormatList& list) = 0;
    virtual void onFormatListResponse(uint32_t id, const proto::FormatListResponse& response) = 0;
    virtual void onFormatDataRequest(uint32_t id, const proto::FormatDataRequest& request) = 0;
    virtual void onFormatDataResponse(uint32_t id, const proto::FormatDataResponse& response) = 0;
    virtual void onFileContentsRequest(uint32_t id, const proto::FileContentsRequest& request) = 0;
    virtual void onFileContentsResponse(uint32_t id,
                                        const proto::FileContentsResponse& response) = 0;

protected:
    Clipboard() = default;

    // Sends local |text| (UTF-8, LF line ends) to the peer unless it is the text last placed
    // from the peer. Clipboard thread.
    void onData(const std::string& text);

    std::vector<Format> formats_;
    std::shared_ptr<base::TaskRunner> task_runner_;
    Delegate* delegate_ = nullptr;

private:
    // Written and read on the clipboard thread only (injectClipboardEvent moves there).
    std::string last_injected_text_;

    Clipboard(const Clipboard&) = delete;
    Clipboard& operator=(const Clipboard&) = delete;
};

} // namespace common

#endif // COMMON_CLIPBOARD_H
