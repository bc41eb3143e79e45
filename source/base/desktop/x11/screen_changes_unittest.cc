#include "base/desktop/x11/screen_changes.h"

#include "base/desktop/region.h"
#include "base/desktop/test/x11_screen.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>

namespace base::x11 {
namespace {

using namespace std::chrono_literals;

constexpr Size kScreen{640, 480};

// Collects until a change is reported (the server's report may come a moment after the drawing
// returned) or two seconds passed; the union of what was reported.
Region collectChanges(ScreenChanges* changes)
{
    Region changed;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (changed.isEmpty() && std::chrono::steady_clock::now() < deadline)
    {
        changes->collect();
        for (const Rect& rect : changes->takeChangedRects())
            changed.addRect(rect);
        if (changed.isEmpty())
            changes->wait(100ms);
    }
    return changed;
}

bool covers(const Region& region, const Rect& rect)
{
    Region outside(rect);
    outside.subtract(region);
    return outside.isEmpty();
}

// A still screen is one request per collect, the pointer's position: the damage is asked for only
// once the server reported some. Nothing drawn is lost by that: after a still spell, two
// drawings between two collects, and a drawing with the pixels already there are all reported.
TEST(ScreenChangesTest, StillScreenAsksOnlyForThePointerAndEveryDrawingIsStillFound)
{
    test::Xvfb::Options options;
    options.width = kScreen.width();
    options.height = kScreen.height();
    std::unique_ptr<test::X11Screen> screen = test::X11Screen::start(options);
    ASSERT_TRUE(screen);
    std::unique_ptr<ScreenChanges> changes =
        ScreenChanges::create(screen->xvfb()->displayName(), Rect::makeSize(kScreen));
    ASSERT_TRUE(changes);
    ::Display* display = changes->connection()->display();

    // The first collect finds the whole area; what the server drew before is in it.
    EXPECT_TRUE(covers(collectChanges(changes.get()), Rect::makeSize(kScreen)));

    // A report sent before the last subtraction may still come and cost one more.
    changes->collect();
    changes->takeChangedRects();
    for (int i = 0; i < 3; ++i)
    {
        const unsigned long before = XNextRequest(display);
        changes->collect();
        EXPECT_LE(XNextRequest(display) - before, 1u) << "still collect " << i;
        EXPECT_FALSE(changes->hasChangedRects());
    }

    const Rect first = Rect::makeXYWH(10, 20, 30, 40);
    ASSERT_TRUE(screen->fill(first, 0xff0000));
    EXPECT_TRUE(covers(collectChanges(changes.get()), first));

    const Rect second = Rect::makeXYWH(100, 100, 50, 50);
    const Rect third = Rect::makeXYWH(600, 400, 40, 80);
    ASSERT_TRUE(screen->fill(second, 0x00ff00));
    ASSERT_TRUE(screen->fill(third, 0x0000ff));
    Region both = collectChanges(changes.get());
    // The second drawing's report may come after the first collect took the first.
    if (!covers(both, third))
        both.addRegion(collectChanges(changes.get()));
    EXPECT_TRUE(covers(both, second));
    EXPECT_TRUE(covers(both, third));

    ASSERT_TRUE(screen->fill(first, 0xff0000));
    EXPECT_TRUE(covers(collectChanges(changes.get()), first));
}

} // namespace
} // namespace base::x11
