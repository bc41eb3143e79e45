/*
 * Turns a requested capturer type into a ready object, stepping down when the preferred method is
 * unavailable. Above Windows 7, DEFAULT and WIN_DXGI lead to DXGI; on Windows 7 both try the
 * mirror capturer instead. Whatever cannot be set up, like a type with no branch of its own, ends
 * at GDI, so create never returns null.
 */
#include "base/desktop/win/display_devices_win.h"
#include "base/logging.h"
#include "base/win/windows_version.h"
#include "host/screen_capturer.h"
#include "host/win/dxgi_duplicator_controller.h"
#include "host/win/screen_capturer_dxgi.h"
#include "host/win/screen_capturer_gdi.h"
#include "host/win/screen_capturer_mirror.h"

namespace host {

namespace {

// Null is an ordinary answer here, not an error: create then goes on to GDI.
std::unique_ptr<ScreenCapturer> createMirror()
{
    if (base::win::OSInfo::instance()->version() != base::win::VERSION_WIN7)
    {
        LOG(INFO) << "Windows version is not equal to 7/2008R2. MIRROR capturer unavailable";
        return nullptr;
    }
    LOG(INFO) << "Windows 7/2008R2 detected. Try to initialize MIRROR capturer";
    auto capturer = std::make_unique<ScreenCapturerMirror>();
    if (!capturer->isSupported())
    {
        LOG(INFO) << "MIRROR capturer unavailable";
        return nullptr;
    }
    LOG(INFO) << "Using MIRROR capturer";
    return capturer;
}

} // namespace

// static
std::unique_ptr<ScreenCapturer> ScreenCapturer::create(Type type)
{
    LOG(INFO) << "Selecting screen capturer: " << typeToString(type);

    // A failure is only logged, since the choice below does not depend on it.
    if (!base::win::setThreadExecutionState(base::win::ES_DISPLAY_REQUIRED))
        PLOG(WARNING) << "SetThreadExecutionState failed";

    if (type == Type::DEFAULT || type == Type::WIN_DXGI)
    {
        if (base::win::OSInfo::instance()->version() > base::win::VERSION_WIN7)
        {
            auto capturer = std::make_unique<ScreenCapturerDxgi>();
            DxgiDuplicatorController* controller = capturer->controller();
            // doInitialize runs only while the controller reports no adapters; with one or more it
            // is taken as ready.
            if (controller->adapterCount() == 0 && !controller->doInitialize())
            {
                controller->deinitialize();
            }
            else
            {
                LOG(INFO) << "Using DXGI capturer";
                return capturer;
            }
        }
        else if (std::unique_ptr<ScreenCapturer> mirror = createMirror())
        {
            return mirror;
        }
    }
    else if (type == Type::WIN_MIRROR)
    {
        if (std::unique_ptr<ScreenCapturer> mirror = createMirror())
            return mirror;
    }

    LOG(INFO) << "Using GDI capturer";
    return std::make_unique<ScreenCapturerGdi>();
}

} // namespace host
