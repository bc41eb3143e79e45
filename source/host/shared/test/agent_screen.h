#ifndef HOST_TEST_AGENT_SCREEN_H
#define HOST_TEST_AGENT_SCREEN_H

#include "base/desktop/rect.h"
#include "base/desktop/region.h"
#include "base/desktop/test/x11_screen.h"

#include <memory>
#include <string>
#include <vector>

namespace host::test {

// What the tests of the real desktop agent share: the screen it serves, and the check of the
// rectangles its frames name.

// A private X server with one screen of |size|, drawn on through X11Screen; null when the
// server cannot be started.
inline std::unique_ptr<base::test::X11Screen> startAgentScreen(const base::Size& size)
{
    base::test::Xvfb::Options options;
    options.width = size.width();
    options.height = size.height();
    return base::test::X11Screen::start(options);
}

// Whether the dirty rectangles of |message| (a frame of the agent or a video packet) together
// cover |rect|.
template <class Message>
bool dirtyRectsCover(const Message& message, const base::Rect& rect)
{
    base::Region region;
    for (const auto& r : message.dirty_rect())
        region.addRect(base::Rect::makeXYWH(r.x(), r.y(), r.width(), r.height()));
    base::Region inside(rect);
    inside.subtract(region);
    return inside.isEmpty();
}

// The titles (the viewers' names) of the agent's cursor windows on the screen, as another X
// client sees them.
std::vector<std::string> cursorWindowTitles(base::x11::Connection* connection);

} // namespace host::test

#endif // HOST_TEST_AGENT_SCREEN_H
