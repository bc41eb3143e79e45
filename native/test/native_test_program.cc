// native_test_program: started by the process tests to show how a program was started.
//
//   native_test_program [--with-child] <pid-file> [arguments...]
//
// Writes its pid to <pid-file> (by rename, so a reader never sees half of it) and then waits
// until it is killed; the tests read its arguments, folder, user and environment from /proc.
// With --with-child it first starts "sleep" as a child of its own, so that it heads a tree.

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv)
{
    int next = 1;
    const bool with_child = argc > next && std::strcmp(argv[next], "--with-child") == 0;
    if (with_child)
        ++next;
    if (argc <= next)
    {
        std::fprintf(stderr, "usage: native_test_program [--with-child] <pid-file> [args...]\n");
        return 2;
    }
    const std::string pid_file = argv[next];

    if (with_child)
    {
        char sleep_name[] = "sleep";
        char sleep_time[] = "1000";
        char* child_argv[] = {sleep_name, sleep_time, nullptr};
        pid_t child = 0;
        if (posix_spawnp(&child, "sleep", nullptr, nullptr, child_argv, environ) != 0)
            return 3;
    }

    const std::string temporary = pid_file + ".tmp";
    {
        std::ofstream file(temporary);
        file << getpid() << "\n";
        if (!file)
            return 4;
    }
    if (std::rename(temporary.c_str(), pid_file.c_str()) != 0)
        return 5;

    for (;;)
        pause();
}
