/*
 * Finds the agent's cursor windows by asking the X server for the root window's direct children,
 * keeping those of one window class and reading each one's _NET_WM_NAME. A failed query of the
 * tree gives an empty list, and a matching window without that property adds no title.
 */
#include "host/shared/test/agent_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace host::test {

std::vector<std::string> cursorWindowTitles(base::x11::Connection* connection)
{
    ::Display* display = connection->display();
    std::vector<std::string> titles;
    Window root;
    Window parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, connection->rootWindow(), &root, &parent, &children, &count))
        return titles;
    const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    for (unsigned int i = 0; i < count; ++i)
    {
        // A window that goes while it is looked at answers the requests with errors, which the
        // connection records; it is left out.
        XClassHint hint = {};
        if (!XGetClassHint(display, children[i], &hint))
            continue;
        // The class is copied into a string for the comparison, because both strings of the hint
        // belong to the caller and are freed next.
        const bool cursor = std::string(hint.res_class) == "Velmora_ClientCursorClass";
        XFree(hint.res_name);
        XFree(hint.res_class);
        if (!cursor)
            continue;

        Atom type;
        int format;
        unsigned long items;
        unsigned long after;
        unsigned char* data = nullptr;
        // The length of 1024 counts 32-bit units, so at most 4096 bytes of a title are read.
        if (XGetWindowProperty(display, children[i], net_wm_name, 0, 1024, False, AnyPropertyType,
                               &type, &format, &items, &after, &data) == Success &&
            data)
        {
            titles.emplace_back(reinterpret_cast<char*>(data), items);
            XFree(data);
        }
    }
    if (children)
        XFree(children);
    connection->takeError();
    return titles;
}

} // namespace host::test
