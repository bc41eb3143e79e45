#ifndef COMMON_TEST_XDND_TEST_TARGET_H
#define COMMON_TEST_XDND_TEST_TARGET_H

#include "base/desktop/rect.h"
#include "base/x11/connection.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace common::test {

// A small X application that takes file drops, as a file manager would: a mapped top-level
// window that announces XDND version 5, accepts every position with a copy, and on the drop
// asks the source for text/uri-list, keeps the paths it names and says it has finished. It runs
// on a thread and a display connection of its own.
class XdndTestTarget
{
public:
    struct State
    {
        int enters = 0;
        int positions = 0;
        int leaves = 0;
        bool dropped = false;
        // After the drop: the data arrived (or was refused) and XdndFinished went out.
        bool finished = false;
        bool data_refused = false;
        std::vector<std::string> paths;
    };

    // Null when the display cannot be reached.
    static std::unique_ptr<XdndTestTarget> start(const std::string& display_name,
                                                 const base::Rect& rect);
    ~XdndTestTarget();

    State state() const;

private:
    XdndTestTarget() = default;
    void run();
    void handle(const void* event);

    std::unique_ptr<base::x11::Connection> connection_;
    base::x11::XId window_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    int wake_[2] = {-1, -1};

    mutable std::mutex lock_;
    State state_;
    base::x11::XId source_ = 0;
};

} // namespace common::test

#endif // COMMON_TEST_XDND_TEST_TARGET_H
