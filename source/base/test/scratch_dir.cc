#include "base/test/scratch_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/logging.h"

namespace base::test {

ScratchDir::ScratchDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvinta-test-XXXXXX";
    if (mkdtemp(pattern.data()))
        path_ = pattern;
    else
        PLOG(ERROR) << "mkdtemp failed";
}

ScratchDir::~ScratchDir()
{
    if (path_.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace base::test
