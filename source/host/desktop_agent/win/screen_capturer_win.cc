#include "base/desktop/desktop_backend.h"
#include "base/desktop/win/input_win.h"
#include "base/logging.h"
#include "host/shared/screen_capturer.h"
#include "host/desktop_agent/screen_capturer_backend.h"
#include "host/desktop_agent/win/dxgi_duplicator_controller.h"
#include "host/desktop_agent/win/screen_capturer_dxgi.h"
#include "host/desktop_agent/win/screen_capturer_gdi.h"
#include "host/desktop_agent/win/screen_capturer_mirror.h"

namespace host {

namespace {

std::unique_ptr<ScreenCapturer> createMirror()
{
    auto capturer = std::make_unique<ScreenCapturerMirror>();
    if (!capturer->isSupported())
    {
        LOG(INFO) << "MIRROR capturer unavailable";
        return nullptr;
    }
    LOG(INFO) << "Using MIRROR capturer";
    return capturer;
}

std::unique_ptr<ScreenCapturer> createDxgi()
{
    auto capturer = std::make_unique<ScreenCapturerDxgi>();
    DxgiDuplicatorController* controller = capturer->controller();
    if (controller->adapterCount() == 0 && !controller->doInitialize())
    {
        controller->deinitialize();
        return nullptr;
    }
    LOG(INFO) << "Using DXGI capturer";
    return capturer;
}

} // namespace

// static
std::unique_ptr<ScreenCapturer> ScreenCapturer::create(Type type)
{
    LOG(INFO) << "Selecting screen capturer: " << typeToString(type);

    // The session's desktop decides, never the release the system reports: the capturers of the
    // Windows interfaces run on the display read as a Windows display is; every other desktop (a
    // compositor's screen cast, a screen copy read when asked) is captured through its backend,
    // with its own kind. Without a desktop they start nothing and say so, as before.
    std::shared_ptr<base::DesktopBackend> backend = base::DesktopBackend::forProcess();
    if ((backend->showsDesktop() &&
         backend->frameReading() != base::FrameReading::AS_WINDOWS_DISPLAY) ||
        type == Type::LINUX_X11)
    {
        auto capturer = std::make_unique<ScreenCapturerBackend>(std::move(backend));
        LOG(INFO) << "Using " << typeToString(capturer->type()) << " capturer";
        return capturer;
    }

    if (!base::win::setThreadExecutionState(base::win::ES_DISPLAY_REQUIRED))
        PLOG(WARNING) << "SetThreadExecutionState failed";

    // On an X desktop: DXGI where it initializes, the mirror driver only when asked for and
    // installed, GDI otherwise.
    if (type == Type::WIN_MIRROR)
    {
        if (std::unique_ptr<ScreenCapturer> mirror = createMirror())
            return mirror;
    }
    else if (type != Type::WIN_GDI)
    {
        if (std::unique_ptr<ScreenCapturer> dxgi = createDxgi())
            return dxgi;
    }

    LOG(INFO) << "Using GDI capturer";
    return std::make_unique<ScreenCapturerGdi>();
}

} // namespace host
