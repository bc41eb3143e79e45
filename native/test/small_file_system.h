#ifndef NATIVE_TEST_SMALL_FILE_SYSTEM_H
#define NATIVE_TEST_SMALL_FILE_SYSTEM_H

#include <cstddef>
#include <string>

namespace native::test {

// A tmpfs of a few pages mounted on a fresh folder, for tests of what happens when a disk fills
// up. Mounting needs root (tests run as root here and in CI); path() is empty when it could not
// be mounted, and the test should then skip. Unmounted (lazily, so an open file cannot keep it)
// and removed on destruction.
class SmallFileSystem
{
public:
    SmallFileSystem(const std::string& mount_point, size_t size_bytes);
    ~SmallFileSystem();

    const std::string& path() const { return path_; }

    // Fills the free space with one file, so that the next write fails.
    bool fill(const std::string& file_name) const;

private:
    std::string path_;

    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
};

} // namespace native::test

#endif // NATIVE_TEST_SMALL_FILE_SYSTEM_H
