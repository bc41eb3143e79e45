#ifndef HOST_WIN_INPUT_INJECTOR_WIN_H
#define HOST_WIN_INPUT_INJECTOR_WIN_H

#include "base/desktop/point.h"
#include "base/win/thread_desktop_scope.h"
#include "host/desktop_agent/input_injector.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

namespace base {
class TaskRunner;
} // namespace base

namespace host {

// Injects a viewer's input on the injection thread that it is given; calls from other threads
// are carried there in order. Mouse input carries this process's id as its extra information,
// so that local input monitoring can tell it apart.
class InputInjectorWin final : public InputInjector
{
public:
    explicit InputInjectorWin(std::shared_ptr<base::TaskRunner> task_runner);
    // Releases every held key and button on the injection thread.
    ~InputInjectorWin() final;

    void setBlockInput(bool enable) final;
    void setScreenOffset(const base::Point& offset) final;
    void injectKeyEvent(const proto::KeyEvent& event) final;
    void injectMouseEvent(const proto::MouseEvent& event) final;
    void injectHotkeyEvent(const proto::HotkeyEvent& event) final;
    void releaseAll() final;

    // Set-1 scan code of a USB HID usage (0x100 added for the 0xE0 codes); 0 when there is no
    // key.
    static uint32_t scanCodeFromUsage(uint32_t usage);

    class Core;

private:
    std::shared_ptr<Core> core_;

    InputInjectorWin(const InputInjectorWin&) = delete;
    InputInjectorWin& operator=(const InputInjectorWin&) = delete;
};

// Lives on the injection thread: every public operation called elsewhere posts itself there with a
// share of the core, so the thread's desktop, the held keys and the pointer state are used there
// only.
class InputInjectorWin::Core final : public std::enable_shared_from_this<Core>
{
public:
    explicit Core(std::shared_ptr<base::TaskRunner> task_runner);
    ~Core();

    void initThreadDesktop();
    void shutdown();
    void setBlockInput(bool enable);
    void setScreenOffset(const base::Point& offset);
    void injectKeyEvent(const proto::KeyEvent& event);
    void injectMouseEvent(const proto::MouseEvent& event);
    void injectHotkeyEvent(const proto::HotkeyEvent& event);
    void releaseAll();

private:
    void prepareInput();

    bool block_input_ = false;
    // Made on the injection thread by initThreadDesktop, which is the first task it runs.
    std::optional<base::win::ThreadDesktopScope> desktop_scope_;
    std::set<uint32_t> pressed_keys_;
    base::Point screen_offset_;
    base::Point last_position_;
    uint32_t last_button_mask_ = 0;
    std::shared_ptr<base::TaskRunner> task_runner_;

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
};

} // namespace host

#endif // HOST_WIN_INPUT_INJECTOR_WIN_H
