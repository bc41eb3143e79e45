#include "base/desktop/win/system_parameters_win.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/system_error.h"
#include "base/x11/connection.h"
#include "base/x11/resources.h"

namespace base::win {

namespace {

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
constexpr long kMaxPropertyLongs = 256 * 1024;

using Values = std::map<std::string, std::string>;

const char* keyOf(SystemParameter parameter)
{
    switch (parameter)
    {
        case SystemParameter::WALLPAPER:
            return "wallpaper";
        case SystemParameter::FONT_SMOOTHING:
            return "font_smoothing";
        case SystemParameter::DROP_SHADOW:
            return "drop_shadow";
        case SystemParameter::MIN_ANIMATE:
            return "min_animate";
        case SystemParameter::DRAG_FULL_WINDOWS:
            return "drag_full_windows";
        case SystemParameter::UI_EFFECTS:
            return "ui_effects";
        case SystemParameter::CLIENT_AREA_ANIMATION:
            return "client_area_animation";
    }
    return "";
}

constexpr SystemParameter kAllParameters[] = {SystemParameter::WALLPAPER,
                                              SystemParameter::FONT_SMOOTHING,
                                              SystemParameter::DROP_SHADOW,
                                              SystemParameter::MIN_ANIMATE,
                                              SystemParameter::DRAG_FULL_WINDOWS,
                                              SystemParameter::UI_EFFECTS,
                                              SystemParameter::CLIENT_AREA_ANIMATION};

bool fail(int error)
{
    setSystemError(static_cast<uint32_t>(error));
    return false;
}

// "key=value" lines.
Values parseValues(const std::string& text)
{
    Values values;
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        const size_t equals = line.find('=');
        if (equals != std::string_view::npos && equals > 0)
            values[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    }
    return values;
}

std::string serializeValues(const Values& values)
{
    std::string text;
    for (const auto& [key, value] : values)
        text += key + '=' + value + '\n';
    return text;
}

// The session's display, held grabbed so that a read-modify-write of its properties is whole.
class DisplaySession
{
public:
    bool open()
    {
        connection_ = x11::Connection::open();
        if (!connection_)
            return fail(ENXIO);
        display_ = connection_->display();
        root_ = connection_->rootWindow();
        XGrabServer(display_);
        grabbed_ = true;
        return true;
    }

    ~DisplaySession()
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
        if (grabbed_)
        {
            XUngrabServer(display_);
            grabbed_ = false;
        }
        if (!connection_->sync() || connection_->isBroken())
        {
            connection_->takeError();
            return fail(EIO);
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
        XSetWindowBackground(display_, root_, BlackPixel(display_, connection_->screenNumber()));
        XClearWindow(display_, root_);
    }

    // |pixmap| 0: the server's default background.
    void paintRootWith(unsigned long pixmap)
    {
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
            x11::readRootProperty(connection_.get(), name, type, format, max_longs);
        if (!value)
            return false;
        *bytes = std::move(*value);
        return true;
    }

    std::unique_ptr<x11::Connection> connection_;
    ::Display* display_ = nullptr;
    unsigned long root_ = 0;
    bool grabbed_ = false;
};

using x11::resourceValue;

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
        if (resourceValue(line, name))
        {
            if (value && !written)
                out += std::string(name) + ":\t" + *value + '\n';
            written = true;
            continue;
        }
        out += line + '\n';
    }
    if (value && !written)
        out += std::string(name) + ":\t" + *value + '\n';
    return out;
}

bool isOn(const std::string& value)
{
    return !(value == "0" || value == "false" || value == "False" || value == "off");
}

// Puts the display's wallpaper or font smoothing to |enabled|; |session| holds what it saved.
void applyToDisplay(DisplaySession& display, Values& session, SystemParameter parameter,
                    bool enabled)
{
    if (parameter == SystemParameter::WALLPAPER)
    {
        auto saved = session.find(kSavedWallpaper);
        if (!enabled)
        {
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
            std::from_chars(text.data(), text.data() + text.size(), pixmap);
            display.paintRootWith(pixmap);
            session.erase(saved);
        }
        return;
    }

    const std::string database = display.readText("RESOURCE_MANAGER").value_or("");
    auto saved = session.find(kSavedAntialias);
    if (!enabled)
    {
        if (saved == session.end())
            session[kSavedAntialias] =
                resourceValue(database, kAntialiasResource).value_or(kAbsent);
        display.writeText("RESOURCE_MANAGER",
                          withResource(database, kAntialiasResource, std::string("0")));
    }
    else if (saved != session.end())
    {
        std::optional<std::string> original;
        if (saved->second != kAbsent)
            original = saved->second;
        display.writeText("RESOURCE_MANAGER", withResource(database, kAntialiasResource, original));
        session.erase(saved);
    }
    else if (!isOn(resourceValue(database, kAntialiasResource).value_or("1")))
    {
        display.writeText("RESOURCE_MANAGER",
                          withResource(database, kAntialiasResource, std::string("1")));
    }
}

bool isDisplayBacked(SystemParameter parameter)
{
    return parameter == SystemParameter::WALLPAPER || parameter == SystemParameter::FONT_SMOOTHING;
}

} // namespace

bool getSystemParameter(SystemParameter parameter, bool* enabled)
{
    DisplaySession display;
    if (!display.open())
        return false;

    const Values session = parseValues(display.readText(kSessionProperty).value_or(""));
    if (parameter == SystemParameter::WALLPAPER)
    {
        *enabled = !session.count(kSavedWallpaper);
    }
    else if (parameter == SystemParameter::FONT_SMOOTHING)
    {
        *enabled = isOn(
            resourceValue(display.readText("RESOURCE_MANAGER").value_or(""), kAntialiasResource)
                .value_or("1"));
    }
    else
    {
        const Values profile = parseValues(display.readText(kProfileProperty).value_or(""));
        if (session.count(keyOf(parameter)))
            *enabled = isOn(session.at(keyOf(parameter)));
        else if (profile.count(keyOf(parameter)))
            *enabled = isOn(profile.at(keyOf(parameter)));
        else
            *enabled = true;
    }
    return display.finish();
}

bool setSystemParameter(SystemParameter parameter, bool enabled, bool update_profile)
{
    DisplaySession display;
    if (!display.open())
        return false;

    // The flags are assigned as characters: GCC 12 warns falsely (-Wrestrict) of a string literal
    // assigned here in an optimized build.
    Values session = parseValues(display.readText(kSessionProperty).value_or(""));
    if (isDisplayBacked(parameter))
        applyToDisplay(display, session, parameter, enabled);
    else
        session[keyOf(parameter)] = enabled ? '1' : '0';
    display.writeText(kSessionProperty, serializeValues(session));

    if (update_profile)
    {
        Values profile = parseValues(display.readText(kProfileProperty).value_or(""));
        profile[keyOf(parameter)] = enabled ? '1' : '0';
        display.writeText(kProfileProperty, serializeValues(profile));
    }
    return display.finish();
}

bool updatePerUserSystemParameters(uint32_t /*flags*/, bool /*with_user*/)
{
    DisplaySession display;
    if (!display.open())
        return false;

    Values session = parseValues(display.readText(kSessionProperty).value_or(""));
    const Values profile = parseValues(display.readText(kProfileProperty).value_or(""));
    for (SystemParameter parameter : kAllParameters)
    {
        auto stored = profile.find(keyOf(parameter));
        const bool enabled = stored == profile.end() || isOn(stored->second);
        if (isDisplayBacked(parameter))
            applyToDisplay(display, session, parameter, enabled);
        else
            session.erase(keyOf(parameter));
    }
    display.writeText(kSessionProperty, serializeValues(session));
    return display.finish();
}

} // namespace base::win
