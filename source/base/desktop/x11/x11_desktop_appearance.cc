/*
 * Keeps appearance switches as text in properties of the root window. A public call builds a
 * DisplayChange, which grabs the server, parses the session property into a map, and ends with
 * finish(), whose result says whether the requests went through. Wallpaper and font smoothing are
 * changed on the display itself, and the map holds only what was there before: a saved entry means
 * that the switch is off by our doing. The other switches are plain flags in the map, looked up in
 * the session first and in the user's property second.
 */
#include "base/desktop/x11/x11_desktop_appearance.h"

#include "base/x11/connection.h"
#include "base/x11/resources.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <charconv>
#include <cstring>
#include <map>
#include <string_view>

namespace base::x11 {

namespace {

using Switch = DesktopAppearance::Switch;

constexpr char kSessionProperty[] = "_ORVINTA_SESSION_PARAMETERS";
constexpr char kProfileProperty[] = "_ORVINTA_USER_PARAMETERS";
constexpr char kRootPixmapProperty[] = "_XROOTPMAP_ID";
constexpr char kAntialiasResource[] = "Xft.antialias";

// What the session remembers of the display before it changed it.
constexpr char kSavedWallpaper[] = "saved_wallpaper";
constexpr char kSavedAntialias[] = "saved_antialias";
// A resource entry that did not exist.
constexpr char kAbsent[] = "-";

// Property reads are bounded: ours are a few lines, a resource database a few kilobytes.
constexpr long kMaxPropertyLongs = 256L * 1024;

using Values = std::map<std::string, std::string>;

// These keys are stored on the display, so renaming one orphans the values already written there.
// The user's property uses them for all switches, the session property only for those that are not
// display-backed.
const char* keyOf(Switch what)
{
    switch (what)
    {
        case Switch::WALLPAPER:
            return "wallpaper";
        case Switch::FONT_SMOOTHING:
            return "font_smoothing";
        case Switch::DROP_SHADOW:
            return "drop_shadow";
        case Switch::MINIMIZE_ANIMATION:
            return "min_animate";
        case Switch::DRAG_FULL_WINDOWS:
            return "drag_full_windows";
        case Switch::UI_EFFECTS:
            return "ui_effects";
        case Switch::CLIENT_AREA_ANIMATION:
            return "client_area_animation";
    }
    return "";
}

// restoreUsersOwn() walks this list, so a switch missing here would keep its session value.
constexpr Switch kAllSwitches[] = {Switch::WALLPAPER,
                                   Switch::FONT_SMOOTHING,
                                   Switch::DROP_SHADOW,
                                   Switch::MINIMIZE_ANIMATION,
                                   Switch::DRAG_FULL_WINDOWS,
                                   Switch::UI_EFFECTS,
                                   Switch::CLIENT_AREA_ANIMATION};

// "key=value" lines.
Values parseValues(const std::string& text)
{
    Values values;
    size_t pos = 0;
    while (pos < text.size())
    {
        // The last line may lack its newline; it then ends with the text.
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        const size_t equals = line.find('=');
        // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c". Lines without
        // '=' or with an empty key are dropped, and a repeated key keeps its last value.
        if (equals != std::string_view::npos && equals > 0)
            values[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    }
    return values;
}

// A value must hold no newline, or parseValues() would cut it there. An empty map gives an empty
// text, which makes writeText() delete the property.
std::string serializeValues(const Values& values)
{
    std::string text;
    for (const auto& [key, value] : values)
    {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    }
    return text;
}

// One change of the display, held grabbed so that a read-modify-write of its properties is whole.
class DisplayChange
{
public:
    explicit DisplayChange(Connection* connection)
        : connection_(connection), display_(connection->display()), root_(connection->rootWindow())
    {
        // A server that went away since the last change is noticed here, before a request.
        if (!connection_->checkAlive())
            return;
        // Other clients' requests wait until the ungrab, so none can write a property between our
        // read and our write.
        XGrabServer(display_);
        grabbed_ = true;
    }

    // Releases the grab when finish() was not reached. The flush is needed because the ungrab
    // would otherwise sit in Xlib's buffer while the other clients stay blocked.
    ~DisplayChange()
    {
        if (grabbed_)
        {
            XUngrabServer(display_);
            XFlush(display_);
        }
    }

    // True when every request went through.
    bool finish()
    {
        if (!grabbed_)
            return false;
        // Ungrabbing before the sync lets the same round trip carry the release to the server.
        // Clearing |grabbed_| keeps the destructor from doing it again.
        XUngrabServer(display_);
        grabbed_ = false;
        if (!connection_->sync() || connection_->isBroken())
        {
            connection_->takeError();
            return false;
        }
        return true;
    }

    std::optional<std::string> readText(const char* name)
    {
        std::string bytes;
        if (!readProperty(name, AnyPropertyType, 8, kMaxPropertyLongs, &bytes))
            return std::nullopt;
        return bytes;
    }

    void writeText(const char* name, const std::string& text)
    {
        const Atom atom = XInternAtom(display_, name, False);
        // Nothing to store removes the property, so a display put back to its former state keeps
        // no empty leftover.
        if (text.empty())
        {
            XDeleteProperty(display_, root_, atom);
            return;
        }
        XChangeProperty(display_, root_, atom, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    }

    std::optional<unsigned long> rootPixmap()
    {
        std::string bytes;
        // Xlib hands out 32-bit property items as C longs, so one pixmap id takes sizeof(unsigned
        // long) bytes, 8 on 64-bit Linux. Another length means there is no single id to use.
        if (!readProperty(kRootPixmapProperty, XA_PIXMAP, 32, 1, &bytes) ||
            bytes.size() != sizeof(unsigned long))
        {
            return std::nullopt;
        }
        unsigned long pixmap = 0;
        std::memcpy(&pixmap, bytes.data(), sizeof(pixmap));
        return pixmap;
    }

    void paintRootBlack()
    {
        // Setting a window's background repaints nothing by itself; the clear draws it.
        XSetWindowBackground(display_, root_, BlackPixel(display_, connection_->screenNumber()));
        XClearWindow(display_, root_);
    }

    // |pixmap| 0: the server's default background.
    void paintRootWith(unsigned long pixmap)
    {
        // X reports a bad pixmap only later, as an asynchronous error, hence the sync below before
        // the result is known.
        XSetWindowBackgroundPixmap(display_, root_, pixmap);
        XClearWindow(display_, root_);
        // A pixmap that went away since it was saved leaves the default background.
        if (pixmap && !connection_->sync())
        {
            connection_->takeError();
            XSetWindowBackgroundPixmap(display_, root_, None);
            XClearWindow(display_, root_);
        }
    }

private:
    bool readProperty(const char* name, Atom type, int format, long max_longs, std::string* bytes)
    {
        std::optional<std::string> value =
            readRootProperty(connection_, name, type, format, max_longs);
        if (!value)
            return false;
        *bytes = std::move(*value);
        return true;
    }

    Connection* const connection_;
    ::Display* const display_;
    const unsigned long root_;
    bool grabbed_ = false;
};

// The database with the entry |name| set to |value| (or removed when |value| is empty).
std::string withResource(const std::string& database, std::string_view name,
                         const std::optional<std::string>& value)
{
    std::string out;
    bool written = false;
    size_t pos = 0;
    while (pos < database.size())
    {
        size_t end = database.find('\n', pos);
        if (end == std::string::npos)
            end = database.size();
        const std::string line = database.substr(pos, end - pos);
        pos = end + 1;
        // Asked of a single line, the lookup serves as a test of whether this line is the entry.
        if (resourceValue(line, name))
        {
            // The first matching line is replaced in place and later duplicates are dropped. With
            // "Xft.dpi:\t96" and "Xft.antialias:\t1", setting "0" leaves the dpi line as it is and
            // rewrites the second. Without a value each match is dropped.
            if (value && !written)
                out += std::string(name) + ":\t" + *value + '\n';
            written = true;
            continue;
        }
        out += line + '\n';
    }
    // No line matched, so the entry is added at the end.
    if (value && !written)
        out += std::string(name) + ":\t" + *value + '\n';
    return out;
}

// Only these exact spellings mean off; an empty or unknown text counts as on.
bool isOnText(const std::string& value)
{
    return !(value == "0" || value == "false" || value == "False" || value == "off");
}

// Puts the display's wallpaper or font smoothing to |on|; |session| holds what it saved.
void applyToDisplay(DisplayChange& display, Values& session, Switch what, bool on)
{
    if (what == Switch::WALLPAPER)
    {
        auto saved = session.find(kSavedWallpaper);
        if (!on)
        {
            // Saved on the first hiding only, so hiding twice keeps the first value. The black is
            // painted again regardless, which covers a background drawn in between.
            if (saved == session.end())
            {
                std::optional<unsigned long> pixmap = display.rootPixmap();
                session[kSavedWallpaper] = pixmap ? std::to_string(*pixmap) : kAbsent;
            }
            display.paintRootBlack();
        }
        else if (saved != session.end())
        {
            // Anything but a number we wrote (another client may write the property) is the
            // default background.
            unsigned long pixmap = 0;
            const std::string& text = saved->second;
            // The "-" of an absent pixmap has no digits, so from_chars leaves |pixmap| at 0 and
            // the default background is used.
            std::from_chars(text.data(), text.data() + text.size(), pixmap);
            display.paintRootWith(pixmap);
            // Erased last, because |text| refers into this entry.
            session.erase(saved);
        }
        return;
    }

    const std::string database = display.readText("RESOURCE_MANAGER").value_or("");
    auto saved = session.find(kSavedAntialias);
    if (!on)
    {
        // A second switch-off must not save again: it would take our own "0" for the original
        // value.
        if (saved == session.end())
            session[kSavedAntialias] =
                resourceValue(database, kAntialiasResource).value_or(kAbsent);
        display.writeText("RESOURCE_MANAGER",
                          withResource(database, kAntialiasResource, std::string("0")));
    }
    else if (saved != session.end())
    {
        // Stays empty when the entry did not exist, which makes withResource() remove ours instead
        // of writing "-" into the database.
        std::optional<std::string> original;
        if (saved->second != kAbsent)
            original = saved->second;
        display.writeText("RESOURCE_MANAGER", withResource(database, kAntialiasResource, original));
        session.erase(saved);
    }
    else if (!isOnText(resourceValue(database, kAntialiasResource).value_or("1")))
    {
        // Nothing was saved, so the display's own database has smoothing off. It is overwritten
        // with "1", and the earlier value is not remembered.
        display.writeText("RESOURCE_MANAGER",
                          withResource(database, kAntialiasResource, std::string("1")));
    }
}

bool isDisplayBacked(Switch what)
{
    return what == Switch::WALLPAPER || what == Switch::FONT_SMOOTHING;
}

} // namespace

// static
std::unique_ptr<X11DesktopAppearance> X11DesktopAppearance::create(const std::string& display_name)
{
    std::unique_ptr<Connection> connection = Connection::open(display_name);
    if (!connection)
        return nullptr;
    return std::unique_ptr<X11DesktopAppearance>(new X11DesktopAppearance(std::move(connection)));
}

X11DesktopAppearance::X11DesktopAppearance(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection))
{}

X11DesktopAppearance::~X11DesktopAppearance() = default;

std::optional<bool> X11DesktopAppearance::isOn(Switch what)
{
    DisplayChange display(connection_.get());

    const Values session = parseValues(display.readText(kSessionProperty).value_or(""));
    bool on = true;
    if (what == Switch::WALLPAPER)
    {
        // The wallpaper has no flag of its own: it is off exactly while a saved background exists.
        on = !session.count(kSavedWallpaper);
    }
    else if (what == Switch::FONT_SMOOTHING)
    {
        // Read from the live database, so a change made by another client counts too. A missing
        // entry means on.
        on = isOnText(
            resourceValue(display.readText("RESOURCE_MANAGER").value_or(""), kAntialiasResource)
                .value_or("1"));
    }
    else
    {
        const Values profile = parseValues(display.readText(kProfileProperty).value_or(""));
        if (session.count(keyOf(what)))
            on = isOnText(session.at(keyOf(what)));
        else if (profile.count(keyOf(what)))
            on = isOnText(profile.at(keyOf(what)));
    }
    // The answer is given only if the whole exchange worked; values read over a failed connection
    // would look like defaults.
    if (!display.finish())
        return std::nullopt;
    return on;
}

bool X11DesktopAppearance::set(Switch what, bool on, bool users_own)
{
    DisplayChange display(connection_.get());

    // The flags are assigned as characters: GCC 12 warns falsely (-Wrestrict) of a string literal
    // assigned here in an optimized build.
    Values session = parseValues(display.readText(kSessionProperty).value_or(""));
    if (isDisplayBacked(what))
        applyToDisplay(display, session, what, on);
    else
        session[keyOf(what)] = on ? '1' : '0';
    display.writeText(kSessionProperty, serializeValues(session));

    // The user's choice is recorded for display-backed switches as well, since restoreUsersOwn()
    // takes their state from here.
    if (users_own)
    {
        Values profile = parseValues(display.readText(kProfileProperty).value_or(""));
        profile[keyOf(what)] = on ? '1' : '0';
        display.writeText(kProfileProperty, serializeValues(profile));
    }
    return display.finish();
}

bool X11DesktopAppearance::restoreUsersOwn()
{
    DisplayChange display(connection_.get());

    Values session = parseValues(display.readText(kSessionProperty).value_or(""));
    const Values profile = parseValues(display.readText(kProfileProperty).value_or(""));
    for (Switch what : kAllSwitches)
    {
        auto stored = profile.find(keyOf(what));
        // A switch the user never set is on.
        const bool on = stored == profile.end() || isOnText(stored->second);
        if (isDisplayBacked(what))
            applyToDisplay(display, session, what, on);
        else
            session.erase(keyOf(what));
    }
    display.writeText(kSessionProperty, serializeValues(session));
    return display.finish();
}

} // namespace base::x11
