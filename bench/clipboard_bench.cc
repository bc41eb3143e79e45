// A 1 MiB text copied by another X11 application (xclip, on a private Xvfb) until a viewer holds
// it, p50 over the rounds, beside the text codec alone (compress and decompress of the same text)
// in the same run. Two roads: to the clipboard monitor's owner in this process (the X11 transfer
// in pieces, the read on the clipboard thread, the compression and the relay to the owner's
// thread), and the whole road to a viewer: the real clipboard agent Skevi started by the service's
// clipboard agent host, its pipe, the viewer's data-transfer session and the TLS test relay.
// The codec is the part of either which the clipboard cannot avoid.

#include <benchmark/benchmark.h>

#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_certificates.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/test/xvfb.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "base/uuid.h"
#include "common/clipboard_monitor.h"
#include "common/text_clipboard.h"
#include "host/service/agent_host.h"
#include "host/service/client_session_data_transfer.h"
#include "host/service/clipboard_session_proxy.h"
#include "host/service/desktop_session_proxy.h"
#include "host/service/test/process_mode_environment.h"
#include "host/shared/test/relay_end.h"
#include "proto/data_transfer.pb.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t kTextSize = 1024 * 1024;
constexpr int kRounds = 15;
// The login session of the benchmark's own session table.
constexpr uint32_t kSessionId = 1;

// Text that compresses like prose rather than like one repeated letter.
std::string makeText(int round)
{
    std::string text;
    text.reserve(kTextSize);
    uint32_t state = 12345u + static_cast<uint32_t>(round);
    static const char* const kWords[] = {"clipboard ", "remote ", "session ", "viewer ", "host ",
                                         "text ",      "line\n",  "copy ",    "paste ",  "X11 "};
    while (text.size() < kTextSize)
    {
        state = state * 1103515245u + 12345u;
        text += kWords[(state >> 16) % 10];
    }
    text.resize(kTextSize);
    return text;
}

void BM_TextCodec(benchmark::State& state)
{
    const std::string text = makeText(0);
    for (auto _ : state)
    {
        proto::TextOnlyClipboardEvent event;
        common::encodeTextClipboardEvent(text, &event);
        std::optional<std::string> decoded = common::decodeTextClipboardEvent(event);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_TextCodec)->Unit(benchmark::kMillisecond);

class Receiver final : public common::Clipboard::Delegate
{
public:
    void onClipboardEvent(const proto::TextOnlyClipboardEvent& event) final
    {
        last = event;
        ++received;
    }
    void onClipboardEvent(const proto::ClipboardEvent& /* event */) final {}

    proto::TextOnlyClipboardEvent last;
    int received = 0;
};

} // namespace

// The service's clipboard session passing the agent's text on to the viewer, as the user
// session does.
class Forwarder final : public host::ClipboardSession::Delegate
{
public:
    void onClipboardSessionStarted() final {}
    void onClipboardSessionStopped() final {}
    void onTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event) final
    {
        if (transfer)
            transfer->sendTextClipboardEvent(event);
    }
    void onClipboardEvent(const proto::ClipboardEvent& /* event */) final {}

    host::ClientSessionDataTransfer* transfer = nullptr;
};

// Copies a new text with xclip per round and answers each round's time until |arrived| has it,
// in ms; nothing after a log line when a round fails. The previous owner goes once the next
// one holds the clipboard.
std::optional<std::vector<double>> measureRounds(
    const base::test::Xvfb& xvfb, const base::test::ScratchDir& scratch, const char* road,
    const std::function<std::optional<std::string>()>& arrived)
{
    std::vector<double> latencies_ms;
    std::vector<std::unique_ptr<base::test::TestProcess>> owners;
    for (int round = 0; round < kRounds; ++round)
    {
        const std::string text = makeText(round + 1);
        const std::string file = scratch.file(std::string(road) + std::to_string(round));
        std::ofstream(file, std::ios::binary) << text;

        const auto start = std::chrono::steady_clock::now();
        owners.push_back(
            base::test::TestProcess::start({"/usr/bin/xclip", "-display", xvfb.displayName(),
                                            "-selection", "clipboard", "-quiet", "-i", file}));
        std::optional<std::string> received;
        if (!base::test::runLoopUntil(
                [&]() {
                    // Asked once more after the wait: what arrived stays the answer.
                    if (!received)
                        received = arrived();
                    return received.has_value();
                },
                std::chrono::seconds(30)))
        {
            std::printf("clipboard: %s: round %d never arrived\n", road, round);
            return std::nullopt;
        }
        latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (*received != text)
        {
            std::printf("clipboard: %s: round %d arrived changed\n", road, round);
            return std::nullopt;
        }
        if (owners.size() > 1)
            owners.erase(owners.begin());
    }
    return latencies_ms;
}

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    benchmark::Initialize(&argc, argv);
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::unique_ptr<base::test::Xvfb> xvfb = base::test::Xvfb::start();
    base::test::ScratchDir scratch;
    if (!xvfb || scratch.path().empty())
    {
        std::printf("clipboard: no Xvfb, nothing measured\n");
        return 1;
    }

    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    std::optional<std::vector<double>> to_owner;
    {
        Receiver receiver;
        common::ClipboardMonitor monitor(xvfb->displayName());
        monitor.start(loop.taskRunner(), &receiver);
        int seen = 0;
        to_owner = measureRounds(*xvfb, scratch, "owner", [&]() -> std::optional<std::string> {
            if (receiver.received == seen)
                return std::nullopt;
            seen = receiver.received;
            return common::decodeTextClipboardEvent(receiver.last).value_or("");
        });
    }
    if (!to_owner)
        return 1;

    // The whole road: the agent runs as this process's user, as under a host in process mode.
    host::test::ProcessModeEnvironment environment(kSessionId, xvfb->displayName(), {},
                                                   ORVINTA_SKEVI_PATH);
    if (!environment.isReady())
    {
        std::printf("clipboard: no session table\n");
        return 1;
    }
    Forwarder forwarder;
    host::ClipboardAgentHost manager(loop.taskRunner(), &forwarder);
    manager.attachSession(FROM_HERE, kSessionId);
    if (!base::test::runLoopUntil(
            [&]() { return manager.state() == host::SessionAgentManager::State::ATTACHED; },
            std::chrono::seconds(30)))
    {
        std::printf("clipboard: the clipboard agent did not attach\n");
        return 1;
    }
    manager.sessionProxy()->control(proto::internal::DesktopControl::ENABLE);

    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();
    base::test::TestRelay::Options relay_options;
    relay_options.cert_file = certificates.cert_file;
    relay_options.key_file = certificates.key_file;
    base::test::TestRelay relay(relay_options);
    host::test::RelayEnd viewer(loop.taskRunner());
    std::optional<std::string> viewer_text;
    viewer.on_message = [&](const base::ByteArray& bytes) {
        proto::data_transfer::HostToClient message;
        if (message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) &&
            message.has_text_clipboard_event())
        {
            viewer_text =
                common::decodeTextClipboardEvent(message.text_clipboard_event()).value_or("");
        }
    };
    proto::ConnectionOffer offer =
        relay.start() ? relay.offerFor(base::Uuid::fromString(base::Uuid::generate().toString()))
                      : proto::ConnectionOffer();
    offer.set_session_type(proto::SESSION_TYPE_DATA_TRANSFER);
    if (!viewer.connect(offer))
    {
        std::printf("clipboard: the viewer could not reach the relay\n");
        return 1;
    }
    viewer.listen();
    host::ClientSessionDataTransfer transfer(loop.taskRunner(),
                                             base::make_local_shared<host::DesktopSessionProxy>(),
                                             manager.sessionProxy());
    transfer.start(offer);
    if (!base::test::runLoopUntil(
            [&]() { return transfer.state() == host::ClientSessionDataTransfer::State::CONNECTED; },
            std::chrono::seconds(30)))
    {
        std::printf("clipboard: the data-transfer session did not connect\n");
        return 1;
    }
    forwarder.transfer = &transfer;
    // The agent's monitor starts a moment after ENABLE: short copies until one arrives show that
    // it runs.
    std::vector<std::unique_ptr<base::test::TestProcess>> warm_up;
    const auto warm_up_end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool running = false;
    while (!running && std::chrono::steady_clock::now() < warm_up_end)
    {
        const std::string file = scratch.file("warm-up" + std::to_string(warm_up.size()));
        std::ofstream(file, std::ios::binary) << "warm-up " << warm_up.size();
        warm_up.push_back(
            base::test::TestProcess::start({"/usr/bin/xclip", "-display", xvfb->displayName(),
                                            "-selection", "clipboard", "-quiet", "-i", file}));
        running = base::test::runLoopUntil([&]() { return viewer_text.has_value(); },
                                           std::chrono::seconds(2));
    }
    if (!running)
    {
        std::printf("clipboard: the clipboard agent reported no copy\n");
        return 1;
    }
    viewer_text.reset();
    const std::optional<std::vector<double>> to_viewer =
        measureRounds(*xvfb, scratch, "viewer", [&]() { return std::exchange(viewer_text, {}); });
    forwarder.transfer = nullptr;
    if (!to_viewer)
        return 1;

    const double owner_ms = bench::median(*to_owner);
    const double viewer_ms = bench::median(*to_viewer);
    const double codec_ms = reporter.nanoseconds("BM_TextCodec") / 1e6;
    std::printf("clipboard: 1 MiB text from xclip, p50 over %d rounds\n", kRounds);
    bench::printFigure("clipboard to the monitor's owner, ms", owner_ms);
    bench::printFigure("clipboard to a viewer through Skevi, the service and the TLS relay, ms",
                       viewer_ms);
    bench::printFigure("clipboard codec alone, ms", codec_ms);
    bench::printFigure("clipboard to the monitor's owner / codec alone",
                       codec_ms > 0 ? owner_ms / codec_ms : bench::kMissing);
    bench::printFigure("clipboard to a viewer / codec alone",
                       codec_ms > 0 ? viewer_ms / codec_ms : bench::kMissing);
    return 0;
}
