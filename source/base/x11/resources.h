#ifndef BASE_X11_RESOURCES_H
#define BASE_X11_RESOURCES_H

#include "base/x11/connection.h"

#include <optional>
#include <string>
#include <string_view>

namespace base::x11 {

// The root window's property |name| as bytes, when it exists with |format| and, unless |type| is
// AnyPropertyType (0), of |type|; at most |max_longs| 32-bit units are read. Items of format 32
// arrive as longs, as Xlib hands them out.
std::optional<std::string> readRootProperty(Connection* connection, const char* name,
                                            unsigned long type, int format, long max_longs);

// The value text of the resource |name| in a resource database (the RESOURCE_MANAGER text), if it
// has the entry.
std::optional<std::string> resourceValue(std::string_view database, std::string_view name);

// The dots per inch that X clients draw at: "Xft.dpi" of the screen's resource database, rounded,
// else 96. Read afresh (a round trip).
int resourceDpi(Connection* connection);

} // namespace base::x11

#endif // BASE_X11_RESOURCES_H
