#include "base/desktop/desktop_backend.h"

#include "base/environment.h"
#include "base/logging.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

namespace base {

namespace {

constexpr std::string_view kWaylandSessionType = "wayland";

// A desktop no backend of this build serves: every facility is switched off.
class NoDesktopBackend final : public DesktopBackend
{
public:
    explicit NoDesktopBackend(DesktopKind kind) : kind_(kind) {}

    DesktopKind kind() const final { return kind_; }
    bool showsDesktop() const final { return kind_ != DesktopKind::NONE; }

protected:
    std::string unsupportedReason(DesktopFacility /* facility */) const final
    {
        if (kind_ == DesktopKind::NONE)
            return "the session shows no desktop";
        return std::string("this build has no backend for ") + desktopKindName(kind_) +
               " desktops yet";
    }

private:
    const DesktopKind kind_;
};

struct Registry
{
    std::mutex lock;
    // In the order they were made: the first that names a session's desktop serves it.
    std::vector<DesktopBackend::Registration> registrations;
    std::shared_ptr<DesktopBackend> process_backend;
    // What process_backend was chosen for; a backend set by setForProcess stays whatever they say.
    std::optional<DesktopSessionVariables> chosen_for;
};

Registry& registry()
{
    static Registry* instance = new Registry();
    return *instance;
}

// Whether |name| is one of the ':'-separated names of |current_desktop|, whole and without regard
// to case.
bool namesDesktop(std::string_view current_desktop, std::string_view name)
{
    while (!current_desktop.empty())
    {
        const size_t end = std::min(current_desktop.find(':'), current_desktop.size());
        const std::string_view part = current_desktop.substr(0, end);
        if (part.size() == name.size() && strncasecmp(part.data(), name.data(), name.size()) == 0)
        {
            return true;
        }
        current_desktop.remove_prefix(std::min(end + 1, current_desktop.size()));
    }
    return false;
}

// The registrations that may serve a session of |kind| with |variables|, in the order they are
// tried: those that name its desktop, then the kind's fallback.
std::vector<DesktopBackend::Registration> registrationsFor(DesktopKind kind,
                                                           const DesktopSessionVariables& variables)
{
    Registry& instance = registry();
    std::scoped_lock lock(instance.lock);
    std::vector<DesktopBackend::Registration> found;
    std::optional<DesktopBackend::Registration> fallback;
    for (const DesktopBackend::Registration& registration : instance.registrations)
    {
        if (registration.kind != kind)
            continue;
        const bool named = std::any_of(
            registration.desktops.begin(), registration.desktops.end(),
            [&](const std::string& name) { return namesDesktop(variables.current_desktop, name); });
        if (named)
            found.push_back(registration);
        else if (registration.fallback)
            fallback = registration;
    }
    if (fallback)
        found.push_back(*fallback);
    return found;
}

// The session's variables as the X and Wayland libraries read them (exact names, the first entry
// of a name; empty when unset), uncopied. forProcess() reads them at every call, and injected
// input asks for the backend several times an event: so they are read in one pass over the
// environment that looks at each entry's first letter, not by three getenv() calls, each of
// which goes through the whole environment for a variable that is not set.
struct SessionVariables
{
    std::string_view display;
    std::string_view wayland_display;
    std::string_view session_type;
    std::string_view current_desktop;

    bool chose(const DesktopSessionVariables& chosen) const
    {
        return chosen.display == display && chosen.wayland_display == wayland_display &&
               chosen.session_type == session_type && chosen.current_desktop == current_desktop;
    }
};

// Sets |value| from |entry| when it is the first entry of the variable that |prefix| ("NAME=")
// names.
void takeVariable(const char* entry, std::string_view prefix, bool* found, std::string_view* value)
{
    if (!*found && std::strncmp(entry, prefix.data(), prefix.size()) == 0)
    {
        *value = std::string_view(entry + prefix.size());
        *found = true;
    }
}

SessionVariables sessionVariables()
{
    constexpr std::string_view kDisplay = "DISPLAY=";
    constexpr std::string_view kWaylandDisplay = "WAYLAND_DISPLAY=";
    constexpr std::string_view kSessionType = "XDG_SESSION_TYPE=";
    constexpr std::string_view kCurrentDesktop = "XDG_CURRENT_DESKTOP=";

    SessionVariables variables;
    bool found[4] = {};
    for (char** entry = environ; entry && *entry; ++entry)
    {
        switch (**entry)
        {
            case 'D':
                takeVariable(*entry, kDisplay, &found[0], &variables.display);
                break;
            case 'W':
                takeVariable(*entry, kWaylandDisplay, &found[1], &variables.wayland_display);
                break;
            case 'X':
                takeVariable(*entry, kSessionType, &found[2], &variables.session_type);
                takeVariable(*entry, kCurrentDesktop, &found[3], &variables.current_desktop);
                break;
            default:
                break;
        }
    }
    return variables;
}

} // namespace

const char* desktopKindName(DesktopKind kind)
{
    switch (kind)
    {
        case DesktopKind::NONE:
            return "no desktop";
        case DesktopKind::X11:
            return "X11";
        case DesktopKind::WAYLAND:
            return "Wayland";
    }
    return "unknown";
}

DesktopKind desktopKindOf(const DesktopSessionVariables& variables)
{
    if (variables.session_type == kWaylandSessionType || !variables.wayland_display.empty())
        return DesktopKind::WAYLAND;
    if (!variables.display.empty())
        return DesktopKind::X11;
    return DesktopKind::NONE;
}

const char* desktopFacilityName(DesktopFacility facility)
{
    switch (facility)
    {
        case DesktopFacility::FRAMES:
            return "screen capture";
        case DesktopFacility::INPUT_INJECTION:
            return "input injection";
        case DesktopFacility::LOCAL_INPUT_BLOCKING:
            return "blocking of local input";
        case DesktopFacility::MONITORS:
            return "monitor list";
        case DesktopFacility::DISPLAY_MODES:
            return "display mode changes";
        case DesktopFacility::LOCAL_INPUT_WATCH:
            return "watching of local input";
        case DesktopFacility::REMOTE_CURSOR_OVERLAY:
            return "remote cursor windows";
        case DesktopFacility::CLIPBOARD:
            return "clipboard";
        case DesktopFacility::APPEARANCE:
            return "desktop appearance";
    }
    return "unknown facility";
}

std::string DesktopBackend::unsupported(DesktopFacility facility) const
{
    return std::string(desktopFacilityName(facility)) + " is off on this " +
           desktopKindName(kind()) + " desktop: " + unsupportedReason(facility);
}

std::string DesktopBackend::unsupportedReason(DesktopFacility /* facility */) const
{
    return std::string("the ") + desktopKindName(kind()) + " backend has no such facility";
}

// static
std::shared_ptr<DesktopBackend> DesktopBackend::create(DesktopKind kind,
                                                       const DesktopSessionVariables& variables)
{
    for (const Registration& registration : registrationsFor(kind, variables))
    {
        if (std::shared_ptr<DesktopBackend> backend = registration.factory(variables))
        {
            backend->frame_reading_ = registration.frames;
            return backend;
        }
    }
    if (std::shared_ptr<DesktopBackend> backend = createBuiltIn(kind, variables))
        return backend;
    return std::make_shared<NoDesktopBackend>(kind);
}

// static
std::shared_ptr<DesktopBackend> DesktopBackend::forProcess()
{
    const SessionVariables current = sessionVariables();

    Registry& instance = registry();
    {
        std::scoped_lock lock(instance.lock);
        if (instance.process_backend &&
            (!instance.chosen_for || current.chose(*instance.chosen_for)))
        {
            return instance.process_backend;
        }
    }

    DesktopSessionVariables variables;
    variables.display = current.display;
    variables.wayland_display = current.wayland_display;
    variables.session_type = current.session_type;
    variables.current_desktop = current.current_desktop;

    const DesktopKind kind = desktopKindOf(variables);
    std::shared_ptr<DesktopBackend> backend = create(kind, variables);

    std::scoped_lock lock(instance.lock);
    // Another thread may have chosen meanwhile; every caller gets the same backend.
    if (!instance.process_backend || instance.chosen_for != variables)
    {
        LOG(INFO) << "Desktop of this session: " << desktopKindName(kind);
        instance.process_backend = std::move(backend);
        instance.chosen_for = variables;
    }
    return instance.process_backend;
}

// static
void DesktopBackend::setForProcess(std::shared_ptr<DesktopBackend> backend)
{
    Registry& instance = registry();
    std::scoped_lock lock(instance.lock);
    instance.process_backend = std::move(backend);
    instance.chosen_for.reset();
}

// static
std::shared_ptr<DesktopBackend> DesktopBackend::forSession(const DesktopSessionVariables& variables)
{
    return create(desktopKindOf(variables), variables);
}

// static
std::shared_ptr<DesktopBackend> DesktopBackend::forSessionXDisplay(std::string* display_name)
{
    std::string x_display;
    getEnvironmentVariable("DISPLAY", &x_display);
    if (display_name)
        *display_name = x_display;
    if (x_display.empty())
        return nullptr;
    return forSession({.display = x_display});
}

// static
std::optional<DesktopBackend::Registration> DesktopBackend::registrationFor(
    const DesktopSessionVariables& variables)
{
    std::vector<Registration> found = registrationsFor(desktopKindOf(variables), variables);
    if (found.empty())
        return std::nullopt;
    return std::move(found.front());
}

// static
void DesktopBackend::registerBackend(Registration registration)
{
    Registry& instance = registry();
    std::scoped_lock lock(instance.lock);
    std::vector<Registration>& all = instance.registrations;
    all.erase(std::remove_if(
                  all.begin(), all.end(),
                  [&](const Registration& earlier) { return earlier.name == registration.name; }),
              all.end());
    if (!registration.factory)
        return;
    if (registration.fallback)
    {
        // One fallback per kind: an earlier one keeps only the desktops it names.
        for (Registration& earlier : all)
        {
            if (earlier.kind == registration.kind)
                earlier.fallback = false;
        }
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [](const Registration& earlier) {
                                     return !earlier.fallback && earlier.desktops.empty();
                                 }),
                  all.end());
    }
    all.push_back(std::move(registration));
}

// static
void DesktopBackend::registerFactory(DesktopKind kind, Factory factory)
{
    if (factory)
    {
        registerBackend(Registration{desktopKindName(kind), kind, {}, true, factory});
        return;
    }
    Registry& instance = registry();
    std::scoped_lock lock(instance.lock);
    std::vector<Registration>& all = instance.registrations;
    for (Registration& earlier : all)
    {
        if (earlier.kind == kind)
            earlier.fallback = false;
    }
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const Registration& earlier) {
                                 return !earlier.fallback && earlier.desktops.empty();
                             }),
              all.end());
}

} // namespace base
