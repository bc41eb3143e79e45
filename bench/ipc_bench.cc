// Throughput of an IPC channel between two processes beside a bare Unix-domain socket that
// writes and reads the same frames in the same run. Both sides do the same work around the
// transport: the sender makes each message body anew (a sender always produces a fresh
// serialized message, and the channel takes it over), the receiver answers every few messages
// with a one-byte message (ackEvery), and the sender keeps at most two such batches unanswered.
// Both sockets have the buffer sizes of a pipe instance. The two run alternately several times and
// the ratios are taken between their medians, so that a change in the machine's load touches
// both.
//
// The process sets the allocator policy that the system's processes set at their start.
// IPC_BENCH_ALLOCATOR_DEFAULTS=1 keeps glibc's defaults instead: then the sender with several
// large messages in flight pays the page faults of a heap top that is returned between bursts
// and mapped anew.

#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/ipc/ipc_channel.h"
#include "base/ipc/ipc_server.h"
#include "base/ipc/win/named_pipe_win.h"
#include "base/logging.h"
#include "base/memory/allocator_policy.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"
#include "base/task_runner.h"
#include "bench_report.h"

namespace {

// The receiver acknowledges every 16 messages, but at least every 4 MiB, so that the sender's
// queue stays within 8 MiB as a real sender's would.
constexpr size_t kMaxAckEvery = 16;
constexpr size_t kAckBytes = 4 * 1024 * 1024;

size_t ackEvery(size_t message_size)
{
    return std::clamp<size_t>(kAckBytes / message_size, 1, kMaxAckEvery);
}

constexpr size_t kSmallMessage = 100;
constexpr size_t kLargeMessage = 1024 * 1024;

size_t messagesPerRound(size_t message_size)
{
    return message_size == kSmallMessage ? 20000 : 256;
}

// Rounds per run: about half a second of transfer each on an idle machine.
int64_t roundsPerRun(size_t message_size)
{
    return message_size == kSmallMessage ? 20 : 10;
}

// Each pair of runs (bare socket, channel) is repeated this many times per message size.
constexpr int kAlternations = 5;

// Messages per second of every run, by "<transport>/<message size>".
std::map<std::string, std::vector<double>> g_rates;

void record(const std::string& name, size_t message_size, double messages, double seconds)
{
    if (seconds > 0)
        g_rates[name + "/" + std::to_string(message_size)].push_back(messages / seconds);
}

std::string g_ipc_directory;

// ---------------------------------------------------------------------------------------------
// Bare socket.

bool writeAll(int fd, const iovec* vectors, int count)
{
    iovec local[2];
    std::memcpy(local, vectors, sizeof(iovec) * static_cast<size_t>(count));
    iovec* current = local;
    while (count > 0)
    {
        ssize_t written = ::writev(fd, current, count);
        if (written <= 0)
            return false;
        size_t left = static_cast<size_t>(written);
        while (count > 0 && left >= current->iov_len)
        {
            left -= current->iov_len;
            ++current;
            --count;
        }
        if (count > 0)
        {
            current->iov_base = static_cast<uint8_t*>(current->iov_base) + left;
            current->iov_len -= left;
        }
    }
    return true;
}

bool readAll(int fd, void* data, size_t size)
{
    uint8_t* out = static_cast<uint8_t*>(data);
    while (size > 0)
    {
        ssize_t count = ::read(fd, out, size);
        if (count <= 0)
            return false;
        out += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

bool writeFrame(int fd, const uint8_t* body, uint32_t size)
{
    uint8_t header[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                         static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
    iovec vectors[2] = {{header, 4}, {const_cast<uint8_t*>(body), size}};
    return writeAll(fd, vectors, 2);
}

bool readFrame(int fd, std::vector<uint8_t>* buffer)
{
    uint8_t header[4];
    if (!readAll(fd, header, 4))
        return false;
    uint32_t size = uint32_t{header[0]} | (uint32_t{header[1]} << 8) | (uint32_t{header[2]} << 16) |
                    (uint32_t{header[3]} << 24);
    buffer->resize(size);
    return readAll(fd, buffer->data(), size);
}

[[noreturn]] void bareReceiver(int fd, size_t ack_every)
{
    std::vector<uint8_t> buffer;
    size_t received = 0;
    const uint8_t ack = 1;
    while (readFrame(fd, &buffer))
    {
        if (++received % ack_every == 0 && !writeFrame(fd, &ack, 1))
            break;
    }
    ::_exit(0);
}

void BM_BareSocket(benchmark::State& state)
{
    const size_t message_size = static_cast<size_t>(state.range(0));
    const size_t messages = messagesPerRound(message_size);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    {
        state.SkipWithError("socketpair failed");
        return;
    }
    pid_t child = ::fork();
    if (child == 0)
    {
        ::close(fds[0]);
        base::win::setPipeBufferSizes(fds[1]);
        bareReceiver(fds[1], ackEvery(message_size));
    }
    ::close(fds[1]);
    base::win::setPipeBufferSizes(fds[0]);

    const std::vector<uint8_t> message(message_size, 0x5A);
    const size_t ack_every = ackEvery(message_size);
    std::vector<uint8_t> ack;
    std::chrono::duration<double> total{0};
    bool failed = false;
    for (auto _ : state)
    {
        auto start = std::chrono::steady_clock::now();
        size_t sent = 0;
        size_t acked = 0;
        while (!failed && acked < messages)
        {
            while (sent < messages && sent - acked < 2 * ack_every)
            {
                std::vector<uint8_t> body(message);
                writeFrame(fds[0], body.data(), static_cast<uint32_t>(body.size()));
                ++sent;
            }
            if (!readFrame(fds[0], &ack))
            {
                state.SkipWithError("receiver gone");
                failed = true;
                break;
            }
            acked += ack_every;
        }
        if (failed)
            break;
        total += std::chrono::steady_clock::now() - start;
    }
    if (!failed)
    {
        record("bare", message_size, static_cast<double>(state.iterations() * messages),
               total.count());
    }

    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * messages * message_size));
}

// ---------------------------------------------------------------------------------------------
// IPC channel.

class AckingListener : public base::IpcChannel::Listener
{
public:
    AckingListener(base::IpcChannel* channel, size_t ack_every)
        : channel_(channel), ack_every_(ack_every)
    {}

    void onIpcDisconnected() override { ::_exit(0); }
    void onIpcMessageReceived(const base::ByteArray&) override
    {
        if (++received_ % ack_every_ == 0)
            channel_->send(base::ByteArray(1, 1));
    }

private:
    base::IpcChannel* channel_;
    const size_t ack_every_;
    size_t received_ = 0;
};

[[noreturn]] void channelReceiver(const std::wstring& id, size_t ack_every)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    base::IpcChannel channel;
    // The server starts after the fork.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::optional<std::string> path =
        base::win::pipeSocketPath(std::wstring(base::win::kPipeNamePrefix) + id);
    while (!path || !std::filesystem::exists(*path))
    {
        if (std::chrono::steady_clock::now() > deadline)
            ::_exit(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!channel.connect(id))
        ::_exit(1);
    AckingListener listener(&channel, ack_every);
    channel.setListener(&listener);
    channel.resume();
    loop.run();
    ::_exit(0);
}

class Sender : public base::IpcServer::Delegate, public base::IpcChannel::Listener
{
public:
    Sender(base::MessageLoop* loop, size_t message_size, size_t messages)
        : loop_(loop),
          message_(message_size, 0x5A),
          messages_(messages),
          ack_every_(ackEvery(message_size))
    {}

    void onNewConnection(std::unique_ptr<base::IpcChannel> channel) override
    {
        channel_ = std::move(channel);
        channel_->setListener(this);
        channel_->resume();
        loop_->taskRunner()->postQuit();
    }
    void onErrorOccurred() override {}

    void onIpcDisconnected() override
    {
        failed_ = true;
        loop_->taskRunner()->postQuit();
    }
    void onIpcMessageReceived(const base::ByteArray&) override
    {
        acked_ += ack_every_;
        if (acked_ >= messages_)
            loop_->taskRunner()->postQuit();
        else
            fill();
    }

    // One round: |messages_| messages, all acknowledged.
    bool round()
    {
        sent_ = 0;
        acked_ = 0;
        fill();
        loop_->run();
        return !failed_;
    }

    bool connected() const { return channel_ != nullptr; }
    void close() { channel_.reset(); }

private:
    void fill()
    {
        while (sent_ < messages_ && sent_ - acked_ < 2 * ack_every_)
        {
            channel_->send(base::ByteArray(message_));
            ++sent_;
        }
    }

    base::MessageLoop* loop_;
    base::ByteArray message_;
    const size_t messages_;
    const size_t ack_every_;
    std::unique_ptr<base::IpcChannel> channel_;
    size_t sent_ = 0;
    size_t acked_ = 0;
    bool failed_ = false;
};

void BM_IpcChannel(benchmark::State& state)
{
    const size_t message_size = static_cast<size_t>(state.range(0));
    const size_t messages = messagesPerRound(message_size);
    std::wstring id = base::IpcServer::createUniqueId();

    pid_t child = ::fork();
    if (child == 0)
        channelReceiver(id, ackEvery(message_size));

    {
        base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
        Sender sender(&loop, message_size, messages);
        base::IpcServer server;
        if (!server.start(id, &sender))
        {
            state.SkipWithError("server failed");
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            return;
        }
        loop.run();
        if (!sender.connected())
        {
            state.SkipWithError("no connection");
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            return;
        }

        std::chrono::duration<double> total{0};
        bool failed = false;
        for (auto _ : state)
        {
            auto start = std::chrono::steady_clock::now();
            if (!sender.round())
            {
                state.SkipWithError("receiver gone");
                failed = true;
                break;
            }
            total += std::chrono::steady_clock::now() - start;
        }
        if (!failed)
        {
            record("channel", message_size, static_cast<double>(state.iterations() * messages),
                   total.count());
        }
        sender.close();
    }

    ::waitpid(child, nullptr, 0);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * messages * message_size));
}

} // namespace

int main(int argc, char** argv)
{
    char directory[] = "/tmp/orvinta-ipc-bench-XXXXXX";
    if (!::mkdtemp(directory))
        return 1;
    g_ipc_directory = directory;
    ::setenv("ORVINTA_IPC_DIR", directory, 1);

    const bool allocator_defaults = std::getenv("IPC_BENCH_ALLOCATOR_DEFAULTS") != nullptr;
    if (!allocator_defaults)
        base::setProcessAllocatorPolicy();

    for (int i = 0; i < kAlternations; ++i)
    {
        for (size_t size : {kSmallMessage, kLargeMessage})
        {
            const int64_t size_arg = static_cast<int64_t>(size);
            benchmark::RegisterBenchmark("BM_BareSocket", BM_BareSocket)
                ->Arg(size_arg)
                ->Iterations(roundsPerRun(size))
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("BM_IpcChannel", BM_IpcChannel)
                ->Arg(size_arg)
                ->Iterations(roundsPerRun(size))
                ->Unit(benchmark::kMillisecond);
        }
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const std::string small = std::to_string(kSmallMessage);
    const std::string large = std::to_string(kLargeMessage);
    const double bare_small = bench::median(g_rates["bare/" + small]);
    const double channel_small = bench::median(g_rates["channel/" + small]);
    const double bare_large = bench::median(g_rates["bare/" + large]);
    const double channel_large = bench::median(g_rates["channel/" + large]);

    std::printf("allocator: %s\n", allocator_defaults
                                       ? "glibc defaults (IPC_BENCH_ALLOCATOR_DEFAULTS)"
                                       : "the processes' policy");
    if (bare_small > 0 && channel_small > 0)
    {
        std::printf(
            "ratio messages/s, 100-byte messages, channel / bare socket (medians of %zu "
            "runs): %.0f / %.0f = %.2f (goal >= 0.5)\n",
            g_rates["channel/" + small].size(), channel_small, bare_small,
            channel_small / bare_small);
    }
    if (bare_large > 0 && channel_large > 0)
    {
        const double mib = static_cast<double>(kLargeMessage) / (1024 * 1024);
        std::printf(
            "ratio bytes/s, 1 MiB messages, channel / bare socket (medians of %zu runs): "
            "%.0f / %.0f MiB/s = %.2f (goal >= 0.7)\n",
            g_rates["channel/" + large].size(), channel_large * mib, bare_large * mib,
            channel_large / bare_large);
    }

    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return 0;
}
