/*
 * Makes and removes a test's scratch directory, and holds small helpers that read, write and look
 * for files.
 */
#include "base/test/scratch_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/logging.h"

namespace base::test {

ScratchDir::ScratchDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvinta-test-XXXXXX";
    // mkdtemp() replaces the X's in place, so |pattern| holds the real directory name afterwards.
    if (mkdtemp(pattern.data()))
        path_ = pattern;
    else
        PLOG(ERROR) << "mkdtemp failed";
}

ScratchDir::~ScratchDir()
{
    if (path_.empty())
        return;
    // With an error code, a failed removal is ignored rather than thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string readWholeFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeWholeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

bool pathExists(const std::filesystem::path& path)
{
    // lstat() looks at a link itself, not at its target.
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

} // namespace base::test
