// Audio on the host:
// - the sinc resampler turning 44.1 kHz stereo into 48 kHz, as a real-time factor, beside the
//   same resampler with a plain scalar convolution (goal: at least 2 times faster);
// - Opus encoding of 10 s of 48 kHz stereo through AudioEncoderOpus in 10 ms capture packets,
//   beside bare opus_encode calls with the same settings on the same samples (goal: at most 10 %
//   slower);
// - capture latency on a private PulseAudio daemon: from a tone burst written to the sink to the
//   captured packet that carries it (goal: median below the capture period plus 30 ms).

#include "base/audio/audio_capturer_win.h"
#include "base/audio/audio_encoder_opus.h"
#include "base/audio/sinc_resampler.h"
#include "base/audio/test/audio_test_util.h"
#include "base/audio/test/pulse_test_server.h"
#include "base/message_loop/message_loop.h"
#include "base/test/test_loop.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "proto/desktop.pb.h"

#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

//
// Resampler
//

constexpr int kCaptureRate = 44100;
// Also the number of output frames in one second, so StereoResampler sizes its output buffer and
// its request with it.
constexpr int kOpusRate = 48000;
// How many input frames the resampler asks of its read callback at a time; it does not divide the
// 44100-frame signal, so reads cross the loop point.
constexpr int kRequestFrames = 512;

// Music-like input: a few tones and a little noise, different in each channel.
std::vector<float> makeSignal(size_t frames, int channel)
{
    std::vector<float> signal(frames);
    // A fixed seed per channel, 99 or 100, makes the noise differ between channels yet repeat
    // exactly from run to run.
    uint32_t state = 99u + static_cast<uint32_t>(channel);
    for (size_t n = 0; n < frames; ++n)
    {
        // A linear congruential step that relies on unsigned arithmetic wrapping at 32 bits.
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(n) / kCaptureRate;
        // The shift leaves 24 bits, so the quotient lies in [0, 1) and the noise within 0.025 of
        // zero. The sum stays within 0.3 + 0.2 + 0.025 = 0.525, which leaves room for the
        // conversion to 16-bit samples in OpusInput.
        signal[n] =
            static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * (channel + 1) * t) +
                               0.2 * std::sin(2 * std::numbers::pi * 3150 * t) +
                               0.05 * (static_cast<double>(state >> 8) / (1 << 24) - 0.5));
    }
    return signal;
}

// One sinc resampler per channel, each reading its channel of a looped signal.
class StereoResampler
{
public:
    // The read callbacks capture this, so the object must stay at its address for as long as its
    // resamplers are used.
    explicit StereoResampler(base::SincResampler::ConvolveFunction convolve)
    {
        for (int channel = 0; channel < 2; ++channel)
        {
            signals_.push_back(makeSignal(kCaptureRate, channel));
            positions_.push_back(0);
            // The ratio is input frames per output frame: 44100 / 48000 = 0.91875.
            resamplers_.push_back(std::make_unique<base::SincResampler>(
                static_cast<double>(kCaptureRate) / kOpusRate, kRequestFrames,
                [this, channel](int frames, float* destination) {
                    read(channel, frames, destination);
                }));
            resamplers_.back()->SetConvolveFunctionForTesting(convolve);
        }
        // One second for a single channel; both channels write to it in turn, each overwriting the
        // other.
        output_.resize(kOpusRate);
    }

    // One second of output in both channels.
    float resampleOneSecond()
    {
        float sum = 0;
        for (auto& resampler : resamplers_)
        {
            resampler->Resample(kOpusRate, output_.data());
            // One sample from the middle of each channel goes into the result, which gives the
            // caller a value that depends on the work done.
            sum += output_[kOpusRate / 2];
        }
        return sum;
    }

private:
    // Fills the whole request from the looped signal and remembers where it stopped, so the next
    // call continues without a gap. With position 43900 and 512 frames wanted, it copies 200 up to
    // the end, wraps to 0, copies the other 312 and leaves position at 312.
    void read(int channel, int frames, float* destination)
    {
        const std::vector<float>& signal = signals_[static_cast<size_t>(channel)];
        size_t& position = positions_[static_cast<size_t>(channel)];
        size_t remaining = static_cast<size_t>(frames);
        while (remaining > 0)
        {
            const size_t count = std::min(remaining, signal.size() - position);
            std::copy_n(signal.begin() + static_cast<ptrdiff_t>(position), count, destination);
            destination += count;
            remaining -= count;
            position = (position + count) % signal.size();
        }
    }

    std::vector<std::vector<float>> signals_;
    std::vector<size_t> positions_;
    std::vector<std::unique_ptr<base::SincResampler>> resamplers_;
    std::vector<float> output_;
};

// Both versions take turns within each iteration, so that load from elsewhere hits both alike.
void BM_SincResample(benchmark::State& state)
{
    // Both resamplers live through all iterations, so their construction and signal generation
    // stay outside the timed spans.
    StereoResampler simd(&base::SincResampler::ConvolveSse);
    StereoResampler scalar(&base::SincResampler::ConvolveScalar);

    Clock::duration simd_time{};
    Clock::duration scalar_time{};
    bool simd_first = true;
    for (auto _ : state)
    {
        for (int turn = 0; turn < 2; ++turn)
        {
            // With simd_first true, turn 0 runs SIMD and turn 1 scalar; with it false, turn 0
            // compares true with false and runs scalar, and turn 1 runs SIMD. Each iteration thus
            // runs both once.
            const bool run_simd = (turn == 0) == simd_first;
            const Clock::time_point start = Clock::now();
            benchmark::DoNotOptimize(run_simd ? simd.resampleOneSecond()
                                              : scalar.resampleOneSecond());
            (run_simd ? simd_time : scalar_time) += Clock::now() - start;
        }
        simd_first = !simd_first;
    }

    // Each iteration yields one second of stereo from each version, so the iteration count is also
    // the seconds of audio per version.
    const double audio_seconds = static_cast<double>(state.iterations());
    state.counters["rtf"] = audio_seconds / seconds(simd_time);
    state.counters["scalar_rtf"] = audio_seconds / seconds(scalar_time);
    state.counters["speedup"] = seconds(scalar_time) / seconds(simd_time);
}
BENCHMARK(BM_SincResample)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

//
// Opus
//

constexpr int kOpusSeconds = 10;
// 10 ms: 480 frames per packet.
constexpr int kPacketFrames = kOpusRate / 100;
// Samples per channel in one bare opus_encode call: 20 ms at 48 kHz, the length of two capture
// packets.
constexpr int kOpusFrameSamples = 960;
constexpr int kOpusBitrate = 65536;
// Room for one encoded frame. At 65536 bit/s a 20 ms frame averages about 164 bytes, far below
// these 3840.
constexpr int kMaxEncodedBytes = 2 * 1920;

// The same ten seconds in two forms: interleaved samples for the bare encoder and 10 ms packets
// cut from them for AudioEncoderOpus. Both paths therefore encode identical audio.
struct OpusInput
{
    OpusInput()
    {
        const std::vector<float> left =
            makeSignal(static_cast<size_t>(kOpusRate) * kOpusSeconds, 0);
        const std::vector<float> right =
            makeSignal(static_cast<size_t>(kOpusRate) * kOpusSeconds, 1);
        for (size_t i = 0; i < left.size(); ++i)
        {
            pcm.push_back(static_cast<int16_t>(left[i] * 32767));
            pcm.push_back(static_cast<int16_t>(right[i] * 32767));
        }
        // A frame is two interleaved samples, hence the offset of frame * 2. The 480000 frames
        // divide evenly into 1000 packets; the condition would leave out a shorter tail.
        for (size_t frame = 0; frame + kPacketFrames <= left.size(); frame += kPacketFrames)
        {
            packets.push_back(
                base::test::makeRawPacket(kOpusRate, 2, pcm.data() + frame * 2, kPacketFrames));
        }
    }

    std::vector<int16_t> pcm;
    std::vector<proto::AudioPacket> packets;
};

// Built on the first call and shared afterwards; main() makes that call before any benchmark runs.
const OpusInput& opusInput()
{
    static const OpusInput input;
    return input;
}

// Times a pass over the whole input through each encoder per iteration, swapping which goes first
// as BM_SincResample does. Both encoders are kept across iterations, so their state carries on
// from one pass to the next and creating them is not timed.
void BM_OpusEncode(benchmark::State& state)
{
    const OpusInput& input = opusInput();

    base::AudioEncoderOpus encoder;
    proto::AudioPacket output;

    int error = OPUS_OK;
    OpusEncoder* bare = opus_encoder_create(kOpusRate, 2, OPUS_APPLICATION_AUDIO, &error);
    if (!bare)
    {
        state.SkipWithError("opus_encoder_create failed");
        return;
    }
    opus_encoder_ctl(bare, OPUS_SET_BITRATE(kOpusBitrate));
    std::vector<unsigned char> encoded(kMaxEncodedBytes);

    Clock::duration ours_time{};
    Clock::duration bare_time{};
    size_t ours_bytes = 0;
    size_t bare_bytes = 0;
    bool ours_first = true;
    for (auto _ : state)
    {
        for (int turn = 0; turn < 2; ++turn)
        {
            const Clock::time_point start = Clock::now();
            if ((turn == 0) == ours_first)
            {
                for (const proto::AudioPacket& packet : input.packets)
                {
                    // The message is reused, so the previous packet's data must go first or its
                    // bytes would be counted again.
                    output.Clear();
                    // A packet for which encode() returns false adds no bytes, and the loop goes
                    // on with the next.
                    if (encoder.encode(packet, &output))
                    {
                        for (const std::string& data : output.data())
                            ours_bytes += data.size();
                    }
                }
                ours_time += Clock::now() - start;
            }
            else
            {
                const size_t frames = input.pcm.size() / 2;
                for (size_t frame = 0; frame + kOpusFrameSamples <= frames;
                     frame += kOpusFrameSamples)
                {
                    const int result =
                        opus_encode(bare, input.pcm.data() + frame * 2, kOpusFrameSamples,
                                    encoded.data(), static_cast<opus_int32>(encoded.size()));
                    // opus_encode reports errors as negative values; clamping them to 0 keeps the
                    // cast from turning one into a huge size.
                    bare_bytes += static_cast<size_t>(std::max(result, 0));
                }
                bare_time += Clock::now() - start;
            }
        }
        ours_first = !ours_first;
    }
    opus_encoder_destroy(bare);

    const double audio_seconds = static_cast<double>(state.iterations()) * kOpusSeconds;
    state.counters["rtf"] = audio_seconds / seconds(ours_time);
    state.counters["bare_rtf"] = audio_seconds / seconds(bare_time);
    // The extra time as a fraction: 1.05 s against 1.00 s gives 0.05, which main() compares with
    // 0.10.
    state.counters["overhead"] = seconds(ours_time) / seconds(bare_time) - 1.0;
    state.counters["bytes_ratio"] =
        bare_bytes ? static_cast<double>(ours_bytes) / static_cast<double>(bare_bytes) : 0;
}
BENCHMARK(BM_OpusEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

//
// Capture latency
//

constexpr int kBursts = 20;
// 10 ms at 44.1 kHz: 441 frames.
constexpr int kBlockFrames = kCaptureRate / 100;
// Bursts are this many blocks apart, far more than any latency.
constexpr int kBlocksBetweenBursts = 15;
// The capturer's timer period: the device period, raised to 30 ms.
constexpr int kCapturePeriodMs = 30;
// A sample of greater magnitude than this marks a packet as carrying a burst; the blocks between
// bursts are all zeros.
constexpr int kLoudSample = 8000;

// Both figures stay at kMissing when the measurement cannot start or gathers too few bursts.
struct LatencyResult
{
    double p50_ms = bench::kMissing;
    double p90_ms = bench::kMissing;
};

// Plays 10 ms blocks of silence into the sink, with one block of tone now and then, through a
// stream with a short buffer, and notes when each burst was written.
class BurstPlayer
{
public:
    // Opens the stream before starting the thread, since run() uses stream_ from its first block.
    // On failure no thread exists and the destructor has nothing to join or free.
    bool start()
    {
        const pa_sample_spec spec = {PA_SAMPLE_S16LE, kCaptureRate, 2};
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<uint32_t>(-1);
        // In bytes: 441 frames of two 16-bit samples make 1764, or 10 ms. A small target keeps
        // queued audio from adding to the measured latency; the fields set to -1 leave the choice
        // to the server.
        attributes.tlength = kBlockFrames * 4;
        attributes.prebuf = static_cast<uint32_t>(-1);
        attributes.minreq = static_cast<uint32_t>(-1);
        attributes.fragsize = static_cast<uint32_t>(-1);
        int error = 0;
        stream_ = pa_simple_new(nullptr, "audio_bench", PA_STREAM_PLAYBACK, "null", "bursts", &spec,
                                nullptr, &attributes, &error);
        if (!stream_)
        {
            std::fprintf(stderr, "pa_simple_new: %s\n", pa_strerror(error));
            return false;
        }
        thread_ = std::thread([this]() { run(); });
        return true;
    }

    // The thread must be joined before the stream is freed, because it may still be inside
    // pa_simple_write. It sees stop_ only between blocks.
    ~BurstPlayer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (stream_)
            pa_simple_free(stream_);
    }

    // When the last burst written before |time| was written.
    std::optional<Clock::time_point> lastBurstBefore(Clock::time_point time)
    {
        std::lock_guard lock(lock_);
        std::optional<Clock::time_point> result;
        // Bursts are appended in time order, so the last match is the newest. With none written by
        // |time| the result stays empty.
        for (Clock::time_point burst : bursts_)
        {
            if (burst <= time)
                result = burst;
        }
        return result;
    }

private:
    // No sleep is needed: pa_simple_write blocks while the stream's buffer is full, and that paces
    // the loop at playback speed.
    void run()
    {
        const std::vector<int16_t> silence(kBlockFrames * 2, 0);
        const std::vector<int16_t> tone =
            base::test::makeTone(kCaptureRate, 2, 1000, 0.5, kBlockFrames);
        for (int block = 0; !stop_; ++block)
        {
            // Blocks 14, 29, 44 and so on carry the tone, one burst every 150 ms after 140 ms of
            // initial silence.
            const bool burst = block % kBlocksBetweenBursts == kBlocksBetweenBursts - 1;
            if (burst)
            {
                // The time is taken before the write, so any wait inside the write counts as
                // latency. The lock is released before that write, so lastBurstBefore() never
                // waits for playback.
                std::lock_guard lock(lock_);
                bursts_.push_back(Clock::now());
            }
            const std::vector<int16_t>& samples = burst ? tone : silence;
            int error = 0;
            if (pa_simple_write(stream_, samples.data(), samples.size() * sizeof(int16_t), &error) <
                0)
            {
                // A failed write ends playback for good; measureCaptureLatency() then gets no new
                // bursts and gives up at its time limit.
                return;
            }
        }
    }

    // Set before the thread starts and freed after it is joined, so it needs no lock; |lock_|
    // guards |bursts_|.
    pa_simple* stream_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::mutex lock_;
    std::vector<Clock::time_point> bursts_;
};

// Matches the start of each loud stretch in the captured audio to the latest burst written before
// it. The declaration order matters: locals are destroyed in reverse, so the capturer goes before
// the player and the variables its callback refers to, and the player's stream closes before the
// server goes.
LatencyResult measureCaptureLatency()
{
    LatencyResult result;
    std::unique_ptr<base::test::PulseTestServer> server = base::test::PulseTestServer::start();
    if (!server)
        return result;

    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    std::vector<double> latencies_ms;
    bool loud_before = false;
    BurstPlayer player;

    base::AudioCapturerWin capturer;
    const bool started = capturer.start([&](std::unique_ptr<proto::AudioPacket> packet) {
        const Clock::time_point now = Clock::now();
        const std::string& data = packet->data(0);
        bool loud = false;
        // The bound i + 1 keeps a trailing odd byte from being read as half a sample, and the scan
        // stops at the first loud one.
        for (size_t i = 0; i + 1 < data.size() && !loud; i += 2)
        {
            int16_t sample;
            // Copying avoids reading a 16-bit value through a pointer into a byte string.
            std::memcpy(&sample, data.data() + i, sizeof(sample));
            loud = std::abs(static_cast<int>(sample)) > kLoudSample;
        }
        // Only the change from quiet to loud counts, so a burst split over two packets gives one
        // latency, taken at the first of them.
        if (loud && !loud_before)
        {
            if (std::optional<Clock::time_point> burst = player.lastBurstBefore(now))
                latencies_ms.push_back(
                    std::chrono::duration<double, std::milli>(now - *burst).count());
        }
        loud_before = loud;
    });
    // Capture starts before playback, so it is already running when the first burst is written.
    if (!started || !player.start())
        return result;

    // The first bursts come while the sink settles into its short latency; they are not counted.
    constexpr size_t kWarmUpBursts = 3;
    // 23 bursts at 150 ms take about 3.5 s; the 30 s limit ends the wait when packets or bursts
    // stop coming.
    base::test::runLoopUntil([&]() { return latencies_ms.size() >= kBursts + kWarmUpBursts; },
                             std::chrono::seconds(30));
    if (latencies_ms.size() < kBursts + kWarmUpBursts)
        return result;

    // The latencies are still in order of arrival here, so the first three are the warm-up bursts.
    latencies_ms.erase(latencies_ms.begin(), latencies_ms.begin() + kWarmUpBursts);
    result.p50_ms = bench::percentile(latencies_ms, 0.5);
    result.p90_ms = bench::percentile(latencies_ms, 0.9);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    benchmark::Initialize(&argc, argv);
    // Generates the Opus input now, so that its cost falls outside the benchmarks.
    opusInput();

    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto counter = [&](const std::string& name, const char* key) {
        return reporter.counter(name, key);
    };

    // Runs after the benchmarks have finished, so their processor load does not disturb the
    // latencies.
    const LatencyResult latency = measureCaptureLatency();

    std::printf("\nAudio (%u hardware threads):\n", std::thread::hardware_concurrency());
    const std::string resample = "BM_SincResample/real_time";
    bench::printFigure("Sinc resampler 44.1 -> 48 kHz stereo: real-time factor",
                       counter(resample, "rtf"));
    bench::printFigure("Sinc resampler, scalar convolution: real-time factor",
                       counter(resample, "scalar_rtf"));
    bench::printGoal("Sinc resampler: SIMD speed-up over scalar", counter(resample, "speedup"),
                     true, 2);
    const std::string opus = "BM_OpusEncode/real_time";
    bench::printFigure("Opus 48 kHz stereo: AudioEncoderOpus real-time factor",
                       counter(opus, "rtf"));
    bench::printFigure("Opus 48 kHz stereo: bare opus_encode real-time factor",
                       counter(opus, "bare_rtf"));
    bench::printGoal("Opus: AudioEncoderOpus overhead vs bare opus_encode",
                     counter(opus, "overhead"), false, 0.10);
    // The limit is 30 + 30 = 60 ms; false marks a goal where lower is better, as for the Opus
    // overhead, while the speed-up passes true.
    bench::printGoal("Capture latency, tone to packet: p50 (ms; goal: capture period + 30)",
                     latency.p50_ms, false, kCapturePeriodMs + 30);
    bench::printFigure("Capture latency, tone to packet: p90 (ms)", latency.p90_ms);
    return 0;
}
