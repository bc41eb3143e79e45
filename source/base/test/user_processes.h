#ifndef BASE_TEST_USER_PROCESSES_H
#define BASE_TEST_USER_PROCESSES_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"

namespace base::test {

// nobody's uid on Debian and Ubuntu: the second user of the tests that need one.
inline constexpr uid_t kNobody = 65534;

// Processes of a user in a login session of the audit kind that is theirs alone (the session id
// the kernel gives a process when root sets its login uid), as the session table's sessions are
// told apart: |count| processes forked from one, sharing its environment |environment| as a
// user's forks share their pages, then one started after them with |newest_environment| alone
// (none when it is empty). Needs root, perl and a kernel that lets root set the login uid. Every
// process of the session is killed when the object goes.
class UserProcesses
{
public:
    // Null (logged) when they could not be started.
    static std::unique_ptr<UserProcesses> start(uid_t uid,
                                                const std::vector<std::string>& environment,
                                                int count,
                                                const std::vector<std::string>& newest_environment);
    ~UserProcesses();

    // The audit session id, which names the session in the session table.
    uint32_t sessionId() const { return session_id_; }

    // "NAME=<|size| bytes>" entries of |size| bytes in all, each short of the kernel's limit on
    // one.
    static std::vector<std::string> largeEnvironment(size_t size);

private:
    UserProcesses() = default;
    // The processes of the session now.
    std::vector<pid_t> members() const;

    std::unique_ptr<Process> first_;
    uint32_t session_id_ = 0;
};

} // namespace base::test

#endif // BASE_TEST_USER_PROCESSES_H
