#include "base/win/desktop.h"

#include <atomic>
#include <cerrno>
#include <utility>

#include "base/logging.h"

namespace base {

namespace {

// Whether the last input desktop asked for was missing for want of an X display.
std::atomic<bool> g_no_input_desktop{false};

} // namespace

Desktop::Desktop(Desktop&& other) noexcept
    : desktop_(std::exchange(other.desktop_, nullptr)), own_(std::exchange(other.own_, false))
{}

Desktop& Desktop::operator=(Desktop&& other) noexcept
{
    if (this != &other)
    {
        close();
        desktop_ = std::exchange(other.desktop_, nullptr);
        own_ = std::exchange(other.own_, false);
    }
    return *this;
}

Desktop::~Desktop()
{
    close();
}

// static
Desktop Desktop::inputDesktop()
{
    win::HDESK desktop = win::openInputDesktop();
    if (!desktop)
    {
        const uint32_t error = lastSystemErrorCode();
        // A session without an X display (Wayland) has no input desktop for as long as it lasts,
        // and the capture and input ask for it at every frame and event: said once.
        if (error == ENXIO)
        {
            if (!g_no_input_desktop.exchange(true))
                LOG(INFO) << "No input desktop: the session has no X display";
        }
        else
        {
            PLOG(WARNING) << "OpenInputDesktop failed";
        }
        return Desktop();
    }
    g_no_input_desktop.store(false);
    return Desktop(desktop, true);
}

// static
Desktop Desktop::threadDesktop()
{
    win::HDESK desktop = win::getThreadDesktop();
    if (!desktop)
    {
        PLOG(WARNING) << "GetThreadDesktop failed";
        return Desktop();
    }
    return Desktop(desktop, false);
}

bool Desktop::name(wchar_t* name, uint32_t length) const
{
    if (!isValid())
        return false;
    if (!win::getDesktopName(desktop_, name, length))
    {
        PLOG(WARNING) << "Failed to query the desktop name";
        return false;
    }
    return true;
}

bool Desktop::setThreadDesktop() const
{
    if (!win::setThreadDesktop(desktop_))
    {
        PLOG(WARNING) << "SetThreadDesktop failed";
        return false;
    }
    return true;
}

void Desktop::close()
{
    if (own_ && desktop_ && !win::closeDesktop(desktop_))
        PLOG(WARNING) << "CloseDesktop failed";
    desktop_ = nullptr;
    own_ = false;
}

} // namespace base
