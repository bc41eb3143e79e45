#ifndef BASE_TEST_STAGED_PROGRAMS_H
#define BASE_TEST_STAGED_PROGRAMS_H

#include "base/test/scratch_dir.h"

#include <filesystem>

namespace base::test {

// Copies of the programs a test starts as another user (nobody), who may not reach the build tree:
// the checkout may lie in a private home folder, and nothing outside the test's scratch folders
// is opened up for that user. Each program is copied with the build's shared libraries it loads
// into one folder below $TMPDIR that every user may read and none but us may change; the build
// links with "$ORIGIN" in the run path, so the copies find the libraries beside them.
// One thread; the folder goes with the object, so the programs started from it end first.
class StagedPrograms
{
public:
    StagedPrograms();
    ~StagedPrograms() = default;

    // The copy of |program|, made on the first call for its file name; empty on failure (logged).
    std::filesystem::path stage(const std::filesystem::path& program);

private:
    ScratchDir folder_;

    StagedPrograms(const StagedPrograms&) = delete;
    StagedPrograms& operator=(const StagedPrograms&) = delete;
};

} // namespace base::test

#endif // BASE_TEST_STAGED_PROGRAMS_H
