#ifndef BASE_TEST_SCRATCH_DIR_H
#define BASE_TEST_SCRATCH_DIR_H

#include <filesystem>
#include <string>

namespace base::test {

// A fresh directory below $TMPDIR (or /tmp) for one test, removed with its contents on
// destruction. path() is empty when the directory could not be made (logged).
class ScratchDir
{
public:
    ScratchDir();
    ~ScratchDir();

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;

    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

// Whole files, as tests make and check them.
// The bytes of the file at |path|; empty when it cannot be read.
std::string readWholeFile(const std::filesystem::path& path);
// Makes the file at |path|, or replaces its contents, with |bytes|.
void writeWholeFile(const std::filesystem::path& path, const std::string& bytes);
// Whether |path| names anything, a dangling symbolic link too.
bool pathExists(const std::filesystem::path& path);

} // namespace base::test

#endif // BASE_TEST_SCRATCH_DIR_H
