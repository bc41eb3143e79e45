#ifndef BASE_NET_TEST_THROTTLING_PROXY_H
#define BASE_NET_TEST_THROTTLING_PROXY_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace base::test {

// A TCP proxy on a loopback port for one connection to |target_port|, which reads from the target
// no faster than |bytes_per_second| and keeps its own receive buffer small, so that the target
// sees a peer on a slow link: what the peer has not taken waits at the target. What the peer
// sends goes on at once.
//
// The proxy may also play a far, lossy link: each way, what it reads arrives |delay| later, and
// each TCP segment of it is lost with |loss| and sent again a round trip and a retransmission
// timer later, everything after it waiting for it as TCP's receiver does. (Played in the proxy,
// which needs no network namespace or traffic control.)
//
// Runs on a thread of its own; destroying it closes both sockets and joins the thread.
class ThrottlingProxy
{
public:
    struct Link
    {
        std::chrono::milliseconds delay{0};
        double loss = 0;
        // The losses' draws: one run of the same link loses the same segments.
        uint32_t seed = 1;
    };

    ThrottlingProxy(uint16_t target_port, size_t bytes_per_second);
    ThrottlingProxy(uint16_t target_port, size_t bytes_per_second, const Link& link);
    ~ThrottlingProxy();

    // Listens and starts the thread; false (after a log line) when it cannot listen.
    bool start();

    uint16_t port() const { return port_; }

private:
    void run();

    const uint16_t target_port_;
    const size_t bytes_per_second_;
    const Link link_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    ThrottlingProxy(const ThrottlingProxy&) = delete;
    ThrottlingProxy& operator=(const ThrottlingProxy&) = delete;
};

} // namespace base::test

#endif // BASE_NET_TEST_THROTTLING_PROXY_H
