#ifndef BASE_DESKTOP_X11_X11_LOCAL_INPUT_WATCH_H
#define BASE_DESKTOP_X11_X11_LOCAL_INPUT_WATCH_H

#include "base/desktop/local_input_watch.h"

#include <memory>
#include <string>

namespace base {
class TaskRunner;
} // namespace base

namespace base::x11 {

class Connection;

// The local pointer of an X server, on a connection of its own: XInput2 raw motion and button
// events of the master devices, less those whose source is the XTest pointer (injected input,
// whoever sent it). The connection is in the waits of the thread that made the watch (its
// message queue); the events read at one wake-up are told as one, at the pointer's position
// then.
class X11LocalInputWatch final : public LocalInputWatch
{
public:
    // Null after a log line when the display cannot be opened, lacks XInput2 2.0 or cannot be
    // watched. |listener| must outlive the watch; it is called on the calling thread, which
    // |task_runner| runs.
    static std::unique_ptr<X11LocalInputWatch> create(const std::string& display_name,
                                                      Listener* listener,
                                                      std::shared_ptr<TaskRunner> task_runner);
    ~X11LocalInputWatch() final;

private:
    X11LocalInputWatch(std::unique_ptr<Connection> connection, Listener* listener,
                       std::shared_ptr<TaskRunner> task_runner);

    void processEvents();

    std::unique_ptr<Connection> connection_;
    Listener* const listener_;
    const std::shared_ptr<TaskRunner> task_runner_;
    int xi_opcode_ = 0;
    int xtest_pointer_ = -1;
    bool watched_ = false;

    X11LocalInputWatch(const X11LocalInputWatch&) = delete;
    X11LocalInputWatch& operator=(const X11LocalInputWatch&) = delete;
};

} // namespace base::x11

#endif // BASE_DESKTOP_X11_X11_LOCAL_INPUT_WATCH_H
