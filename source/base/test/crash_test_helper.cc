// A program that installs the crash-dump handler and then ends the way its second argument
// names, for the crash-dump tests: "null-write", "abort", "check", or "truncated-file" (a
// null write while a file mapped at its start has been cut to nothing, so that touching the
// mapping raises SIGBUS).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/crash_dump.h"
#include "base/logging.h"
#include "base/strings/unicode.h"

namespace {

// Kept out of line so that the dump's stack names them.
[[gnu::noinline, gnu::no_sanitize("undefined")]] void writeThroughNullPointer()
{
    volatile int* volatile target = nullptr;
    *target = 1;
}

[[gnu::noinline]] void abortOnPurpose()
{
    std::abort();
}

[[gnu::noinline]] void failCheckOnPurpose(int value)
{
    CHECK(value == 0) << "the check is meant to fail";
}

// Maps a page of a new file in the temporary folder read-only, as a program maps a font or a
// library, and then cuts the file to nothing: the mapping stays, but its page can no longer be
// read. False when the mapping could not be made.
bool mapThenTruncateFile()
{
    const char* folder = std::getenv("TMPDIR");
    const std::string path = std::string(folder && *folder ? folder : "/tmp") + "/mapped-file";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const long page = sysconf(_SC_PAGESIZE);
    const bool ok =
        ftruncate(fd, page) == 0 &&
        mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_PRIVATE, fd, 0) != MAP_FAILED &&
        ftruncate(fd, 0) == 0;
    close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    base::installCrashDumpHandler(base::wideFromUtf8(argv[1]));

    const std::string mode = argv[2];
    if (mode == "truncated-file" && !mapThenTruncateFile())
        return 4;
    if (mode == "null-write" || mode == "truncated-file")
        writeThroughNullPointer();
    else if (mode == "abort")
        abortOnPurpose();
    else if (mode == "check")
        failCheckOnPurpose(argc);
    return 3;
}
