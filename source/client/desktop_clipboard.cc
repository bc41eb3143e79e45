#include "client/desktop_clipboard.h"

#include "common/clipboard_monitor.h"

#include <cstdlib>

namespace client {

namespace {

// The viewer's clipboard over the clipboard monitor: text goes both ways; other formats, which
// need a data-transfer connection, are not passed on.
class SystemDesktopClipboard final : public DesktopClipboard, private common::Clipboard::Delegate
{
public:
    explicit SystemDesktopClipboard(std::string display_name) : monitor_(std::move(display_name)) {}

    void start(std::shared_ptr<base::TaskRunner> task_runner,
               DesktopClipboard::Delegate* delegate) final
    {
        delegate_ = delegate;
        monitor_.start(std::move(task_runner), this);
    }

    void injectClipboardEvent(const proto::TextOnlyClipboardEvent& event) final
    {
        if (common::Clipboard* clipboard = monitor_.clipboard())
            clipboard->injectClipboardEvent(event);
    }

private:
    // common::Clipboard::Delegate implementation; the monitor calls it on the session's thread.
    void onClipboardEvent(const proto::TextOnlyClipboardEvent& event) final
    {
        if (delegate_)
            delegate_->onClipboardEvent(event);
    }
    void onClipboardEvent(const proto::ClipboardEvent& /* event */) final {}

    DesktopClipboard::Delegate* delegate_ = nullptr;
    // Last: its thread ends before the delegate pointer goes.
    common::ClipboardMonitor monitor_;
};

} // namespace

DesktopClipboardFactory systemDesktopClipboardFactory(const std::string& display_name)
{
    return [display_name]() -> std::unique_ptr<DesktopClipboard> {
        return std::make_unique<SystemDesktopClipboard>(display_name);
    };
}

DesktopClipboardFactory defaultDesktopClipboardFactory()
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return []() { return std::unique_ptr<DesktopClipboard>(); };
    return systemDesktopClipboardFactory(std::string());
}

} // namespace client
