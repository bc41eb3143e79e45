#include "common/session_text_clipboard.h"

#include "base/logging.h"
#include "base/task_runner.h"
#include "base/wayland/remote_desktop_clipboard.h"

#include <algorithm>
#include <array>

namespace common {

namespace {

// The names applications give plain UTF-8 text, the most precise first: the MIME type, the X
// selection's target that Xwayland's applications offer, and plain text, which every toolkit
// reads as UTF-8 today.
constexpr std::array<const char*, 3> kTextTypes = {"text/plain;charset=utf-8", "UTF8_STRING",
                                                   "text/plain"};
// The most text taken from the desktop at once: a larger copy is not sent, as the X clipboard
// does with its own limit.
constexpr size_t kMaxTextSize = size_t{16} * 1024 * 1024;

} // namespace

SessionTextClipboard::SessionTextClipboard(std::shared_ptr<base::DesktopBackend> backend)
    : backend_(std::move(backend)), alive_(std::make_shared<bool>(true))
{}

SessionTextClipboard::~SessionTextClipboard()
{
    *alive_ = false;
    clipboard_.reset();
}

void SessionTextClipboard::init()
{
    clipboard_ = backend_->createClipboard(this, task_runner_);
    if (!clipboard_)
    {
        LOG(WARNING) << "The desktop's clipboard is not reached: clipboard text is not shared";
        return;
    }
    takeEvents();
}

void SessionTextClipboard::takeEvents()
{
    std::chrono::milliseconds next = kEventInterval;
    if (!clipboard_)
    {
        // The compositor closed the clipboard's session (or restarted): a new one is asked for
        // until it answers. The peer's text is not offered again: the desktop's selection may
        // be newer.
        clipboard_ = backend_->createClipboard(this, task_runner_);
        if (clipboard_)
        {
            LOG(INFO) << "The desktop's clipboard is served again";
            closed_logged_ = false;
        }
        else
        {
            next = kReopenInterval;
        }
    }
    // The compositor's clipboard tells of its events through its session's connection.
    auto* events = dynamic_cast<base::wayland::RemoteDesktopClipboard*>(clipboard_.get());
    if (events && !events->processEvents())
    {
        if (!closed_logged_)
            LOG(WARNING) << "The compositor closed the clipboard's session; asking for a new one";
        closed_logged_ = true;
        clipboard_.reset();
        next = kReopenInterval;
    }
    task_runner_->postDelayedTask(
        [this, alive = std::weak_ptr<bool>(alive_)]() {
            if (std::shared_ptr<bool> living = alive.lock(); living && *living)
                takeEvents();
        },
        next);
}

void SessionTextClipboard::setData(const std::string& text)
{
    if (!clipboard_)
        return;
    text_ = text;
    std::vector<std::string> types;
    if (!text.empty())
        types.assign(kTextTypes.begin(), kTextTypes.end());
    if (!clipboard_->offer(std::move(types)))
        LOG(WARNING) << "The desktop did not take the peer's text";
}

void SessionTextClipboard::onClipboardChanged()
{
    if (!clipboard_ || clipboard_->holdsOwnOffer())
        return;
    const std::optional<std::vector<std::string>> offered = clipboard_->offeredTypes();
    if (!offered)
        return;
    for (const char* type : kTextTypes)
    {
        if (std::find(offered->begin(), offered->end(), type) == offered->end())
            continue;
        if (std::optional<std::string> text = clipboard_->read(type, kMaxTextSize))
            onData(*text);
        return;
    }
}

std::optional<std::string> SessionTextClipboard::onDataRequested(const std::string& mime_type)
{
    if (std::find(kTextTypes.begin(), kTextTypes.end(), mime_type) == kTextTypes.end())
        return std::nullopt;
    return text_;
}

} // namespace common
