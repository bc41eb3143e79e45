// Serializing one desktop envelope per message: a session keeps one envelope
// and clears it before each message (measured) instead of building a fresh
// envelope each time (baseline). Also the clipboard text codec against a plain
// copy of the same text.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "proto/desktop.pb.h"
#include "common/text_clipboard.h"
#include "bench_environment.h"
#include "bench_report.h"

namespace {

// A video update: a few rectangles and a payload of the size under test
// (small like an update of a few changed pixels, or 64 KiB).
constexpr int kRectCount = 8;
constexpr int64_t kSmallPayload = 256;
constexpr int64_t kLargePayload = 64 * 1024;

void fill(const std::string& payload, proto::HostToClient* message)
{
    proto::VideoPacket* packet = message->mutable_video_packet();
    packet->set_encoding(proto::VIDEO_ENCODING_VP8);
    for (int i = 0; i < kRectCount; ++i)
    {
        proto::Rect* rect = packet->add_dirty_rect();
        rect->set_x(i * 64);
        rect->set_y(i * 32);
        rect->set_width(64);
        rect->set_height(32);
    }
    packet->set_data(payload);
}

std::vector<uint8_t> serialize(const proto::HostToClient& message)
{
    std::vector<uint8_t> buffer(message.ByteSizeLong());
    message.SerializeWithCachedSizesToArray(buffer.data());
    return buffer;
}

void BM_FreshEnvelope(benchmark::State& state)
{
    const std::string payload(static_cast<size_t>(state.range(0)), '\x5a');
    for (auto _ : state)
    {
        proto::HostToClient message;
        fill(payload, &message);
        benchmark::DoNotOptimize(serialize(message));
    }
}
BENCHMARK(BM_FreshEnvelope)->Arg(kSmallPayload)->Arg(kLargePayload);

void BM_ReusedEnvelope(benchmark::State& state)
{
    const std::string payload(static_cast<size_t>(state.range(0)), '\x5a');
    proto::HostToClient message;
    for (auto _ : state)
    {
        message.Clear();
        fill(payload, &message);
        benchmark::DoNotOptimize(serialize(message));
    }
}
BENCHMARK(BM_ReusedEnvelope)->Arg(kSmallPayload)->Arg(kLargePayload);

std::string clipboardText()
{
    std::string text;
    while (text.size() < 16 * 1024)
        text += "The quick brown fox jumps over the lazy dog. ";
    return text;
}

void BM_TextCopy(benchmark::State& state)
{
    const std::string text = clipboardText();
    for (auto _ : state)
    {
        proto::TextOnlyClipboardEvent event;
        event.set_mime_type(std::string(common::kMimeTypeTextUtf8));
        event.set_data(text);
        benchmark::DoNotOptimize(event.data());
    }
}
BENCHMARK(BM_TextCopy);

void BM_TextCodec(benchmark::State& state)
{
    const std::string text = clipboardText();
    for (auto _ : state)
    {
        proto::TextOnlyClipboardEvent event;
        common::encodeTextClipboardEvent(text, &event);
        benchmark::DoNotOptimize(common::decodeTextClipboardEvent(event));
    }
}
BENCHMARK(BM_TextCodec);

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    benchmark::Initialize(&argc, argv);
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Time over the baseline's time: below 1 means faster than the baseline.
    auto timeRatio = [&](const std::string& measured, const std::string& baseline) {
        return reporter.speedRatio(baseline, measured);
    };
    for (const char* size : {"256", "65536"})
    {
        bench::printFigure(std::string("time reused / fresh envelope, ") + size + "-byte payload",
                           timeRatio(std::string("BM_ReusedEnvelope/") + size,
                                     std::string("BM_FreshEnvelope/") + size));
    }
    bench::printFigure("time codec / copy of a 16 KiB text",
                       timeRatio("BM_TextCodec", "BM_TextCopy"));
    benchmark::Shutdown();
    return 0;
}
