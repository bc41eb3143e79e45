#ifndef BASE_TEST_WAYLAND_TEST_CLIENT_H
#define BASE_TEST_WAYLAND_TEST_CLIENT_H

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/test/scratch_dir.h"
#include "base/test/test_process.h"

namespace base::test {

// The tests' Wayland client (wayland_test_client_main.cc) run on a compositor: a fullscreen window
// that draws the numbered pictures of wayland_test_picture.h, takes commands (next picture, copy,
// paste) and logs every input event it gets. This object starts it, sends it commands and reads its
// log in order. Used on one thread; the client is ended by its pid when the object goes.
class WaylandTestClient
{
public:
    // One line of the client's log: its first word and the words after it.
    struct Event
    {
        std::string kind;
        std::vector<std::string> words;
        // Everything after the first word and its space, as written.
        std::string rest;
        // The line as written, for a failing test's messages.
        std::string line;
    };

    // Starts the client on the compositor whose socket is |wayland_display| in |runtime_dir|;
    // |interval| > 0 moves the picture on by itself that often. Null after a log line when the
    // program is not built or does not bind the compositor's globals within the time-out.
    static std::unique_ptr<WaylandTestClient> start(
        const std::string& wayland_display, const std::string& runtime_dir,
        std::chrono::milliseconds interval = std::chrono::milliseconds(0));
    ~WaylandTestClient();

    // Sends one command line ("next", "draw 5", "show 5 PATH", "copy text", "paste").
    bool command(const std::string& line);

    // The next log line that |matches| (all when empty), passing over the others; nothing when
    // none comes within |timeout|. The lines passed over are gone.
    std::optional<Event> next(std::chrono::milliseconds timeout,
                              const std::function<bool(const Event&)>& matches = {});
    // The next line of kind |kind|.
    std::optional<Event> nextOf(const std::string& kind, std::chrono::milliseconds timeout);

    // Waits until picture |number| is on the screen; the window's size once configured.
    bool waitForDrawn(uint32_t number, std::chrono::milliseconds timeout);
    int width() const { return width_; }
    int height() const { return height_; }

    // The whole log so far, for a failing test's messages.
    std::string log() const;

    pid_t pid() const { return process_ ? process_->pid() : -1; }

private:
    WaylandTestClient() = default;
    // Reads the log lines written since the last read into |lines_|.
    void readLog();

    ScratchDir scratch_;
    std::unique_ptr<TestProcess> process_;
    int commands_fd_ = -1;
    int log_fd_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    size_t next_line_ = 0;
    int width_ = 0;
    int height_ = 0;

    WaylandTestClient(const WaylandTestClient&) = delete;
    WaylandTestClient& operator=(const WaylandTestClient&) = delete;
};

} // namespace base::test

#endif // BASE_TEST_WAYLAND_TEST_CLIENT_H
