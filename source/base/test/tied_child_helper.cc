// A test process for the tied-children tests: starts the fixture its argument names ("xvfb": a
// private X server, "process": a child process through TestProcess), writes "child <pid>" on
// standard output, and fails a check on a worker thread while the main thread waits to join it,
// as a test whose object is used on the wrong thread does. The X server, killed at once when
// this process ends, cannot remove its display socket: its path and inode follow on the line
// ("child <pid> socket <path> <inode>"), for the test to remove it.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/logging.h"
#include "base/test/test_process.h"
#include "base/test/xvfb.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string fixture = argv[1];

    std::unique_ptr<base::test::Xvfb> xvfb;
    std::unique_ptr<base::test::TestProcess> process;
    pid_t child = -1;
    if (fixture == "xvfb")
    {
        xvfb = base::test::Xvfb::start();
        if (xvfb)
            child = xvfb->pid();
    }
    else if (fixture == "process")
    {
        process = base::test::TestProcess::start({"sleep", "300"});
        if (process)
            child = process->pid();
    }
    if (child <= 0)
        return 3;
    struct stat socket_status;
    const std::string socket = xvfb ? "/tmp/.X11-unix/X" + xvfb->displayName().substr(1) : "";
    if (xvfb && ::lstat(socket.c_str(), &socket_status) == 0)
    {
        std::printf("child %d socket %s %ju\n", static_cast<int>(child), socket.c_str(),
                    static_cast<uintmax_t>(socket_status.st_ino));
    }
    else
    {
        std::printf("child %d\n", static_cast<int>(child));
    }
    std::fflush(stdout);

    std::thread worker([]() { CHECK(false) << "the check is meant to fail"; });
    worker.join();
    return 4;
}
