#include "base/net/test/throttling_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <vector>

namespace base::test {

namespace {

// A small buffer toward the target: the backlog stays with the target and what feeds it.
constexpr int kUpstreamBuffer = 16 * 1024;
// Reads toward the peer at most this much at once, and the budget never saves more: a pause
// is not made up by a burst.
constexpr size_t kChunk = size_t{4} * 1024;
// How long a poll waits: the budget is refilled at least this often.
constexpr int kPollMs = 5;
// A far link's TCP segment, and the time its sender waits beyond a round trip before it sends a
// lost one again (Linux's least retransmission timeout).
constexpr size_t kSegment = 1448;
constexpr std::chrono::milliseconds kRetransmitTimer{200};

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

void closeBoth(int a, int b)
{
    if (a >= 0)
        ::close(a);
    if (b >= 0)
        ::close(b);
}

} // namespace

ThrottlingProxy::ThrottlingProxy(uint16_t target_port, size_t bytes_per_second)
    : ThrottlingProxy(target_port, bytes_per_second, Link())
{}

ThrottlingProxy::ThrottlingProxy(uint16_t target_port, size_t bytes_per_second, const Link& link)
    : target_port_(target_port), bytes_per_second_(bytes_per_second), link_(link)
{}

ThrottlingProxy::~ThrottlingProxy()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        ::close(listener_);
}

bool ThrottlingProxy::start()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        std::perror("The throttling proxy cannot listen");
        return false;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this]() { run(); });
    return true;
}

void ThrottlingProxy::run()
{
    using Clock = std::chrono::steady_clock;

    pollfd accept_poll = {listener_, POLLIN, 0};
    while (!stop_ && ::poll(&accept_poll, 1, kPollMs * 2) <= 0)
    {}
    if (stop_)
        return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream >= 0)
        ::setsockopt(upstream, SOL_SOCKET, SO_RCVBUF, &kUpstreamBuffer, sizeof(kUpstreamBuffer));
    const sockaddr_in address = loopback(target_port_);
    if (client < 0 || upstream < 0 ||
        ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        std::perror("The throttling proxy cannot reach its target");
        closeBoth(client, upstream);
        return;
    }

    // What one way of the link holds: bytes read, and when they arrive at the other end.
    struct Way
    {
        struct Chunk
        {
            Clock::time_point due;
            std::vector<char> bytes;
        };
        std::deque<Chunk> chunks;
        Clock::time_point last_due;
    };
    std::mt19937 random(link_.seed);
    std::uniform_real_distribution<double> uniform(0, 1);
    const auto retransmit = 2 * link_.delay + kRetransmitTimer;
    // Puts |size| bytes read now on |way|: they arrive after the delay, later when a segment of
    // them was lost, and never before what was read ahead of them.
    const auto carry = [&](Way& way, const char* data, size_t size, Clock::time_point now) {
        Clock::time_point due = now + link_.delay;
        for (size_t sent = 0; link_.loss > 0 && sent < size; sent += kSegment)
        {
            Clock::time_point segment_due = now + link_.delay;
            while (uniform(random) < link_.loss)
                segment_due += retransmit;
            due = std::max(due, segment_due);
        }
        due = std::max(due, way.last_due);
        way.last_due = due;
        way.chunks.push_back({due, std::vector<char>(data, data + size)});
    };
    // Writes what has arrived of |way| to |fd|; false when the write fails.
    const auto deliver = [](Way& way, int fd, Clock::time_point now) {
        while (!way.chunks.empty() && way.chunks.front().due <= now)
        {
            const std::vector<char>& bytes = way.chunks.front().bytes;
            if (!writeAll(fd, bytes.data(), bytes.size()))
                return false;
            way.chunks.pop_front();
        }
        return true;
    };
    const bool far = link_.delay.count() > 0 || link_.loss > 0;
    Way toward_client;
    Way toward_target;

    char buffer[64 * 1024];
    double budget = 0;
    Clock::time_point refilled = Clock::now();
    while (!stop_)
    {
        const Clock::time_point now = Clock::now();
        budget = std::min<double>(static_cast<double>(kChunk),
                                  budget + std::chrono::duration<double>(now - refilled).count() *
                                               static_cast<double>(bytes_per_second_));
        refilled = now;
        if (!deliver(toward_client, client, now) || !deliver(toward_target, upstream, now))
            break;
        int wait_ms = kPollMs;
        for (const Way* way : {&toward_client, &toward_target})
        {
            if (!way->chunks.empty())
            {
                const auto until =
                    std::chrono::ceil<std::chrono::milliseconds>(way->chunks.front().due - now);
                wait_ms = std::clamp(static_cast<int>(until.count()), 0, wait_ms);
            }
        }
        const bool may_read = budget >= 1;
        pollfd fds[2] = {{client, POLLIN, 0},
                         {upstream, static_cast<short>(may_read ? POLLIN : 0), 0}};
        if (::poll(fds, 2, wait_ms) < 0)
            break;
        const Clock::time_point read_at = Clock::now();
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
        {
            const ssize_t read = ::recv(client, buffer, sizeof(buffer), 0);
            if (read <= 0)
                break;
            if (far)
                carry(toward_target, buffer, static_cast<size_t>(read), read_at);
            else if (!writeAll(upstream, buffer, static_cast<size_t>(read)))
                break;
        }
        if (may_read && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
        {
            const ssize_t read =
                ::recv(upstream, buffer, std::min(kChunk, static_cast<size_t>(budget)), 0);
            if (read <= 0)
                break;
            if (far)
                carry(toward_client, buffer, static_cast<size_t>(read), read_at);
            else if (!writeAll(client, buffer, static_cast<size_t>(read)))
                break;
            budget -= static_cast<double>(read);
        }
    }
    closeBoth(client, upstream);
}

} // namespace base::test
