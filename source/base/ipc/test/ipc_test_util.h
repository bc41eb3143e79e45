#ifndef BASE_IPC_TEST_IPC_TEST_UTIL_H
#define BASE_IPC_TEST_IPC_TEST_UTIL_H

#include <memory>
#include <string>

#include "base/test/scoped_environment_variable.h"

namespace base::test {

// Points ORVINTA_IPC_DIR at a fresh scratch directory (mode 1777, so helpers that drop to another
// user can use it too) for the lifetime of the object.
class ScopedIpcDirectory
{
public:
    ScopedIpcDirectory();
    ~ScopedIpcDirectory();

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::unique_ptr<ScopedEnvironmentVariable> variable_;
};

} // namespace base::test

#endif // BASE_IPC_TEST_IPC_TEST_UTIL_H
