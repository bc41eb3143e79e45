/*
 * Turns local paths into file URIs and back, singly and as two kinds of list. Both list writers
 * build on fileUriFromPath. Both readers end in pathFromFileUri, as pathsFromCopiedFiles only
 * checks the action line and leaves the rest to pathsFromUriList. Escaping leaves no CR or LF
 * inside a URI, so the lists can be split at line feeds whatever the names hold.
 */
#include "common/file_uri.h"

#include "base/strings/escapes.h"

#include <cctype>

namespace common {

namespace {

constexpr std::string_view kScheme = "file://";
// What a URI may hold unescaped besides letters and digits (RFC 3986's unreserved, and "/").
constexpr std::string_view kUriPlain = "-._~/";

} // namespace

std::string fileUriFromPath(const std::filesystem::path& path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri(kScheme);
    // The bytes are taken as unsigned so that c >> 4 stays within kHex: 0xC3 gives "%C3", where a
    // negative char would index before the array.
    for (unsigned char c : path.native())
    {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            kUriPlain.find(static_cast<char>(c)) != std::string_view::npos)
        {
            uri.push_back(static_cast<char>(c));
        }
        else
        {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 0xF]);
        }
    }
    return uri;
}

std::optional<std::filesystem::path> pathFromFileUri(std::string_view line)
{
    // pathsFromUriList splits at LF alone, so the CR of a CR LF ending is still here.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || !line.starts_with(kScheme))
        return std::nullopt;
    line.remove_prefix(kScheme.size());
    const size_t slash = line.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::string_view host = line.substr(0, slash);
    if (!host.empty() && host != "localhost")
        return std::nullopt;
    line.remove_prefix(slash);

    std::string path;
    for (size_t i = 0; i < line.size(); ++i)
    {
        // An escape cut short or without two hex digits is kept as plain text, so "%4" at the end
        // stays "%4", while "%2f" becomes 2 * 16 + 15 = 47, a slash.
        if (line[i] == '%' && i + 2 < line.size() &&
            std::isxdigit(static_cast<unsigned char>(line[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(line[i + 2])))
        {
            path.push_back(static_cast<char>(base::hexDigitValue(line[i + 1]) * 16 +
                                             base::hexDigitValue(line[i + 2])));
            i += 2;
            continue;
        }
        path.push_back(line[i]);
    }
    // Looked for after decoding, because "%00" becomes a zero byte only there.
    if (path.find('\0') != std::string::npos)
        return std::nullopt;
    return std::filesystem::path(path);
}

std::string uriListFromPaths(const std::vector<std::filesystem::path>& paths)
{
    std::string list;
    for (const std::filesystem::path& path : paths)
        list += fileUriFromPath(path) + "\r\n";
    return list;
}

std::vector<std::filesystem::path> pathsFromUriList(std::string_view list)
{
    std::vector<std::filesystem::path> paths;
    size_t start = 0;
    while (start < list.size())
    {
        size_t end = list.find('\n', start);
        if (end == std::string_view::npos)
            end = list.size();
        if (std::optional<std::filesystem::path> path =
                pathFromFileUri(list.substr(start, end - start)))
        {
            paths.push_back(std::move(*path));
        }
        start = end + 1;
    }
    return paths;
}

std::string copiedFilesFromPaths(const std::vector<std::filesystem::path>& paths)
{
    std::string list = "copy";
    for (const std::filesystem::path& path : paths)
    {
        list += '\n';
        list += fileUriFromPath(path);
    }
    return list;
}

std::vector<std::filesystem::path> pathsFromCopiedFiles(std::string_view list)
{
    const size_t end = list.find('\n');
    std::string_view action = list.substr(0, end);
    if (!action.empty() && action.back() == '\r')
        action.remove_suffix(1);
    // A list without LF has no URIs. It must stop here, since npos + 1 wraps to 0 and the action
    // line would be read as a URI.
    if ((action != "copy" && action != "cut") || end == std::string_view::npos)
        return {};
    return pathsFromUriList(list.substr(end + 1));
}

} // namespace common
