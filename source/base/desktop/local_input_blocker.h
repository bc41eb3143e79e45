#ifndef BASE_DESKTOP_LOCAL_INPUT_BLOCKER_H
#define BASE_DESKTOP_LOCAL_INPUT_BLOCKER_H

namespace base {

// Keeps the local mouse and keyboard from reaching the desktop while a viewer works, without
// stopping injected input (InputInjection). Made by DesktopBackend::createLocalInputBlocker and
// used on one thread; its destruction lets local input through again.
class LocalInputBlocker
{
public:
    virtual ~LocalInputBlocker() = default;

    // False when the desktop refuses; the wish is kept and tried again at the next call.
    virtual bool setBlocked(bool blocked) = 0;
};

} // namespace base

#endif // BASE_DESKTOP_LOCAL_INPUT_BLOCKER_H
