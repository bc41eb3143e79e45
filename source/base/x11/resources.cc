/*
 * Finds the screen's DPI in the text that the root window carries as a property. The property is
 * fetched as raw bytes, searched line by line for one entry, and that entry's text is parsed as a
 * number. A step that fails ends in the default DPI, so callers of resourceDpi() get a usable
 * number without checking for errors.
 */
#include "base/x11/resources.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <charconv>
#include <cmath>

namespace base::x11 {

namespace {

constexpr int kDefaultDpi = 96;
// A resource database is a few kilobytes.
constexpr long kMaxResourceLongs = 256 * 1024;
// Values outside are typing errors, not screens.
constexpr double kMinDpi = 24;
constexpr double kMaxDpi = 1200;

} // namespace

std::optional<std::string> readRootProperty(Connection* connection, const char* name,
                                            unsigned long type, int format, long max_longs)
{
    if (connection->isBroken())
        return std::nullopt;
    ::Display* display = connection->display();
    const Atom atom = XInternAtom(display, name, False);
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // Success alone proves little: a property that does not exist also returns it, with the type
    // None, and one of another type returns it without its contents.
    const bool found =
        XGetWindowProperty(display, connection->rootWindow(), atom, 0, max_longs, False, type,
                           &actual_type, &actual_format, &count, &remaining, &data) == Success &&
        actual_type != None && (type == AnyPropertyType || actual_type == type) &&
        actual_format == format && data;
    std::optional<std::string> bytes;
    if (found)
    {
        // Xlib stores format 32 items as longs, so where a long has 8 bytes, 3 items make 24
        // bytes, not 12.
        const size_t item_size = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
        bytes.emplace(reinterpret_cast<const char*>(data), count * item_size);
    }
    // Xlib may have allocated data for a property that was refused above, so this does not depend
    // on found.
    if (data)
        XFree(data);
    return bytes;
}

// Walks the lines and returns the first match. Blanks before the name, around the colon and before
// the value are skipped; blanks after the value are kept.
std::optional<std::string> resourceValue(std::string_view database, std::string_view name)
{
    size_t pos = 0;
    while (pos < database.size())
    {
        size_t end = database.find('\n', pos);
        if (end == std::string_view::npos)
            end = database.size();
        std::string_view line = database.substr(pos, end - pos);
        // After a last line without a newline this lies past the end, which stops the loop.
        pos = end + 1;
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            continue;
        line.remove_prefix(start);
        if (line.substr(0, name.size()) != name)
            continue;
        std::string_view rest = line.substr(name.size());
        const size_t colon = rest.find_first_not_of(" \t");
        // The colon must follow the name, so a search for "Xft.dpi" passes over "Xft.dpix: 200",
        // where the rest begins with "x".
        if (colon == std::string_view::npos || rest[colon] != ':')
            continue;
        rest.remove_prefix(colon + 1);
        const size_t value = rest.find_first_not_of(" \t");
        // An entry without a value gives an empty string, unlike a missing entry.
        return std::string(value == std::string_view::npos ? "" : rest.substr(value));
    }
    return std::nullopt;
}

int resourceDpi(Connection* connection)
{
    const std::optional<std::string> database =
        readRootProperty(connection, "RESOURCE_MANAGER", AnyPropertyType, 8, kMaxResourceLongs);
    if (!database)
        return kDefaultDpi;
    const std::optional<std::string> value = resourceValue(*database, "Xft.dpi");
    if (!value || value->empty())
        return kDefaultDpi;
    double dpi = 0;
    const char* first = value->data();
    const char* last = first + value->size();
    // Parsing stops at the first character that is not part of the number, so trailing blanks do
    // no harm. The range test is written negated so that NaN fails it as well.
    if (std::from_chars(first, last, dpi).ec != std::errc() || !(dpi >= kMinDpi && dpi <= kMaxDpi))
        return kDefaultDpi;
    return static_cast<int>(std::lround(dpi));
}

} // namespace base::x11
