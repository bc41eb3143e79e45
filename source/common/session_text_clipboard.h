#ifndef COMMON_SESSION_TEXT_CLIPBOARD_H
#define COMMON_SESSION_TEXT_CLIPBOARD_H

#include "base/desktop/desktop_backend.h"
#include "common/clipboard.h"

#include <chrono>
#include <memory>
#include <string>

namespace common {

// The text of the session's desktop clipboard where the desktop backend serves the clipboard
// (GNOME on Wayland, through the compositor's remote-desktop session): the peer's text is offered
// lazily and handed out when an application pastes, and text an application copies goes to the
// peer. Other formats and files are not exchanged on such a desktop.
//
// Lives on the clipboard thread, as Clipboard says; the backend's clipboard is made in init()
// and its events are taken from that thread's loop every kEventInterval. When the compositor
// closes the clipboard's session, a new one is made (every kReopenInterval until it comes).
class SessionTextClipboard final : public Clipboard, private base::SessionClipboard::Delegate
{
public:
    // The pace at which the desktop's clipboard events are taken: a paste waits at most this
    // long for the text, well below what a user notices.
    static constexpr std::chrono::milliseconds kEventInterval{20};
    // How often a new session is asked for after the compositor closed the clipboard's, or while
    // it is away: each ask is a bus round trip or a failure line in the log.
    static constexpr std::chrono::milliseconds kReopenInterval{1000};

    explicit SessionTextClipboard(std::shared_ptr<base::DesktopBackend> backend);
    ~SessionTextClipboard() final;

    // Whether init() got the desktop's clipboard.
    bool isServing() const { return clipboard_ != nullptr; }

    // Clipboard implementation.
    void init() final;
    void setData(const std::string& text) final;
    void sendFormatList() final {}
    void sendFormatListResponse() final {}
    void onClipboardCapabilities(uint32_t /* id */,
                                 const proto::ClipboardCapabilities& /* capabilities */) final
    {}
    void onFormatList(uint32_t /* id */, const proto::FormatList& /* list */) final {}
    void onFormatListResponse(uint32_t /* id */,
                              const proto::FormatListResponse& /* response */) final
    {}
    void onFormatDataRequest(uint32_t /* id */, const proto::FormatDataRequest& /* request */) final
    {}
    void onFormatDataResponse(uint32_t /* id */,
                              const proto::FormatDataResponse& /* response */) final
    {}
    void onFileContentsRequest(uint32_t /* id */,
                               const proto::FileContentsRequest& /* request */) final
    {}
    void onFileContentsResponse(uint32_t /* id */,
                                const proto::FileContentsResponse& /* response */) final
    {}

private:
    // base::SessionClipboard::Delegate implementation.
    void onClipboardChanged() final;
    std::optional<std::string> onDataRequested(const std::string& mime_type) final;

    // Takes the desktop's events and comes back after kEventInterval.
    void takeEvents();

    std::shared_ptr<base::DesktopBackend> backend_;
    std::unique_ptr<base::SessionClipboard> clipboard_;
    // The peer's text on offer.
    std::string text_;
    // Cleared when the object goes, so that a posted takeEvents() finds it gone.
    std::shared_ptr<bool> alive_;
    bool closed_logged_ = false;

    SessionTextClipboard(const SessionTextClipboard&) = delete;
    SessionTextClipboard& operator=(const SessionTextClipboard&) = delete;
};

} // namespace common

#endif // COMMON_SESSION_TEXT_CLIPBOARD_H
