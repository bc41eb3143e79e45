// WebM recording: base::WebmFileMuxer writing recorded VP8 and Opus packets (1920 x 1080 screen
// content at the recorder's 60 ms pace, 20 ms Opus frames) into a file, beside bare libavformat
// writing the same packets into a file of its own. Goal: at least 0.85 of the bare packets per
// second.

#include "base/codec/webm_file_muxer.h"
#include "base/codec/webm_video_encoder.h"
#include "media_bench_corpus.h"
#include "bench_environment.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>
#include <opus/opus.h>

// The FFmpeg headers are plain C without linkage guards of their own, so without this block the
// calls below would be looked up under mangled C++ names and fail to link.
extern "C"
{
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One file: 6 s of recording.
constexpr int kVideoFrames = 100;
// Three 20 ms audio frames fill one 60 ms video interval. The three constants have to agree, or
// the audio timestamps would overlap or leave gaps. One file holds 100 * (1 + 3) = 400 packets.
constexpr int kAudioFramesPerVideoFrame = 3;
constexpr std::chrono::milliseconds kVideoInterval{60};
constexpr std::chrono::milliseconds kAudioInterval{20};

// One encoded packet as both writers take it. recordPackets fills it by position in braces, so
// swapping the two neighbouring bools would still compile and silently mix up their meaning.
struct RecordedPacket
{
    bool video;
    // Set by the encoder for video and left false for audio.
    bool key;
    // Offset from the start of the file, not a wall-clock time.
    std::chrono::nanoseconds timestamp;
    std::vector<uint8_t> data;
};

// Encodes one video frame, then the three audio frames of the same interval, and stores them in
// that order. Timestamps run 0 (video), 0, 20, 40 (audio), 60 (video) ms, so they never go back
// and the writers can pass the packets on without sorting.
std::vector<RecordedPacket> recordPackets()
{
    const bench::ScreenFrames& frames = bench::ScreenFrames::instance();
    base::WebmVideoEncoder encoder;
    encoder.init(bench::kScreenSize);

    int error = 0;
    OpusEncoder* opus = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    // 20 ms at 48000 Hz is 960 samples per channel, stored interleaved for two channels, which
    // makes 1920 values.
    std::vector<int16_t> pcm(960 * 2);

    std::vector<RecordedPacket> packets;
    for (int i = 0; i < kVideoFrames; ++i)
    {
        const std::chrono::nanoseconds video_time = i * kVideoInterval;
        RecordedPacket video{true, false, video_time, {}};
        encoder.encode(*frames.frame(bench::kFivePercent, i), &video.data, &video.key);
        packets.push_back(std::move(video));

        for (int a = 0; a < kAudioFramesPerVideoFrame; ++a)
        {
            // The phase moves with the video frame index, so the tone differs between intervals. A
            // peak of 6000 stays well inside the int16_t range.
            for (size_t s = 0; s < pcm.size(); ++s)
                pcm[s] = static_cast<int16_t>(6000 * std::sin(0.05 * static_cast<double>(s + i)));
            unsigned char out[1500];
            // Opus counts the frame size per channel, hence 960 here and not the 1920 values in
            // the buffer.
            const int size = opus_encode(opus, pcm.data(), 960, out, sizeof(out));
            packets.push_back({false, false, video_time + a * kAudioInterval,
                               std::vector<uint8_t>(out, out + size)});
        }
    }
    opus_encoder_destroy(opus);
    return packets;
}

const std::vector<RecordedPacket>& packets()
{
    // Recorded on the first call and kept for the whole process, so both writers and every
    // repetition mux the same bytes.
    static const std::vector<RecordedPacket> recorded = recordPackets();
    return recorded;
}

// Uses TMPDIR when it is set and not empty, otherwise /tmp. The process id keeps two runs at the
// same time from writing over each other's files: process 4321 gets a name ending in
// "-4321-ours.webm".
std::string scratchFile(const char* name)
{
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder && *folder ? folder : "/tmp") + "/orvinta-webm-bench-" +
           std::to_string(getpid()) + "-" + name;
}

bool writeOurs(const std::string& path)
{
    // Mode "wb" truncates, so each pass starts from an empty file even though the path is reused.
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = false;
    {
        // The inner block ends the muxer's life before fclose, so its destructor cannot meet a
        // stream that is already closed.
        base::WebmFileMuxer muxer;
        ok =
            muxer.init(file) &&
            muxer.addVideoTrack(bench::kScreenSize.width(), bench::kScreenSize.height(), "V_VP8") &&
            muxer.addAudioTrack("A_OPUS");
        for (const RecordedPacket& packet : packets())
        {
            if (!ok)
                break;
            ok = packet.video ? muxer.writeVideoFrame(packet.data, packet.timestamp, packet.key)
                              : muxer.writeAudioFrame(packet.data, packet.timestamp);
        }
        // Skipped after a failed packet; the file is closed on either path.
        ok = ok && muxer.finalize();
    }
    // Closing flushes what stdio still buffers. The caller reads its clock after this function
    // returns, so that cost counts as part of our time.
    std::fclose(file);
    return ok;
}

// libavformat on its own: its own file I/O, streams set up the same way.
bool writeBare(const std::string& path)
{
    AVFormatContext* context = nullptr;
    if (avformat_alloc_output_context2(&context, nullptr, "webm", path.c_str()) < 0)
        return false;
    AVStream* video = avformat_new_stream(context, nullptr);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_VP8;
    video->codecpar->width = bench::kScreenSize.width();
    video->codecpar->height = bench::kScreenSize.height();
    // Only a request: avformat_write_header may choose another time base. That is why the loop
    // below rescales to stream->time_base and not to a fixed 1/1000.
    video->time_base = {1, 1000};
    AVStream* audio = avformat_new_stream(context, nullptr);
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_OPUS;
    audio->codecpar->sample_rate = 48000;
    av_channel_layout_default(&audio->codecpar->ch_layout, 2);
    audio->time_base = {1, 1000};

    // The output has to be open before the header is written, and a failed open skips the header,
    // the packets and the trailer.
    bool ok = avio_open(&context->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
              avformat_write_header(context, nullptr) >= 0;
    AVPacket* av_packet = av_packet_alloc();
    for (const RecordedPacket& packet : packets())
    {
        if (!ok)
            break;
        AVStream* stream = packet.video ? video : audio;
        // The packet borrows the recorded bytes. It has no reference-counted buffer, so
        // libavformat makes its own copy when it queues the packet, and the shared recording stays
        // unchanged.
        av_packet->data = const_cast<uint8_t*>(packet.data.data());
        av_packet->size = static_cast<int>(packet.data.size());
        av_packet->stream_index = stream->index;
        // With a time base of 1/1000, the second video frame at 60,000,000 ns becomes 60.
        av_packet->pts = av_rescale_q(packet.timestamp.count(), {1, 1000000000}, stream->time_base);
        // Each track was recorded in presentation order, so decoding order is the same.
        av_packet->dts = av_packet->pts;
        av_packet->flags = packet.key ? AV_PKT_FLAG_KEY : 0;
        ok = av_interleaved_write_frame(context, av_packet) >= 0;
    }
    // The trailer also drains packets still held back for interleaving, so it belongs to the
    // measured work.
    ok = ok && av_write_trailer(context) >= 0;
    av_packet_free(&av_packet);
    // Freeing the context does not close its I/O, so the file is closed first. A null pb after a
    // failed open is accepted here.
    avio_closep(&context->pb);
    avformat_free_context(context);
    return ok;
}

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// Ours and the bare muxer take turns, in alternating order, writing whole files of the same
// packets.
void BM_WebmMux(benchmark::State& state)
{
    const std::string ours_path = scratchFile("ours.webm");
    const std::string bare_path = scratchFile("bare.webm");
    Clock::duration ours_time{};
    Clock::duration bare_time{};
    // Swapped after each iteration, so that an advantage of running first or second, such as warm
    // caches, falls on both writers about equally.
    bool ours_first = true;
    for (auto _ : state)
    {
        bool ours_ok = true;
        bool bare_ok = true;
        const Clock::time_point start = Clock::now();
        if (ours_first)
            ours_ok = writeOurs(ours_path);
        else
            bare_ok = writeBare(bare_path);
        const Clock::time_point middle = Clock::now();
        if (ours_first)
            bare_ok = writeBare(bare_path);
        else
            ours_ok = writeOurs(ours_path);
        const Clock::time_point end = Clock::now();
        if (!ours_ok || !bare_ok)
        {
            // SkipWithError does not leave the loop by itself, hence the break. It comes before
            // the sums, so a failed pass adds no time.
            state.SkipWithError("a file could not be written");
            break;
        }
        // The middle reading ends one span and begins the other. With readings at 0, 5 and 9 ms,
        // ours took 5 ms if it went first and 4 ms if it went second.
        ours_time += ours_first ? middle - start : end - middle;
        bare_time += ours_first ? end - middle : middle - start;
        ours_first = !ours_first;
    }
    std::remove(ours_path.c_str());
    std::remove(bare_path.c_str());

    // Each iteration writes the full set once per writer, so one count serves both rates: 10
    // iterations make 4000 packets each.
    const double count = static_cast<double>(state.iterations() * packets().size());
    state.counters["packets/s"] = count / seconds(ours_time);
    state.counters["bare_packets/s"] = count / seconds(bare_time);
    // The packet counts cancel out, leaving bare time over our time. If bare takes 4 s and ours 5
    // s, the ratio is 0.8, which misses the goal of 0.85.
    state.counters["ratio"] = seconds(bare_time) / seconds(ours_time);
}
// Wall time is used because file writing can wait without using the CPU. The framework's own time
// covers both writers together; only the counters tell them apart.
BENCHMARK(BM_WebmMux)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7);

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    benchmark::Initialize(&argc, argv);
    // Records the packets up front, so that the encoding does not land in the first timed span.
    packets();

    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const std::string name = "BM_WebmMux/real_time";
    std::printf("\nWebM muxing of recorded VP8 (1920x1080) and Opus packets, %zu per file:\n",
                packets().size());
    bench::printFigure("WebmFileMuxer packets/s", reporter.counter(name, "packets/s"));
    bench::printFigure("bare libavformat packets/s", reporter.counter(name, "bare_packets/s"));
    bench::printGoal("WebmFileMuxer / bare libavformat packets per second",
                     reporter.counter(name, "ratio"), true, 0.85);
    return 0;
}
