// The whole system on two scripted workloads of a private 1920 x 1080 Xvfb: Grunvel in process
// mode with the real Dorsk and Skevi, the TLS test relay and Pallik, the desktop application played
// at both ends (apps/test/live_session.h).
//
// - editor: a pane of about 430 x 250 pixels of anti-aliased text (lines made from a fixed seed)
//   that scrolls one line and drifts by a pixel every 40 ms, about 5 % of the screen;
// - full screen: once per second the whole screen becomes another of four application-like
//   screens.
//
// Every drawn picture writes its number in marker cells at the top left; the display latency runs
// from the moment the X server has a picture to the frame update after which the application's
// mapped frame shows its number. Per workload and encoding (zstd, VP8) it prints:
// - the latency (p50, p95) of the pictures shown, and as "seen" that of every drawn picture until a
//   frame shows it or a later one: a picture not shown was superseded by a later one before the
//   host captured it, so it waited longest, and leaving it out would flatter the pacing;
// - the bytes per second through the relay (both ways) and the pictures shown of those drawn;
// - the fidelity of the shown pictures: the PSNR of the workload's area in the mapped frame against
//   the same area read back from the X server right after drawing, the median over the pictures
//   shown ("exact" when that one was equal), and how many were exact;
// - the CPU share of one core the host's processes used, and that of each program, the client's
//   Pallik included.
// - where the latency of the pictures shown went, stage by stage (p50, p95), from the times the
//   frame carries: drawn to captured (the wait for the agent's next capture, and the capture),
//   captured to encoded, to queued for the connection, to written, to received by the client
//   (through the relay), to decoded, to the update in the application.
// Goals (editor workload): p50, bytes per second, host CPU, fidelity, and for zstd the pictures
// shown of those drawn, the p95, and the bytes against those of each picture's changed blocks
// encoded once.
// Goals (full screen, zstd): the bytes against those of X's damage of each picture encoded once,
// and no packet that changes no pixel (the client keeps the picture before each update and
// compares).
// The baseline, in the same run: the same pictures with the same numbers drawn again from the
// workload's start, captured by a capturer of this process, encoded and decoded, one after the
// other. For zstd the same run also reads the damage of each capture straight from X, captures at
// the agent's pace included, and encodes it as the double-buffered capturer reported it (with the
// damage of the two captures before), once as X reported it, once narrowed to the 16 x 16 blocks
// that differ from the picture before, and once narrowed as the host narrows it: what the host
// sent when it took the buffers' regions for what changed, what it sends at best when each change
// goes once, and what its narrowing makes of each change once.
//
// ORVINTA_LIVE_BENCH_SECONDS (default 20) sets the time of each workload.

#include "apps/test/live_session.h"
#include "apps/test/test_picture.h"
#include "base/command_line.h"
#include "base/codec/video_decoder_vpx.h"
#include "base/codec/video_decoder_zstd.h"
#include "base/codec/video_encoder_vpx.h"
#include "base/codec/video_encoder_zstd.h"
#include "base/desktop/changed_block_filter.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/region.h"
#include "base/desktop/x11/x11_frame_source.h"
#include "base/desktop/test/screen_corpus.h"
#include "base/desktop/test/x11_screen.h"
#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_certificates.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "live_stages.h"
#include "live_workloads.h"
#include "host/shared/capture_pacing.h"
#include "host/shared/screen_capturer.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Last: the X11 headers define macros (None, Bool, Status) that other headers use as names.
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using apps::test::LiveSession;
using apps::test::TestPicture;
using bench::live::Clock;
using bench::live::cpuTime;
using bench::live::EditorWorkload;
using bench::live::FullScreenWorkload;
using bench::live::kSize;
using bench::live::kStageCount;
using bench::live::kStageNames;
using bench::live::milliseconds;
using bench::live::readBack;
using bench::live::stagesOf;
using bench::live::Workload;

// The time of each workload when ORVINTA_LIVE_BENCH_SECONDS is unset. The editor draws on the
// same period as the agent's capture tick, so what a picture waits for its capture goes with the
// phase between the two, which drifts through the period; the longer the run, the more turns of
// that phase the median holds, and the less it moves from run to run.
constexpr std::chrono::seconds kDefaultWorkloadTime{20};

std::chrono::seconds workloadTime()
{
    return bench::live::workloadTime(kDefaultWorkloadTime);
}

// The mean squared error per colour byte of |area| of a picture (|pixel| answers 0xRRGGBB at a
// screen position) against |reference|, that area's pixels in rows.
template <typename Pixel>
double squaredError(const Pixel& pixel, const base::Rect& area,
                    const std::vector<uint32_t>& reference)
{
    double sum = 0;
    for (int y = 0; y < area.height(); ++y)
    {
        for (int x = 0; x < area.width(); ++x)
        {
            const uint32_t a = pixel(area.x() + x, area.y() + y);
            const uint32_t b =
                reference[static_cast<size_t>(y) * static_cast<size_t>(area.width()) +
                          static_cast<size_t>(x)];
            for (int shift : {0, 8, 16})
            {
                const double d = static_cast<double>((a >> shift) & 0xff) -
                                 static_cast<double>((b >> shift) & 0xff);
                sum += d * d;
            }
        }
    }
    return sum / (3.0 * area.width() * area.height());
}

// The pixel at (x, y) of a 32-bit frame as 0xRRGGBB.
uint32_t rgbAt(const base::Frame& frame, int x, int y)
{
    uint32_t pixel;
    std::memcpy(&pixel, frame.frameDataAtPos(base::Point(x, y)), sizeof(pixel));
    return pixel & 0xffffff;
}

// |area| of a 32-bit frame, 0xRRGGBB per pixel in rows.
std::vector<uint32_t> pixelsOf(const base::Frame& frame, const base::Rect& area)
{
    std::vector<uint32_t> pixels;
    pixels.reserve(static_cast<size_t>(area.width()) * static_cast<size_t>(area.height()));
    for (int y = area.top(); y < area.bottom(); ++y)
    {
        for (int x = area.left(); x < area.right(); ++x)
            pixels.push_back(rgbAt(frame, x, y));
    }
    return pixels;
}

// Peak signal-to-noise ratio in dB; kExact for no error at all.
constexpr double kExact = 1000;
double psnr(double mean_squared_error)
{
    return mean_squared_error == 0 ? kExact : 10 * std::log10(255.0 * 255.0 / mean_squared_error);
}

struct Figures
{
    std::vector<double> latencies_ms;
    // Of the pictures shown, by stage (kStageNames).
    std::vector<double> stages_ms[kStageCount];
    // Of every drawn picture: until a frame shows it or a later one that superseded it.
    std::vector<double> seen_ms;
    std::vector<double> psnr_db;
    uint32_t drawn = 0;
    double bytes_per_second = bench::kMissing;
    double host_cpu_share = bench::kMissing;
    // Of one core, by program.
    std::map<std::string, double> cpu_shares;
    // The baseline.
    std::vector<double> bare_ms;
    std::vector<double> bare_psnr_db;
    double bare_bytes_per_second = bench::kMissing;
    // zstd: X's damage of each capture as the double-buffered capturer reported it, and that of
    // each drawn picture encoded once, as X reported it and narrowed to the blocks that differ
    // from the picture before.
    double old_region_bytes_per_second = bench::kMissing;
    double reported_bytes_per_second = bench::kMissing;
    double changed_bytes_per_second = bench::kMissing;
    // The same damage narrowed as the host narrows it, encoded once per drawn picture.
    double narrowed_bytes_per_second = bench::kMissing;
    // Full screen: the frame updates the client had, and those after which its picture was the
    // same as before (a packet whose region holds no changed pixel).
    size_t updates = 0;
    size_t unchanged_updates = 0;
};

std::map<std::string, Figures> g_figures;

struct Environment
{
    std::unique_ptr<base::test::X11Screen> screen;
    std::unique_ptr<base::test::TestRelay> relay;
};

// The live session on |workload| in |encoding|.
bool runLive(Environment& environment, Workload& workload, proto::VideoEncoding encoding,
             Figures* figures)
{
    std::unique_ptr<TestPicture> marker =
        TestPicture::open(environment.screen->xvfb()->displayName());
    if (!marker || !workload.start() || !marker->writeNumber(0))
        return false;

    LiveSession::Options options;
    options.grunvel = ORVINTA_GRUNVEL_PATH;
    options.pallik = ORVINTA_PALLIK_PATH;
    options.display = environment.screen->xvfb()->displayName();
    options.relay_port = environment.relay->port();
    options.encoding = encoding;
    LiveSession session(options);
    if (!session.start())
        return false;
    session.survey();
    std::map<std::string, std::vector<pid_t>> programs = {{"Grunvel", {session.hostPid()}},
                                                          {"Pallik", {session.clientPid()}}};
    for (const char* agent : {"Dorsk", "Skevi"})
        programs[agent] = session.agentPids(agent);
    const auto cpuOf = [&](const std::string& program) {
        Clock::duration total = Clock::duration::zero();
        for (pid_t pid : programs[program])
            total += cpuTime(pid);
        return total;
    };
    std::map<std::string, Clock::duration> cpu_before;
    for (const auto& [program, pids] : programs)
        cpu_before[program] = cpuOf(program);

    const base::Rect area = workload.area();
    // Full screen: the client's picture before each update, to find the updates that change no
    // pixel. A full-screen copy and compare take a few milliseconds; the editor's updates come
    // every 40 ms and would pay them for nothing the goals look at.
    const bool find_unchanged = area == base::Rect::makeSize(kSize);
    std::vector<uint8_t> last_picture;
    const auto takePicture = [&last_picture](const LiveSession::Frame& frame) {
        const size_t row_bytes = static_cast<size_t>(frame.size.width()) * 4;
        last_picture.resize(row_bytes * static_cast<size_t>(frame.size.height()));
        for (int y = 0; y < frame.size.height(); ++y)
        {
            std::memcpy(last_picture.data() + row_bytes * static_cast<size_t>(y),
                        frame.data + static_cast<ptrdiff_t>(frame.stride) * y, row_bytes);
        }
    };
    // Whether the client's picture is the one it had before the update.
    const auto samePicture = [&last_picture](const LiveSession::Frame& frame) {
        const size_t row_bytes = static_cast<size_t>(frame.size.width()) * 4;
        if (last_picture.size() != row_bytes * static_cast<size_t>(frame.size.height()))
            return false;
        for (int y = 0; y < frame.size.height(); ++y)
        {
            if (std::memcmp(last_picture.data() + row_bytes * static_cast<size_t>(y),
                            frame.data + static_cast<ptrdiff_t>(frame.stride) * y, row_bytes) != 0)
            {
                return false;
            }
        }
        return true;
    };
    if (find_unchanged)
        takePicture(session.frame());
    // Guards what the drawing thread and the application's thread share: the pictures drawn and
    // not yet shown, their areas as the X server had them, and the count of drawn pictures.
    std::mutex mutex;
    std::map<uint32_t, Clock::time_point> drawn;
    std::map<uint32_t, std::vector<uint32_t>> references;
    std::optional<uint32_t> last_shown;
    const uint64_t bytes_before = environment.relay->bytesRelayed();
    const Clock::time_point begin = Clock::now();
    const Clock::time_point finish = begin + workloadTime();

    // The user draws on a thread of its own, as a user's programs draw beside the desktop
    // application: the application's thread only handles the client's messages, so the time a
    // picture takes to be shown is the product's, not the drawing's and reading back's.
    std::atomic<bool> drawing_failed = false;
    std::thread user([&]() {
        uint32_t number = 0;
        for (Clock::time_point next = begin; next < finish; next += workload.interval())
        {
            std::this_thread::sleep_until(next);
            number = (number + 1) % TestPicture::kNumbers;
            if (!workload.step() || !marker->writeNumber(number))
            {
                drawing_failed = true;
                return;
            }
            {
                const std::lock_guard lock(mutex);
                drawn[number] = Clock::now();
                ++figures->drawn;
            }
            std::vector<uint32_t> reference = readBack(environment.screen.get(), area);
            const std::lock_guard lock(mutex);
            references[number] = std::move(reference);
        }
    });

    constexpr std::chrono::milliseconds kHandlingSlice{20};
    while (Clock::now() < finish && !drawing_failed)
    {
        session.runFor(kHandlingSlice, [&](const LiveSession::Frame& frame) {
            const Clock::time_point now = Clock::now();
            // One update for each packet the client decoded. A packet of the next picture that
            // the client decoded before this update was handled here would show as a change now
            // and as none at its own update; the full screen changes once a second, far apart
            // from its packets.
            if (find_unchanged && frame.data)
            {
                ++figures->updates;
                if (samePicture(frame))
                    ++figures->unchanged_updates;
                else
                    takePicture(frame);
            }
            const std::optional<uint32_t> shown = TestPicture::numberIn(frame);
            if (!shown || shown == last_shown)
                return;
            const std::lock_guard lock(mutex);
            const auto at = drawn.find(*shown);
            if (at == drawn.end())
                return;
            last_shown = shown;
            figures->latencies_ms.push_back(milliseconds(now - at->second));
            const std::vector<double> stages = stagesOf(frame, at->second);
            for (size_t i = 0; i < stages.size(); ++i)
                figures->stages_ms[i].push_back(stages[i]);
            for (auto it = drawn.begin(); it != std::next(at); ++it)
                figures->seen_ms.push_back(milliseconds(now - it->second));
            drawn.erase(drawn.begin(), std::next(at));
            const auto reference = references.find(*shown);
            if (reference != references.end() && !reference->second.empty() && frame.size == kSize)
            {
                figures->psnr_db.push_back(psnr(squaredError(
                    [&](int x, int y) { return frame.rgb(x, y); }, area, reference->second)));
            }
            references.erase(references.begin(), references.upper_bound(*shown));
        });
    }
    user.join();
    if (drawing_failed)
        return false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    Clock::duration host_cpu = Clock::duration::zero();
    for (const auto& [program, pids] : programs)
    {
        const Clock::duration used = cpuOf(program) - cpu_before[program];
        figures->cpu_shares[program] = std::chrono::duration<double>(used).count() / elapsed;
        if (program != "Pallik")
            host_cpu += used;
    }
    figures->host_cpu_share = std::chrono::duration<double>(host_cpu).count() / elapsed;
    figures->bytes_per_second =
        static_cast<double>(environment.relay->bytesRelayed() - bytes_before) / elapsed;

    session.destroySessions();
    return session.end();
}

// A change stayed in the double-buffered capturer's region for three captures: each buffer kept
// the damage it was captured with and took in the other's, and a frame reported its buffer's
// pending region with the new damage, so the damage of this capture and of the two before it,
// also when this capture had none.
constexpr int kOldRegionCaptures = 3;

// X's damage of each capture, read straight from the X server, encoded as the double-buffered
// capturer reported it (kOldRegionCaptures), once as X reported it, once narrowed to the blocks
// that differ from the picture before, and once narrowed as the host narrows it.
class DamageEncodings
{
public:
    // Null when the display cannot be read.
    static std::unique_ptr<DamageEncodings> create(const std::string& display)
    {
        std::unique_ptr<DamageEncodings> encodings(new DamageEncodings());
        encodings->source_ =
            base::x11::X11FrameSource::create(display, base::Rect::makeSize(kSize));
        for (std::unique_ptr<base::Frame>& picture : encodings->pictures_)
            picture = base::FrameSimple::create(kSize, base::PixelFormat::ARGB());
        if (!encodings->source_ || !encodings->pictures_[0] || !encodings->pictures_[1])
            return nullptr;
        return encodings;
    }

    // Takes the picture of now; |count| adds its bytes (the captures of the first picture, the
    // whole screen, only start the encoders and leave no damage behind). False when the capture
    // failed.
    bool take(bool count)
    {
        current_ = 1 - current_;
        base::Frame* picture = pictures_[static_cast<size_t>(current_)].get();
        if (source_->captureFrame(picture) != base::FrameSource::Result::CAPTURED)
            return false;
        base::Region damage = picture->constUpdatedRegion();
        for (const base::Region& before : damage_before_)
            picture->updatedRegion()->addRegion(before);
        old_region_bytes_ += encodedBytes(&old_region_encoder_, *picture, count);
        *picture->updatedRegion() = damage;
        if (count)
        {
            std::move_backward(std::begin(damage_before_), std::prev(std::end(damage_before_)),
                               std::end(damage_before_));
            damage_before_[0] = std::move(damage);
        }

        reported_bytes_ += encodedBytes(&reported_encoder_, *picture, count);
        if (count)
        {
            const base::Frame& before = *pictures_[static_cast<size_t>(1 - current_)];
            const base::Region reported = picture->constUpdatedRegion();
            host_filter_.narrow(before, *picture, picture->updatedRegion());
            narrowed_bytes_ += encodedBytes(&narrowed_encoder_, *picture, count);
            *picture->updatedRegion() = reported;
            filter_.narrow(before, *picture, picture->updatedRegion());
        }
        changed_bytes_ += encodedBytes(&changed_encoder_, *picture, count);
        return true;
    }

    size_t oldRegionBytes() const { return old_region_bytes_; }
    size_t reportedBytes() const { return reported_bytes_; }
    size_t changedBytes() const { return changed_bytes_; }
    size_t narrowedBytes() const { return narrowed_bytes_; }

private:
    DamageEncodings() = default;

    // What the host would send for |picture|: nothing for an empty region.
    static size_t encodedBytes(base::VideoEncoderZstd* encoder, const base::Frame& picture,
                               bool count)
    {
        if (picture.constUpdatedRegion().isEmpty())
            return 0;
        proto::VideoPacket packet;
        encoder->encode(&picture, &packet);
        return count ? packet.ByteSizeLong() : 0;
    }

    std::unique_ptr<base::x11::X11FrameSource> source_;
    // In turn: the picture of now and the one before.
    std::unique_ptr<base::Frame> pictures_[2];
    int current_ = 0;
    // X's damage of the capture before and of the one before that.
    base::Region damage_before_[kOldRegionCaptures - 1];
    // Each change's own blocks: what the host sends at most when it sends each change once.
    base::ChangedBlockFilter filter_{base::ChangedBlockFilter::Bands::CHANGED_BLOCKS_ONLY};
    // As the host narrows it: each change once, mostly changed bands whole.
    base::ChangedBlockFilter host_filter_;
    // The compression level the host uses for the viewer's default ratio.
    base::VideoEncoderZstd old_region_encoder_{base::PixelFormat::ARGB(), 8};
    base::VideoEncoderZstd reported_encoder_{base::PixelFormat::ARGB(), 8};
    base::VideoEncoderZstd changed_encoder_{base::PixelFormat::ARGB(), 8};
    base::VideoEncoderZstd narrowed_encoder_{base::PixelFormat::ARGB(), 8};
    size_t old_region_bytes_ = 0;
    size_t reported_bytes_ = 0;
    size_t changed_bytes_ = 0;
    size_t narrowed_bytes_ = 0;
};

// The baseline: the same pictures captured here, encoded and decoded.
bool runBare(const std::string& display, Workload& workload, proto::VideoEncoding encoding,
             Figures* figures)
{
    std::unique_ptr<host::ScreenCapturer> capturer =
        host::ScreenCapturer::create(host::ScreenCapturer::Type::DEFAULT);
    std::unique_ptr<base::VideoEncoder> encoder;
    std::unique_ptr<base::VideoDecoder> decoder;
    if (encoding == proto::VIDEO_ENCODING_ZSTD)
    {
        // The compression level the host uses for the viewer's default ratio.
        encoder = std::make_unique<base::VideoEncoderZstd>(base::PixelFormat::ARGB(), 8);
        decoder = std::make_unique<base::VideoDecoderZstd>();
    }
    else
    {
        encoder = base::VideoEncoderVPX::createVP8();
        decoder = base::VideoDecoderVPX::create(encoding);
    }
    std::unique_ptr<base::Frame> picture =
        base::FrameSimple::create(kSize, base::PixelFormat::ARGB());
    std::unique_ptr<DamageEncodings> damage;
    if (encoding == proto::VIDEO_ENCODING_ZSTD)
        damage = DamageEncodings::create(display);
    if (!capturer || !encoder || !decoder || !picture ||
        (encoding == proto::VIDEO_ENCODING_ZSTD && !damage) || !workload.start())
    {
        return false;
    }

    // The pictures carry their numbers as in the live session, whose bytes include them.
    std::unique_ptr<TestPicture> marker = TestPicture::open(display);
    if (!marker || !marker->writeNumber(0))
        return false;

    const base::Rect area = workload.area();
    size_t bytes = 0;
    const int steps = static_cast<int>(workloadTime() / workload.interval());
    const int captures =
        std::max(1, static_cast<int>(workload.interval() / host::kScreenCaptureInterval));
    // The first capture (the whole screen) takes the starting picture; then the same steps and
    // numbers as the live session's.
    for (int i = 0; i <= steps; ++i)
    {
        if (i > 0 && (!workload.step() ||
                      !marker->writeNumber(static_cast<uint32_t>(i) % TestPicture::kNumbers)))
        {
            return false;
        }
        const Clock::time_point start = Clock::now();
        host::ScreenCapturer::Error error = host::ScreenCapturer::Error::SUCCEEDED;
        const base::Frame* frame = capturer->captureFrame(&error);
        if (!frame)
            return false;
        proto::VideoPacket packet;
        encoder->encode(frame, &packet);
        if (!decoder->decode(packet, picture.get()))
            return false;
        const Clock::time_point end = Clock::now();
        // Outside the time of the bare path. The agent captures a picture that stays on the
        // screen longer than its pace again, with nothing changed; of those captures only the
        // ones within kOldRegionCaptures report anything, in either region.
        for (int capture = 0; damage && capture < std::min(captures, kOldRegionCaptures); ++capture)
        {
            if (!damage->take(i > 0))
                return false;
        }
        // The first capture is of the whole screen.
        if (i > 0)
        {
            figures->bare_ms.push_back(milliseconds(end - start));
            bytes += packet.ByteSizeLong();
            figures->bare_psnr_db.push_back(
                psnr(squaredError([&](int x, int y) { return rgbAt(*picture, x, y); }, area,
                                  pixelsOf(*frame, area))));
        }
    }
    const double seconds = std::chrono::duration<double>(workloadTime()).count();
    figures->bare_bytes_per_second = static_cast<double>(bytes) / seconds;
    if (damage)
    {
        figures->old_region_bytes_per_second =
            static_cast<double>(damage->oldRegionBytes()) / seconds;
        figures->reported_bytes_per_second = static_cast<double>(damage->reportedBytes()) / seconds;
        figures->changed_bytes_per_second = static_cast<double>(damage->changedBytes()) / seconds;
        figures->narrowed_bytes_per_second = static_cast<double>(damage->narrowedBytes()) / seconds;
    }
    return true;
}

void BM_LiveSession(benchmark::State& state, bool editor, proto::VideoEncoding encoding)
{
    base::test::Xvfb::Options options;
    options.width = kSize.width();
    options.height = kSize.height();
    Environment environment;
    environment.screen = base::test::X11Screen::start(options);
    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();
    base::test::TestRelay::Options relay_options;
    relay_options.cert_file = certificates.cert_file;
    relay_options.key_file = certificates.key_file;
    environment.relay = std::make_unique<base::test::TestRelay>(relay_options);
    base::test::ScratchDir root;
    base::test::ScopedEnvironmentVariable root_variable("ORVINTA_ROOT", root.path());
    base::test::ScratchDir ipc;
    base::test::ScopedEnvironmentVariable ipc_variable("ORVINTA_IPC_DIR", ipc.path());
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    if (!environment.screen || !environment.relay->start())
    {
        state.SkipWithError("no X server or relay");
        return;
    }

    std::unique_ptr<Workload> workload;
    if (editor)
        workload = std::make_unique<EditorWorkload>(environment.screen.get());
    else
        workload = std::make_unique<FullScreenWorkload>(environment.screen.get());
    const std::string name = std::string(workload->name()) + ", " +
                             (encoding == proto::VIDEO_ENCODING_ZSTD ? "zstd" : "VP8");
    Figures& figures = g_figures[name];
    for (auto _ : state)
    {
        if (!runLive(environment, *workload, encoding, &figures))
        {
            state.SkipWithError("the live session failed");
            return;
        }
        if (!runBare(environment.screen->xvfb()->displayName(), *workload, encoding, &figures))
        {
            state.SkipWithError("the bare path failed");
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    base::CommandLine::init();
    for (bool editor : {true, false})
    {
        for (proto::VideoEncoding encoding :
             {proto::VIDEO_ENCODING_ZSTD, proto::VIDEO_ENCODING_VP8})
        {
            const std::string name = std::string("BM_LiveSession/") +
                                     (editor ? "editor/" : "full_screen/") +
                                     (encoding == proto::VIDEO_ENCODING_ZSTD ? "zstd" : "vp8");
            benchmark::RegisterBenchmark(name.c_str(), BM_LiveSession, editor, encoding)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("\n1920x1080 Xvfb, %lld s per workload, load average %.2f %.2f %.2f on %ld cores\n",
                static_cast<long long>(workloadTime().count()), load[0], load[1], load[2],
                ::sysconf(_SC_NPROCESSORS_ONLN));
    // The median fidelity; "exact" when the median picture was.
    const auto fidelity = [](const std::vector<double>& values) {
        if (values.empty())
            return std::string("-");
        const double median = bench::percentile(values, 0.5);
        if (median == kExact)
            return std::string("exact");
        char text[32];
        std::snprintf(text, sizeof(text), "%.1f", median);
        return std::string(text);
    };
    std::printf("%-18s %9s %9s %9s %9s %10s %12s %8s %9s | %9s %9s %10s %8s\n", "live session",
                "p50 ms", "p95 ms", "seen p50", "seen p95", "KB/s", "shown/drawn", "PSNR dB",
                "host CPU", "bare p50", "bare p95", "bare KB/s", "PSNR dB");
    for (const auto& [name, f] : g_figures)
    {
        std::printf(
            "%-18s %9.1f %9.1f %9.1f %9.1f %10.1f %6zu/%-5u %8s %8.0f%% | %9.1f %9.1f %10.1f %8s\n",
            name.c_str(), bench::percentile(f.latencies_ms, 0.5),
            bench::percentile(f.latencies_ms, 0.95), bench::percentile(f.seen_ms, 0.5),
            bench::percentile(f.seen_ms, 0.95), f.bytes_per_second / 1000, f.latencies_ms.size(),
            f.drawn, fidelity(f.psnr_db).c_str(), f.host_cpu_share * 100,
            bench::percentile(f.bare_ms, 0.5), bench::percentile(f.bare_ms, 0.95),
            f.bare_bytes_per_second / 1000, fidelity(f.bare_psnr_db).c_str());
    }
    std::printf("seen: every drawn picture, until a frame shows it or a later one\n");
    std::printf("%-18s", "stages p50/p95 ms");
    for (const char* stage : kStageNames)
        std::printf(" %15s", stage);
    std::printf(" %8s\n", "frames");
    for (const auto& [name, f] : g_figures)
    {
        std::printf("%-18s", name.c_str());
        for (const std::vector<double>& stage : f.stages_ms)
        {
            if (stage.empty())
                std::printf(" %15s", "-");
            else
                std::printf(" %7.1f/%-7.1f", bench::percentile(stage, 0.5),
                            bench::percentile(stage, 0.95));
        }
        std::printf(" %8zu\n", f.stages_ms[0].size());
    }
    std::printf("CPU share of one core by program, and the shown pictures that were exact:\n");
    for (const auto& [name, f] : g_figures)
    {
        std::printf("%-18s", name.c_str());
        for (const auto& [program, share] : f.cpu_shares)
            std::printf(" %s %.0f%%", program.c_str(), share * 100);
        std::printf("; exact %zu/%zu\n",
                    static_cast<size_t>(std::count(f.psnr_db.begin(), f.psnr_db.end(), kExact)),
                    f.psnr_db.size());
    }
    std::printf(
        "zstd, KB/s of X's damage: each capture's as the double-buffered capturer reported it; "
        "each drawn picture's once, as X reported it, narrowed to the blocks that changed and "
        "narrowed as the host does\n");
    for (const auto& [name, f] : g_figures)
    {
        if (f.reported_bytes_per_second != bench::kMissing)
        {
            std::printf("%-18s %10.1f %10.1f %10.1f %10.1f\n", name.c_str(),
                        f.old_region_bytes_per_second / 1000, f.reported_bytes_per_second / 1000,
                        f.changed_bytes_per_second / 1000, f.narrowed_bytes_per_second / 1000);
        }
    }
    // The goals hold for the editor workload; every drawn picture must also be shown or
    // superseded (the shown/drawn column).
    for (const char* codec : {"zstd", "VP8"})
    {
        const bool vp8 = std::string(codec) == "VP8";
        const std::string name = std::string("editor, ") + codec;
        const auto it = g_figures.find(name);
        const Figures* f = it == g_figures.end() ? nullptr : &it->second;
        const double bare_p50 = f ? bench::percentile(f->bare_ms, 0.5) : bench::kMissing;
        // zstd's budget covers the capture pacing, the relay and both programs, its codec taking
        // about 2 ms of it. VP8's codec takes longer by its nature (the bare path: capture, encode
        // and decode of one picture, some 5 ms single-threaded), so VP8 has that budget plus the
        // bare path's p50 of the same run.
        const double p50_goal = vp8 && bare_p50 != bench::kMissing ? 25 + bare_p50 : 25;
        bench::printGoal("live session " + name + ": p50 ms",
                         f ? bench::percentile(f->latencies_ms, 0.5) : bench::kMissing, false,
                         std::round(p50_goal * 10) / 10);
        if (!vp8)
        {
            // A picture waits for the next capture up to a whole 40 ms interval, 38 ms at the
            // p95; the pipeline behind the capture adds some 4 ms.
            bench::printGoal("live session " + name + ": p95 ms",
                             f ? bench::percentile(f->latencies_ms, 0.95) : bench::kMissing, false,
                             42);
        }
        const double kilobytes = f && f->bytes_per_second != bench::kMissing
                                     ? f->bytes_per_second / 1000
                                     : bench::kMissing;
        if (!vp8)
        {
            bench::printGoal("live session " + name + ": KB/s", kilobytes, false, 400);
        }
        else
        {
            // The bytes are the encoder's, whose settings are fixed (quantizer 20 to 30, 1000
            // kbit/s at the 80 ms frame duration it is told): on this workload the bare encoder
            // alone makes 250-330 KB/s, so the session can only be held to what the same encoder
            // makes of the same pictures, with room for the protocol around the packets.
            bench::printFigure("live session " + name + ": KB/s", kilobytes);
            bench::printGoal("live session " + name + ": KB/s / the bare encoder's",
                             kilobytes != bench::kMissing && f->bare_bytes_per_second > 0
                                 ? kilobytes * 1000 / f->bare_bytes_per_second
                                 : bench::kMissing,
                             false, 1.1);
        }
        bench::printGoal(
            "live session " + name + ": host CPU, % of a core",
            f && f->host_cpu_share != bench::kMissing ? f->host_cpu_share * 100 : bench::kMissing,
            false, 20);
    }
    // The double-buffered capturer sent each change with the frames of three captures, and X
    // reports the area a program drew, not what changed: the editor repaints its whole pane and
    // the strip it drifts over, much of it with the pixels it had. The session's bytes, the
    // protocol around the packets included, are held to each picture's changed blocks encoded
    // once, with 1 % for the protocol; that capturer's region is printed beside. A picture the
    // session did not show went out merged with the next one, so the session's bytes follow the
    // share of pictures shown; the host's own narrowing of each picture once is printed beside.
    {
        const auto it = g_figures.find("editor, zstd");
        const Figures* f = it == g_figures.end() ? nullptr : &it->second;
        const double old_region = f ? f->old_region_bytes_per_second : bench::kMissing;
        const double reported = f ? f->reported_bytes_per_second : bench::kMissing;
        bench::printFigure(
            "live session editor, zstd: KB/s of the double-buffered capturer's region",
            old_region != bench::kMissing ? old_region / 1000 : bench::kMissing);
        bench::printFigure(
            "live session editor, zstd: KB/s of X's damage as reported, once per "
            "picture",
            reported != bench::kMissing ? reported / 1000 : bench::kMissing);
        bench::printFigure(
            "live session editor, zstd: KB/s / the double-buffered capturer's region",
            f && f->bytes_per_second != bench::kMissing && old_region > 0
                ? f->bytes_per_second / old_region
                : bench::kMissing);
        const double changed = f ? f->changed_bytes_per_second : bench::kMissing;
        bench::printFigure(
            "live session editor, zstd: KB/s of the changed blocks, once per picture",
            changed != bench::kMissing ? changed / 1000 : bench::kMissing);
        const double narrowed = f ? f->narrowed_bytes_per_second : bench::kMissing;
        bench::printFigure(
            "live session editor, zstd: KB/s of the host's narrowing, once per picture",
            narrowed != bench::kMissing ? narrowed / 1000 : bench::kMissing);
        bench::printGoal("live session editor, zstd: KB/s / the changed blocks once per picture",
                         f && f->bytes_per_second != bench::kMissing && changed > 0
                             ? f->bytes_per_second / changed
                             : bench::kMissing,
                         false, 1.01);
    }
    // Each change of the full screen reaches the viewer once, in the cheaper of its changed
    // blocks and the damage they came from: the session's bytes (the relay's count of the
    // session's messages, the protocol around the packets and the client's replies) are held to
    // X's damage of each picture encoded once (a whole screen each time, which compressed better
    // than the page's changed blocks alone); those blocks are printed beside. A change sent again
    // (the other capture buffer's leftover region) shows as a packet after which the client's
    // picture is the same as before; none may come. The host's CPU is printed beside the
    // double-buffered capturer's region, the work the host did when it encoded and sent that.
    {
        const auto it = g_figures.find("full screen, zstd");
        const Figures* f = it == g_figures.end() ? nullptr : &it->second;
        const double changed = f ? f->changed_bytes_per_second : bench::kMissing;
        const double damage_once = f ? f->reported_bytes_per_second : bench::kMissing;
        bench::printFigure(
            "live session full screen, zstd: KB/s of X's damage as reported, once "
            "per picture",
            damage_once != bench::kMissing ? damage_once / 1000 : bench::kMissing);
        bench::printGoal("live session full screen, zstd: KB/s / X's damage once per picture",
                         f && f->bytes_per_second != bench::kMissing && damage_once > 0
                             ? f->bytes_per_second / damage_once
                             : bench::kMissing,
                         false, 1.0);
        bench::printFigure(
            "live session full screen, zstd: KB/s of the changed blocks, once per "
            "picture",
            changed != bench::kMissing ? changed / 1000 : bench::kMissing);
        bench::printFigure(
            "live session full screen, zstd: KB/s / the changed blocks once per "
            "picture",
            f && f->bytes_per_second != bench::kMissing && changed > 0
                ? f->bytes_per_second / changed
                : bench::kMissing);
        bench::printFigure("live session full screen, zstd: packets the client decoded",
                           f && f->updates > 0 ? static_cast<double>(f->updates) : bench::kMissing);
        bench::printGoal(
            "live session full screen, zstd: packets that change no pixel",
            f && f->updates > 0 ? static_cast<double>(f->unchanged_updates) : bench::kMissing,
            false, 0);
        const double old_region = f ? f->old_region_bytes_per_second : bench::kMissing;
        bench::printFigure(
            "live session full screen, zstd: KB/s of the double-buffered capturer's region",
            old_region != bench::kMissing ? old_region / 1000 : bench::kMissing);
        bench::printFigure(
            "live session full screen, zstd: KB/s / the double-buffered capturer's region",
            f && f->bytes_per_second != bench::kMissing && old_region > 0
                ? f->bytes_per_second / old_region
                : bench::kMissing);
        bench::printFigure(
            "live session full screen, zstd: host CPU, % of a core",
            f && f->host_cpu_share != bench::kMissing ? f->host_cpu_share * 100 : bench::kMissing);
    }
    // A run that loses its viewer midway still has good latencies of the pictures it showed:
    // zstd, which keeps up at the editor's rate, must show nearly every drawn picture. VP8 may
    // skip pictures while it encodes, so its share is printed without a goal.
    for (const char* codec : {"zstd", "VP8"})
    {
        const auto it = g_figures.find(std::string("editor, ") + codec);
        const double shown = it == g_figures.end() || it->second.drawn == 0
                                 ? bench::kMissing
                                 : static_cast<double>(it->second.latencies_ms.size()) /
                                       static_cast<double>(it->second.drawn);
        const std::string name = std::string("live session editor, ") + codec + ": shown / drawn";
        if (std::string(codec) == "zstd")
            bench::printGoal(name, shown, true, 0.95);
        else
            bench::printFigure(name, shown);
    }
    // VP8's bytes count only at a fidelity worth showing; zstd's frame must be exact (1000).
    for (const auto& [codec, psnr_goal] : {std::pair{"zstd", kExact}, std::pair{"VP8", 35.0}})
    {
        const auto it = g_figures.find(std::string("editor, ") + codec);
        bench::printGoal(
            std::string("live session editor, ") + codec + ": median PSNR dB",
            it == g_figures.end() ? bench::kMissing : bench::percentile(it->second.psnr_db, 0.5),
            true, psnr_goal);
    }
    return 0;
}
