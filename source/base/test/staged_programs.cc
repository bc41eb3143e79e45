#include "base/test/staged_programs.h"

#include "base/logging.h"
#include "base/test/run_program.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <sstream>
#include <string_view>
#include <system_error>

namespace base::test {

namespace {

namespace fs = std::filesystem;

constexpr char kLddProgram[] = "/usr/bin/ldd";

// Where the system's libraries live: every user reaches them, so they are loaded from there.
constexpr std::array<std::string_view, 5> kSystemLibraryFolders = {"/lib/", "/lib64/", "/usr/",
                                                                   "/lib32/", "/libx32/"};

bool isSystemLibrary(const std::string& path)
{
    for (std::string_view folder : kSystemLibraryFolders)
    {
        if (path.starts_with(folder))
            return true;
    }
    return false;
}

// The shared libraries of the build that |program| loads, as the loader finds them.
std::optional<std::vector<fs::path>> buildLibraries(const fs::path& program)
{
    const ProgramResult result = runProgram({kLddProgram, program.string()});
    if (!result.status || !WIFEXITED(*result.status) || WEXITSTATUS(*result.status) != 0)
    {
        LOG(ERROR) << "ldd " << program << " failed: " << result.output;
        return std::nullopt;
    }
    std::vector<fs::path> libraries;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line))
    {
        // "\tlibname.so => /path/libname.so (0x...)"; the loader and the vDSO have no "=>".
        if (line.find("not found") != std::string::npos)
        {
            LOG(ERROR) << "ldd " << program << ": " << line;
            return std::nullopt;
        }
        const size_t arrow = line.find(" => ");
        if (arrow == std::string::npos)
            continue;
        const size_t start = arrow + 4;
        const size_t end = line.find(" (", start);
        const std::string path = line.substr(start, end - start);
        if (!path.empty() && !isSystemLibrary(path))
            libraries.emplace_back(path);
    }
    return libraries;
}

// Copies |from| into |folder| as a file that every user may read and run, and only we change.
bool copyInto(const fs::path& from, const fs::path& folder)
{
    const fs::path to = folder / from.filename();
    std::error_code error;
    if (fs::exists(to, error))
        return true;
    if (!fs::copy_file(from, to, error))
    {
        LOG(ERROR) << "Cannot copy " << from << " to " << to << ": " << error.message();
        return false;
    }
    if (::chmod(to.c_str(), 0755) != 0)
    {
        PLOG(ERROR) << "chmod " << to << " failed";
        return false;
    }
    return true;
}

} // namespace

StagedPrograms::StagedPrograms()
{
    // The other user passes through the folder; what lies in it is only ours to change.
    if (!folder_.path().empty() && ::chmod(folder_.path().c_str(), 0755) != 0)
        PLOG(ERROR) << "chmod " << folder_.path() << " failed";
}

fs::path StagedPrograms::stage(const fs::path& program)
{
    if (folder_.path().empty())
        return {};
    fs::path staged = fs::path(folder_.path()) / program.filename();
    std::error_code error;
    if (fs::exists(staged, error))
        return staged;

    const std::optional<std::vector<fs::path>> libraries = buildLibraries(program);
    if (!libraries)
        return {};
    for (const fs::path& library : *libraries)
    {
        if (!copyInto(library, folder_.path()))
            return {};
    }
    if (!copyInto(program, folder_.path()))
        return {};
    return staged;
}

} // namespace base::test
