#ifndef COMMON_CLIPBOARD_WIN_H
#define COMMON_CLIPBOARD_WIN_H

#include "base/desktop/session_clipboard.h"
#include "base/win/message_window.h"
#include "base/win/ole_win.h"
#include "common/clipboard.h"
#include "common/data_object_impl.h"
#include "common/local_file_list.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>

namespace common {

// The system clipboard of this computer: the session clipboard of the desktop's backend (on X,
// the CLIPBOARD selection, watched through XFixes and owned by a hidden window when it holds
// what the peer sent; on GNOME on Wayland, the compositor's selection through a remote-desktop
// session). Text, other formats and files are exchanged alike on both. Created, used and
// destroyed on the clipboard thread (a window-message loop), except for the handlers that
// Clipboard says run on the caller's thread.
//
// Text is read and placed at once. Other formats of the peer are only announced: the window
// takes the selection and offers their targets, and asks the peer for the data when an
// application pastes one of them, waiting at most kPeerTimeout. Files copied here (text/uri-list,
// or a file manager's x-special/gnome-copied-files) are announced as a file list whose entries
// and contents the peer then asks for.
//
// Files of the peer are offered as text/uri-list and, for file managers, as
// x-special/gnome-copied-files ("copy" and the URIs) through a data object: when an application
// pastes them, their list and contents are fetched from the peer and written into a fresh private
// folder (common/received_files.h), whose entries the application gets. They are fetched once per
// format list; later pastes get the same files.
class ClipboardWin final : public Clipboard,
                           public DataObjectImpl::Delegate,
                           private base::SessionClipboard::Delegate
{
public:
    // How long a paste waits for the peer's data.
    static constexpr std::chrono::milliseconds kPeerTimeout{8000};

    // Largest answer to one file-contents request: below the 16 MiB message limit with room for
    // the envelopes; a peer that asks for more gets this much and asks again for the rest.
    static constexpr uint32_t kMaxFileContentsChunk = 8 * 1024 * 1024;

    // Largest data of one format read from the local clipboard for the peer.
    static constexpr size_t kMaxFormatDataSize = size_t{15} * 1024 * 1024;

    // |display_name| empty: the process's desktop (base::DesktopBackend::forProcess); else that
    // X display.
    explicit ClipboardWin(std::string display_name = {});
    ~ClipboardWin() final;

    // Clipboard implementation.
    void init() final;
    void setData(const std::string& text) final;
    void sendFormatList() final;
    void sendFormatListResponse() final;
    void onClipboardCapabilities(uint32_t id,
                                 const proto::ClipboardCapabilities& capabilities) final;
    void onFormatList(uint32_t id, const proto::FormatList& list) final;
    void onFormatListResponse(uint32_t id, const proto::FormatListResponse& response) final;
    void onFormatDataRequest(uint32_t id, const proto::FormatDataRequest& request) final;
    void onFormatDataResponse(uint32_t id, const proto::FormatDataResponse& response) final;
    void onFileContentsRequest(uint32_t id, const proto::FileContentsRequest& request) final;
    void onFileContentsResponse(uint32_t id, const proto::FileContentsResponse& response) final;

    // DataObjectImpl::Delegate implementation, also used for the formats rendered on request.
    // Sends |request| to the peer; |promise| is kept until the response with |id| fulfils it (or
    // a later request replaces it, which breaks it). Clipboard thread.
    void requestFormatData(uint32_t id, const proto::FormatDataRequest& request,
                           std::promise<proto::FormatDataResponse> promise) final;
    void requestFileContents(uint32_t id, const proto::FileContentsRequest& request,
                             std::promise<proto::FileContentsResponse> promise) final;
    void onFileStreamStart(uint32_t id, uint32_t file_index) final;
    void onFileStreamEnd(uint32_t id, uint32_t file_index) final;

    // Where the peer's files are written: a new private folder under |folder| per format list
    // (the temporary folder when empty). Clipboard thread.
    void setReceivedFilesParent(std::filesystem::path folder)
    {
        received_files_parent_ = std::move(folder);
    }

    // The serialized list of the files now copied on this computer; nothing when none are.
    std::optional<std::string> localFileDescriptors();
    // The data for a file-contents request about the last listed files; nothing when it cannot
    // be answered.
    std::optional<std::string> localFileContents(const proto::FileContentsRequest& request);

private:
    bool onMessage(base::win::UINT message, base::win::WPARAM wparam, base::win::LPARAM lparam,
                   base::win::LRESULT& result);
    void onClipboardUpdate();
    // Whether the clipboard's owner offers local files among |targets|. A file manager offers
    // copied files with their paths as text as well; the user copied files, so files are sent.
    // A list that names no local file (web links) leaves the text to be sent.
    bool copiesLocalFiles(const std::vector<std::string>& targets);
    // The peer's data for a format it announced, or nothing after a failure or kPeerTimeout.
    std::optional<std::string> renderFormat(uint32_t format);
    std::optional<std::string> localFormatData(const proto::FormatDataRequest& request);
    // The peer's files written here, as a text/uri-list; nothing when they cannot be had.
    std::optional<std::string> receivePeerFiles();
    // Cuts the data object loose: what it would still ask reaches nobody.
    void releaseDataObject();
    // Whether |call| was handed to the clipboard thread (posted, or dropped before the thread
    // runs): false on that thread itself, where the caller goes on.
    bool postedToClipboardThread(std::function<void()> call);
    // Hands |event| to the delegate, when there is one.
    void sendEvent(const proto::ClipboardEvent& event);

    // base::SessionClipboard::Delegate implementation.
    void onClipboardChanged() final;
    std::optional<std::string> onDataRequested(const std::string& target) final;

    const std::string display_name_;
    // The files of the last listing (listLocalFiles()); contents requests address them by index.
    std::vector<LocalFile> files_;

    // Taken by the clipboard thread to replace a request and by the caller's thread to complete
    // it; a completed request clears its pending id, so a second response finds nothing.
    std::mutex pending_lock_;
    std::optional<std::promise<proto::FormatDataResponse>> format_data_promise_;
    std::optional<uint32_t> pending_format_data_id_;
    std::optional<std::promise<proto::FileContentsResponse>> file_contents_promise_;
    std::optional<uint32_t> pending_file_contents_id_;

    uint32_t format_list_id_ = 0;
    std::atomic<uint32_t> peer_capabilities_ = 0;
    // Set while a paste waits for the peer; a format list arriving then is dropped.
    std::atomic<bool> busy_ = false;
    // Set while the peer's files are being written (clipboard thread only): the end of one
    // file's stream does not end the wait.
    bool receiving_files_ = false;

    // The peer's files while its format list announces them; clipboard thread.
    base::win::ComPtr<DataObjectImpl> data_object_;
    std::filesystem::path received_files_parent_;

    // What this window offers while it owns the selection: the clipboard's data by format, empty
    // for formats rendered on request.
    std::map<uint32_t, std::optional<std::string>> offered_;

    std::unique_ptr<base::SessionClipboard> selection_;
    std::unique_ptr<base::win::MessageWindow> window_;
};

} // namespace common

#endif // COMMON_CLIPBOARD_WIN_H
