/*
 * Runs the client program as a child process and talks to it through a scratch directory: commands
 * go down a FIFO, and events come back through a log file that is polled as it grows. start()
 * makes the FIFO, launches the child and hands the object out only after the log says "ready".
 * After that, readLog() turns new bytes into whole lines and next() takes them in order. The other
 * waits are built on next(), so they share one read position, and a line one wait consumes is not
 * seen by a later one.
 */
#include "base/test/wayland_test_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/logging.h"

namespace base::test {

namespace {

// Binding the globals takes milliseconds; a loaded machine running sanitized tests in parallel
// takes far longer.
constexpr std::chrono::seconds kReadyTimeout{30};
constexpr std::chrono::milliseconds kPollInterval{5};

// Runs of whitespace count as one separator, so a blank line gives no words.
std::vector<std::string> splitWords(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream stream(line);
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

} // namespace

// static
std::unique_ptr<WaylandTestClient> WaylandTestClient::start(const std::string& wayland_display,
                                                            const std::string& runtime_dir,
                                                            std::chrono::milliseconds interval)
{
    const std::string program = WAYLAND_TEST_CLIENT_PATH;
    if (::access(program.c_str(), X_OK) != 0)
    {
        LOG(ERROR) << "The Wayland test client is not built: " << program;
        return nullptr;
    }
    // From here each early return destroys the client, whose destructor closes the descriptors
    // opened so far.
    std::unique_ptr<WaylandTestClient> client(new WaylandTestClient());
    if (client->scratch_.path().empty())
        return nullptr;
    const std::string fifo = client->scratch_.file("commands");
    const std::string log = client->scratch_.file("events.log");
    if (::mkfifo(fifo.c_str(), 0600) != 0)
    {
        PLOG(ERROR) << "mkfifo " << fifo;
        return nullptr;
    }
    // Opened for reading too, so that neither side waits for the other to open it.
    client->commands_fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (client->commands_fd_ < 0)
    {
        PLOG(ERROR) << "open " << fifo;
        return nullptr;
    }
    // env changes the variables for the child alone, then replaces itself with the program, so the
    // pid started is the client's own.
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-u",
                                     "DISPLAY",
                                     "XDG_RUNTIME_DIR=" + runtime_dir,
                                     "WAYLAND_DISPLAY=" + wayland_display,
                                     program,
                                     "--log",
                                     log,
                                     "--commands",
                                     fifo};
    if (interval.count() > 0)
    {
        argv.emplace_back("--interval-ms");
        argv.push_back(std::to_string(interval.count()));
    }
    client->process_ = TestProcess::start(argv, client->scratch_.file("stderr.log"));
    if (!client->process_)
        return nullptr;

    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    // The client creates the log itself, so opening it fails until the child has got that far.
    while (client->log_fd_ < 0 && std::chrono::steady_clock::now() < deadline)
    {
        client->log_fd_ = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
        if (client->log_fd_ < 0)
            std::this_thread::sleep_for(kPollInterval);
    }
    // "error" ends the wait too, so a client that reports a failure is not waited for until the
    // time-out. A "configure" line logged before "ready" is consumed here; width() and height()
    // keep its size.
    const std::optional<Event> ready = client->next(kReadyTimeout, [](const Event& event) {
        return event.kind == "ready" || event.kind == "error";
    });
    if (!ready || ready->kind != "ready")
    {
        LOG(ERROR) << "The Wayland test client did not start: " << client->log();
        return nullptr;
    }
    return client;
}

// scratch_ is destroyed after this body, so the directory object outlives the process object.
WaylandTestClient::~WaylandTestClient()
{
    process_.reset();
    if (commands_fd_ >= 0)
        ::close(commands_fd_);
    if (log_fd_ >= 0)
        ::close(log_fd_);
}

// True means the pipe took the line, not that the client has run it; the effect shows in the log.
// The client splits at newlines, so text to copy must have its own escaped.
bool WaylandTestClient::command(const std::string& line)
{
    const std::string text = line + "\n";
    // One short write to a pipe is atomic and never partial.
    if (::write(commands_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    {
        PLOG(ERROR) << "Command to the Wayland test client";
        return false;
    }
    return true;
}

// Reading at the end of a regular file returns 0, and the descriptor keeps its offset, so the next
// call continues with what was appended since.
void WaylandTestClient::readLog()
{
    if (log_fd_ < 0)
        return;
    char chunk[4096];
    for (;;)
    {
        const ssize_t got = ::read(log_fd_, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        partial_.append(chunk, static_cast<size_t>(got));
    }
    // An unfinished line waits in partial_: from "drawn 4\ndra", "drawn 4" is queued and "dra"
    // stays until its newline comes.
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;)
    {
        lines_.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
    }
}

// The deadline is checked after the queued lines are used up, so a zero timeout still reads the
// log once.
std::optional<WaylandTestClient::Event> WaylandTestClient::next(
    std::chrono::milliseconds timeout, const std::function<bool(const Event&)>& matches)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        readLog();
        while (next_line_ < lines_.size())
        {
            Event event;
            event.line = lines_[next_line_++];
            event.words = splitWords(event.line);
            if (event.words.empty())
                continue;
            event.kind = event.words.front();
            event.words.erase(event.words.begin());
            // Splitting loses the spacing, which rest keeps: "paste a  b" has the words "a" and
            // "b" but the rest "a  b".
            const size_t space = event.line.find(' ');
            if (space != std::string::npos)
                event.rest = event.line.substr(space + 1);
            // Done before matching, so the size is updated even by lines that are passed over.
            if (event.kind == "configure" && event.words.size() == 2)
            {
                width_ = std::stoi(event.words[0]);
                height_ = std::stoi(event.words[1]);
            }
            if (!matches || matches(event))
                return event;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::optional<WaylandTestClient::Event> WaylandTestClient::nextOf(const std::string& kind,
                                                                  std::chrono::milliseconds timeout)
{
    return next(timeout, [&](const Event& event) { return event.kind == kind; });
}

// Only this exact number ends the wait; "drawn" lines for other pictures are consumed on the way.
bool WaylandTestClient::waitForDrawn(uint32_t number, std::chrono::milliseconds timeout)
{
    const std::string wanted = std::to_string(number);
    return next(timeout,
                [&](const Event& event) {
                    return event.kind == "drawn" && event.words.size() == 1 &&
                           event.words[0] == wanted;
                })
        .has_value();
}

// Opens the files afresh, so the position of next() does not move and lines already consumed
// appear again. The client's stderr follows its events.
std::string WaylandTestClient::log() const
{
    std::ifstream stream(scratch_.file("events.log"));
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    std::ifstream errors(scratch_.file("stderr.log"));
    text.append((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    return text;
}

} // namespace base::test
