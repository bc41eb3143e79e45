// The boot configuration editor. The boot settings of the system's own boot manager are not ours
// to change, so the settings live in the key store, under "BCD\{current}", for the programs that
// act on them. It understands the two commands the safe-mode switch uses:
//   bcdedit /set <element> <value>
//   bcdedit /deletevalue <element>     (an element that is not set counts as deleted)
// Exit code 0 on success, 1 on failure, 2 for a command it does not take (each with one line on
// standard error).

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/logging.h"
#include "base/program_switches.h"
#include "base/strings/unicode.h"
#include "base/win/registry.h"
#include "base/win/registry_store.h"

namespace {

constexpr wchar_t kCurrentEntryKey[] = L"BCD\\{current}";

constexpr char kUsage[] =
    "usage: bcdedit /set <element> <value>\n"
    "       bcdedit /deletevalue <element>\n"
    "The boot configuration editor of the safe-mode switch: keeps the boot elements in the key\n"
    "store. --version prints its version.\n";

int failed(const char* what, int32_t status)
{
    std::fprintf(stderr, "bcdedit: %s: %s\n", what,
                 base::systemErrorText(base::win::errnoFromRegistryError(status)).c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace base::win;

    if (argc < 2)
    {
        std::fprintf(stderr, "bcdedit: no command given (--help lists them)\n");
        return base::kExitUsage;
    }
    const std::string_view command = argv[1];
    if (std::optional<int> early = base::answerCommonArgument(command, "bcdedit", kUsage))
        return *early;

    base::LoggingSettings settings;
    settings.destination = base::LOG_DEST_NONE;
    base::initLogging(settings);

    RegistryKey key;
    if (command == "/set" && argc == 4)
    {
        int32_t status = key.create(HKEY_LOCAL_MACHINE, kCurrentEntryKey, KEY_READ | KEY_WRITE);
        if (status != kErrorSuccess)
            return failed("cannot open the boot entry", status);
        status = key.writeValue(base::wideFromUtf8(argv[2]), base::wideFromUtf8(argv[3]));
        if (status != kErrorSuccess)
            return failed("cannot set the element", status);
        return 0;
    }

    if (command == "/deletevalue" && argc == 3)
    {
        int32_t status = key.open(HKEY_LOCAL_MACHINE, kCurrentEntryKey, KEY_READ | KEY_WRITE);
        if (status == kErrorFileNotFound)
            return 0;
        if (status != kErrorSuccess)
            return failed("cannot open the boot entry", status);
        status = key.deleteValue(base::wideFromUtf8(argv[2]));
        if (status != kErrorSuccess && status != kErrorFileNotFound)
            return failed("cannot delete the element", status);
        return 0;
    }

    if (command != "/set" && command != "/deletevalue")
        return base::reportUnknownArgument("bcdedit", "command", command);
    std::fprintf(stderr, "bcdedit: %s takes %s (--help lists the commands)\n", argv[1],
                 command == "/set" ? "an element and a value" : "one element");
    return base::kExitUsage;
}
