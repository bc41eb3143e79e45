// A program that installs the crash-dump handler and then ends the way its second argument
// names, for the crash-dump tests: "null-write", "abort" or "check".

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

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    base::installCrashDumpHandler(base::wideFromUtf8(argv[1]));

    const std::string mode = argv[2];
    if (mode == "null-write")
        writeThroughNullPointer();
    else if (mode == "abort")
        abortOnPurpose();
    else if (mode == "check")
        failCheckOnPurpose(argc);
    return 3;
}
