#include "base/ipc/test/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>

namespace base::test {
namespace {

constexpr std::chrono::seconds kTimeout{30};
// Far above what the child opens itself.
constexpr int kTestDescriptorBase = 500;

// A child gets its stdin and stdout and none of the test's other descriptors, not even those
// open across exec (as the sockets of a library that does not mark its own are): a child that
// outlived the test's closing of one would keep its far end from reading the end.
TEST(ChildProcessTest, AChildGetsNoneOfTheTestsOtherDescriptors)
{
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    const int kept = ::fcntl(ends[1], F_DUPFD, kTestDescriptorBase);
    ::close(ends[1]);
    ASSERT_GE(kept, kTestDescriptorBase);

    // The child lists its own descriptors.
    ChildProcess child;
    ASSERT_TRUE(child.start({"/bin/ls", "/proc/self/fd"}));
    std::set<std::string> listed;
    while (std::optional<std::string> line = child.readLine(kTimeout))
        listed.insert(*line);
    EXPECT_TRUE(listed.contains("0"));
    EXPECT_TRUE(listed.contains("1"));
    EXPECT_FALSE(listed.contains(std::to_string(kept)));

    ::close(ends[0]);
    ::close(kept);
}

} // namespace
} // namespace base::test
