#ifndef BASE_POWER_CONTROLLER_WIN_H
#define BASE_POWER_CONTROLLER_WIN_H

namespace base {

// Carries out the power orders a remote viewer may send. Shutdown and reboot are for the host
// service (they need the shutdown privilege, which it enables on a copy of its own token); log-off
// and lock act on the session of the calling process, so the desktop agent runs them. Any thread
// may call; failures are logged and answered false.
class PowerController
{
public:
    static bool shutdown();
    static bool reboot();
    static bool logoff();
    static bool lock();

private:
    PowerController() = delete;
};

} // namespace base

#endif // BASE_POWER_CONTROLLER_WIN_H
