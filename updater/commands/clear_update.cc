/*
 * Deletes the files set aside under a name ending in .old below the application folder. An
 * interrupted install is settled first, then the folder's content is listed and filtered by file
 * name.
 */
#include "updater/commands/clear_update.h"

#include "native/file.h"
#include "native/path.h"
#include "updater/commands/install_journal.h"
#include "updater/data/distribution_content.h"

#include <algorithm>
#include <cctype>

namespace updater::commands {

namespace {

constexpr std::string_view kOldSuffix = ".old";

// Takes the name by value to lower it in place: "App.OLD" counts, "app.old.txt" does not.
bool isOldFile(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name.ends_with(kOldSuffix);
}

} // namespace

ClearUpdate::ClearUpdate() : Command("clear-update", "Clear update")
{
    addBase64Option("-a,--appDir", &app_dir_, "Application installation dir")->required();
}

void ClearUpdate::run()
{
    // An install of this folder that was cut short is finished or undone before it is read.
    recoverInterruptedInstall(app_dir_);
    print("BEGIN | Updater clear .old files");
    for (const data::File& record : data::readDistributionContent(app_dir_))
    {
        native::files::File file(native::Path::join(app_dir_, record.path));
        if (!isOldFile(file.path().name()))
            continue;
        if (!file.remove())
        {
            // The first file that cannot be deleted ends the run; those already deleted stay
            // deleted and the rest are untouched.
            print("ERROR | Clean failed");
            return;
        }
    }
    print("END | OK | Files cleaned");
}

} // namespace updater::commands
