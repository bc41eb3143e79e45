// A 1 MiB text copied by another X11 application (xclip, on a private Xvfb) until the clipboard
// monitor's owner holds it as the event for the peer, p50 over the rounds, beside the text codec
// alone (compress and decompress of the same text) in the same run. The copy pays for the X11
// transfer in pieces, the read on the clipboard thread, the compression and the relay to the
// owner's thread; the codec is the part of that which the clipboard cannot avoid.

#include <benchmark/benchmark.h>

#include "base/message_loop/message_loop.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/test/xvfb.h"
#include "bench_report.h"
#include "common/clipboard_monitor.h"
#include "common/text_clipboard.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kTextSize = 1024 * 1024;
constexpr int kRounds = 15;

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

int main(int argc, char** argv)
{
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
    Receiver receiver;
    common::ClipboardMonitor monitor(xvfb->displayName());
    monitor.start(loop.taskRunner(), &receiver);

    std::vector<double> latencies_ms;
    std::vector<std::unique_ptr<base::test::TestProcess>> owners;
    for (int round = 0; round < kRounds; ++round)
    {
        const std::string text = makeText(round + 1);
        const std::string file = scratch.file("text" + std::to_string(round));
        std::ofstream(file, std::ios::binary) << text;

        const int before = receiver.received;
        const auto start = std::chrono::steady_clock::now();
        owners.push_back(
            base::test::TestProcess::start({"/usr/bin/xclip", "-display", xvfb->displayName(),
                                            "-selection", "clipboard", "-quiet", "-i", file}));
        if (!base::test::runLoopUntil([&]() { return receiver.received > before; },
                                      std::chrono::seconds(30)))
        {
            std::printf("clipboard: round %d never arrived\n", round);
            return 1;
        }
        latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (common::decodeTextClipboardEvent(receiver.last) != text)
        {
            std::printf("clipboard: round %d arrived changed\n", round);
            return 1;
        }
        // The previous owner has lost the selection and may go.
        if (owners.size() > 1)
            owners.erase(owners.begin());
    }

    const double copy_ms = bench::median(latencies_ms);
    const double codec_ms = reporter.nanoseconds("BM_TextCodec") / 1e6;
    std::printf(
        "clipboard: 1 MiB text from xclip to the monitor's owner, p50 %.2f ms over %d "
        "rounds; the codec alone %.2f ms; ratio %.2f\n",
        copy_ms, kRounds, codec_ms, codec_ms > 0 ? copy_ms / codec_ms : 0.0);
    return 0;
}
