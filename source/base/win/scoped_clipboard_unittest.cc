/*
 * Checks the retry count, the pauses and the closing of ScopedClipboard against a counting fake,
 * then the default lock's one-window rule with a second thread.
 */
#include "base/win/scoped_clipboard.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace base::win {
namespace {

HWND windowNumber(uintptr_t value)
{
    return reinterpret_cast<HWND>(value);
}

// Counts the attempts of a clipboard that another window holds.
class BusyClipboard final : public ClipboardLock
{
public:
    bool tryOpen(HWND) final
    {
        ++attempts;
        // With busy_for at 4, attempts 1 to 4 fail and the fifth opens, as 5 > 4; with 100, all
        // five fail.
        return attempts > busy_for;
    }
    void close() final { ++closes; }

    int busy_for = 0;
    int attempts = 0;
    int closes = 0;
};

TEST(ScopedClipboardTest, GivesUpAfterFiveAttemptsWithFourPauses)
{
    BusyClipboard clipboard;
    clipboard.busy_for = 100;
    {
        ScopedClipboard guard(&clipboard);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(guard.init(windowNumber(1)));
        // Four pauses of 5 ms give a lower bound only, since sleep_for() may sleep longer.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    }
    EXPECT_EQ(clipboard.attempts, 5);
    EXPECT_EQ(clipboard.closes, 0);
}

TEST(ScopedClipboardTest, OpensOnceTheHolderLetsGoAndClosesWhenDestroyed)
{
    BusyClipboard clipboard;
    clipboard.busy_for = 4;
    {
        ScopedClipboard guard(&clipboard);
        EXPECT_TRUE(guard.init(windowNumber(1)));
        EXPECT_EQ(clipboard.closes, 0);
    }
    EXPECT_EQ(clipboard.attempts, 5);
    EXPECT_EQ(clipboard.closes, 1);
}

TEST(ScopedClipboardTest, DefaultLockLetsOneWindowHoldTheClipboard)
{
    ScopedClipboard first;
    ASSERT_TRUE(first.init(windowNumber(1)));

    bool second_opened = true;
    std::thread([&] {
        ScopedClipboard second;
        second_opened = second.init(windowNumber(2));
    }).join();
    // The join orders this read after the thread's write. The guard named first still holds the
    // clipboard for window 1, so window 2 used up its attempts.
    EXPECT_FALSE(second_opened);

    ScopedClipboard again;
    EXPECT_TRUE(again.init(windowNumber(1)));
}

} // namespace
} // namespace base::win
