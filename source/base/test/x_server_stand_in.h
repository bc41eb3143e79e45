#ifndef BASE_TEST_X_SERVER_STAND_IN_H
#define BASE_TEST_X_SERVER_STAND_IN_H

#include <memory>
#include <string>
#include <vector>

#include "base/test/test_process.h"

namespace base::test {

// Processes that a search for a display's X server meets: their command line reads like an X
// server's ("Xorg :5 -auth <file>") and the program they run may be named like one, but they
// serve nothing; each waits until it is ended by its pid.

// A copy of the system shell named |name| (say "Xorg") in |folder|, owned by root, mode 0755:
// a process running it shows that program, as a display server's /proc/<pid>/exe does. Empty
// (logged) on failure; only root can make it.
std::string stageShellAs(const std::string& folder, const std::string& name);

// Runs |shell| (a copy from stageShellAs, or /bin/sh) with |arguments| after its name on its
// command line, behind |launcher| (an argument vector that execs what follows it, as setpriv
// does with its options; empty: none). The shell keeps the effective uid that |launcher| gave
// it even when it differs from the real one, as a set-user-id program does. Null (logged) when
// it cannot be started.
std::unique_ptr<TestProcess> startStandIn(const std::vector<std::string>& launcher,
                                          const std::string& shell,
                                          const std::vector<std::string>& arguments);

} // namespace base::test

#endif // BASE_TEST_X_SERVER_STAND_IN_H
