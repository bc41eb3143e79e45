#ifndef BASE_TEST_SCRATCH_DIR_H
#define BASE_TEST_SCRATCH_DIR_H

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

} // namespace base::test

#endif // BASE_TEST_SCRATCH_DIR_H
