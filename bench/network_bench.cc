// Throughput of two network channels exchanging 64 KiB messages through the test relay over TLS,
// beside two bare Beast TLS WebSocket clients doing the same through the same relay, and beside
// two bare Asio TLS streams that send each other the same bytes through a relay of bare sockets
// (its own thread, as the test relay's; one TLS connection from each end, the bytes decrypted
// and encrypted again between them, as the relay does, but no WebSocket and no registration), all
// in the same run; and the time from a connection offer to the registered connection on loopback.
// One bare TLS stream whose ends talk directly is printed as well, without a goal: it makes one
// hop where the others make two.
//
// All run on the benchmark's thread and do the same work around the transport: every message is
// made anew (a sender always produces a fresh serialized message) and queued, both ends send a
// round of messages to each other at once, and a round ends when both have received all of them.
// The bare clients use the same TLS checks, time-outs and keep-alive pings. Each run starts with
// an untimed round, the three kinds of run alternate, and the first set of runs is not counted
// (the relay's and the allocator's first growth).
//
// The process sets the allocator policy that the system's processes set at their start.

#include "base/logging.h"
#include "base/memory/allocator_policy.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_asio.h"
#include "base/net/network_channel.h"
#include "base/test/test_certificates.h"
#include "base/test/test_loop.h"
#include "base/net/test/test_relay.h"
#include "base/peer/peer_manager.h"
#include "base/task_runner.h"
#include "bench_environment.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr size_t kMessageSize = 64 * 1024;
constexpr int kMessagesPerRound = 256;
// Timed rounds per run, after the untimed one.
constexpr int64_t kRoundsPerRun = 6;
constexpr int kOfferSamples = 50;
// The share of the bare clients' throughput the channels must reach (they do the same work and
// measure 1.1-1.25 of it), and the share of the bare TLS streams' through the relay of bare
// sockets (which spares the WebSocket framing at four ends and the relay's message handling; the
// channels measure about 0.88 of it).
constexpr double kGoal = 0.9;
constexpr double kTlsGoal = 0.75;

// The throughput benchmarks run alternately this many times (the first set not counted), so that
// a change in the machine's load touches all; the ratios are taken between their medians.
constexpr int kAlternations = 6;

// MiB per second of every counted run, by benchmark.
std::map<std::string, std::vector<double>> g_rates;

double roundBytes()
{
    return 2.0 * kMessagesPerRound * kMessageSize;
}

// Runs |round| once untimed, then once per iteration; records the rate unless |alternation| is
// the first.
template <class Round>
void timeRounds(benchmark::State& state, const char* name, int alternation, Round round)
{
    if (!round())
    {
        state.SkipWithError("the warm-up round failed");
        return;
    }
    std::chrono::duration<double> total{0};
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        if (!round())
        {
            state.SkipWithError("a round failed");
            return;
        }
        total += std::chrono::steady_clock::now() - start;
    }
    const double bytes = static_cast<double>(state.iterations()) * roundBytes();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (alternation > 0 && total.count() > 0)
        g_rates[name].push_back(bytes / (1024 * 1024) / total.count());
}

double medianRate(const char* name)
{
    return bench::median(g_rates[name]);
}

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

void BM_BareBeastClients(benchmark::State& state, int alternation)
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
    timeRounds(state, "bare-beast", alternation, [&]() {
        spawn(writeRound(first));
        spawn(writeRound(second));
        spawn(readRound(first, first_buffer));
        spawn(readRound(second, second_buffer));
        runAll();
        return !failed;
    });

    beast::get_lowest_layer(first).close();
    beast::get_lowest_layer(second).close();
}

// One bare TLS stream on loopback: the ends send each other the round's messages directly.
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

asio::awaitable<void> writeTlsRound(TlsStream& stream)
{
    std::deque<std::vector<uint8_t>> queue;
    for (int i = 0; i < kMessagesPerRound; ++i)
        queue.push_back(freshMessage());

    while (!queue.empty())
    {
        co_await asio::async_write(stream, asio::buffer(queue.front()), asio::use_awaitable);
        queue.pop_front();
    }
}

asio::awaitable<void> readTlsRound(TlsStream& stream, std::vector<uint8_t>& buffer)
{
    for (int i = 0; i < kMessagesPerRound; ++i)
        co_await asio::async_read(stream, asio::buffer(buffer), asio::use_awaitable);
}

asio::awaitable<void> acceptTls(asio::ip::tcp::acceptor& acceptor, TlsStream& server)
{
    co_await acceptor.async_accept(server.next_layer(), asio::use_awaitable);
    co_await server.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
}

asio::awaitable<void> connectTls(TlsStream& client, asio::ip::tcp::endpoint endpoint)
{
    co_await client.next_layer().async_connect(endpoint, asio::use_awaitable);
    SSL_set_tlsext_host_name(client.native_handle(), "localhost");
    client.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    co_await client.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
}

void BM_BareTlsStream(benchmark::State& state, int alternation)
{
    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();
    asio::io_context io_context;

    asio::ssl::context server_tls(asio::ssl::context::tls_server);
    server_tls.use_certificate_chain_file(certificates.cert_file);
    server_tls.use_private_key_file(certificates.key_file, asio::ssl::context::pem);

    asio::ssl::context client_tls(asio::ssl::context::tls_client);
    client_tls.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    client_tls.load_verify_file(certificates.ca_file);
    client_tls.set_verify_mode(asio::ssl::verify_peer);

    asio::ip::tcp::acceptor acceptor(io_context,
                                     asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    TlsStream server(io_context, server_tls);
    TlsStream client(io_context, client_tls);

    int running = 0;
    bool failed = false;
    auto spawn = [&](asio::awaitable<void> coroutine) {
        ++running;
        asio::co_spawn(io_context, std::move(coroutine), [&](std::exception_ptr exception) {
            --running;
            failed |= exception != nullptr;
        });
    };
    // The context stops whenever its work runs out, as it does between rounds.
    auto runAll = [&]() {
        io_context.restart();
        while (running > 0)
            io_context.run_one();
    };

    spawn(acceptTls(acceptor, server));
    spawn(connectTls(client, acceptor.local_endpoint()));
    runAll();
    if (failed)
    {
        state.SkipWithError("no TLS connection");
        return;
    }

    std::vector<uint8_t> server_buffer(kMessageSize);
    std::vector<uint8_t> client_buffer(kMessageSize);
    timeRounds(state, "bare-tls", alternation, [&]() {
        spawn(writeTlsRound(client));
        spawn(writeTlsRound(server));
        spawn(readTlsRound(server, server_buffer));
        spawn(readTlsRound(client, client_buffer));
        runAll();
        return !failed;
    });
}

// A relay of bare sockets on its own thread: accepts two TLS connections on loopback and copies
// what each end sends to the other. Destroying it stops the thread and closes the connections.
class BareTlsRelay
{
public:
    explicit BareTlsRelay(const base::test::TestCertificates& certificates)
        : tls_(asio::ssl::context::tls_server),
          acceptor_(io_context_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0))
    {
        tls_.use_certificate_chain_file(certificates.cert_file);
        tls_.use_private_key_file(certificates.key_file, asio::ssl::context::pem);
        for (auto& end : ends_)
            end = std::make_unique<TlsStream>(io_context_, tls_);
        asio::co_spawn(io_context_, serve(), asio::detached);
        thread_ = std::thread([this]() { io_context_.run(); });
    }

    ~BareTlsRelay()
    {
        io_context_.stop();
        thread_.join();
    }

    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

private:
    asio::awaitable<void> serve()
    {
        for (auto& end : ends_)
        {
            co_await acceptor_.async_accept(end->next_layer(), asio::use_awaitable);
            co_await end->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        }
        asio::co_spawn(io_context_, copy(*ends_[0], *ends_[1]), asio::detached);
        asio::co_spawn(io_context_, copy(*ends_[1], *ends_[0]), asio::detached);
    }

    static asio::awaitable<void> copy(TlsStream& from, TlsStream& to)
    {
        std::vector<uint8_t> buffer(kMessageSize);
        for (;;)
        {
            const size_t count =
                co_await from.async_read_some(asio::buffer(buffer), asio::use_awaitable);
            co_await asio::async_write(to, asio::buffer(buffer.data(), count), asio::use_awaitable);
        }
    }

    asio::io_context io_context_;
    asio::ssl::context tls_;
    asio::ip::tcp::acceptor acceptor_;
    std::unique_ptr<TlsStream> ends_[2];
    std::thread thread_;
};

// Two bare TLS streams through the relay of bare sockets.
void BM_BareTlsThroughBareRelay(benchmark::State& state, int alternation)
{
    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();
    BareTlsRelay relay(certificates);
    asio::io_context io_context;
    asio::ssl::context client_tls(asio::ssl::context::tls_client);
    client_tls.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    client_tls.load_verify_file(certificates.ca_file);
    client_tls.set_verify_mode(asio::ssl::verify_peer);
    TlsStream first(io_context, client_tls);
    TlsStream second(io_context, client_tls);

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
        io_context.restart();
        while (running > 0)
            io_context.run_one();
    };

    // One after the other: the relay pairs the first two it accepts.
    spawn(connectTls(first, relay.endpoint()));
    runAll();
    spawn(connectTls(second, relay.endpoint()));
    runAll();
    if (failed)
    {
        state.SkipWithError("no TLS connection through the bare relay");
        return;
    }

    std::vector<uint8_t> first_buffer(kMessageSize);
    std::vector<uint8_t> second_buffer(kMessageSize);
    timeRounds(state, "bare-tls-relay", alternation, [&]() {
        spawn(writeTlsRound(first));
        spawn(writeTlsRound(second));
        spawn(readTlsRound(second, second_buffer));
        spawn(readTlsRound(first, first_buffer));
        runAll();
        return !failed;
    });
    beast::error_code ignored;
    first.next_layer().close(ignored);
    second.next_layer().close(ignored);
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
        if (on_end_)
            on_end_();
        quit_();
    }
    void onEnd(std::function<void()> on_end) { on_end_ = std::move(on_end); }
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
    std::function<void()> on_end_;
    int received_ = 0;
    bool registered_ = false;
};

void BM_NetworkChannels(benchmark::State& state, int alternation)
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

    bool ended = false;
    first_listener.onEnd([&]() { ended = true; });
    second_listener.onEnd([&]() { ended = true; });
    timeRounds(state, "channels", alternation, [&]() {
        pending_ends = 2;
        first_listener.startRound();
        second_listener.startRound();
        for (int i = 0; i < kMessagesPerRound; ++i)
        {
            first->send(freshMessage());
            second->send(freshMessage());
        }
        loop.run();
        return !ended;
    });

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
    const bench::ScratchEnvironment scratch_environment;
    base::setProcessAllocatorPolicy();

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
        benchmark::RegisterBenchmark("BM_BareTlsStream", BM_BareTlsStream, i)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kRoundsPerRun);
        benchmark::RegisterBenchmark("BM_BareTlsThroughBareRelay", BM_BareTlsThroughBareRelay, i)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kRoundsPerRun);
        benchmark::RegisterBenchmark("BM_BareBeastClients", BM_BareBeastClients, i)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kRoundsPerRun);
        benchmark::RegisterBenchmark("BM_NetworkChannels", BM_NetworkChannels, i)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kRoundsPerRun);
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double channel_rate = medianRate("channels");
    const double bare_rate = medianRate("bare-beast");
    const double tls_rate = medianRate("bare-tls");
    const double tls_relay_rate = medianRate("bare-tls-relay");
    std::printf(
        "64 KiB messages both ways, medians of %d runs: channels through the relay %.1f "
        "MiB/s, bare Beast clients through the relay %.1f MiB/s, bare TLS streams through a "
        "relay of bare sockets %.1f MiB/s, one bare TLS stream end to end %.1f MiB/s\n",
        kAlternations - 1, channel_rate, bare_rate, tls_relay_rate, tls_rate);
    auto ratio = [](double ours, double baseline) {
        return ours > 0 && baseline > 0 ? ours / baseline : bench::kMissing;
    };
    bench::printGoal("network channels / bare Beast clients, 64 KiB through the relay, bytes/s",
                     ratio(channel_rate, bare_rate), true, kGoal);
    bench::printGoal(
        "network channels through the relay / bare TLS streams through a bare relay, bytes/s",
        ratio(channel_rate, tls_relay_rate), true, kTlsGoal);
    bench::printFigure("network channels through the relay / one bare TLS stream end to end",
                       ratio(channel_rate, tls_rate));
    if (g_offer_median_ms > 0)
        std::printf("offer to registered connection, loopback TLS: median %.2f ms over %d\n",
                    g_offer_median_ms, kOfferSamples);
    return 0;
}
