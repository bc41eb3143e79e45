#ifndef BASE_DESKTOP_TEST_EMPTY_DESKTOP_BACKEND_H
#define BASE_DESKTOP_TEST_EMPTY_DESKTOP_BACKEND_H

#include "base/desktop/desktop_backend.h"

#include <memory>

namespace base::test {

// A backend of |kind| that hands out no facility and supports none: a test's backend overrides
// only what its desktop serves.
class EmptyDesktopBackend : public DesktopBackend
{
public:
    explicit EmptyDesktopBackend(DesktopKind kind) : kind_(kind) {}

    DesktopKind kind() const override { return kind_; }
    std::unique_ptr<FrameSource> createFrameSource(int64_t /* monitor_id */) override
    {
        return nullptr;
    }
    std::unique_ptr<InputInjection> createInputInjection() override { return nullptr; }
    std::unique_ptr<LocalInputBlocker> createLocalInputBlocker() override { return nullptr; }
    std::unique_ptr<MonitorLayout> createMonitorLayout() override { return nullptr; }
    std::unique_ptr<DisplayModes> createDisplayModes() override { return nullptr; }
    std::unique_ptr<LocalInputWatch> createLocalInputWatch(
        LocalInputWatch::Listener* /* listener */,
        std::shared_ptr<TaskRunner> /* task_runner */) override
    {
        return nullptr;
    }
    std::unique_ptr<RemoteCursorOverlay> createRemoteCursorOverlay() override { return nullptr; }
    std::unique_ptr<SessionClipboard> createClipboard(
        SessionClipboard::Delegate* /* delegate */,
        std::shared_ptr<TaskRunner> /* task_runner */) override
    {
        return nullptr;
    }
    bool supports(DesktopFacility /* facility */) const override { return false; }

private:
    const DesktopKind kind_;
};

} // namespace base::test

#endif // BASE_DESKTOP_TEST_EMPTY_DESKTOP_BACKEND_H
