// The programs a test starts get the standard descriptors and none of the test's own: a child
// that outlives a pipe or socket end the test closes would hold its copy open, and the far end
// would never read the end (a client waiting for its application's pipe to close, say).

#include "base/test/run_program.h"
#include "base/test/test_process.h"
#include "base/test/wait_until.h"
#include "base/test/xvfb.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

namespace base::test {
namespace {

// Far above what the programs open themselves, so that finding it in a child means it was
// passed on.
constexpr int kTestDescriptorBase = 500;

// The descriptor numbers |pid| has open.
std::set<std::string> openDescriptors(pid_t pid)
{
    std::set<std::string> numbers;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    {
        numbers.insert(entry.path().filename().string());
    }
    return numbers;
}

class ChildDescriptorsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        int ends[2] = {-1, -1};
        ASSERT_EQ(::pipe(ends), 0);
        // Open across exec, as a socket of a library that does not mark its own would be.
        read_end_ = ::fcntl(ends[0], F_DUPFD, kTestDescriptorBase);
        write_end_ = ::fcntl(ends[1], F_DUPFD, kTestDescriptorBase);
        ::close(ends[0]);
        ::close(ends[1]);
        ASSERT_GE(read_end_, kTestDescriptorBase);
        ASSERT_GE(write_end_, kTestDescriptorBase);
    }

    void TearDown() override
    {
        ::close(read_end_);
        ::close(write_end_);
    }

    // Tells which of the test's descriptors |numbers| holds.
    std::string testDescriptorsIn(const std::set<std::string>& numbers) const
    {
        std::string found;
        for (int fd : {read_end_, write_end_})
        {
            if (numbers.contains(std::to_string(fd)))
                found += std::to_string(fd) + " ";
        }
        return found;
    }

    int read_end_ = -1;
    int write_end_ = -1;
};

TEST_F(ChildDescriptorsTest, ChildrenKeepNoneOfTheTestsDescriptors)
{
    // A child process that outlives the call: posix_spawn returns once it has executed.
    std::unique_ptr<TestProcess> child = TestProcess::start({"sleep", "60"});
    ASSERT_TRUE(child);
    EXPECT_EQ(testDescriptorsIn(openDescriptors(child->pid())), "");
    // The child's loader opens its libraries as 3 and up for a moment after the exec; once it
    // has started, the standard three are all it holds.
    std::set<std::string> numbers;
    EXPECT_TRUE(waitUntil(
        [&]() {
            numbers = openDescriptors(child->pid());
            return numbers == std::set<std::string>{"0", "1", "2"};
        },
        kDefaultWaitTimeout,
        [&]() {
            std::string open = "open:";
            for (const std::string& number : numbers)
                open += " " + number;
            return open;
        }));

    // A program run to its end lists its own descriptors.
    const ProgramResult listing = runProgram({"/bin/ls", "/proc/self/fd"});
    ASSERT_TRUE(listing.status);
    std::set<std::string> listed;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);)
        listed.insert(line);
    EXPECT_TRUE(listed.contains("2")) << listing.output;
    EXPECT_EQ(testDescriptorsIn(listed), "");

    Xvfb::Options options;
    options.width = 64;
    options.height = 64;
    std::unique_ptr<Xvfb> xvfb = Xvfb::start(options);
    ASSERT_TRUE(xvfb);
    EXPECT_EQ(testDescriptorsIn(openDescriptors(xvfb->pid())), "");
}

// Test helpers poll the /proc files of processes that end under them, so a file that opens and
// then fails to read must give nothing rather than throw out of the test.
TEST(ReadProcFileTest, GivesTheFileOrNothing)
{
    std::unique_ptr<TestProcess> child = TestProcess::start({"sleep", "60"});
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    EXPECT_TRUE(waitUntil([&]() { return readProcFile(pid, "comm") == "sleep\n"; }));

    // "task" opens as a file and fails every read, as a reaped process's files do.
    EXPECT_EQ(readProcFile(pid, "task"), "");
    EXPECT_EQ(readProcFile(pid, "no-such-file"), "");

    child.reset();
    EXPECT_EQ(readProcFile(pid, "comm"), "");
}

} // namespace
} // namespace base::test
