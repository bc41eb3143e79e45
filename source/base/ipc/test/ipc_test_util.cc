#include "base/ipc/test/ipc_test_util.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace base::test {

ScopedIpcDirectory::ScopedIpcDirectory()
{
    // Directly under /tmp rather than $TMPDIR: tests run helpers as another user, who must reach
    // the sockets, and a private temporary folder may be closed to them.
    char name[] = "/tmp/orvinta-ipc-test-XXXXXX";
    if (::mkdtemp(name))
    {
        path_ = name;
        ::chmod(name, 01777);
        variable_ = std::make_unique<ScopedEnvironmentVariable>("ORVINTA_IPC_DIR", path_);
    }
}

ScopedIpcDirectory::~ScopedIpcDirectory()
{
    variable_.reset();
    if (!path_.empty())
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

} // namespace base::test
