#include "base/test/xvfb.h"

#include "base/logging.h"
#include "base/test/tied_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace base::test {

namespace {

// A loaded two-core CI machine runs many test processes at once; Xvfb usually answers in well
// under a second.
constexpr std::chrono::seconds kStartTimeout{20};
constexpr std::chrono::seconds kTerminateGrace{5};
constexpr std::chrono::milliseconds kReapInterval{5};
// The descriptor number the server writes its display number to: the fourth one it is given.
constexpr int kDisplayFdInChild = 3;
// Display numbers are picked at random from this range, far above the low numbers that servers
// scanning for a free one take (-displayfd alone). A killed server's number is then free again,
// but no other test's server takes it while this test still dials it, expecting nobody there.
constexpr int kFirstDisplay = 1000;
constexpr int kLastDisplay = 30000;
// A number can be taken by a server that picked it at the same time; another one is tried.
constexpr int kStartAttempts = 10;

class ScopedFd
{
public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ~ScopedFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Reads the server's "<number>\n"; empty when the server ends (|*ended| set: most likely its
// number was taken) or stays silent until |deadline|.
std::string readDisplayNumber(int fd, std::chrono::steady_clock::time_point deadline, bool* ended)
{
    *ended = false;
    std::string text;
    while (text.find('\n') == std::string::npos)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            LOG(ERROR) << "Xvfb did not report its display in time";
            return std::string();
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
        {
            PLOG(ERROR) << "poll failed";
            return std::string();
        }
        if (ready == 0)
            continue;
        char buffer[32];
        const ssize_t count = read(fd, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
        {
            LOG(WARNING) << "Xvfb ended before it reported its display";
            *ended = true;
            return std::string();
        }
        text.append(buffer, static_cast<size_t>(count));
    }
    text.resize(text.find('\n'));
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    {
        LOG(ERROR) << "Xvfb reported an odd display number: " << text;
        return std::string();
    }
    return text;
}

} // namespace

// static
std::unique_ptr<Xvfb> Xvfb::start(const Options& options)
{
    static std::mutex lock;
    static std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < kStartAttempts; ++attempt)
    {
        int number = 0;
        {
            std::lock_guard guard(lock);
            number = std::uniform_int_distribution<int>(kFirstDisplay, kLastDisplay)(random);
        }
        bool ended = false;
        std::unique_ptr<Xvfb> server = startOn(number, options, &ended);
        if (server || !ended)
            return server;
        LOG(WARNING) << "Display :" << number << " is taken, trying another one";
    }
    LOG(ERROR) << "No free display found for Xvfb";
    return nullptr;
}

// static
std::unique_ptr<Xvfb> Xvfb::startOn(int number, const Options& options, bool* ended)
{
    *ended = false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        PLOG(ERROR) << "pipe2 failed";
        return nullptr;
    }
    ScopedFd read_end(fds[0]);
    ScopedFd write_end(fds[1]);

    std::vector<std::string> argv = {
        "Xvfb",
        std::string(":") + std::to_string(number),
        "-displayfd",
        std::to_string(kDisplayFdInChild),
        "-noreset",
        "-nolisten",
        "tcp",
        "-screen",
        "0",
        std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
            std::to_string(options.depth),
    };
    if (!options.auth_file.empty())
        argv.insert(argv.end(), {"-auth", options.auth_file});
    // The server's own messages go to our standard error, where a failing test shows them; none
    // of the test's other descriptors go with it. It dies with the test process, so that a test
    // that crashes leaves no server holding the runner's output pipe.
    ScopedFd no_input(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const pid_t pid =
        startTiedChild(argv, {no_input.get(), STDERR_FILENO, STDERR_FILENO, write_end.get()});
    if (pid < 0)
    {
        PLOG(ERROR) << "Unable to start Xvfb";
        return nullptr;
    }
    // Only the server may hold the write end now, so that its end reads as end of file.
    write_end.reset();

    std::unique_ptr<Xvfb> server(new Xvfb(pid, std::string()));
    const std::string reported =
        readDisplayNumber(read_end.get(), std::chrono::steady_clock::now() + kStartTimeout, ended);
    if (reported.empty())
        return nullptr; // The destructor ends and reaps the server.
    server->display_name_ = std::string(":") + reported;
    server->socket_path_ = "/tmp/.X11-unix/X" + reported;
    struct stat socket_status;
    if (::lstat(server->socket_path_.c_str(), &socket_status) == 0 &&
        S_ISSOCK(socket_status.st_mode))
    {
        server->socket_inode_ = socket_status.st_ino;
    }
    return server;
}

Xvfb::~Xvfb()
{
    stop(SIGTERM);
}

void Xvfb::kill()
{
    stop(SIGKILL);
}

void Xvfb::stop(int signal_number)
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, signal_number);
    const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
    for (;;)
    {
        int status = 0;
        const pid_t result = waitpid(pid_, &status, WNOHANG);
        if (result == pid_ || (result < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() >= deadline)
        {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(kReapInterval);
    }
    pid_ = -1;

    // A server that ended without removing its socket (killed at once) leaves it to us; a path
    // that another server has taken since names another socket and stays.
    struct stat socket_status;
    if (socket_inode_ != 0 && ::lstat(socket_path_.c_str(), &socket_status) == 0 &&
        socket_status.st_ino == socket_inode_)
    {
        ::unlink(socket_path_.c_str());
    }
    socket_inode_ = 0;
}

} // namespace base::test
