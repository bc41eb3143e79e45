#include "common/local_file_list.h"

#include "base/test/scratch_dir.h"
#include "common/clipboard_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace common {
namespace {

constexpr uint32_t kFlagsWithTime = 16484;
constexpr uint32_t kFolder = proto::FileDescriptor::FILE_ATTR_DIRECTORY;
constexpr uint32_t kHidden = proto::FileDescriptor::FILE_ATTR_HIDDEN;
constexpr uint32_t kNormal = proto::FileDescriptor::FILE_ATTR_NORMAL;
constexpr uint32_t kReadOnly = proto::FileDescriptor::FILE_ATTR_READONLY;

using base::test::writeWholeFile;

// The list of |paths| as a user without root's rights sees it: as root, the listing runs in a
// child process as nobody, so that folders of mode 0 are unreadable.
std::vector<proto::FileDescriptor> listAsUser(const std::vector<std::filesystem::path>& paths)
{
    int answer[2];
    EXPECT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    EXPECT_GE(child, 0);
    if (child == 0)
    {
        ::close(answer[0]);
        constexpr uid_t kNobody = 65534;
        if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(1);
        const std::string bytes = fileDescriptorListOf(listLocalFiles(paths));
        const bool written =
            ::write(answer[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::_exit(written ? 0 : 2);
    }
    ::close(answer[1]);
    std::string bytes;
    char buffer[4096];
    for (ssize_t got; (got = ::read(answer[0], buffer, sizeof(buffer))) > 0;)
        bytes.append(buffer, static_cast<size_t>(got));
    ::close(answer[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    proto::FileDescriptorList list;
    EXPECT_TRUE(list.ParseFromString(bytes));
    return {list.descriptor().begin(), list.descriptor().end()};
}

// One tree with every kind of entry the walk meets. What is listed, in order, with its
// attributes and size; everything else is left out, and the walk goes on after it.
TEST(LocalFileListTest, ListsFilesAndFoldersAndLeavesOutTheRest)
{
    base::test::ScratchDir scratch;
    const std::string& root = scratch.path();
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    auto at = [&](const std::string& name) { return root + "/" + name; };

    writeWholeFile(at("report.txt"), "quarterly figures\n");
    ASSERT_EQ(::chmod(at("report.txt").c_str(), 0444), 0);
    writeWholeFile(at(".profile"), "umask 022\n");
    ASSERT_EQ(::mkdir(at("pics").c_str(), 0755), 0);
    writeWholeFile(at("pics/x.png"), std::string(300, '\x89'));
    // 2021-01-01 00:00:00.5 UTC.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1609459200, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("pics/x.png").c_str(), times, 0), 0);
    ASSERT_EQ(::mkdir(at("pics/raw").c_str(), 0755), 0);
    writeWholeFile(at("pics/raw/y.cr2"), "y");
    writeWholeFile(at("pics/z.txt"), "z");
    // Left out inside the folder, each without ending the walk:
    // a link back up, which would walk for ever if it were followed (listed, not walked);
    ASSERT_EQ(::symlink("..", at("pics/up").c_str()), 0);
    // a link to a file (listed as the file), a link to nothing;
    ASSERT_EQ(::symlink("x.png", at("pics/latest").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", at("pics/dangling").c_str()), 0);
    // a FIFO, which would block a reader that opened it, and a device;
    ASSERT_EQ(::mkfifo(at("pics/pipe").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/null", at("pics/null").c_str()), 0);
    // a folder that cannot be read, with what is inside it;
    ASSERT_EQ(::mkdir(at("pics/sealed").c_str(), 0755), 0);
    writeWholeFile(at("pics/sealed/inner.txt"), "i");
    ASSERT_EQ(::chmod(at("pics/sealed").c_str(), 0), 0);
    // a name that is not UTF-8.
    writeWholeFile(at("pics/\xff.bin"), "b");
    // Left out as copied or dragged items.
    ASSERT_EQ(::mkdir(at("locked").c_str(), 0755), 0);
    writeWholeFile(at("locked/secret.txt"), "s");
    ASSERT_EQ(::chmod(at("locked").c_str(), 0), 0);
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);

    const std::vector<proto::FileDescriptor> list =
        listAsUser({at("locked"), at("fifo"), "", at("pics/"), at("missing"), at("report.txt"),
                    at(".profile"), "/dev/zero"});

    const struct
    {
        const char* name;
        uint32_t attributes;
        uint64_t size;
    } expected[] = {
        {"pics", kFolder, 0},        {"pics\\latest", kNormal, 300},
        {"pics\\raw", kFolder, 0},   {"pics\\raw\\y.cr2", kNormal, 1},
        {"pics\\up", kFolder, 0},    {"pics\\x.png", kNormal, 300},
        {"pics\\z.txt", kNormal, 1}, {"report.txt", kReadOnly, 18},
        {".profile", kHidden, 10},
    };
    ASSERT_EQ(list.size(), std::size(expected));
    for (size_t i = 0; i < list.size(); ++i)
    {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(list[i].file_name(), expected[i].name);
        EXPECT_EQ(list[i].attributes(), expected[i].attributes);
        EXPECT_EQ(fileSize(list[i]), expected[i].size);
        EXPECT_EQ(list[i].flags(), kFlagsWithTime);
    }
    // 100-nanosecond units since 1601: 11644473600 s before 1970.
    EXPECT_EQ(list[5].last_write_time(),
              (uint64_t{1609459200} + 11644473600u) * 10000000u + 5000000u);

    // The scratch folder is removed as root, whatever its modes.
    ::chmod(at("pics/sealed").c_str(), 0755);
    ::chmod(at("locked").c_str(), 0755);
}

} // namespace
} // namespace common
