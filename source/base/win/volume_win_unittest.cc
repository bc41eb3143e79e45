#include "base/win/volume_win.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/test/scratch_dir.h"

namespace base::win {
namespace {

// The kind of a drive comes from the file system mounted exactly at its root; the last mount at
// a point is the one that counts. The devices are made up, so no real disk's sysfs answers.
TEST(VolumeTest, DriveKindFollowsTheFileSystemMountedAtTheRoot)
{
    test::ScratchDir dir;
    std::ofstream(dir.file("mounts")) << "/dev/orvinta-test-disk2 / ext4 rw 0 0\n"
                                      << "server:/export /net/home nfs4 rw 0 0\n"
                                      << "//nas/share /mnt/share cifs rw 0 0\n"
                                      << "tmpfs /run/scratch tmpfs rw 0 0\n"
                                      << "/dev/sr0 /media/cd iso9660 ro 0 0\n"
                                      << "/dev/loop7 /media/image udf ro 0 0\n"
                                      << "/dev/orvinta-test-disk3 /data ext4 rw 0 0\n"
                                      << "tmpfs /data tmpfs rw 0 0\n"
                                      << "/dev/orvinta-test-disk4 /media/my\\040disk ext4 rw 0 0\n"
                                      << "proc /proc proc rw 0 0\n";

    struct Case
    {
        const char* root;
        uint32_t type;
    };
    const Case cases[] = {
        {"/", DRIVE_FIXED},
        {"/net/home/", DRIVE_REMOTE},
        {"/mnt/share", DRIVE_REMOTE},
        {"/run/scratch/", DRIVE_RAMDISK},
        {"/media/cd/", DRIVE_CDROM},
        {"/media/image/", DRIVE_CDROM},
        // Hidden by the tmpfs mounted over it.
        {"/data/", DRIVE_RAMDISK},
        {"/media/my disk/", DRIVE_FIXED},
        {"/proc/", DRIVE_UNKNOWN},
        {"/net/", DRIVE_NO_ROOT_DIR},
        {"/data/below/", DRIVE_NO_ROOT_DIR},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(getDriveTypeFromTable(c.root, dir.file("mounts")), c.type);
    }
    EXPECT_EQ(getDriveTypeFromTable("/", dir.file("missing")), DRIVE_NO_ROOT_DIR);
}

TEST(VolumeTest, SpaceOfTheRoot)
{
    uint64_t total = 0;
    uint64_t free = 0;
    ASSERT_TRUE(getDiskFreeSpace("/", &total, &free));
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    EXPECT_FALSE(getDiskFreeSpace("/no/such/folder", &total, &free));
}

} // namespace
} // namespace base::win
