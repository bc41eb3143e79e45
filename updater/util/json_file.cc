/*
 * Does the untyped half of JSON reading and writing, on which the templates of the header build.
 * Reading goes from bytes to cleaned text to a parsed value; writing goes from a formatted value
 * to a temporary file that is renamed over the target. Failures of parsing and writing leave as
 * exceptions that name the path, while an unreadable file gives an empty optional.
 */
#include "updater/util/json_file.h"

#include "base/strings/unicode.h"
#include "native/directory.h"
#include "native/file.h"
#include "native/path.h"
#include "native/path_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace updater::util::internal {

namespace {

// JSON files are read through a buffer of this size.
constexpr size_t kReadPiece = 1024;
constexpr int kIndent = 4;

// Takes the error as an argument because cleanup calls may change errno before the throw.
[[noreturn]] void throwWriteError(const std::string& path, int error)
{
    throw JsonWriteError("Failed to write " + path + ": " + std::strerror(error));
}

// write() may take only part of the text, so the loop goes on from what was accepted. A result of
// zero sets no errno, so one is supplied for the caller's message.
bool writeAll(int fd, const std::string& text)
{
    size_t written = 0;
    while (written < text.size())
    {
        const ssize_t result = write(fd, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
        {
            if (result == 0)
                errno = ENOSPC;
            return false;
        }
        written += static_cast<size_t>(result);
    }
    return true;
}

} // namespace

std::optional<std::string> readJsonText(const std::string& path)
{
    native::files::File file(path);
    if (!file.open("rt"))
        return std::nullopt;

    std::string bytes;
    uint8_t buffer[kReadPiece];
    for (;;)
    {
        const size_t read = file.platform().read(buffer);
        if (read == 0)
            break;
        bytes.append(reinterpret_cast<const char*>(buffer), read);
    }
    // A read of zero bytes ends the loop both at the end of the file and on an error; this tells
    // them apart.
    const bool failed = file.platform().readFailed();
    file.close();
    if (failed)
        return std::nullopt;

    const size_t zero = bytes.find('\0');
    if (zero != std::string::npos)
        bytes.resize(zero);
    // The round trip through UTF-16 replaces invalid sequences, which the parser would otherwise
    // reject.
    return base::utf8FromUtf16(base::utf16FromUtf8(bytes));
}

nlohmann::json parseJsonText(const std::string& path, const std::string& text)
{
    try
    {
        return nlohmann::json::parse(text);
    }
    catch (const nlohmann::json::exception& error)
    {
        throw JsonDecodeError(path + ": " + error.what());
    }
}

std::string formatJson(const nlohmann::ordered_json& json)
{
    // Without the replace handler, dump() throws on invalid UTF-8.
    return json.dump(kIndent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void replaceFile(const std::string& path, const std::string& text, mode_t mode)
{
    const native::Path target(path);
    if (target.fullPath().empty() || target.name().empty())
        throwWriteError(path, EINVAL);
    const std::string& folder = target.parent();
    if (!native::PathPlatform::exist(folder))
        native::Directory(folder).createRecursive();

    // The temporary file shares the target's folder because rename() cannot cross file systems.
    // mkostemp fills in the X characters in place.
    std::string temporary = native::Path::join(folder, "." + target.name() + ".XXXXXX");
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        throwWriteError(path, errno);

    // mkostemp creates the file as 0600, and fchmod sets the wanted mode regardless of the umask.
    // The data is synced before the rename, so that the new name does not reach the disk ahead of
    // its content.
    if (fchmod(fd, mode) != 0 || !writeAll(fd, text) || fsync(fd) != 0)
    {
        const int error = errno;
        close(fd);
        unlink(temporary.c_str());
        throwWriteError(path, error);
    }
    if (close(fd) != 0 || std::rename(temporary.c_str(), target.fullPath().c_str()) != 0)
    {
        const int error = errno;
        unlink(temporary.c_str());
        throwWriteError(path, error);
    }
}

} // namespace updater::util::internal
