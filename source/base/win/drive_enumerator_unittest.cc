/*
 * Writes small mount tables to a scratch folder and checks which lines become roots, in what order
 * and in what form, including a table that cannot be opened.
 */
#include "base/win/drive_enumerator.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/test/scratch_dir.h"

namespace base::win {
namespace {

// Leaves |enumerator| at its end, so a second call would return nothing.
std::vector<std::wstring> rootsOf(DriveEnumerator& enumerator)
{
    std::vector<std::wstring> roots;
    for (; !enumerator.isAtEnd(); enumerator.advance())
        roots.push_back(enumerator.driveInfo());
    return roots;
}

TEST(DriveEnumeratorTest, ListsTheRootThenEachDeviceMountOnce)
{
    test::ScratchDir dir;
    // Dropped are the sources outside /dev/ (for tmpfs only the target lies there), the repeated
    // /boot and the line with a single field. /dev/sda2 adds nothing because "/" is already in the
    // list.
    std::ofstream(dir.file("mounts")) << "overlay / overlay rw,relatime 0 0\n"
                                      << "proc /proc proc rw,nosuid 0 0\n"
                                      << "tmpfs /dev/shm tmpfs rw 0 0\n"
                                      << "/dev/sda1 /boot ext4 rw 0 0\n"
                                      << "/dev/sdb1 /media/usb\\040stick vfat rw 0 0\n"
                                      << "/dev/sda1 /boot ext4 rw 0 0\n"
                                      << "/dev/sda2 / ext4 rw 0 0\n"
                                      << "broken-line\n";

    DriveEnumerator enumerator(dir.file("mounts"));
    EXPECT_EQ(rootsOf(enumerator),
              (std::vector<std::wstring>{L"/", L"/boot/", L"/media/usb stick/"}));
    // Past the end the answer is an empty string, not the last root again.
    EXPECT_EQ(enumerator.driveInfo(), L"");
}

TEST(DriveEnumeratorTest, UnreadableTableIsAtItsEndAtOnce)
{
    DriveEnumerator enumerator("/nonexistent/mounts");
    EXPECT_TRUE(enumerator.isAtEnd());
    enumerator.advance();
    EXPECT_TRUE(enumerator.isAtEnd());
}

TEST(DriveEnumeratorTest, ThisMachineHasItsRoot)
{
    DriveEnumerator enumerator;
    ASSERT_FALSE(enumerator.isAtEnd());
    EXPECT_EQ(enumerator.driveInfo(), L"/");
}

} // namespace
} // namespace base::win
