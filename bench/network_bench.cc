// Throughput of two network channels exchanging 64 KiB messages through the test relay over TLS,
// beside two bare Beast TLS WebSocket clients doing the same through the same relay in the same
// run, and the time from a connection offer to the registered connection on loopback.
//
// Both pairs run on the benchmark's thread and do the same work around the transport: every
// message is made anew (a sender always produces a fresh serialized message) and queued, both
// ends send a round of messages to each other at once, and a round ends when both have received
// all of them. The bare clients use the same TLS checks, time-outs and keep-alive pings.

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_asio.h"
#include "base/net/network_channel.h"
#include "base/test/test_certificates.h"
#include "base/test/test_loop.h"
#include "base/net/test/test_relay.h"
#include "base/peer/peer_manager.h"
#include "base/task_runner.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr size_t kMessageSize = 64 * 1024;
constexpr int kMessagesPerRound = 256;
constexpr int kOfferSamples = 50;
// The share of the bare clients' throughput the channels must reach.
constexpr double kGoal = 0.6;

// The two throughput benchmarks run alternately this many times, so that a change in the
// machine's load touches both; the ratio is taken between their medians.
constexpr int kAlternations = 5;

base::test::TestRelay* g_relay = nullptr;

// A new id for every pair, so that no pair meets an end of an earlier run still leaving.
std::string freshConnectionId()
{
    static uint64_t counter = 0;
    std::string id(16, '\0');
    const uint64_t value = ++counter;
    std::memcpy(id.data(), &value, sizeof(value));
    return id;
}

std::vector<uint8_t> freshMessage()
{
    return std::vector<uint8_t>(kMessageSize, 0x5A);
}

// Bare Beast clients with the same TLS checks and WebSocket settings as the channels.
using BareStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

asio::awaitable<void> connectBare(BareStream& stream, const std::string& id)
{
    asio::ip::tcp::resolver resolver(stream.get_executor());
    auto endpoints = co_await resolver.async_resolve("localhost", std::to_string(g_relay->port()),
                                                     asio::use_awaitable);
    co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
    SSL_set_tlsext_host_name(stream.next_layer().native_handle(), "localhost");
    stream.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
    co_await stream.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                 asio::use_awaitable);
    // The time-outs and keep-alive pings every relay connection must have, as the channels set
    // them.
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = std::chrono::seconds(30);
    timeout.idle_timeout = std::chrono::seconds(300);
    timeout.keep_alive_pings = true;
    stream.set_option(timeout);
    co_await stream.async_handshake("localhost", "/rm", asio::use_awaitable);
    stream.binary(true);
    stream.auto_fragment(false);

    proto::Request request;
    request.set_connection_id(id);
    const std::string registration = request.SerializeAsString();
    co_await stream.async_write(asio::buffer(registration), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await stream.async_read(buffer, asio::use_awaitable);
}

// Like a channel's sender, the round's messages are made and queued first, then written in order
// and freed one by one.
asio::awaitable<void> writeRound(BareStream& stream)
{
    std::deque<std::vector<uint8_t>> queue;
    for (int i = 0; i < kMessagesPerRound; ++i)
        queue.push_back(freshMessage());

    while (!queue.empty())
    {
        co_await stream.async_write(asio::buffer(queue.front()), asio::use_awaitable);
        queue.pop_front();
    }
}

asio::awaitable<void> readRound(BareStream& stream, beast::flat_buffer& buffer)
{
    for (int i = 0; i < kMessagesPerRound; ++i)
    {
        co_await stream.async_read(buffer, asio::use_awaitable);
        buffer.consume(buffer.size());
    }
}

void BM_BareBeastClients(benchmark::State& state)
{
    asio::io_context io_context;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tls.set_default_verify_paths();
    tls.load_verify_file(base::test::trustedRelayCertificates().ca_file);
    tls.set_verify_mode(asio::ssl::verify_peer);

    // The streams' keep-alive timers always count as work, so run until our coroutines end.
    int running = 0;
    bool failed = false;
    auto spawn = [&](asio::awaitable<void> coroutine) {
        ++running;
        asio::co_spawn(io_context, std::move(coroutine), [&](std::exception_ptr exception) {
            --running;
            failed |= exception != nullptr;
        });
    };
    auto runAll = [&]() {
        while (running > 0)
            io_context.run_one();
    };

    BareStream first(io_context, tls);
    BareStream second(io_context, tls);
    const std::string id = freshConnectionId();
    spawn(connectBare(first, id));
    spawn(connectBare(second, id));
    runAll();
    if (failed)
    {
        state.SkipWithError("bare clients did not register");
        return;
    }

    beast::flat_buffer first_buffer;
    beast::flat_buffer second_buffer;
    for (auto _ : state)
    {
        spawn(writeRound(first));
        spawn(writeRound(second));
        spawn(readRound(first, first_buffer));
        spawn(readRound(second, second_buffer));
        runAll();
    }
    if (failed)
        state.SkipWithError("bare clients failed");

    const double bytes =
        static_cast<double>(state.iterations()) * 2 * kMessagesPerRound * kMessageSize;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MiB/s"] =
        benchmark::Counter(bytes / (1024 * 1024), benchmark::Counter::kIsRate);

    beast::get_lowest_layer(first).close();
    beast::get_lowest_layer(second).close();
}

// Counts the messages of a round and ends the loop's run when both ends have them all.
class RoundListener : public base::NetworkChannel::Listener
{
public:
    RoundListener(int* pending_ends, std::function<void()> quit)
        : pending_ends_(pending_ends), quit_(std::move(quit))
    {}

    void startRound() { received_ = 0; }
    bool registered() const { return registered_; }

    void onConnected() override {}
    void onConnecting() override {}
    void onDisconnected(base::NetworkChannel::ErrorCode error_code) override
    {
        LOG(ERROR) << "Benchmark channel ended: "
                   << base::NetworkChannel::errorToString(error_code);
        quit_();
    }
    void onMessageReceived(const base::ByteArray&) override
    {
        if (!registered_)
        {
            registered_ = true;
            return;
        }
        if (++received_ == kMessagesPerRound && --*pending_ends_ == 0)
            quit_();
    }

private:
    int* pending_ends_;
    std::function<void()> quit_;
    int received_ = 0;
    bool registered_ = false;
};

void BM_NetworkChannels(benchmark::State& state)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    int pending_ends = 0;
    RoundListener first_listener(&pending_ends, loop.quitClosure());
    RoundListener second_listener(&pending_ends, loop.quitClosure());

    const proto::ConnectionOffer offer = g_relay->offerFor(freshConnectionId());
    std::shared_ptr<base::NetworkChannel> first = base::NetworkChannel::create(offer);
    std::shared_ptr<base::NetworkChannel> second = base::NetworkChannel::create(offer);
    first->connect(&first_listener);
    second->connect(&second_listener);
    if (!base::test::runLoopUntil(
            [&]() { return first_listener.registered() && second_listener.registered(); }))
    {
        state.SkipWithError("channels did not register");
        return;
    }
    first->resume();
    second->resume();

    for (auto _ : state)
    {
        pending_ends = 2;
        first_listener.startRound();
        second_listener.startRound();
        for (int i = 0; i < kMessagesPerRound; ++i)
        {
            first->send(freshMessage());
            second->send(freshMessage());
        }
        loop.run();
    }

    const double bytes =
        static_cast<double>(state.iterations()) * 2 * kMessagesPerRound * kMessageSize;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MiB/s"] =
        benchmark::Counter(bytes / (1024 * 1024), benchmark::Counter::kIsRate);

    // Both ends are detached first: the relay closes the second when the first leaves.
    first->setListener(nullptr);
    second->setListener(nullptr);
    for (auto* channel : {&first, &second})
    {
        std::weak_ptr<base::NetworkChannel> weak = *channel;
        (*channel)->disconnect();
        channel->reset();
        base::test::runLoopUntil([&]() { return weak.expired(); });
    }
}

// Time from PeerManager::addPeer to the delegate holding the registered channel.
class OfferDelegate : public base::PeerManager::Delegate
{
public:
    explicit OfferDelegate(std::function<void()> quit) : quit_(std::move(quit)) {}

    void onConnectionState(const proto::ServerConnectionState& state) override
    {
        if (state.state() == proto::CONNECTION_STATE_DISCONNECTED)
            quit_();
    }
    void onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                          const proto::ConnectionOffer&, const proto::Response&) override
    {
        channel_ = std::move(channel);
        quit_();
    }

    std::shared_ptr<base::NetworkChannel> takeChannel() { return std::move(channel_); }

private:
    std::function<void()> quit_;
    std::shared_ptr<base::NetworkChannel> channel_;
};

double g_offer_median_ms = 0;

void BM_OfferToRegisteredConnection(benchmark::State& state)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    OfferDelegate delegate(loop.quitClosure());
    base::PeerManager manager(loop.taskRunner(), &delegate);
    std::vector<double> samples;

    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        manager.addPeer(g_relay->offerFor(freshConnectionId()));
        loop.run();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        samples.push_back(elapsed.count() * 1000);

        std::shared_ptr<base::NetworkChannel> channel = delegate.takeChannel();
        if (!channel)
        {
            state.SkipWithError("no registered connection");
            return;
        }
        std::weak_ptr<base::NetworkChannel> weak = channel;
        channel->disconnect();
        channel.reset();
        base::test::runLoopUntil([&]() { return weak.expired(); });
    }

    g_offer_median_ms = bench::median(samples);
    state.counters["median_ms"] = g_offer_median_ms;
}

} // namespace

BENCHMARK(BM_OfferToRegisteredConnection)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kOfferSamples);

int main(int argc, char** argv)
{
    // Certificates and $ORVINTA_CA_FILE before the first TLS channel.
    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();

    base::test::TestRelay::Options options;
    options.cert_file = certificates.cert_file;
    options.key_file = certificates.key_file;
    base::test::TestRelay relay(options);
    if (!relay.start())
        return 1;
    g_relay = &relay;

    for (int i = 0; i < kAlternations; ++i)
    {
        benchmark::RegisterBenchmark("BM_BareBeastClients", BM_BareBeastClients)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
        benchmark::RegisterBenchmark("BM_NetworkChannels", BM_NetworkChannels)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
    }

    benchmark::Initialize(&argc, argv);
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // The reporter's counters are medians over every alternation.
    const double channel_rate = reporter.counter("BM_NetworkChannels", "MiB/s");
    const double bare_rate = reporter.counter("BM_BareBeastClients", "MiB/s");
    if (channel_rate != bench::kMissing && bare_rate != bench::kMissing && bare_rate > 0)
    {
        std::printf(
            "network channels / bare Beast clients (64 KiB, TLS, through the relay, "
            "medians of %zu runs): %.1f / %.1f MiB/s = %.2f (goal >= %.1f)\n",
            reporter.runs("BM_NetworkChannels", "MiB/s"), channel_rate, bare_rate,
            channel_rate / bare_rate, kGoal);
    }
    if (g_offer_median_ms > 0)
        std::printf("offer to registered connection, loopback TLS: median %.2f ms over %d\n",
                    g_offer_median_ms, kOfferSamples);
    return 0;
}
