/*
 * Asks the compositor's display configuration for its current state and turns the reply into the
 * desktop's monitors. The reply holds two lists that have to be joined: the physical monitors with
 * their modes, and the logical monitors with position, scale and transform. The first is reduced
 * to a map from connector to current mode, and each logical monitor then looks up its first
 * connector there. A D-Bus message is read strictly front to back, so the helpers must run in the
 * reply's order and consume even the fields nobody uses. Only the bus connection is kept between
 * calls.
 */
#include "base/wayland/display_config_monitors.h"

#include "base/logging.h"
#include "base/wayland/display_config_state.h"
#include "base/wayland/session_bus.h"
#include "base/win/system_bus.h"

#include <systemd/sd-bus.h>

#include <cmath>
#include <cstring>
#include <map>

namespace base::wayland {

namespace {

// The compositor answers at once; a hung one must not stall the caller's thread for long.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;
// The density of a monitor drawn at scale 1.
constexpr int32_t kDpiAtScaleOne = 96;
// "layout-mode": in the physical layout a monitor takes its mode's pixels on the desktop, in the
// logical one its mode's pixels divided by its scale.
constexpr uint32_t kLayoutModeLogical = 1;
// Transforms 1, 3, 5 and 7 turn the monitor by 90 or 270 degrees (flipped or not).
constexpr uint32_t kTransformTurnsBit = 1;

using MessagePointer = std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)>;

// Reads a variant holding a boolean into |value|; false when it holds something else.
bool readBoolVariant(sd_bus_message* reply, bool* value)
{
    // Peeking consumes nothing, so a variant of another type is still unread when this returns
    // false.
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(reply, nullptr, &contents) < 0 || !contents ||
        std::strcmp(contents, "b") != 0)
    {
        return false;
    }
    // sd-bus stores a D-Bus boolean in an int; the address of a bool would be written past its
    // end.
    int flag = 0;
    if (sd_bus_message_read(reply, "v", "b", &flag) < 0)
        return false;
    *value = flag != 0;
    return true;
}

// A mode's size in its own pixels, before the monitor's transform and scale are applied.
struct Mode
{
    int32_t width = 0;
    int32_t height = 0;
};

// The current modes of the monitors by connector, from the reply's first array.
bool readCurrentModes(sd_bus_message* reply, std::map<std::string, Mode>* modes)
{
    if (sd_bus_message_enter_container(reply, 'a', "((ssss)a(siiddada{sv})a{sv})") < 0)
        return false;
    for (;;)
    {
        // Entering gives a positive number for an element, zero at the end of the array and a
        // negative one on an error, so the three outcomes are told apart.
        const int entered =
            sd_bus_message_enter_container(reply, 'r', "(ssss)a(siiddada{sv})a{sv}");
        if (entered < 0)
            return false;
        if (entered == 0)
            break;
        const char* connector = nullptr;
        const char* vendor = nullptr;
        const char* product = nullptr;
        const char* serial = nullptr;
        // Only the connector is used, but the other strings have to be read with it to reach the
        // modes that follow.
        if (sd_bus_message_read(reply, "(ssss)", &connector, &vendor, &product, &serial) < 0 ||
            sd_bus_message_enter_container(reply, 'a', "(siiddada{sv})") < 0)
        {
            return false;
        }
        const std::string name = connector;
        for (;;)
        {
            const int mode_entered = sd_bus_message_enter_container(reply, 'r', "siiddada{sv}");
            if (mode_entered < 0)
                return false;
            if (mode_entered == 0)
                break;
            const char* id = nullptr;
            Mode mode;
            double refresh = 0;
            double preferred_scale = 0;
            // The list of supported scales is skipped because the mode's properties, where
            // "is-current" stands, come after it.
            if (sd_bus_message_read(reply, "siidd", &id, &mode.width, &mode.height, &refresh,
                                    &preferred_scale) < 0 ||
                sd_bus_message_skip(reply, "ad") < 0)
            {
                return false;
            }
            bool current = false;
            // The callback returns true only when it has read the value itself, which it does for
            // "is-current" alone.
            const bool read = readProperties(reply, [&](const char* key) {
                return std::strcmp(key, "is-current") == 0 && readBoolVariant(reply, &current);
            });
            if (!read || sd_bus_message_exit_container(reply) < 0)
                return false;
            // A monitor without a current mode never enters the map, which is how
            // parseCurrentState() notices one that is switched off.
            if (current)
                (*modes)[name] = mode;
        }
        // Leaves the array of modes, passes over the monitor's own properties and leaves the
        // monitor's struct, in that order, so that the next round starts at the next monitor.
        if (sd_bus_message_exit_container(reply) < 0 || sd_bus_message_skip(reply, "a{sv}") < 0 ||
            sd_bus_message_exit_container(reply) < 0)
        {
            return false;
        }
    }
    // Leaving the outer array puts the reading position at the logical monitors, where
    // readLogicalMonitors() goes on.
    return sd_bus_message_exit_container(reply) >= 0;
}

} // namespace

// static
std::unique_ptr<DisplayConfigMonitors> DisplayConfigMonitors::create(const std::string& bus_address)
{
    sd_bus* bus = nullptr;
    int result = openSessionBus(bus_address, &bus);
    if (result < 0)
    {
        LOG(ERROR) << "No session bus for the monitors: "
                   << systemErrorText(static_cast<uint32_t>(-result));
        return nullptr;
    }
    // From here on the object owns the connection, and its destructor closes it.
    return std::unique_ptr<DisplayConfigMonitors>(new DisplayConfigMonitors(bus));
}

DisplayConfigMonitors::~DisplayConfigMonitors()
{
    sd_bus_flush_close_unref(bus_);
}

std::optional<std::vector<DesktopMonitor>> DisplayConfigMonitors::monitors()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    sd_bus_message* call = nullptr;
    // The message is built by hand because sd_bus_call() takes a timeout, which
    // sd_bus_call_method() does not.
    if (sd_bus_message_new_method_call(bus_, &call, kDisplayConfigName, kDisplayConfigPath,
                                       kDisplayConfigInterface, "GetCurrentState") < 0)
    {
        return std::nullopt;
    }
    MessagePointer call_owner(call, &sd_bus_message_unref);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call(bus_, call, kCallTimeoutUsec, &error, &reply);
    if (result < 0)
    {
        LOG(WARNING) << "The compositor's monitors cannot be asked (" << kDisplayConfigName
                     << ".GetCurrentState): " << win::busErrorText(error, result);
        sd_bus_error_free(&error);
        return std::nullopt;
    }
    MessagePointer reply_owner(reply, &sd_bus_message_unref);
    return parseCurrentState(reply);
}

Rect DisplayConfigMonitors::desktopRect()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const std::optional<std::vector<DesktopMonitor>> all = monitors();
    Rect rect;
    if (!all)
        return rect;
    // The smallest rectangle around all monitors: 1280x720 at (0, 0) and 800x600 at (1280, 0) give
    // 2080x720. Without an answer from the compositor the rectangle stays as constructed.
    for (const DesktopMonitor& monitor : *all)
        rect.unionWith(monitor.rect);
    return rect;
}

// static
int64_t DisplayConfigMonitors::monitorId(std::string_view connector)
{
    // FNV-1a: the same in every process and build, unlike std::hash.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : connector)
    {
        // The cast keeps a byte above 127 from being sign-extended where char is signed, which
        // would give another id there.
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x100000001b3ull;
    }
    // Never negative, so never DesktopBackend::kWholeDesktop.
    return static_cast<int64_t>(hash >> 1);
}

// static
std::optional<std::vector<DesktopMonitor>> DisplayConfigMonitors::parseCurrentState(
    sd_bus_message* reply)
{
    // Read only to get past it; nothing here changes the configuration, which is what the serial
    // is needed for.
    uint32_t serial = 0;
    std::map<std::string, Mode> modes;
    std::vector<LogicalMonitor> logical_monitors;
    // Holds when the reply has no "layout-mode" property.
    uint32_t layout_mode = kLayoutModeLogical;
    // The order of these reads is the order of the reply's fields, and the first failure stops the
    // rest.
    const bool read = sd_bus_message_read(reply, "u", &serial) >= 0 &&
                      readCurrentModes(reply, &modes) &&
                      readLogicalMonitors(reply, &logical_monitors) &&
                      readProperties(reply, [&](const char* key) {
                          return std::strcmp(key, "layout-mode") == 0 &&
                                 sd_bus_message_read(reply, "v", "u", &layout_mode) >= 0;
                      });
    if (!read)
    {
        LOG(ERROR) << "The compositor's display state does not read as expected";
        return std::nullopt;
    }

    std::vector<DesktopMonitor> monitors;
    for (const LogicalMonitor& logical : logical_monitors)
    {
        // Monitors that mirror each other share one logical monitor: it shows once, named after
        // the first.
        if (logical.connectors.empty())
            continue;
        const std::string& connector = logical.connectors.front();
        const auto mode = modes.find(connector);
        if (mode == modes.end())
        {
            LOG(WARNING) << "Monitor " << connector << " shows the desktop without a current mode";
            continue;
        }
        int32_t width = mode->second.width;
        int32_t height = mode->second.height;
        // A 1920x1080 monitor with transform 1 takes 1080x1920 on the desktop; transform 2, half a
        // turn, has the bit clear and keeps its sides.
        if (logical.transform & kTransformTurnsBit)
            std::swap(width, height);
        // A scale of zero or below would break the division and the density, so it counts as 1.
        const double scale = logical.scale > 0 ? logical.scale : 1.0;
        if (layout_mode == kLayoutModeLogical)
        {
            // 2560x1600 at scale 2 becomes 1280x800, and a width of 2560 at scale 1.5 is rounded
            // from 1706.67 to 1707.
            width = static_cast<int32_t>(std::lround(width / scale));
            height = static_cast<int32_t>(std::lround(height / scale));
        }
        DesktopMonitor monitor;
        monitor.id = monitorId(connector);
        monitor.name = connector;
        monitor.rect = Rect::makeXYWH(logical.x, logical.y, width, height);
        // The density follows the scale in both layouts: scale 1.25 gives 120, even where the size
        // keeps the mode's pixels.
        const auto dpi = static_cast<int32_t>(std::lround(kDpiAtScaleOne * scale));
        monitor.dpi = Point(dpi, dpi);
        monitor.primary = logical.primary;
        monitors.push_back(std::move(monitor));
    }
    // An empty list is turned into nothing, so a list that is returned has at least one monitor.
    if (monitors.empty())
    {
        LOG(WARNING) << "The compositor shows the desktop on no monitor";
        return std::nullopt;
    }
    return monitors;
}

} // namespace base::wayland
