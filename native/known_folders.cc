/*
 * Builds folder paths from environment variables, read again on each call.
 */
#include "native/known_folders.h"

#include <cstdlib>

namespace native {

namespace {

std::string rootFolder()
{
    const char* root = std::getenv("ORVINTA_ROOT");
    std::string folder = root ? root : "";
    // "/srv//" becomes "/srv" and "/" becomes empty, so appending "/opt" never doubles the slash.
    while (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    return folder;
}

} // namespace

std::string programDataFolder()
{
    return rootFolder() + "/var/lib";
}

std::string programFilesFolder()
{
    return rootFolder() + "/opt";
}

std::string temporaryFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

} // namespace native
