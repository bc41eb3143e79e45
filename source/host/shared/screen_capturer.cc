#include "host/shared/screen_capturer.h"

#include "base/desktop/desktop_environment.h"
#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/win/desktop.h"

namespace host {

namespace {

// The system reads desktop names into 256-byte buffers.
constexpr size_t kDesktopNameLength = 128;

} // namespace

ScreenCapturer::ScreenCapturer(Type type) : type_(type) {}

ScreenCapturer::~ScreenCapturer() = default;

// static
const char* ScreenCapturer::typeToString(Type type)
{
    switch (type)
    {
        case Type::DEFAULT:
            return "DEFAULT";
        case Type::FAKE:
            return "FAKE";
        case Type::WIN_GDI:
            return "WIN_GDI";
        case Type::WIN_DXGI:
            return "WIN_DXGI";
        case Type::WIN_MIRROR:
            return "WIN_MIRROR";
        case Type::LINUX_X11:
            return "LINUX_X11";
        case Type::LINUX_WAYLAND:
            return "LINUX_WAYLAND";
        case Type::MACOSX:
            return "MACOSX";
    }
    return "UNKNOWN";
}

void ScreenCapturer::switchToInputDesktop()
{
    base::Desktop input_desktop = base::Desktop::inputDesktop();
    if (!input_desktop.isValid() || desktop_.isSame(input_desktop))
        return;

    wchar_t new_name[kDesktopNameLength] = {};
    wchar_t old_name[kDesktopNameLength] = {};
    input_desktop.name(new_name, sizeof(new_name));
    // Stays empty while no desktop is assigned.
    desktop_.assignedDesktop().name(old_name, sizeof(old_name));
    LOG(INFO) << "Input desktop changed from '" << base::utf8FromWide(old_name) << "' to '"
              << base::utf8FromWide(new_name) << "'";

    reset();
    desktop_.assign(input_desktop);

    // Only what has been switched off; a switch never set or set on is left alone.
    auto isOff = [](const std::optional<bool>& setting) {
        return setting.has_value() && !*setting;
    };
    base::DesktopEnvironment* environment = base::DesktopEnvironment::instance();
    if (isOff(environment->wallpaper()))
        environment->disableWallpaper();
    if (isOff(environment->fontSmoothing()))
        environment->disableFontSmoothing();
    if (isOff(environment->effects()))
        environment->disableEffects();
    // A desktop the scope did not take closes with |input_desktop|.
}

} // namespace host
