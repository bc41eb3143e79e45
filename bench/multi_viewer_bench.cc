// Many viewers of one host: Grunvel in process mode with the real Dorsk and Skevi on a private
// 1920 x 1080 Xvfb that plays the editor workload (live_workloads.h), the TLS test relay, and 1, 2,
// 4 and 8 viewers, each on its own thread with its own relay connection and the real decoder, as
// separate computers would be. Viewers join one host in turn; each count runs for the workload
// time. Every drawn picture writes its number in marker cells; a viewer notes when its decoded
// picture first shows a number, and the display latency runs from the moment the X server had
// that picture.
//
// Per encoding (zstd, VP8) and viewer count it prints the host's CPU (Grunvel and its agents, share
// of one core) in all and per viewer, the p50 and p95 latency over every viewer's shown pictures,
// and the pictures shown per second per viewer (of those drawn per second); then, from the times
// the host writes into every video packet and the viewer's own, the p50 of each stage of that
// latency (waiting for the capture, encoding for this viewer and those served before it, queueing,
// writing, the relay, decoding), and the p50 of the viewer served first and of the one served
// last.
//
// The baseline, in the same run and on the same workload: a sender thread of this process that
// captures each picture, encodes it and sends it through the same relay on a bare network channel
// to one viewer; the CPU time of that thread and of the threads it started (the codec's own, if
// any), less that of capturing, is the bare cost of encoding and sending one viewer's frames.
//
// The relay forwards as a relay of bounded memory does (TestRelay's forward window): a viewer
// that reads slowly holds its sender back through TCP instead of having the relay take its
// backlog, so the host feels every viewer's pace as it would behind a real relay.
//
// The slow viewer (zstd), reading at 100 KB/s (for 60 s), at 30 KB/s (60 s), at 100 KB/s without
// its reports (20 s) and at 10 MB/s: four viewers run again alone, then beside a fifth that reads
// through a local proxy at that rate, then alone again; the host's memory (resident set of Grunvel
// and its agents) and the four viewers' p50 and pictures shown are compared between the runs with
// and without it (the middle of their seconds), and the fifth viewer's own p50, p95,
// the slope of its pictures' age over the step and its pictures shown are taken. The relay buffers
// 4 MB per connection: the host keeps a reporting viewer's frames within what its link carries by
// its reports (ViewerInFlight), and a viewer that does not report by its own queue (ViewerPace).
//
// The pacing of viewers that report, beside the four viewers: pairs of a reporting and a silent
// viewer, each through a far lossy link (200 ms each way, 5 % of the segments lost, bandwidth not
// the limit; the throttling proxy plays the link), three pairs at once for 30 s, three times, and
// the pictures the reporting and the silent ones showed, pooled and by pair; a reporting viewer on
// a fast link that stops reading for 30 s, and what it shows when it goes on. With
// ORVINTA_BASELINE_GRUNVEL naming a Grunvel of the base revision (its Dorsk and Skevi beside it,
// a Release build), the same lines and the 30 KB/s viewer run again on that host in the same
// run, as figures beside this build's.
//
// Goals: the host's CPU for each viewer past the first, per frame it receives, at most 1.3 times
// the bare cost per frame; zstd's p50 at 8 viewers at most 1.5 times that at one; beside each slow
// viewer, the host's memory grows by less than 16 MiB, the other viewers' p50 stays within 5 % of
// the run without it (the wait for the capture clock taken as in the run without it: see the goal)
// and so do the pictures each shows of those drawn, and the fifth viewer's own figures stay within
// their bounds (kSlowViewers); on the far lossy link the reporting viewer shows at least 0.9 of the
// silent one's pictures; after the pause the first picture drawn after the viewer went on is shown
// within 1 s, and none older after it.
//
// ORVINTA_LIVE_BENCH_SECONDS (default 5) sets the time of each step. ORVINTA_MULTI_VIEWER_STEP
// set to "far" or "pause" runs only that pacing step (zstd, beside the four viewers, on this
// build's host and the base revision's), to trace the pacing without the half hour of the others.

#include "apps/test/live_session.h"
#include "apps/test/test_picture.h"
#include "base/codec/video_decoder_vpx.h"
#include "base/codec/video_decoder_zstd.h"
#include "base/codec/video_encoder_vpx.h"
#include "base/codec/video_encoder_zstd.h"
#include "base/command_line.h"
#include "base/desktop/frame_simple.h"
#include "base/message_loop/message_loop.h"
#include "base/net/connection_id.h"
#include "base/net/test/test_relay.h"
#include "base/net/test/throttling_proxy.h"
#include "base/steady_time.h"
#include "base/strings/unicode.h"
#include "base/task_runner.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_certificates.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/uuid.h"
#include "base/win/login_session_win.h"
#include "bench_environment.h"
#include "client/video_received_reports.h"
#include "bench_report.h"
#include "host/shared/message_serialization.h"
#include "host/shared/screen_capturer.h"
#include "host/shared/test/fake_ui.h"
#include "host/shared/test/relay_end.h"
#include "host/shared/test/test_viewer.h"
#include "live_workloads.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using apps::test::TestPicture;
using bench::live::Clock;
using bench::live::kSize;
using bench::live::milliseconds;

constexpr int kViewerCounts[] = {1, 2, 4, 8};
// The viewers that run beside the slow one.
constexpr int kViewersBesideSlow = 4;
// The slow viewers, one run each: what the viewer reads per second, and the p50 its own pictures
// may have. A viewer on a poor link, far below the editor's zstd stream (some 280 KB/s), should
// get fewer frames, each of the present: one frame of the editor (about 11 KB in zstd) crosses
// 100 KB/s in a tenth of a second, so a picture under a second old leaves room for a few frames
// on the way. At 30 KB/s a frame alone takes about 0.4 s: a second at p50, two at p95, from
// its first picture on (its first seconds too). Whatever waits on the way
// counts, the relay's window and the sockets' buffers included, which the host sees only once
// they are full; the slow viewer's stages and its latency by second show where it waited.
//
// A viewer reports what it has decoded as the client engine does (VideoReceivedReports), and the
// host keeps what is on its way to it within what its link carries (ViewerInFlight): the relay's
// deep window then holds little for it. The 100 KB/s viewer that does not report (a client that
// does not know the report) is served as before, a figure; the 10 MB/s viewer is one whose link is
// never the limit, and must show nearly the pictures of the four beside it.
struct SlowViewer
{
    size_t bytes_per_second;
    bool reports;
    // Goals on its own pictures; 0 for none.
    double p50_goal_ms;
    double p95_goal_ms;
    // The least-squares slope of its pictures' age over the step: whether it settles or grows.
    double slope_goal_ms_per_s;
    // Its share of the pictures a viewer beside it shows; 0 for none.
    double shown_goal;
    // The time it runs beside the others; 0 for the step time.
    std::chrono::seconds step;
};
constexpr SlowViewer kSlowViewers[] = {
    {size_t{100} * 1000, true, 1000, 2000, 20, 0, std::chrono::seconds(60)},
    {size_t{30} * 1000, true, 1000, 2000, 0, 0, std::chrono::seconds(60)},
    {size_t{100} * 1000, false, 0, 0, 0, 0, std::chrono::seconds(20)},
    {size_t{10} * 1000 * 1000, true, 0, 0, 0, 0.95, std::chrono::seconds(0)},
};
// A far, lossy link whose bandwidth is not the limit (the throttling proxy plays it): 200 ms each
// way, 5 % of the segments lost. A viewer that reports and one that does not watch through two
// such links at once beside the others; the reporting one should show nearly the pictures of the
// silent one (kFarShownGoal), as the link carries all of them.
constexpr size_t kFarLinkBytesPerSecond = size_t{10} * 1000 * 1000;
constexpr std::chrono::milliseconds kFarLinkDelay{200};
constexpr double kFarLinkLoss = 0.05;
constexpr std::chrono::seconds kFarStep{30};
constexpr double kFarShownGoal = 0.9;
// The pairs of far viewers that join at once, and the rounds of them; their pictures are pooled.
// One pair's share swung from 0.79 to 0.93 between runs of the same code, and from 0.23 to 0.95
// between the pairs of one run: a reporting viewer's pictures are lost in its first seconds, and
// how many depends on when its first stalls fall. Each pair's links lose their own segments (a
// seed of their own), and the pooled share draws on nine viewers' first seconds instead of one.
constexpr int kFarPairs = 3;
constexpr int kFarRounds = 3;
// A reporting viewer on a fast link stops reading for this long (its thread blocked, as a
// stopped process's), the screen changing meanwhile, then goes on for kAfterPause: the first
// picture drawn after it continued should be shown within kPauseFirstGoalMs, and nothing older
// after it.
constexpr std::chrono::seconds kPause{30};
constexpr std::chrono::seconds kAfterPause{5};
constexpr double kPauseFirstGoalMs = 1000;
// The host of the old pacing for the lines above, beside this build's: a Grunvel of the base
// revision (with its Dorsk and Skevi beside it), when this names one.
constexpr char kBaselineGrunvelVariable[] = "ORVINTA_BASELINE_GRUNVEL";
// One pacing step to run alone: "far" or "pause"; unset or empty for all steps.
constexpr char kOnlyStepVariable[] = "ORVINTA_MULTI_VIEWER_STEP";
constexpr std::chrono::milliseconds kTimeout{60000};
// Time for the host to notice a viewer gone and end its session.
constexpr std::chrono::milliseconds kSlowViewerLeaving{1000};
// What the relay lets wait for one end before it stops reading the other: a deep relay, whose
// backlog toward a slow viewer the host sees only through that viewer's reports. A relay that
// took any backlog (up to its 64 MiB cap) would hide a slow viewer from the host altogether.
constexpr size_t kRelayWindowBytes = size_t{4} * 1024 * 1024;
// The name of the bare sender's thread; threads it starts inherit it.
constexpr char kBareSenderThreadName[] = "bare sender";
constexpr std::chrono::seconds kExitGrace{30};
constexpr char kEnvProgram[] = "/usr/bin/env";

std::chrono::seconds stepTime()
{
    return bench::live::workloadTime(std::chrono::seconds(5));
}

const char* codecName(proto::VideoEncoding encoding)
{
    return encoding == proto::VIDEO_ENCODING_ZSTD ? "zstd" : "VP8";
}

std::string newConnectionId()
{
    return base::Uuid::fromString(base::Uuid::generate().toString());
}

Clock::duration ownThreadCpuTime()
{
    timespec time = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

// CPU time so far of this process's threads named |name| that are alive (a thread starts with
// its creator's name, so a thread's own codec threads count with it).
Clock::duration namedThreadsCpuTime(const std::string& name)
{
    Clock::duration total = Clock::duration::zero();
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return total;
    while (const dirent* entry = ::readdir(tasks))
    {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string comm_name;
        if (!std::getline(comm, comm_name) || comm_name != name)
            continue;
        // The first figure is the time the thread ran, in nanoseconds.
        std::ifstream schedstat(task + "/schedstat");
        unsigned long long ran = 0;
        if (schedstat >> ran)
            total += std::chrono::nanoseconds(ran);
    }
    ::closedir(tasks);
    return total;
}

// Resident memory of a process in bytes; 0 when it is gone.
uint64_t residentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

// One remote viewer on its own thread and loop: registers at the relay, answers the host's
// configuration request with its encoding, decodes every video packet into its picture and notes
// each new number the picture shows. Destroying it disconnects and joins the thread.
class Viewer
{
public:
    struct Shown
    {
        uint32_t number;
        Clock::time_point at;
        // The host's times of the packet that brought the picture (zero from the bare sender),
        // and when the viewer had its message, all on the steady clock in microseconds.
        proto::FrameTimes times;
        int64_t received = 0;
    };

    // |answer_config|: a host asks for the configuration first; the bare sender does not.
    // |reports|: the viewer tells the host what it has decoded, as the client engine does.
    Viewer(const proto::ConnectionOffer& offer, proto::VideoEncoding encoding, bool answer_config,
           bool reports = true)
        : offer_(offer), encoding_(encoding), answer_config_(answer_config), reports_(reports)
    {
        offer_.mutable_request()->set_peer_role(proto::Request::VIEWER);
        thread_ = std::thread([this]() { run(); });
    }

    ~Viewer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    // Waits until the first picture came (or the viewer failed).
    bool waitForPicture(std::chrono::milliseconds timeout = kTimeout)
    {
        const Clock::time_point end = Clock::now() + timeout;
        while (Clock::now() < end && !failed_)
        {
            if (packets_ > 0)
                return true;
            base::test::runLoopFor(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The viewer stops reading for |duration| from its next message on, its thread blocked as a
    // stopped process's: no reads, no reports.
    void pauseFor(std::chrono::milliseconds duration) { pause_for_ms_ = duration.count(); }
    // When the viewer went on after its pause; the epoch before.
    Clock::time_point resumedAt() const
    {
        std::lock_guard lock(mutex_);
        return resumed_at_;
    }

    bool failed() const { return failed_; }
    size_t packets() const { return packets_; }
    uint64_t bytes() const { return bytes_; }

    // The pictures shown so far.
    std::vector<Shown> shown() const
    {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    void run()
    {
        base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
        host::test::RelayEnd end(loop.taskRunner());
        std::unique_ptr<base::VideoDecoder> decoder;
        if (encoding_ == proto::VIDEO_ENCODING_ZSTD)
            decoder = std::make_unique<base::VideoDecoderZstd>();
        else
            decoder = base::VideoDecoderVPX::create(encoding_);
        std::unique_ptr<base::Frame> picture;
        std::optional<uint32_t> last;
        bool configured = false;
        client::VideoReceivedReports reports(loop.taskRunner(),
                                             [&end](const proto::DesktopExtension& report) {
                                                 proto::ClientToHost message;
                                                 *message.mutable_extension() = report;
                                                 end.send(message);
                                             });

        end.on_message = [&](const base::ByteArray& buffer) {
            if (const int64_t pause_ms = pause_for_ms_.exchange(0); pause_ms > 0)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                std::lock_guard lock(mutex_);
                resumed_at_ = Clock::now();
            }
            const int64_t received = base::steadyMicroseconds();
            bytes_ += buffer.size();
            proto::HostToClient message;
            if (!message.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
                return;
            if (message.has_config_request() && answer_config_ && !configured)
            {
                end.send(host::test::configMessage(encoding_));
                configured = true;
                if (reports_)
                    reports.announce();
            }
            if (!message.has_video_packet())
                return;
            const proto::VideoPacket& packet = message.video_packet();
            if (packet.has_format())
            {
                const proto::Rect& rect = packet.format().screen_rect();
                picture = base::FrameSimple::create(base::Size(rect.width(), rect.height()),
                                                    base::PixelFormat::ARGB());
            }
            const bool decoded = decoder && picture && decoder->decode(packet, picture.get());
            if (reports_ && answer_config_)
                reports.onPacket(packet);
            if (!decoded)
                return;
            ++packets_;
            apps::test::LiveSession::Frame frame;
            frame.data = picture->frameData();
            frame.size = picture->size();
            frame.stride = picture->stride();
            const std::optional<uint32_t> number = TestPicture::numberIn(frame);
            if (number && number != last)
            {
                last = number;
                std::lock_guard lock(mutex_);
                shown_.push_back({*number, Clock::now(), packet.times(), received});
            }
        };
        if (!end.connect(offer_, kTimeout))
        {
            failed_ = true;
            return;
        }
        end.listen();
        base::test::runLoopUntil([this]() { return stop_.load(); }, std::chrono::hours(1));
        end.on_message = nullptr;
        end.disconnect();
    }

    proto::ConnectionOffer offer_;
    const proto::VideoEncoding encoding_;
    const bool answer_config_;
    const bool reports_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<size_t> packets_{0};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<int64_t> pause_for_ms_{0};
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
    Clock::time_point resumed_at_;
    std::thread thread_;
};

// The baseline sender on its own thread: captures the screen, encodes the picture as the host
// would for one viewer and sends it on a bare network channel through the relay.
class BareSender
{
public:
    BareSender(const proto::ConnectionOffer& offer, proto::VideoEncoding encoding)
        : offer_(offer), encoding_(encoding)
    {
        offer_.mutable_request()->set_peer_role(proto::Request::HOST);
        thread_ = std::thread([this]() { run(); });
    }

    ~BareSender()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    bool waitUntilReady()
    {
        const Clock::time_point end = Clock::now() + kTimeout;
        while (Clock::now() < end && !failed_ && !ready_)
            base::test::runLoopFor(std::chrono::milliseconds(5));
        return ready_ && !failed_;
    }

    // Captures, encodes and sends the screen as it is now, on the sender's thread.
    void sendScreen()
    {
        task_runner_->postTask([this]() {
            const Clock::duration before = ownThreadCpuTime();
            host::ScreenCapturer::Error error = host::ScreenCapturer::Error::SUCCEEDED;
            const base::Frame* frame = capturer_->captureFrame(&error);
            capture_cpu_ += (ownThreadCpuTime() - before).count();
            if (!frame || frame->constUpdatedRegion().isEmpty())
                return;
            message_.Clear();
            encoder_->encode(frame, message_.mutable_video_packet());
            channel_->send(host::serializeMessage(message_));
            ++sent_;
        });
    }

    // CPU time of the thread and of the codec threads it started, less that of capturing.
    Clock::duration sendingCpu() const
    {
        return namedThreadsCpuTime(kBareSenderThreadName) - Clock::duration(capture_cpu_.load());
    }
    size_t sent() const { return sent_; }

private:
    void run()
    {
        // Before the encoder exists: the codec's threads, if it starts any, take this name.
        pthread_setname_np(pthread_self(), kBareSenderThreadName);
        base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
        host::test::RelayEnd end(loop.taskRunner());
        capturer_ = host::ScreenCapturer::create(host::ScreenCapturer::Type::DEFAULT);
        if (encoding_ == proto::VIDEO_ENCODING_ZSTD)
        {
            // The compression level the host uses for the viewer's default ratio.
            encoder_ = std::make_unique<base::VideoEncoderZstd>(base::PixelFormat::ARGB(), 8);
        }
        else
        {
            encoder_ = base::VideoEncoderVPX::createVP8();
        }
        if (!capturer_ || !encoder_ || !end.connect(offer_, kTimeout))
        {
            failed_ = true;
            return;
        }
        channel_ = end.takeChannel();
        channel_->resume();
        task_runner_ = loop.taskRunner();
        ready_ = true;
        base::test::runLoopUntil([this]() { return stop_.load(); }, std::chrono::hours(1));
        channel_->setListener(nullptr);
        channel_->disconnect();
        channel_.reset();
        encoder_.reset();
        capturer_.reset();
    }

    proto::ConnectionOffer offer_;
    const proto::VideoEncoding encoding_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    // Set before |ready_|, read only after it.
    std::atomic<bool> ready_{false};
    std::shared_ptr<base::TaskRunner> task_runner_;
    std::unique_ptr<host::ScreenCapturer> capturer_;
    std::unique_ptr<base::VideoEncoder> encoder_;
    std::shared_ptr<base::NetworkChannel> channel_;
    proto::HostToClient message_;
    std::atomic<Clock::duration::rep> capture_cpu_{0};
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

// Grunvel in process mode, served by the desktop application's end played here, and the agents
// it starts. Destroying it closes the pipe, waits for Grunvel and for its agents, and ends by pid
// any agent of its that outlived it for long.
class Host
{
public:
    explicit Host(base::test::TestRelay* relay, std::string grunvel = ORVINTA_GRUNVEL_PATH)
        : relay_(relay), grunvel_(std::move(grunvel))
    {}

    ~Host()
    {
        if (!ui_.isDisconnected())
            ui_.disconnect();
        if (process_ && !process_->hasExited())
            process_->waitForExit(kExitGrace);
        process_.reset();
        for (pid_t agent : agents_)
            apps::test::endAgentAfterHost(agent, kExitGrace);
    }

    bool start(const std::string& display)
    {
        ::chmod(temp_.path().c_str(), 01777);
        base::win::LoginSession session;
        session.id = 1;
        session.uid = ::getuid();
        session.connect_state = base::win::WTSActive;
        session.display = display;
        if (!base::win::writeSessionTable({session}) || !ui_.serve())
            return false;
        process_ = base::test::TestProcess::start(
            {kEnvProgram, "TMPDIR=" + temp_.path(),
             "VELMORA_PYX_LOGS=" + apps::test::LiveSession::logLevelFromEnvironment(), grunvel_,
             "--process", "--channel_id=" + base::utf8FromWide(ui_.channelId())},
            temp_.path() + "/grunvel-output.txt");
        return process_ && ui_.waitForHost(kTimeout);
    }

    // Offers the host a viewer's connection; the viewer registers with the returned offer.
    proto::ConnectionOffer offerViewer(int index)
    {
        const std::string id = newConnectionId();
        proto::ConnectionOffer offer = relay_->offerFor(id);
        offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
        proto::ConnectionOffer host_offer = offer;
        host_offer.set_peer_name("Viewer " + std::to_string(index));
        host_offer.mutable_request()->set_peer_role(proto::Request::HOST);
        ui_.sendOffer(host_offer);
        pending_ids_.push_back(base::connectionIdToString(id));
        return offer;
    }

    // Waits until the host reported every offered viewer connected, in any order.
    bool waitForViewers()
    {
        const auto reported = [this]() {
            std::set<std::string> connected;
            for (const proto::internal::ServiceToUi& message : ui_.received())
            {
                if (message.has_connect_event())
                    connected.insert(message.connect_event().id());
            }
            return std::all_of(pending_ids_.begin(), pending_ids_.end(),
                               [&](const std::string& id) { return connected.count(id) > 0; });
        };
        if (!base::test::runLoopUntil(reported, kTimeout))
        {
            std::fprintf(stderr, "The host did not report every viewer connected\n");
            return false;
        }
        pending_ids_.clear();
        return true;
    }

    // Grunvel and the agents it runs now (remembered to be ended at the end).
    std::vector<pid_t> processes()
    {
        std::vector<pid_t> pids = {process_->pid()};
        for (const char* agent : {"Dorsk", "Skevi"})
        {
            for (pid_t pid : apps::test::childProcesses(process_->pid(), agent))
            {
                agents_.insert(pid);
                pids.push_back(pid);
            }
        }
        return pids;
    }

    Clock::duration cpu()
    {
        Clock::duration total = Clock::duration::zero();
        for (pid_t pid : processes())
            total += bench::live::cpuTime(pid);
        return total;
    }

    uint64_t resident()
    {
        uint64_t total = 0;
        for (pid_t pid : processes())
            total += residentBytes(pid);
        return total;
    }

private:
    base::test::TestRelay* relay_;
    const std::string grunvel_;
    base::test::ScratchDir temp_;
    host::test::FakeUi ui_;
    std::unique_ptr<base::test::TestProcess> process_;
    std::vector<std::string> pending_ids_;
    std::set<pid_t> agents_;
};

// The editor workload with numbered pictures, drawn from the calling thread.
class Screen
{
public:
    explicit Screen(base::test::X11Screen* screen) : screen_(screen), workload_(screen) {}

    bool start()
    {
        marker_ = TestPicture::open(screen_->xvfb()->displayName());
        return marker_ && workload_.start() && marker_->writeNumber(0) && draw();
    }

    // Draws the next picture with its number.
    bool draw()
    {
        ++number_;
        if (!workload_.step() || !marker_->writeNumber(number_))
            return false;
        drawn_[number_] = Clock::now();
        return true;
    }

    // Draws for |duration| at the workload's pace, running this thread's loop between pictures
    // and calling |between| after each.
    bool drawFor(std::chrono::milliseconds duration, const std::function<void()>& between = {})
    {
        const Clock::time_point finish = Clock::now() + duration;
        Clock::time_point next = Clock::now();
        while (Clock::now() < finish)
        {
            if (Clock::now() >= next)
            {
                if (!draw())
                    return false;
                if (between)
                    between();
                next += workload_.interval();
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(next, finish) - Clock::now());
            base::test::runLoopFor(std::max(wait, std::chrono::milliseconds(1)));
        }
        return true;
    }

    uint32_t number() const { return number_; }
    std::optional<Clock::time_point> drawnAt(uint32_t number) const
    {
        const auto it = drawn_.find(number);
        return it == drawn_.end() ? std::nullopt : std::optional(it->second);
    }

private:
    base::test::X11Screen* screen_;
    bench::live::EditorWorkload workload_;
    std::unique_ptr<TestPicture> marker_;
    uint32_t number_ = 0;
    std::map<uint32_t, Clock::time_point> drawn_;
};

// The stages of a picture's way from the X server to the viewer's screen, by the times the host
// writes into every video packet and the viewer's own: the drawn picture waits for the capture;
// the host encodes it for this viewer and for every viewer before it; queues it; the connection
// writes it; the relay brings it; the viewer decodes it.
constexpr const char* kStageNames[] = {"drawn>captured", "captured>encoded", "encoded>queued",
                                       "queued>sent",    "sent>received",    "received>shown"};
constexpr size_t kStageCount = std::size(kStageNames);

// Adds the stages of |shown|, drawn at |drawn|, to |stages_ms| (one list per stage of
// kStageNames); false when the packet carried no times.
bool addStages(const Viewer::Shown& shown, Clock::time_point drawn,
               std::vector<double> (&stages_ms)[kStageCount])
{
    const proto::FrameTimes& times = shown.times;
    if (times.captured() == 0)
        return false;
    const int64_t points[kStageCount + 1] = {base::steadyMicroseconds(drawn),
                                             times.captured(),
                                             times.encoded(),
                                             times.queued(),
                                             times.sent(),
                                             shown.received,
                                             base::steadyMicroseconds(shown.at)};
    for (size_t stage = 0; stage < kStageCount; ++stage)
        stages_ms[stage].push_back(static_cast<double>(points[stage + 1] - points[stage]) / 1000);
    return true;
}

// What one step measured.
struct Step
{
    int viewers = 0;
    double seconds = 0;
    double host_cpu_seconds = 0;
    // Over every viewer's pictures shown in the step.
    std::vector<double> latencies_ms;
    size_t shown = 0;
    size_t packets = 0;
    uint32_t drawn = 0;
    int64_t memory_growth = 0;
    // Of that, the growth over the step's second half: whether the host's memory settles or
    // keeps growing over a long step.
    int64_t memory_growth_second_half = 0;
    // Where the latency went, over every viewer's shown pictures: one list per stage of
    // kStageNames.
    std::vector<double> stages_ms[kStageCount];
    // The latencies of the viewer that came first (the host serves it first) and of the one
    // that came last.
    std::vector<double> first_viewer_ms;
    std::vector<double> last_viewer_ms;
    // From the capture to the picture shown, over the pictures that carry their times: the part
    // of the latency the host, the relay and the viewer make, without the wait for the capture
    // clock.
    std::vector<double> captured_to_shown_ms;
    // The same by the second of the step in which each picture was drawn, with the pictures drawn
    // in it and those every viewer showed of them.
    struct Second
    {
        uint32_t drawn = 0;
        size_t shown = 0;
        std::vector<double> latencies_ms;
        std::vector<double> captured_to_shown_ms;
    };
    std::vector<Second> by_second;
    // The whole seconds the drawing lasted: the seconds of by_second the step measured in full.
    size_t whole_seconds = 0;
};

// Runs |viewers| for the step time and measures them and the host.
bool measure(Screen* screen, Host* host, const std::vector<Viewer*>& viewers, Step* step,
             std::chrono::seconds time = stepTime())
{
    std::vector<size_t> shown_before;
    std::vector<size_t> packets_before;
    for (const Viewer* viewer : viewers)
    {
        shown_before.push_back(viewer->shown().size());
        packets_before.push_back(viewer->packets());
    }
    const uint32_t first = screen->number() + 1;
    const Clock::duration cpu_before = host->cpu();
    const uint64_t memory_before = host->resident();
    const Clock::time_point begin = Clock::now();
    const Clock::time_point half = begin + time / 2;
    std::optional<uint64_t> memory_at_half;
    // Once, between two pictures past the half: the drawing keeps its pace.
    const auto sample_half = [&]() {
        if (!memory_at_half && Clock::now() >= half)
            memory_at_half = host->resident();
    };
    if (!screen->drawFor(std::chrono::duration_cast<std::chrono::milliseconds>(time), sample_half))
    {
        return false;
    }
    step->whole_seconds = static_cast<size_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin).count());
    // Pictures drawn near the end get the time to arrive; none is drawn meanwhile.
    base::test::runLoopFor(std::chrono::milliseconds(300));
    step->seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    step->host_cpu_seconds = std::chrono::duration<double>(host->cpu() - cpu_before).count();
    const uint64_t memory_after = host->resident();
    step->memory_growth = static_cast<int64_t>(memory_after) - static_cast<int64_t>(memory_before);
    step->memory_growth_second_half = static_cast<int64_t>(memory_after) -
                                      static_cast<int64_t>(memory_at_half.value_or(memory_after));
    step->viewers = static_cast<int>(viewers.size());
    step->drawn = screen->number() + 1 - first;
    const auto second_of = [&](Clock::time_point drawn) -> Step::Second& {
        const auto second = std::chrono::duration_cast<std::chrono::seconds>(drawn - begin).count();
        const size_t index = static_cast<size_t>(std::max<int64_t>(second, 0));
        if (step->by_second.size() <= index)
            step->by_second.resize(index + 1);
        return step->by_second[index];
    };
    for (uint32_t number = first; number <= screen->number(); ++number)
    {
        if (const std::optional<Clock::time_point> drawn = screen->drawnAt(number))
            ++second_of(*drawn).drawn;
    }
    for (size_t i = 0; i < viewers.size(); ++i)
    {
        if (viewers[i]->failed())
        {
            std::fprintf(stderr, "Viewer %zu failed\n", i);
            return false;
        }
        const std::vector<Viewer::Shown> shown = viewers[i]->shown();
        for (size_t s = shown_before[i]; s < shown.size(); ++s)
        {
            const std::optional<Clock::time_point> drawn = screen->drawnAt(shown[s].number);
            if (!drawn || shown[s].number < first)
                continue;
            const double latency = milliseconds(shown[s].at - *drawn);
            step->latencies_ms.push_back(latency);
            if (i == 0)
                step->first_viewer_ms.push_back(latency);
            if (i + 1 == viewers.size())
                step->last_viewer_ms.push_back(latency);
            ++step->shown;
            Step::Second& second = second_of(*drawn);
            ++second.shown;
            second.latencies_ms.push_back(latency);
            if (addStages(shown[s], *drawn, step->stages_ms))
            {
                const double after_capture =
                    static_cast<double>(base::steadyMicroseconds(shown[s].at) -
                                        shown[s].times.captured()) /
                    1000;
                step->captured_to_shown_ms.push_back(after_capture);
                second.captured_to_shown_ms.push_back(after_capture);
            }
        }
        step->packets += viewers[i]->packets() - packets_before[i];
    }
    return true;
}

struct CodecFigures
{
    std::vector<Step> steps;
    double bare_cpu_per_frame = bench::kMissing;
    size_t bare_frames = 0;
    std::vector<double> bare_latencies_ms;
    // zstd, for each of kSlowViewers: four viewers alone and beside the slow one; the slow
    // viewer's own latencies.
    struct SlowRun
    {
        SlowViewer slow;
        // The viewers without the slow one just before it joins and just after it left, around
        // the step beside it: a drift in the machine's load falls on both sides of the comparison.
        Step alone;
        Step alone_after;
        Step beside;
        std::vector<double> slow_latencies_ms;
        // The slow viewer's stages (kStageNames), and its latencies by the second of the step
        // in which its pictures were shown: whether its backlog settles or still grows.
        std::vector<double> slow_stages_ms[kStageCount];
        std::map<int, std::vector<double>> slow_latencies_by_second;
        // Each of its pictures: seconds into the step, latency in ms.
        std::vector<std::pair<double, double>> slow_ages;
    };
    std::vector<SlowRun> slow_runs;
};

std::map<proto::VideoEncoding, CodecFigures> g_figures;

// The baseline: one bare sender and its viewer on the same workload.
bool runBare(base::test::TestRelay* relay, Screen* screen, proto::VideoEncoding encoding,
             CodecFigures* figures)
{
    const proto::ConnectionOffer offer = relay->offerFor(newConnectionId());
    BareSender sender(offer, encoding);
    Viewer viewer(offer, encoding, false);
    if (!sender.waitUntilReady())
        return false;
    // The first picture is the whole screen; it is not measured.
    sender.sendScreen();
    if (!viewer.waitForPicture())
        return false;

    const size_t shown_before = viewer.shown().size();
    const size_t sent_before = sender.sent();
    const uint32_t first = screen->number() + 1;
    const Clock::duration cpu_before = sender.sendingCpu();
    if (!screen->drawFor(std::chrono::duration_cast<std::chrono::milliseconds>(stepTime()),
                         [&sender]() { sender.sendScreen(); }))
    {
        return false;
    }
    base::test::runLoopFor(std::chrono::milliseconds(300));
    const double cpu = std::chrono::duration<double>(sender.sendingCpu() - cpu_before).count();
    figures->bare_frames = sender.sent() - sent_before;
    if (figures->bare_frames > 0)
        figures->bare_cpu_per_frame = cpu / static_cast<double>(figures->bare_frames);
    const std::vector<Viewer::Shown> shown = viewer.shown();
    for (size_t s = shown_before; s < shown.size(); ++s)
    {
        const std::optional<Clock::time_point> drawn = screen->drawnAt(shown[s].number);
        if (drawn && shown[s].number >= first)
            figures->bare_latencies_ms.push_back(milliseconds(shown[s].at - *drawn));
    }
    return true;
}

// Adds viewers to the host until it has |count|.
bool addViewers(Host* host, proto::VideoEncoding encoding, int count,
                std::vector<std::unique_ptr<Viewer>>* viewers)
{
    const size_t first = viewers->size();
    while (static_cast<int>(viewers->size()) < count)
    {
        viewers->push_back(std::make_unique<Viewer>(
            host->offerViewer(static_cast<int>(viewers->size())), encoding, true));
    }
    if (!host->waitForViewers())
        return false;
    for (size_t i = first; i < viewers->size(); ++i)
    {
        if (!(*viewers)[i]->waitForPicture())
        {
            std::fprintf(stderr, "Viewer %zu saw no picture\n", i);
            return false;
        }
    }
    return true;
}

std::vector<Viewer*> pointers(const std::vector<std::unique_ptr<Viewer>>& viewers)
{
    std::vector<Viewer*> result;
    for (const auto& viewer : viewers)
        result.push_back(viewer.get());
    return result;
}

// One slow viewer beside |viewers|: the same viewers alone, then beside it.
bool runSlow(Screen* screen, Host* host, base::test::TestRelay* relay,
             const SlowViewer& slow_viewer, const std::vector<std::unique_ptr<Viewer>>& viewers,
             CodecFigures::SlowRun* run)
{
    run->slow = slow_viewer;
    if (!measure(screen, host, pointers(viewers), &run->alone))
        return false;
    {
        base::test::ThrottlingProxy proxy(relay->port(), slow_viewer.bytes_per_second);
        if (!proxy.start())
            return false;
        proto::ConnectionOffer offer = host->offerViewer(kViewersBesideSlow);
        offer.set_server_port(proxy.port());
        Viewer slow(offer, proto::VIDEO_ENCODING_ZSTD, true, slow_viewer.reports);
        if (!host->waitForViewers() || !slow.waitForPicture())
        {
            std::fprintf(stderr, "The slow viewer did not join\n");
            return false;
        }
        const size_t slow_before = slow.shown().size();
        const uint32_t first = screen->number() + 1;
        const Clock::time_point begin = Clock::now();
        if (!measure(screen, host, pointers(viewers), &run->beside,
                     slow_viewer.step.count() > 0 ? slow_viewer.step : stepTime()))
            return false;
        const std::vector<Viewer::Shown> shown = slow.shown();
        for (size_t s = slow_before; s < shown.size(); ++s)
        {
            const std::optional<Clock::time_point> drawn = screen->drawnAt(shown[s].number);
            if (!drawn || shown[s].number < first)
                continue;
            const double latency = milliseconds(shown[s].at - *drawn);
            run->slow_latencies_ms.push_back(latency);
            run->slow_ages.emplace_back(std::chrono::duration<double>(shown[s].at - begin).count(),
                                        latency);
            addStages(shown[s], *drawn, run->slow_stages_ms);
            run
                ->slow_latencies_by_second[static_cast<int>(
                    std::chrono::duration_cast<std::chrono::seconds>(shown[s].at - begin).count())]
                .push_back(latency);
        }
    }
    // The host ends the slow viewer's session before the next run measures it.
    base::test::runLoopFor(kSlowViewerLeaving);
    return measure(screen, host, pointers(viewers), &run->alone_after);
}

// What the pacing lines measured on one host: this build's, or the base revision's.
struct PacingFigures
{
    std::string host;
    // The far lossy links: the latencies of the pictures drawn in the steps that the reporting and
    // the silent viewers showed, pooled, and the pictures each pair showed; the other viewers
    // alone and beside the pairs (the last round).
    std::vector<double> far_reporting_ms;
    std::vector<double> far_silent_ms;
    std::vector<std::pair<size_t, size_t>> far_pairs_shown;
    Step far_alone;
    Step far_beside;
    // The 30 KB/s viewer, on the base revision's host (this build's is among the slow runs).
    std::optional<CodecFigures::SlowRun> slow;
    // The pause: the pictures shown after the viewer went on that were drawn before (what was on
    // its way) and the oldest of them; the latency of the first picture drawn after it went on;
    // pictures older than that one shown after it.
    bool paused = false;
    size_t pause_stale = 0;
    double pause_stale_oldest_ms = bench::kMissing;
    double pause_first_ms = bench::kMissing;
    size_t pause_older_after = 0;
};

std::vector<PacingFigures> g_pacing;

// The latencies of the pictures |viewer| showed from its |before|-th on that were drawn from
// |first| on.
std::vector<double> latenciesSince(const Viewer& viewer, size_t before, uint32_t first,
                                   const Screen& screen)
{
    std::vector<double> latencies;
    const std::vector<Viewer::Shown> shown = viewer.shown();
    for (size_t s = before; s < shown.size(); ++s)
    {
        const std::optional<Clock::time_point> drawn = screen.drawnAt(shown[s].number);
        if (drawn && shown[s].number >= first)
            latencies.push_back(milliseconds(shown[s].at - *drawn));
    }
    return latencies;
}

// kFarRounds rounds of kFarPairs reporting and silent viewers, each through a far lossy link of
// its own, beside |viewers|.
bool runFarLink(Screen* screen, Host* host, base::test::TestRelay* relay,
                const std::vector<std::unique_ptr<Viewer>>& viewers, PacingFigures* figures)
{
    if (!measure(screen, host, pointers(viewers), &figures->far_alone))
        return false;
    for (int round = 0; round < kFarRounds; ++round)
    {
        struct Pair
        {
            std::unique_ptr<base::test::ThrottlingProxy> reporting_proxy;
            std::unique_ptr<base::test::ThrottlingProxy> silent_proxy;
            std::unique_ptr<Viewer> reporting;
            std::unique_ptr<Viewer> silent;
            size_t reporting_before = 0;
            size_t silent_before = 0;
        };
        std::vector<Pair> pairs(kFarPairs);
        int index = kViewersBesideSlow;
        for (size_t p = 0; p < pairs.size(); ++p)
        {
            // The same losses on both links of a pair, others on each pair's.
            const base::test::ThrottlingProxy::Link link{
                kFarLinkDelay, kFarLinkLoss,
                static_cast<uint32_t>(round * kFarPairs + static_cast<int>(p) + 1)};
            Pair& pair = pairs[p];
            pair.reporting_proxy = std::make_unique<base::test::ThrottlingProxy>(
                relay->port(), kFarLinkBytesPerSecond, link);
            pair.silent_proxy = std::make_unique<base::test::ThrottlingProxy>(
                relay->port(), kFarLinkBytesPerSecond, link);
            if (!pair.reporting_proxy->start() || !pair.silent_proxy->start())
                return false;
            proto::ConnectionOffer reporting_offer = host->offerViewer(index++);
            reporting_offer.set_server_port(pair.reporting_proxy->port());
            proto::ConnectionOffer silent_offer = host->offerViewer(index++);
            silent_offer.set_server_port(pair.silent_proxy->port());
            pair.reporting =
                std::make_unique<Viewer>(reporting_offer, proto::VIDEO_ENCODING_ZSTD, true, true);
            pair.silent =
                std::make_unique<Viewer>(silent_offer, proto::VIDEO_ENCODING_ZSTD, true, false);
        }
        if (!host->waitForViewers())
            return false;
        for (Pair& pair : pairs)
        {
            if (!pair.reporting->waitForPicture() || !pair.silent->waitForPicture())
            {
                std::fprintf(stderr, "The far viewers did not join\n");
                return false;
            }
            pair.reporting_before = pair.reporting->shown().size();
            pair.silent_before = pair.silent->shown().size();
        }
        const uint32_t first = screen->number() + 1;
        if (!measure(screen, host, pointers(viewers), &figures->far_beside, kFarStep))
            return false;
        // The pictures drawn last cross the far links too: a round trip and a stall or two.
        base::test::runLoopFor(std::chrono::seconds(2));
        for (const Pair& pair : pairs)
        {
            const std::vector<double> reporting =
                latenciesSince(*pair.reporting, pair.reporting_before, first, *screen);
            const std::vector<double> silent =
                latenciesSince(*pair.silent, pair.silent_before, first, *screen);
            figures->far_pairs_shown.emplace_back(reporting.size(), silent.size());
            figures->far_reporting_ms.insert(figures->far_reporting_ms.end(), reporting.begin(),
                                             reporting.end());
            figures->far_silent_ms.insert(figures->far_silent_ms.end(), silent.begin(),
                                          silent.end());
        }
        // The viewers leave before their proxies stop.
        for (Pair& pair : pairs)
        {
            pair.reporting.reset();
            pair.silent.reset();
        }
        base::test::runLoopFor(kSlowViewerLeaving);
    }
    return true;
}

// A reporting viewer on a fast link stops reading for kPause beside |viewers| and goes on.
bool runPause(Screen* screen, Host* host, const std::vector<std::unique_ptr<Viewer>>& viewers,
              PacingFigures* figures)
{
    {
        Viewer viewer(host->offerViewer(kViewersBesideSlow), proto::VIDEO_ENCODING_ZSTD, true,
                      true);
        if (!host->waitForViewers() || !viewer.waitForPicture())
        {
            std::fprintf(stderr, "The viewer to pause did not join\n");
            return false;
        }
        // Its reports flow first.
        if (!screen->drawFor(std::chrono::seconds(3)))
            return false;
        viewer.pauseFor(kPause);
        Step step;
        if (!measure(screen, host, pointers(viewers), &step, kPause + kAfterPause))
            return false;
        const Clock::time_point resumed = viewer.resumedAt();
        if (resumed == Clock::time_point())
        {
            std::fprintf(stderr, "The paused viewer did not go on\n");
            return false;
        }
        std::optional<uint32_t> first;
        for (const Viewer::Shown& shown : viewer.shown())
        {
            const std::optional<Clock::time_point> drawn = screen->drawnAt(shown.number);
            if (shown.at < resumed || !drawn)
                continue;
            const double latency = milliseconds(shown.at - *drawn);
            if (!first && *drawn < resumed)
            {
                ++figures->pause_stale;
                figures->pause_stale_oldest_ms = std::max(figures->pause_stale_oldest_ms, latency);
            }
            else if (!first)
            {
                first = shown.number;
                figures->pause_first_ms = latency;
            }
            else if (shown.number < *first)
            {
                ++figures->pause_older_after;
            }
        }
        figures->paused = true;
    }
    base::test::runLoopFor(kSlowViewerLeaving);
    return true;
}

// The pacing step named by kOnlyStepVariable; empty when every step runs.
std::string onlyStep()
{
    const char* step = std::getenv(kOnlyStepVariable);
    return step ? step : "";
}

// Runs the pacing steps on |host| beside |viewers|: all of them, or the one named alone.
bool runPacing(Screen* screen, Host* host, base::test::TestRelay* relay,
               const std::vector<std::unique_ptr<Viewer>>& viewers, PacingFigures* figures)
{
    const std::string only = onlyStep();
    if ((only.empty() || only == "far") && !runFarLink(screen, host, relay, viewers, figures))
        return false;
    return (!only.empty() && only != "pause") || runPause(screen, host, viewers, figures);
}

bool runCodec(base::test::X11Screen* x11, base::test::TestRelay* relay,
              proto::VideoEncoding encoding, CodecFigures* figures)
{
    const std::string only = onlyStep();
    // One pacing step alone runs on zstd only.
    if (!only.empty() && encoding != proto::VIDEO_ENCODING_ZSTD)
        return true;
    Screen screen(x11);
    if (!screen.start())
        return false;
    if (only.empty() && !runBare(relay, &screen, encoding, figures))
    {
        std::fprintf(stderr, "The bare sender failed (%s)\n", codecName(encoding));
        return false;
    }

    auto host = std::make_unique<Host>(relay);
    if (!host->start(x11->xvfb()->displayName()))
    {
        std::fprintf(stderr, "Grunvel did not start\n");
        return false;
    }
    std::vector<std::unique_ptr<Viewer>> viewers;
    if (!only.empty() && !addViewers(host.get(), encoding, kViewersBesideSlow, &viewers))
    {
        std::fprintf(stderr, "%d viewers failed (%s)\n", kViewersBesideSlow, codecName(encoding));
        return false;
    }
    for (int count : kViewerCounts)
    {
        if (!only.empty())
            break;
        Step step;
        if (!addViewers(host.get(), encoding, count, &viewers) ||
            !measure(&screen, host.get(), pointers(viewers), &step))
        {
            std::fprintf(stderr, "%d viewers failed (%s)\n", count, codecName(encoding));
            return false;
        }
        figures->steps.push_back(std::move(step));
    }
    if (encoding != proto::VIDEO_ENCODING_ZSTD)
        return true;

    // Each slow viewer: the same four viewers alone, then beside it.
    viewers.resize(kViewersBesideSlow);
    for (const SlowViewer& slow_viewer : kSlowViewers)
    {
        if (!only.empty())
            break;
        CodecFigures::SlowRun run;
        if (!runSlow(&screen, host.get(), relay, slow_viewer, viewers, &run))
            return false;
        figures->slow_runs.push_back(std::move(run));
    }

    PacingFigures current;
    current.host = "this build";
    if (!runPacing(&screen, host.get(), relay, viewers, &current))
        return false;
    g_pacing.push_back(std::move(current));

    // The same lines on the base revision's host, in the same run.
    const char* baseline_grunvel = std::getenv(kBaselineGrunvelVariable);
    if (!baseline_grunvel || !*baseline_grunvel)
        return true;
    viewers.clear();
    host.reset();
    host = std::make_unique<Host>(relay, baseline_grunvel);
    if (!host->start(x11->xvfb()->displayName()) ||
        !addViewers(host.get(), encoding, kViewersBesideSlow, &viewers))
    {
        std::fprintf(stderr, "The base revision's Grunvel did not start (%s)\n", baseline_grunvel);
        return false;
    }
    PacingFigures baseline;
    baseline.host = "base revision";
    for (const SlowViewer& slow_viewer : kSlowViewers)
    {
        if (!only.empty() || !slow_viewer.reports ||
            slow_viewer.bytes_per_second != size_t{30} * 1000)
        {
            continue;
        }
        CodecFigures::SlowRun run;
        if (!runSlow(&screen, host.get(), relay, slow_viewer, viewers, &run))
            return false;
        baseline.slow = std::move(run);
    }
    if (!runPacing(&screen, host.get(), relay, viewers, &baseline))
        return false;
    g_pacing.push_back(std::move(baseline));
    return true;
}

void BM_MultiViewer(benchmark::State& state, proto::VideoEncoding encoding)
{
    base::test::Xvfb::Options options;
    options.width = kSize.width();
    options.height = kSize.height();
    std::unique_ptr<base::test::X11Screen> screen = base::test::X11Screen::start(options);
    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();
    base::test::TestRelay::Options relay_options;
    relay_options.cert_file = certificates.cert_file;
    relay_options.key_file = certificates.key_file;
    relay_options.forward_window_bytes = kRelayWindowBytes;
    base::test::TestRelay relay(relay_options);
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    if (!screen || !relay.start())
    {
        state.SkipWithError("no X server or relay");
        return;
    }
    for (auto _ : state)
    {
        CodecFigures figures;
        if (!runCodec(screen.get(), &relay, encoding, &figures))
        {
            state.SkipWithError("the run failed");
            return;
        }
        g_figures[encoding] = std::move(figures);
    }
}

// The mean of the middle half of |figure| over the whole seconds of |steps| (a quarter of the
// seconds dropped at each end), the seconds it has no value for left out; kMissing when none has
// one. Whatever a slow viewer costs the others, it costs them in every second it is there, while
// the other programs of a busy machine take a second here and there: one stall moves a figure
// pooled over a 5 s step by some 10 %, and the middle of its seconds hardly at all. Not their
// median: a second's share of the pictures shown moves in steps of some 1 % (a picture of 25
// drawn, of four viewers), and the median of a few seconds jumps by whole steps. A second the
// drawing ended in is left out.
double middleOfSeconds(const std::vector<const Step*>& steps,
                       const std::function<double(const Step::Second&, int viewers)>& figure)
{
    std::vector<double> values;
    for (const Step* step : steps)
    {
        for (size_t i = 0; i < std::min(step->whole_seconds, step->by_second.size()); ++i)
        {
            const double value = figure(step->by_second[i], step->viewers);
            if (value != bench::kMissing)
                values.push_back(value);
        }
    }
    if (values.empty())
        return bench::kMissing;
    std::sort(values.begin(), values.end());
    const size_t dropped = values.size() / 4;
    double sum = 0;
    for (size_t i = dropped; i < values.size() - dropped; ++i)
        sum += values[i];
    return sum / static_cast<double>(values.size() - 2 * dropped);
}

double secondP50(const Step::Second& second, int)
{
    return bench::percentile(second.latencies_ms, 0.5);
}

double secondAfterCaptureP50(const Step::Second& second, int)
{
    return bench::percentile(second.captured_to_shown_ms, 0.5);
}

double secondShownPerDrawn(const Step::Second& second, int viewers)
{
    if (viewers <= 0 || second.drawn == 0)
        return bench::kMissing;
    return static_cast<double>(second.shown) / viewers / second.drawn;
}

// The host's CPU for the viewers of |step| past those of |one|, per frame they received more, over
// the bare cost per frame: how dear each added viewer's frames are. Infinite when the added
// viewers cost CPU but the viewers received no more frames than |one|'s (the host collapsed).
double addedCpuPerFrame(const Step& one, const Step& step, double bare_cpu_per_frame)
{
    if (bare_cpu_per_frame == bench::kMissing || bare_cpu_per_frame <= 0 || step.seconds <= 0 ||
        one.seconds <= 0)
    {
        return bench::kMissing;
    }
    const double cpu = step.host_cpu_seconds / step.seconds - one.host_cpu_seconds / one.seconds;
    const double frames = static_cast<double>(step.packets) / step.seconds -
                          static_cast<double>(one.packets) / one.seconds;
    if (frames <= 0)
        return cpu > 0 ? std::numeric_limits<double>::infinity() : bench::kMissing;
    return cpu / frames / bare_cpu_per_frame;
}

// The least-squares slope of |points| (x, y); missing with fewer than two distinct x.
double slope(const std::vector<std::pair<double, double>>& points)
{
    if (points.size() < 2)
        return bench::kMissing;
    double mean_x = 0;
    double mean_y = 0;
    for (const auto& [x, y] : points)
    {
        mean_x += x;
        mean_y += y;
    }
    mean_x /= static_cast<double>(points.size());
    mean_y /= static_cast<double>(points.size());
    double xx = 0;
    double xy = 0;
    for (const auto& [x, y] : points)
    {
        xx += (x - mean_x) * (x - mean_x);
        xy += (x - mean_x) * (y - mean_y);
    }
    return xx > 0 ? xy / xx : bench::kMissing;
}

// "the 100 KB/s viewer" or "the 100 KB/s viewer without reports".
std::string slowName(const SlowViewer& slow)
{
    return "the " + std::to_string(slow.bytes_per_second / 1000) + " KB/s viewer" +
           (slow.reports ? "" : " without reports");
}

double share(double seconds, double elapsed)
{
    return elapsed > 0 ? 100 * seconds / elapsed : bench::kMissing;
}

// |value| in |format|, or "-" when it is missing.
std::string cell(double value, const char* format)
{
    if (value == bench::kMissing)
        return "-";
    char text[32];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string only = onlyStep();
    if (!only.empty() && only != "far" && only != "pause")
    {
        std::fprintf(stderr, "%s names no step: \"far\" or \"pause\" (\"%s\")\n", kOnlyStepVariable,
                     only.c_str());
        return 2;
    }
    const bench::ScratchEnvironment scratch_environment;
    base::CommandLine::init();
    for (proto::VideoEncoding encoding : {proto::VIDEO_ENCODING_ZSTD, proto::VIDEO_ENCODING_VP8})
    {
        const std::string name = std::string("BM_MultiViewer/") +
                                 (encoding == proto::VIDEO_ENCODING_ZSTD ? "zstd" : "vp8");
        benchmark::RegisterBenchmark(name.c_str(), BM_MultiViewer, encoding)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf(
        "\n1920x1080 Xvfb, editor workload, %lld s per step, load average %.2f %.2f %.2f "
        "on %ld cores\n",
        static_cast<long long>(stepTime().count()), load[0], load[1], load[2],
        ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-6s %7s %11s %10s %8s %8s %14s %9s %15s\n", "codec", "viewers", "host CPU",
                "per viewer", "p50 ms", "p95 ms", "shown/s/viewer", "drawn/s", "added CPU/frame");
    for (const auto& [encoding, f] : g_figures)
    {
        const Step* one = f.steps.empty() ? nullptr : &f.steps.front();
        for (const Step& step : f.steps)
        {
            const double added = one && step.viewers > 1
                                     ? addedCpuPerFrame(*one, step, f.bare_cpu_per_frame)
                                     : bench::kMissing;
            std::printf(
                "%-6s %7d %11s %10s %8s %8s %14s %9s %15s\n", codecName(encoding), step.viewers,
                cell(share(step.host_cpu_seconds, step.seconds), "%.0f%%").c_str(),
                cell(share(step.host_cpu_seconds, step.seconds) / step.viewers, "%.1f%%").c_str(),
                cell(bench::percentile(step.latencies_ms, 0.5), "%.1f").c_str(),
                cell(bench::percentile(step.latencies_ms, 0.95), "%.1f").c_str(),
                cell(static_cast<double>(step.shown) / step.viewers / step.seconds, "%.1f").c_str(),
                cell(static_cast<double>(step.drawn) / step.seconds, "%.1f").c_str(),
                cell(added, "%.2fx bare").c_str());
        }
        for (const Step& step : f.steps)
        {
            std::printf("%-6s %7d stages p50 ms:", codecName(encoding), step.viewers);
            for (size_t stage = 0; stage < kStageCount; ++stage)
            {
                std::printf(" %s %s", kStageNames[stage],
                            cell(bench::percentile(step.stages_ms[stage], 0.5), "%.1f").c_str());
            }
            std::printf("; first viewer p50 %s, last %s\n",
                        cell(bench::percentile(step.first_viewer_ms, 0.5), "%.1f").c_str(),
                        cell(bench::percentile(step.last_viewer_ms, 0.5), "%.1f").c_str());
        }
        if (onlyStep().empty())
        {
            std::printf(
                "%-6s bare sender: %s ms CPU per frame (%zu frames), p50 %s ms, p95 %s ms\n",
                codecName(encoding),
                cell(f.bare_cpu_per_frame == bench::kMissing ? bench::kMissing
                                                             : f.bare_cpu_per_frame * 1000,
                     "%.2f")
                    .c_str(),
                f.bare_frames, cell(bench::percentile(f.bare_latencies_ms, 0.5), "%.1f").c_str(),
                cell(bench::percentile(f.bare_latencies_ms, 0.95), "%.1f").c_str());
        }
        for (const CodecFigures::SlowRun& run : f.slow_runs)
        {
            const double per_viewer =
                run.beside.viewers > 0 ? static_cast<double>(run.beside.shown) / run.beside.viewers
                                       : 0;
            std::printf(
                "%-6s %d viewers alone: p50 %s ms (%s from the capture), memory %+.1f MiB; "
                "beside %s: p50 %s ms (%s from the capture), memory %+.1f MiB over %.0f s; "
                "%s: p50 %s ms, p95 %s ms, slope %s ms/s, %zu shown (%s of a viewer beside)\n",
                codecName(encoding), kViewersBesideSlow,
                cell(bench::percentile(run.alone.latencies_ms, 0.5), "%.1f").c_str(),
                cell(bench::percentile(run.alone.captured_to_shown_ms, 0.5), "%.1f").c_str(),
                static_cast<double>(run.alone.memory_growth) / (1 << 20),
                slowName(run.slow).c_str(),
                cell(bench::percentile(run.beside.latencies_ms, 0.5), "%.1f").c_str(),
                cell(bench::percentile(run.beside.captured_to_shown_ms, 0.5), "%.1f").c_str(),
                static_cast<double>(run.beside.memory_growth) / (1 << 20), run.beside.seconds,
                slowName(run.slow).c_str(),
                cell(bench::percentile(run.slow_latencies_ms, 0.5), "%.1f").c_str(),
                cell(bench::percentile(run.slow_latencies_ms, 0.95), "%.1f").c_str(),
                cell(slope(run.slow_ages), "%.1f").c_str(), run.slow_latencies_ms.size(),
                cell(per_viewer > 0 ? static_cast<double>(run.slow_latencies_ms.size()) / per_viewer
                                    : bench::kMissing,
                     "%.2f")
                    .c_str());
            std::printf("%-6s %s's stages p50 ms:", codecName(encoding),
                        slowName(run.slow).c_str());
            for (size_t stage = 0; stage < kStageCount; ++stage)
            {
                std::printf(
                    " %s %s", kStageNames[stage],
                    cell(bench::percentile(run.slow_stages_ms[stage], 0.5), "%.1f").c_str());
            }
            std::printf("; p50 by second of the step:");
            for (const auto& [second, latencies] : run.slow_latencies_by_second)
            {
                std::printf(" %d: %s (%zu)", second,
                            cell(bench::percentile(latencies, 0.5), "%.0f").c_str(),
                            latencies.size());
            }
            std::printf("\n");
        }
    }

    for (const auto& [encoding, f] : g_figures)
    {
        // One pacing step alone measured none of these.
        if (!onlyStep().empty())
            break;
        const Step* one = f.steps.empty() ? nullptr : &f.steps.front();
        const Step* most = f.steps.empty() ? nullptr : &f.steps.back();
        const double added = one && most && most->viewers > 1
                                 ? addedCpuPerFrame(*one, *most, f.bare_cpu_per_frame)
                                 : bench::kMissing;
        bench::printGoal(std::string("multi viewer ") + codecName(encoding) +
                             ": host CPU per added viewer's frame at 8 viewers vs bare encode "
                             "and send",
                         added, false, 1.3);
        const double p1 = one ? bench::percentile(one->latencies_ms, 0.5) : bench::kMissing;
        const double p8 = most ? bench::percentile(most->latencies_ms, 0.5) : bench::kMissing;
        const double p50_ratio = p1 > 0 && p8 > 0 ? p8 / p1 : bench::kMissing;
        if (encoding != proto::VIDEO_ENCODING_ZSTD)
        {
            // The host encodes each captured frame for every viewer in turn, each with its own
            // encoder, on the service's thread, and asks for the next capture after the last: at
            // some 5 ms per VP8 frame of this workload, eight viewers fill the 40 ms capture
            // interval, so the frame rate and the latency follow the viewer count. A figure, not
            // a goal.
            bench::printFigure("multi viewer VP8: p50 at 8 viewers / at 1", p50_ratio);
        }
        else
        {
            bench::printGoal("multi viewer zstd: p50 at 8 viewers / at 1", p50_ratio, false, 1.5);
            for (const CodecFigures::SlowRun& run : f.slow_runs)
            {
                const CodecFigures::SlowRun* r = &run;
                const SlowViewer& slow_viewer = run.slow;
                const std::string beside_name = "beside " + slowName(slow_viewer);
                const std::string own = "multi viewer zstd: " + slowName(slow_viewer) + "'s ";
                const double p50 = bench::percentile(r->slow_latencies_ms, 0.5);
                const double p95 = bench::percentile(r->slow_latencies_ms, 0.95);
                const double age_slope = slope(r->slow_ages);
                const double per_viewer =
                    r->beside.viewers > 0 ? static_cast<double>(r->beside.shown) / r->beside.viewers
                                          : 0;
                const double shown_share =
                    per_viewer > 0 ? static_cast<double>(r->slow_latencies_ms.size()) / per_viewer
                                   : bench::kMissing;
                if (slow_viewer.p50_goal_ms > 0)
                    bench::printGoal(own + "p50 ms", p50, false, slow_viewer.p50_goal_ms);
                else
                    bench::printFigure(own + "p50 ms", p50);
                if (slow_viewer.p95_goal_ms > 0)
                    bench::printGoal(own + "p95 ms", p95, false, slow_viewer.p95_goal_ms);
                else
                    bench::printFigure(own + "p95 ms", p95);
                if (slow_viewer.slope_goal_ms_per_s > 0)
                    bench::printGoal(own + "age slope over the step, ms/s", age_slope, false,
                                     slow_viewer.slope_goal_ms_per_s);
                else
                    bench::printFigure(own + "age slope over the step, ms/s", age_slope);
                if (slow_viewer.shown_goal > 0)
                    bench::printGoal(own + "pictures shown / a viewer's beside it", shown_share,
                                     true, slow_viewer.shown_goal);
                bench::printGoal(
                    "multi viewer zstd: host memory growth " + beside_name + ", MiB",
                    r ? static_cast<double>(r->beside.memory_growth) / (1 << 20) : bench::kMissing,
                    false, 16);
                bench::printFigure(
                    "multi viewer zstd: of it, over the step's second half, MiB",
                    static_cast<double>(r->beside.memory_growth_second_half) / (1 << 20));
                const double alone =
                    r ? bench::percentile(r->alone.latencies_ms, 0.5) : bench::kMissing;
                const double beside =
                    r ? bench::percentile(r->beside.latencies_ms, 0.5) : bench::kMissing;
                bench::printFigure("multi viewer zstd: other viewers' p50 " + beside_name +
                                       " / without it, as measured",
                                   alone > 0 && beside > 0 ? beside / alone : bench::kMissing);
                // Of a picture's latency, about half the 40 ms capture interval is the wait for
                // the next capture: the workload draws on a clock of its own, so that wait is a
                // fresh random draw in each step, and its p50 moves by some 2 ms (10 %) from one
                // step to the next with nothing else changed (17.7-21.9 ms between the steps of
                // one quiet run). A viewer beside the slow one cannot change that draw; what it
                // can change is what comes after the capture (the service's thread, the relay).
                // So the goal takes the run without the slow viewer as it was measured and adds
                // only how much later, from the capture on, its pictures were shown beside the
                // slow viewer. Each figure is the middle of its seconds (middleOfSeconds), those
                // without the slow viewer from before it joined and after it left.
                const std::vector<const Step*> without = {&r->alone, &r->alone_after};
                const std::vector<const Step*> with = {&r->beside};
                const double alone_by_second = middleOfSeconds(without, secondP50);
                const double alone_after_capture = middleOfSeconds(without, secondAfterCaptureP50);
                const double beside_after_capture = middleOfSeconds(with, secondAfterCaptureP50);
                const bool measured = alone_by_second > 0 &&
                                      alone_after_capture != bench::kMissing &&
                                      beside_after_capture != bench::kMissing;
                bench::printGoal(
                    "multi viewer zstd: other viewers' p50 " + beside_name + " / without it",
                    measured ? (alone_by_second + beside_after_capture - alone_after_capture) /
                                   alone_by_second
                             : bench::kMissing,
                    false, 1.05);
                // Pictures too: a viewer held to fewer frames beside the slow one shows older
                // pictures no more often, and its p50 alone would not say so. The pictures shown
                // per viewer, each of those drawn in its second, without the slow viewer over
                // those beside it.
                const double alone_shown = middleOfSeconds(without, secondShownPerDrawn);
                const double beside_shown = middleOfSeconds(with, secondShownPerDrawn);
                bench::printGoal(
                    "multi viewer zstd: other viewers' pictures shown without it / " + beside_name,
                    alone_shown > 0 && beside_shown > 0 ? alone_shown / beside_shown
                                                        : bench::kMissing,
                    false, 1.05);
            }
        }
    }

    // The pacing lines, this build's host beside the base revision's when one ran.
    for (const PacingFigures& p : g_pacing)
    {
        const double reporting = static_cast<double>(p.far_reporting_ms.size());
        const double silent = static_cast<double>(p.far_silent_ms.size());
        // A step left out (ORVINTA_MULTI_VIEWER_STEP) has no lines.
        const bool far = !p.far_pairs_shown.empty() || onlyStep().empty();
        const bool pause = p.paused || onlyStep().empty();
        if (far)
        {
            std::printf(
                "zstd   %s: far lossy links (%lld ms each way, %.0f %% lost), %d rounds of %d "
                "pairs for %lld s: the reporting viewers showed %zu pictures, p50 %s ms, p95 %s "
                "ms; the silent ones %zu, p50 %s ms, p95 %s ms; the %d viewers beside them p50 %s "
                "ms (%s alone)\n",
                p.host.c_str(), static_cast<long long>(kFarLinkDelay.count()), kFarLinkLoss * 100,
                kFarRounds, kFarPairs, static_cast<long long>(kFarStep.count()),
                p.far_reporting_ms.size(),
                cell(bench::percentile(p.far_reporting_ms, 0.5), "%.0f").c_str(),
                cell(bench::percentile(p.far_reporting_ms, 0.95), "%.0f").c_str(),
                p.far_silent_ms.size(),
                cell(bench::percentile(p.far_silent_ms, 0.5), "%.0f").c_str(),
                cell(bench::percentile(p.far_silent_ms, 0.95), "%.0f").c_str(), kViewersBesideSlow,
                cell(bench::percentile(p.far_beside.latencies_ms, 0.5), "%.1f").c_str(),
                cell(bench::percentile(p.far_alone.latencies_ms, 0.5), "%.1f").c_str());
            std::printf("zstd   %s: far lossy links, each pair's pictures (reporting / silent):",
                        p.host.c_str());
            for (const auto& [reporting_shown, silent_shown] : p.far_pairs_shown)
            {
                std::printf(" %zu/%zu (%s)", reporting_shown, silent_shown,
                            cell(silent_shown > 0 ? static_cast<double>(reporting_shown) /
                                                        static_cast<double>(silent_shown)
                                                  : bench::kMissing,
                                 "%.2f")
                                .c_str());
            }
            std::printf("\n");
        }
        if (p.paused)
        {
            std::printf(
                "zstd   %s: a viewer paused %lld s: %zu pictures from before it went on "
                "(the oldest %s ms), then the first drawn after in %s ms; %zu older "
                "after that\n",
                p.host.c_str(), static_cast<long long>(kPause.count()), p.pause_stale,
                cell(p.pause_stale_oldest_ms, "%.0f").c_str(),
                cell(p.pause_first_ms, "%.0f").c_str(), p.pause_older_after);
        }
        const std::string name = "multi viewer zstd, " + p.host + ": ";
        const double shown = silent > 0 ? reporting / silent : bench::kMissing;
        const double first = p.paused ? p.pause_first_ms : bench::kMissing;
        const double older = p.paused ? static_cast<double>(p.pause_older_after) : bench::kMissing;
        if (p.host == "this build")
        {
            if (far)
            {
                bench::printGoal(
                    name + "far lossy link, reporting viewer's pictures / a silent one's", shown,
                    true, kFarShownGoal);
            }
            if (pause)
            {
                bench::printGoal(name + "after a pause, the first picture drawn after it, ms",
                                 first, false, kPauseFirstGoalMs);
                bench::printGoal(name + "after a pause, pictures older than that one after it",
                                 older, false, 0);
            }
        }
        else
        {
            if (far)
            {
                bench::printFigure(
                    name + "far lossy link, reporting viewer's pictures / a silent one's", shown);
            }
            if (pause)
            {
                bench::printFigure(name + "after a pause, the first picture drawn after it, ms",
                                   first);
                bench::printFigure(name + "after a pause, pictures older than that one after it",
                                   older);
            }
        }
        if (pause)
        {
            bench::printFigure(name + "after a pause, pictures from before it shown after it",
                               p.paused ? static_cast<double>(p.pause_stale) : bench::kMissing);
        }
        if (p.slow)
        {
            bench::printFigure(name + slowName(p.slow->slow) + "'s p50 ms",
                               bench::percentile(p.slow->slow_latencies_ms, 0.5));
            bench::printFigure(name + slowName(p.slow->slow) + "'s p95 ms",
                               bench::percentile(p.slow->slow_latencies_ms, 0.95));
            std::printf("zstd   %s: %s's p50 by second of the step:", p.host.c_str(),
                        slowName(p.slow->slow).c_str());
            for (const auto& [second, latencies] : p.slow->slow_latencies_by_second)
            {
                std::printf(" %d: %s (%zu)", second,
                            cell(bench::percentile(latencies, 0.5), "%.0f").c_str(),
                            latencies.size());
            }
            std::printf("\n");
        }
    }
    return 0;
}
