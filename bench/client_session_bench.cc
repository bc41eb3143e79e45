// Time from the desktop application's connection offer to the RESPONSE_OK report it receives,
// through a real Pallik process and the TLS test relay, beside a bare PeerManager registering on
// the same relay in the same run: the cost of the client engine's pipe, agent and session on top
// of the relay connection itself.
//
// The samples alternate between the two, so that a change in the machine's load touches both;
// the ratio is the median over the pairs of one sample each, taken one right after the other (the
// bare registration alone moves by a fifth between runs, more than the two differ by).

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/test/test_certificates.h"
#include "base/net/test/test_relay.h"
#include "base/peer/peer_manager.h"
#include "base/test/test_loop.h"
#include "base/uuid.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "client/test/fake_application.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

using proto::internal::ClientSessionControl;

constexpr int kSamples = 50;
// The client engine may add at most half of the bare registration's time.
constexpr double kGoal = 1.5;

base::test::TestRelay* g_relay = nullptr;
double g_client_median_ms = bench::kMissing;
double g_bare_median_ms = bench::kMissing;
// "client" and "bare": the times of each pair at the same index.
bench::Samples g_samples;

std::string freshConnectionId()
{
    return base::Uuid::fromString(base::Uuid::generate().toString());
}

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Ends the loop's run at the RESPONSE_OK report, as the application sees it; keeps the channel
// that follows so it can be closed.
class ResponseDelegate : public base::PeerManager::Delegate
{
public:
    explicit ResponseDelegate(std::function<void()> quit) : quit_(std::move(quit)) {}

    void onConnectionState(const proto::ServerConnectionState& state) override
    {
        if (state.state() == proto::CONNECTION_STATE_RESPONSE_OK)
            accepted_ = true;
        if (state.state() != proto::CONNECTION_STATE_CONNECTING &&
            state.state() != proto::CONNECTION_STATE_CONNECTED)
            quit_();
    }
    void onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                          const proto::ConnectionOffer&, const proto::Response&) override
    {
        channel_ = std::move(channel);
    }

    bool accepted() const { return accepted_; }
    bool hasChannel() const { return channel_ != nullptr; }

    // Closes the channel taken over and waits until it is gone.
    void release()
    {
        accepted_ = false;
        if (!channel_)
            return;
        std::weak_ptr<base::NetworkChannel> weak = channel_;
        channel_->disconnect();
        channel_.reset();
        base::test::runLoopUntil([&]() { return weak.expired(); });
    }

private:
    std::function<void()> quit_;
    bool accepted_ = false;
    std::shared_ptr<base::NetworkChannel> channel_;
};

bool isDesktopState(const proto::internal::ClientSessionToApp& message,
                    proto::ConnectionState state)
{
    return message.common().has_client_session_state() &&
           message.common().client_session_state().server_connection_state().state() == state;
}

// Takes messages until one matches; false when none does in time.
bool waitFor(client::test::FakeApplication& app,
             const std::function<bool(const proto::internal::ClientSessionToApp&)>& match)
{
    for (;;)
    {
        std::optional<proto::internal::ClientSessionToApp> message = app.waitForMessage();
        if (!message)
            return false;
        if (match(*message))
            return true;
    }
}

void BM_OfferToResponseOk(benchmark::State& state)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);

    ResponseDelegate delegate(loop.quitClosure());
    base::PeerManager manager(loop.taskRunner(), &delegate);

    client::test::FakeApplication app;
    client::test::FakeApplication::Options options;
    // The production log level: no INFO records.
    options.log_level = "1";
    if (!app.start(options) || !app.waitForConnection())
    {
        state.SkipWithError("Pallik did not connect to the pipe");
        return;
    }
    app.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);

    std::vector<double> bare_ms;
    std::vector<double> client_ms;

    auto bareSample = [&]() {
        const auto start = std::chrono::steady_clock::now();
        manager.addPeer(g_relay->offerFor(freshConnectionId()));
        loop.run();
        bare_ms.push_back(millisecondsSince(start));
        const bool ok = delegate.accepted();
        delegate.release();
        return ok;
    };

    auto clientSample = [&]() {
        proto::ConnectionOffer offer = g_relay->offerFor(freshConnectionId());
        offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
        const auto start = std::chrono::steady_clock::now();
        app.sendOffer(offer);
        const bool ok = waitFor(app, [](const auto& message) {
            return isDesktopState(message, proto::CONNECTION_STATE_RESPONSE_OK);
        });
        client_ms.push_back(millisecondsSince(start));
        state.SetIterationTime(client_ms.back() / 1000);

        // A fresh session for the next offer; not timed.
        app.sendSessionControl(ClientSessionControl::DESTROY, proto::SESSION_TYPE_ALL);
        const bool destroyed = waitFor(
            app, [](const auto& message) { return message.common().has_session_statistics(); });
        app.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);
        return ok && destroyed;
    };

    bool first_bare = true;
    for (auto _ : state)
    {
        const bool ok =
            first_bare ? bareSample() && clientSample() : clientSample() && bareSample();
        if (!ok)
        {
            state.SkipWithError("a registration failed");
            return;
        }
        first_bare = !first_bare;
    }

    g_client_median_ms = bench::median(client_ms);
    g_bare_median_ms = bench::median(bare_ms);
    g_samples["client"] = client_ms;
    g_samples["bare"] = bare_ms;
    state.counters["client_median_ms"] = g_client_median_ms;
    state.counters["bare_median_ms"] = g_bare_median_ms;

    app.closePipe();
    app.waitForExit(std::chrono::seconds(10));
}

} // namespace

BENCHMARK(BM_OfferToResponseOk)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kSamples);

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    // Certificates and $ORVINTA_CA_FILE before the first TLS channel; Pallik inherits it.
    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();

    base::test::TestRelay::Options options;
    options.cert_file = certificates.cert_file;
    options.key_file = certificates.key_file;
    base::test::TestRelay relay(options);
    if (!relay.start())
        return 1;
    g_relay = &relay;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("offer to RESPONSE_OK on the loopback TLS relay, medians of %d\n", kSamples);
    bench::printFigure("offer to RESPONSE_OK through Pallik, ms", g_client_median_ms);
    bench::printFigure("offer to RESPONSE_OK, bare PeerManager, ms", g_bare_median_ms);
    bench::printGoal("offer to RESPONSE_OK, through Pallik / bare PeerManager",
                     bench::medianPairedRatio(g_samples, "client", "bare"), false, kGoal);
    bench::printFigure("the same, median over median",
                       bench::medianRatio(g_samples, "client", "bare"));
    return 0;
}
