#include "client/desktop_clipboard.h"

namespace client {

DesktopClipboardFactory defaultDesktopClipboardFactory()
{
    // TODO(#24): the X11 clipboard monitor. Until it exists the viewer has no local clipboard
    // and the host's text is dropped.
    return []() { return std::unique_ptr<DesktopClipboard>(); };
}

} // namespace client
