#ifndef BASE_TEST_XVFB_H
#define BASE_TEST_XVFB_H

#include <sys/types.h>

#include <memory>
#include <string>

namespace base::test {

// A private X server for one test: Xvfb on a free display number picked at random from a range
// far above the usual ones, kept alive when its last client leaves (-noreset), and ended by its
// pid when the object dies. Tests that run in parallel each get their own display, and the number
// of a killed server is not soon taken again by another test's server.
class Xvfb
{
public:
    struct Options
    {
        // The largest size any test needs: XRandR can switch below it but never above.
        int width = 1920;
        int height = 1080;
        int depth = 24;
        // An X authority file the server takes its cookies from ("-auth"); then a client needs
        // one of them. Empty: the server lets every local client in.
        std::string auth_file;
    };

    // Null after a log line when the server cannot be started or does not report its display
    // within a few seconds.
    static std::unique_ptr<Xvfb> start(const Options& options);
    static std::unique_ptr<Xvfb> start() { return start(Options()); }

    // Ends the server (SIGTERM, SIGKILL after a grace time) unless it has ended already.
    ~Xvfb();

    // ":<number>", for XOpenDisplay and DISPLAY.
    const std::string& displayName() const { return display_name_; }
    pid_t pid() const { return pid_; }

    // Kills the server at once (SIGKILL) and reaps it, as a display that goes away under its
    // clients.
    void kill();

private:
    Xvfb(pid_t pid, std::string display_name) : pid_(pid), display_name_(std::move(display_name)) {}

    // Null with |*ended| set when the server ended before it was ready, as it does when its
    // number is taken.
    static std::unique_ptr<Xvfb> startOn(int number, const Options& options, bool* ended);

    void stop(int signal_number);

    pid_t pid_;
    std::string display_name_;
    // The listening socket the server made for its display, and its inode: a server killed at
    // once cannot remove it, so stop() removes it when the path still names that very socket.
    std::string socket_path_;
    ino_t socket_inode_ = 0;

    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
};

} // namespace base::test

#endif // BASE_TEST_XVFB_H
