// The other process of the IPC tests. Usage:
//   ipc_test_helper [--as-user <uid>] <mode> <arguments...>
// Modes:
//   echo <id>                 connect and send every message back; exit 0 on disconnect
//   connect <id>              connect, print "connected", wait for stdin to close
//   flood <id> <size>         connect and send messages of <size> bytes until killed
//   raw <id> <length> <count> connect without a channel, write a frame header of <length> and
//                             <count> body bytes, then read until the peer closes
//   frames <id> <n>           connect without a channel, write <n> one-byte frames in one write,
//                             print "sent", then read until the peer closes
//   serve-echo <id> [--private] [--wait]  serve <id> (to every local user, or with --private to
//                             our own user only; with --wait only after a line on stdin),
//                             print "ready", then "accepted" per connection, echo every
//                             message; runs until stdin closes
//   ipc-dir                   print the directory that holds the pipes
//   shm-create <size>         create a block filled with the test pattern, print its id and
//                             size, wait for stdin to close
//   shm-read <id> <size>      open block <id>; exit 0 when it has <size> bytes of the pattern
//   shm-create-raw <size> <name>...  create the objects <name>... directly, print "ready",
//                             then shrink them to 0 bytes (and print "shrunk") on each line
//                             "shrink" of stdin, until stdin closes
//   shm-open-raw <name> [<owner uid> [<max size>]]  open the object <name> directly, print
//                             "opened <size>" or "refused <errno>"
//   shm-create-in <limit> <size>  in a mount namespace of its own whose shared-memory folder
//                             holds <limit> bytes, create a block of <size> bytes and write its
//                             last byte; print "created" or "refused", or "unsupported"
//                             when no such namespace can be had
//   shm-limit-exec <limit> <taken> <program> [args...]  in such a namespace, whose folder
//                             holds <limit> bytes of which the file "taken" fills <taken>, run
//                             <program>; removing the file (through /proc/<pid>/root) gives the
//                             room back. Prints "unsupported" when no such namespace can be had
//   shm-name <id> [--no-command-line] [switches...]  print the mapping name of <id>
// Exit codes: 0 success, 2 connect or create failed, 3 wrong data, 64 bad usage.

#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/ipc/ipc_channel.h"
#include "base/ipc/ipc_channel_proxy.h"
#include "base/ipc/ipc_server.h"
#include "base/ipc/shared_memory.h"
#include "base/ipc/win/file_mapping_win.h"
#include "base/ipc/win/named_pipe_win.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"
#include "base/task_runner.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 2;
constexpr int kExitWrongData = 3;
constexpr int kExitUsage = 64;

uint8_t patternByte(size_t index)
{
    return static_cast<uint8_t>(index * 7 + 13);
}

void waitForStdinClose()
{
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0)
    {}
}

bool dropPrivileges(uid_t uid)
{
    return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

class EchoListener : public base::IpcChannel::Listener
{
public:
    EchoListener(base::IpcChannel* channel, base::MessageLoop* loop)
        : channel_(channel), loop_(loop)
    {}

    void onIpcDisconnected() override { loop_->taskRunner()->postQuit(); }

    void onIpcMessageReceived(const base::ByteArray& buffer) override
    {
        channel_->send(base::ByteArray(buffer));
    }

private:
    base::IpcChannel* channel_;
    base::MessageLoop* loop_;
};

int runEcho(const std::wstring& id)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    base::IpcChannel channel;
    if (!channel.connect(id))
        return kExitFailed;
    EchoListener listener(&channel, &loop);
    channel.setListener(&listener);
    channel.resume();
    loop.run();
    channel.setListener(nullptr);
    return kExitOk;
}

int runConnect(const std::wstring& id)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    base::IpcChannel channel;
    if (!channel.connect(id))
        return kExitFailed;
    std::cout << "connected" << std::endl;
    waitForStdinClose();
    return kExitOk;
}

class FloodListener : public base::IpcChannel::Listener
{
public:
    void onIpcDisconnected() override { std::_Exit(kExitOk); }
    void onIpcMessageReceived(const base::ByteArray&) override {}
};

int runFlood(const std::wstring& id, size_t size)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    base::IpcChannel channel;
    if (!channel.connect(id))
        return kExitFailed;
    FloodListener listener;
    channel.setListener(&listener);
    channel.resume();

    // Keeps a few messages queued at all times so the writer never stops.
    std::shared_ptr<base::TaskRunner> runner = loop.taskRunner();
    std::function<void()> send_more;
    send_more = [&]() {
        for (int i = 0; i < 4; ++i)
            channel.channelProxy()->send(base::ByteArray(size, 0x5A));
        runner->postDelayedTask(send_more, std::chrono::milliseconds(1));
    };
    runner->postTask(send_more);
    loop.run();
    return kExitOk;
}

int runRaw(const std::wstring& id, uint32_t length, size_t count)
{
    std::optional<std::string> path =
        base::win::pipeSocketPath(std::wstring(base::win::kPipeNamePrefix) + id);
    if (!path)
        return kExitUsage;
    int fd = base::win::connectSocket(*path, 5000);
    if (fd < 0)
        return kExitFailed;

    std::vector<uint8_t> frame(4 + count);
    frame[0] = static_cast<uint8_t>(length);
    frame[1] = static_cast<uint8_t>(length >> 8);
    frame[2] = static_cast<uint8_t>(length >> 16);
    frame[3] = static_cast<uint8_t>(length >> 24);
    for (size_t i = 0; i < count; ++i)
        frame[4 + i] = patternByte(i);

    size_t written = 0;
    while (written < frame.size())
    {
        ssize_t result = ::send(fd, frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
        if (result <= 0)
            break;
        written += static_cast<size_t>(result);
    }

    char buffer[4096];
    while (::read(fd, buffer, sizeof(buffer)) > 0)
    {}
    ::close(fd);
    return kExitOk;
}

int runFrames(const std::wstring& id, size_t count)
{
    std::optional<std::string> path =
        base::win::pipeSocketPath(std::wstring(base::win::kPipeNamePrefix) + id);
    if (!path)
        return kExitUsage;
    int fd = base::win::connectSocket(*path, 5000);
    if (fd < 0)
        return kExitFailed;

    std::vector<uint8_t> frames;
    for (size_t i = 0; i < count; ++i)
        frames.insert(frames.end(), {1, 0, 0, 0, static_cast<uint8_t>(i)});
    if (::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frames.size()))
        return kExitFailed;
    std::cout << "sent" << std::endl;

    char buffer[64];
    while (::read(fd, buffer, sizeof(buffer)) > 0)
    {}
    ::close(fd);
    return kExitOk;
}

class EchoServer : public base::IpcServer::Delegate
{
public:
    void onNewConnection(std::unique_ptr<base::IpcChannel> channel) override
    {
        auto entry = std::make_unique<Entry>();
        entry->channel = std::move(channel);
        entry->listener = std::make_unique<Echo>(entry->channel.get());
        entry->channel->setListener(entry->listener.get());
        entry->channel->resume();
        entries_.push_back(std::move(entry));
        std::cout << "accepted" << std::endl;
    }

    void onErrorOccurred() override {}

private:
    class Echo : public base::IpcChannel::Listener
    {
    public:
        explicit Echo(base::IpcChannel* channel) : channel_(channel) {}
        void onIpcDisconnected() override {}
        void onIpcMessageReceived(const base::ByteArray& buffer) override
        {
            channel_->send(base::ByteArray(buffer));
        }

    private:
        base::IpcChannel* channel_;
    };

    struct Entry
    {
        std::unique_ptr<base::IpcChannel> channel;
        std::unique_ptr<Echo> listener;
    };

    std::vector<std::unique_ptr<Entry>> entries_;
};

int runServeEcho(const std::wstring& id, bool any_local_user, bool wait)
{
    if (wait)
    {
        std::string line;
        if (!std::getline(std::cin, line))
            return kExitUsage;
    }

    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    EchoServer delegate;
    base::IpcServer server;
    if (any_local_user)
        server.allowAnyLocalUser();
    if (!server.start(id, &delegate))
        return kExitFailed;
    std::cout << "ready" << std::endl;

    // Quit once stdin closes; polled so the loop keeps serving meanwhile.
    std::shared_ptr<base::TaskRunner> runner = loop.taskRunner();
    std::function<void()> check_stdin;
    check_stdin = [&]() {
        pollfd fd = {STDIN_FILENO, POLLIN, 0};
        if (::poll(&fd, 1, 0) > 0)
        {
            runner->postQuit();
            return;
        }
        runner->postDelayedTask(check_stdin, std::chrono::milliseconds(10));
    };
    runner->postTask(check_stdin);
    loop.run();
    return kExitOk;
}

int runShmCreate(size_t size)
{
    std::unique_ptr<base::SharedMemory> memory = base::SharedMemory::create(size, {});
    if (!memory)
        return kExitFailed;
    uint8_t* data = static_cast<uint8_t*>(memory->data());
    for (size_t i = 0; i < size; ++i)
        data[i] = patternByte(i);
    std::cout << memory->id() << " " << memory->size() << std::endl;
    waitForStdinClose();
    return kExitOk;
}

int runShmRead(int id, size_t size)
{
    std::unique_ptr<base::SharedMemory> memory = base::SharedMemory::open(id, {});
    if (!memory)
        return kExitFailed;
    if (memory->size() != size)
        return kExitWrongData;
    const uint8_t* data = static_cast<const uint8_t*>(memory->data());
    for (size_t i = 0; i < size; ++i)
    {
        if (data[i] != patternByte(i))
            return kExitWrongData;
    }
    return kExitOk;
}

int runShmCreateRaw(size_t size, const std::vector<std::string>& names)
{
    std::vector<int> fds;
    for (const std::string& name : names)
    {
        int fd = -1;
        if (base::win::createFileMapping(name, size, &fd) !=
            base::win::CreateMappingResult::CREATED)
            return kExitFailed;
        fds.push_back(fd);
    }
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline(std::cin, line))
    {
        if (line != "shrink")
            continue;
        for (int fd : fds)
            ::ftruncate(fd, 0);
        std::cout << "shrunk" << std::endl;
    }

    for (size_t i = 0; i < names.size(); ++i)
    {
        base::win::deleteFileMapping(names[i]);
        ::close(fds[i]);
    }
    return kExitOk;
}

int runShmOpenRaw(const std::string& name, std::optional<uid_t> owner, size_t max_size)
{
    size_t size = 0;
    int fd = base::win::openFileMapping(name, owner, &size, max_size);
    if (fd < 0)
    {
        std::cout << "refused " << errno << std::endl;
        return kExitOk;
    }
    ::close(fd);
    std::cout << "opened " << size << std::endl;
    return kExitOk;
}

// A private mount namespace with a small tmpfs over /dev/shm: the machine's own folder is never
// filled. Root needs only the mount namespace; another user makes a user namespace first.
bool enterSmallShmFolder(size_t limit)
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const int flags = uid == 0 ? CLONE_NEWNS : (CLONE_NEWUSER | CLONE_NEWNS);
    if (::unshare(flags) != 0)
        return false;
    if (uid != 0)
    {
        const auto write = [](const char* path, const std::string& text) {
            std::ofstream file(path);
            file << text;
            file.close();
            return !file.fail();
        };
        if (!write("/proc/self/setgroups", "deny") ||
            !write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
    // Nothing mounted here may reach the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    const std::string options = "size=" + std::to_string(limit) + ",mode=1777";
    return ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

int runShmCreateIn(size_t limit, size_t size)
{
    if (!enterSmallShmFolder(limit))
    {
        std::cout << "unsupported" << std::endl;
        return kExitOk;
    }
    std::unique_ptr<base::SharedMemory> memory = base::SharedMemory::create(size, {});
    if (!memory)
    {
        std::cout << "refused" << std::endl;
        return kExitOk;
    }
    static_cast<volatile uint8_t*>(memory->data())[size - 1] = 1;
    std::cout << "created" << std::endl;
    return kExitOk;
}

int runShmLimitExec(size_t limit, size_t taken, std::vector<std::string> argv)
{
    if (!enterSmallShmFolder(limit))
    {
        std::cout << "unsupported" << std::endl;
        return kExitOk;
    }
    const int fd = ::open("/dev/shm/taken", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::posix_fallocate(fd, 0, static_cast<off_t>(taken)) != 0)
    {
        std::perror("filling the shared-memory folder");
        return kExitFailed;
    }
    ::close(fd);
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    std::perror("execv");
    return kExitFailed;
}

int runShmName(int id, const std::vector<std::string>& rest)
{
    bool init = true;
    std::vector<std::wstring> argv = {L"ipc_test_helper"};
    for (const std::string& arg : rest)
    {
        if (arg == "--no-command-line")
            init = false;
        else
            argv.push_back(base::wideFromUtf8(arg));
    }
    if (init)
    {
        base::CommandLine::init();
        base::CommandLine::forCurrentProcess()->initFromArgv(argv);
    }
    std::cout << base::utf8FromWide(base::SharedMemory::createFilePath(id)) << std::endl;
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--as-user")
    {
        if (!dropPrivileges(static_cast<uid_t>(std::stoul(args[1]))))
        {
            std::perror("dropping privileges");
            return kExitUsage;
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() == 1 && args[0] == "ipc-dir")
    {
        std::cout << base::win::ipcDirectory() << std::endl;
        return kExitOk;
    }
    if (args.size() < 2)
        return kExitUsage;

    const std::string& mode = args[0];
    std::wstring id = base::wideFromUtf8(args[1]);

    if (mode == "echo")
        return runEcho(id);
    if (mode == "connect")
        return runConnect(id);
    if (mode == "flood" && args.size() == 3)
        return runFlood(id, std::stoul(args[2]));
    if (mode == "raw" && args.size() == 4)
        return runRaw(id, static_cast<uint32_t>(std::stoul(args[2])), std::stoul(args[3]));
    if (mode == "frames" && args.size() == 3)
        return runFrames(id, std::stoul(args[2]));
    if (mode == "serve-echo")
    {
        const auto has = [&](const char* flag) {
            return std::find(args.begin() + 2, args.end(), flag) != args.end();
        };
        return runServeEcho(id, !has("--private"), has("--wait"));
    }
    if (mode == "shm-create")
        return runShmCreate(std::stoul(args[1]));
    if (mode == "shm-read" && args.size() == 3)
        return runShmRead(std::stoi(args[1]), std::stoul(args[2]));
    if (mode == "shm-create-raw" && args.size() >= 3)
        return runShmCreateRaw(std::stoul(args[1]),
                               std::vector<std::string>(args.begin() + 2, args.end()));
    if (mode == "shm-open-raw" && args.size() <= 4)
    {
        std::optional<uid_t> owner;
        if (args.size() >= 3)
            owner = static_cast<uid_t>(std::stoul(args[2]));
        const size_t max_size =
            args.size() == 4 ? std::stoul(args[3]) : std::numeric_limits<size_t>::max();
        return runShmOpenRaw(args[1], owner, max_size);
    }
    if (mode == "shm-create-in" && args.size() == 3)
        return runShmCreateIn(std::stoul(args[1]), std::stoul(args[2]));
    if (mode == "shm-limit-exec" && args.size() >= 4)
        return runShmLimitExec(std::stoul(args[1]), std::stoul(args[2]),
                               std::vector<std::string>(args.begin() + 3, args.end()));
    if (mode == "shm-name")
        return runShmName(std::stoi(args[1]),
                          std::vector<std::string>(args.begin() + 2, args.end()));
    return kExitUsage;
}
