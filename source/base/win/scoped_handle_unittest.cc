#include "base/win/scoped_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace base::win {

namespace {

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Each handle is closed exactly once, by whoever owns it last.
TEST(ScopedHandleTest, ClosesExactlyOnce)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);

    {
        ScopedHandle invalid;
        EXPECT_FALSE(invalid.isValid());
        ScopedHandle also_invalid(kInvalidHandle);
        EXPECT_FALSE(also_invalid.isValid());
    }

    ScopedHandle moved_to;
    {
        ScopedHandle first(fds[0]);
        EXPECT_TRUE(first.isValid());
        moved_to = std::move(first);
        EXPECT_FALSE(first.isValid());
    }
    EXPECT_TRUE(isOpen(fds[0]));

    // Taking a new handle through an out-parameter closes the old one first.
    *moved_to.receive() = fds[1];
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_TRUE(isOpen(fds[1]));

    int released = moved_to.release();
    EXPECT_EQ(released, fds[1]);
    EXPECT_FALSE(moved_to.isValid());
    EXPECT_TRUE(isOpen(fds[1]));

    moved_to.reset(released);
    moved_to.reset();
    EXPECT_FALSE(isOpen(fds[1]));
}

} // namespace

} // namespace base::win
