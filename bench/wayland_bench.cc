// GNOME on Wayland through the desktop backend beside the bare compositor interfaces, on one
// headless mutter in the same run, the tests' Wayland client fullscreen on it:
// - capture: the backend's frame source (a remote-desktop session of its own, the PipeWire
//   consumer, the copy into the agent's frame) beside a bare PipeWire consumer of a stream of the
//   same compositor, each in turn for a window while the client draws a new numbered picture
//   every 20 ms (above the stream's 30 per second); both are polled every 5 ms and count the
//   distinct pictures they see, and the time from the draw command to the first sight of each;
// - input: pointer moves through the backend's input injection beside bare
//   NotifyPointerMotionAbsolute calls on a session of its own, in alternating rounds;
// - the live session: Grunvel in process mode serving the compositor's session with the real Dorsk
//   and Skevi, the TLS test relay and Pallik (zstd), the desktop application played at both ends,
//   while the client shows the X live benchmark's editor (live_workloads.h: a pane of text that
//   scrolls a line and drifts a pixel every 40 ms), drawn on a private Xvfb of the compositor's
//   size and read back, each picture under its number in the client's marker cells, so that a
//   picture here changes what it changes on X; the latency runs from the show command to the
//   frame update that first shows the picture, and the pictures shown count against those drawn
//   (the last ones given time to arrive). The bare consumer watches the same pictures at the same
//   pace in the same run.
// Goals: capture pictures per second >= 0.9 of the bare consumer's; draw-to-frame p50 within
// 1.2 times the bare consumer's; moves per second >= 0.8 of the bare calls'; the live session's
// p50 within 10 ms of the bare consumer's p50 plus the mean wait for the host's next capture
// (half the capture interval), and within 30 ms of the bare consumer's p50; the live session
// shows >= 0.95 of the pictures drawn; the live session's bytes (the relay's count of the
// session's messages: the protocol around the packets and the client's replies included) <= 1.01
// times each drawn picture's changed blocks encoded once (zstd at the host's level), as the X
// live benchmark holds the same editor. Beside it: the changed blocks of the pictures the session
// showed, each against the one shown before, and what each frame update cost beyond them (its
// message's framing and the stamps of the frame's times).

#include "apps/test/live_session.h"
#include "apps/test/test_picture.h"
#include "base/codec/video_encoder_zstd.h"
#include "base/desktop/changed_block_filter.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/pixel_format.h"
#include "base/desktop/region.h"
#include "base/desktop/test/x11_screen.h"
#include "base/files/descriptor_io.h"
#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/test/mutter_screen_cast.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_process.h"
#include "base/test/wayland_test_client.h"
#include "base/test/wayland_test_picture.h"
#include "base/wayland/pipewire_stream.h"
#include "base/wayland/remote_desktop_session.h"
#include "base/wayland/wayland_desktop_backend.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "host/shared/capture_pacing.h"
#include "live_stages.h"
#include "proto/desktop.pb.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Last: it draws with X11, whose headers define macros (None, Bool, Status) that other headers
// use as names.
#include "live_workloads.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace picture = base::test::wayland_picture;

std::unique_ptr<base::test::MutterScreenCast> g_compositor;
std::unique_ptr<base::test::WaylandTestClient> g_client;
uint32_t g_number = 0;
// The live session's pictures shown, by stage (bench::live::kStageNames).
std::vector<double> g_stages_ms[bench::live::kStageCount];

// The client's pace: above the stream's 30 pictures a second, so that the stream sets the rate.
constexpr auto kDrawInterval = std::chrono::milliseconds(20);
// How often each side looks for a new picture: well above the stream's rate.
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// One side's window of a round.
constexpr auto kWindow = std::chrono::seconds(2);
// The live session's window, and the bare consumer's beside it.
constexpr auto kLiveWindow = std::chrono::seconds(10);
// After the live window, the time the last pictures drawn have to be shown: well above the
// session's p95, so that a picture counts as lost only when the host never sent it.
constexpr auto kLiveDrain = std::chrono::milliseconds(500);
// Moves per round of each input side; every call waits for the compositor's answer.
constexpr int kMovesPerRound = 32;

// The number the marker cells of a BGRx picture spell; none while the marker is not whole.
std::optional<uint32_t> numberIn(const uint8_t* pixels, int stride)
{
    uint32_t number = 0;
    for (int cell = 0; cell < picture::kMarkerCells; ++cell)
    {
        const uint8_t* pixel =
            pixels + static_cast<ptrdiff_t>(picture::kMarkerCellSize / 2) * stride +
            static_cast<ptrdiff_t>(cell * picture::kMarkerCellSize + picture::kMarkerCellSize / 2) *
                4;
        if (pixel[0] == 0xFF && pixel[1] == 0xFF && pixel[2] == 0xFF)
            number |= 1u << cell;
        else if (pixel[0] != 0 || pixel[1] != 0 || pixel[2] != 0)
            return std::nullopt;
    }
    return number;
}

struct Window
{
    double pictures_per_second = 0;
    std::vector<double> latencies_ms;
    int drawn = 0;
};

// Has the client draw a new picture every |interval| for |length| while |look| is asked every
// kPollInterval for the number of the newest picture it sees.
Window watch(const std::function<std::optional<uint32_t>()>& look,
             std::chrono::milliseconds interval = kDrawInterval,
             std::chrono::milliseconds length = kWindow)
{
    Window window;
    std::map<uint32_t, Clock::time_point> drawn;
    std::optional<uint32_t> last_seen;
    int seen = 0;
    const Clock::time_point begin = Clock::now();
    Clock::time_point next_draw = begin;
    while (Clock::now() < begin + length)
    {
        if (Clock::now() >= next_draw)
        {
            // The marker spells 16 bits; 0 is the client's first picture.
            g_number = (g_number % 0xFFFF) + 1;
            g_client->command("draw " + std::to_string(g_number));
            drawn[g_number] = Clock::now();
            ++window.drawn;
            next_draw += interval;
        }
        const std::optional<uint32_t> number = look();
        if (number && number != last_seen)
        {
            last_seen = number;
            ++seen;
            if (const auto at = drawn.find(*number); at != drawn.end())
            {
                window.latencies_ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - at->second).count());
                drawn.erase(drawn.begin(), std::next(at));
            }
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    window.pictures_per_second = seen / std::chrono::duration<double>(length).count();
    return window;
}

std::unique_ptr<base::wayland::RemoteDesktopSession> startSession()
{
    base::wayland::RemoteDesktopSession::Options options;
    options.bus_address = g_compositor->busAddress();
    base::wayland::RemoteDesktopSession::Error error;
    return base::wayland::RemoteDesktopSession::start(options, &error);
}

// A bare PipeWire consumer of the compositor's stream on a session of its own; |look| answers
// the number of the newest picture it has. Null when the compositor gives no stream.
struct BareConsumer
{
    static std::unique_ptr<BareConsumer> start()
    {
        auto consumer = std::make_unique<BareConsumer>();
        consumer->session = startSession();
        if (!consumer->session)
            return nullptr;
        base::wayland::PipeWireStream::Options options;
        options.node_id = consumer->session->streams().front().node_id;
        consumer->stream = base::wayland::PipeWireStream::start(options);
        if (!consumer->stream)
            return nullptr;
        return consumer;
    }

    std::optional<uint32_t> look()
    {
        if (stream->takePicture(&picture))
            has_picture = true;
        if (!has_picture)
            return std::nullopt;
        return numberIn(picture.pixels.data(), picture.size.width() * 4);
    }

    std::unique_ptr<base::wayland::RemoteDesktopSession> session;
    std::unique_ptr<base::wayland::PipeWireStream> stream;
    base::wayland::PipeWireStream::Picture picture;
    bool has_picture = false;
};

void BM_WaylandCaptureOverBareConsumer(benchmark::State& state)
{
    base::wayland::WaylandDesktopBackend backend(g_compositor->busAddress());
    std::unique_ptr<base::FrameSource> source =
        backend.createFrameSource(base::DesktopBackend::kWholeDesktop);
    std::unique_ptr<BareConsumer> bare = BareConsumer::start();
    if (!source || !bare)
    {
        state.SkipWithError("no screen cast");
        return;
    }
    const base::Rect rect = source->rect();
    std::unique_ptr<base::FrameSimple> frame =
        base::FrameSimple::create(rect.size(), base::PixelFormat::ARGB());
    if (!frame)
    {
        state.SkipWithError("no frame");
        return;
    }

    auto ours = [&]() -> std::optional<uint32_t> {
        if (source->captureFrame(frame.get()) != base::FrameSource::Result::CAPTURED)
            return std::nullopt;
        return numberIn(frame->frameData(), frame->stride());
    };
    auto theirs = [&]() { return bare->look(); };

    std::vector<double> ours_rate, bare_rate, ours_latency, bare_latency;
    bool ours_first = true;
    for (auto _ : state)
    {
        for (int turn = 0; turn < 2; ++turn)
        {
            const bool run_ours = (turn == 0) == ours_first;
            Window window = watch(run_ours ? std::function(ours) : std::function(theirs));
            (run_ours ? ours_rate : bare_rate).push_back(window.pictures_per_second);
            std::vector<double>& latency = run_ours ? ours_latency : bare_latency;
            latency.insert(latency.end(), window.latencies_ms.begin(), window.latencies_ms.end());
        }
        ours_first = !ours_first;
    }
    const double ours_fps = bench::median(ours_rate);
    const double bare_fps = bench::median(bare_rate);
    state.counters["backend_fps"] = ours_fps;
    state.counters["bare_fps"] = bare_fps;
    state.counters["fps_ratio"] = bare_fps > 0 ? ours_fps / bare_fps : bench::kMissing;
    const double ours_p50 = bench::median(ours_latency);
    const double bare_p50 = bench::median(bare_latency);
    state.counters["backend_p50_ms"] = ours_p50;
    state.counters["bare_p50_ms"] = bare_p50;
    state.counters["p50_ratio"] = bare_p50 > 0 ? ours_p50 / bare_p50 : bench::kMissing;
}
BENCHMARK(BM_WaylandCaptureOverBareConsumer)
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_WaylandInputOverBareNotify(benchmark::State& state)
{
    base::wayland::WaylandDesktopBackend backend(g_compositor->busAddress());
    std::unique_ptr<base::InputInjection> injection = backend.createInputInjection();
    std::unique_ptr<base::wayland::RemoteDesktopSession> bare = startSession();
    if (!injection || !bare)
    {
        state.SkipWithError("no remote-desktop session");
        return;
    }
    const std::string stream = bare->streams().front().path;
    bench::Samples seconds;
    int64_t count = 0;
    for (auto _ : state)
    {
        const bool ok = bench::timeAlternately(
            &seconds, "injection",
            [&] {
                for (int i = 0; i < kMovesPerRound; ++i)
                {
                    if (!injection->movePointer(
                            base::Point(100 + static_cast<int>(count++ % 512), 200)))
                        return false;
                }
                return true;
            },
            "bare",
            [&] {
                for (int i = 0; i < kMovesPerRound; ++i)
                {
                    if (!bare->notifyPointerMotionAbsolute(
                            stream, 100 + static_cast<double>(count++ % 512), 300))
                        return false;
                }
                return true;
            });
        if (!ok)
        {
            state.SkipWithError("a move was refused");
            return;
        }
    }
    state.counters["ratio"] = bench::medianRatio(seconds, "bare", "injection");
    state.counters["injection_moves/s"] = kMovesPerRound / bench::median(seconds["injection"]);
    state.counters["bare_moves/s"] = kMovesPerRound / bench::median(seconds["bare"]);
}
BENCHMARK(BM_WaylandInputOverBareNotify)
    ->Iterations(100)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The X live benchmark's editor (live_workloads.h) drawn on a private Xvfb of the compositor's
// size and read back, so that the client shows the same pictures as the X benchmark's session
// sends: from one picture to the next the pane scrolls a line and drifts a pixel. Every restart
// draws the same pictures again.
class EditorPictures
{
public:
    // Null after a line on standard error when the X server cannot be started or the pane does not
    // fit the screen.
    static std::unique_ptr<EditorPictures> start(const base::Size& size)
    {
        std::unique_ptr<EditorPictures> pictures(new EditorPictures(size));
        base::test::Xvfb::Options options;
        options.width = size.width();
        options.height = size.height();
        // The screen makes its server the process's display; the programs this benchmark starts
        // are the compositor session's and keep the display they had.
        const char* display = std::getenv("DISPLAY");
        const std::optional<std::string> kept =
            display ? std::optional<std::string>(display) : std::nullopt;
        pictures->screen_ = base::test::X11Screen::start(options);
        if (kept)
            ::setenv("DISPLAY", kept->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
        if (!pictures->screen_)
        {
            std::fprintf(stderr, "the editor's X server did not start\n");
            return nullptr;
        }
        pictures->workload_ =
            std::make_unique<bench::live::EditorWorkload>(pictures->screen_.get());
        if (!base::Rect::makeSize(size).containsRect(pictures->workload_->area()))
        {
            std::fprintf(stderr, "the editor's pane does not fit a %dx%d screen\n", size.width(),
                         size.height());
            return nullptr;
        }
        return pictures;
    }

    std::chrono::milliseconds interval() const { return workload_->interval(); }

    // Draws the starting picture (step 0).
    bool restart()
    {
        step_ = 0;
        return workload_->start() && read(base::Rect::makeSize(size_));
    }
    // Draws the next picture.
    bool step()
    {
        ++step_;
        return workload_->step() && read(workload_->area());
    }
    // Steps on to picture |step|; false when it is behind.
    bool stepTo(int step)
    {
        while (step_ < step)
        {
            if (!this->step())
                return false;
        }
        return step_ == step;
    }
    int stepNumber() const { return step_; }

    // Writes the picture to |path| (XRGB8888 rows), put in place by a rename: a reader of the
    // path has this picture or the one before whole.
    bool writeTo(const std::string& path) const
    {
        const std::string part = path + ".part";
        const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const bool written = base::writeDescriptor(
            fd, std::string_view(reinterpret_cast<const char*>(pixels_.data()),
                                 pixels_.size() * sizeof(uint32_t)));
        return ::close(fd) == 0 && written && ::rename(part.c_str(), path.c_str()) == 0;
    }

    // The picture under picture |number|'s marker cells, as the client shows it.
    void paint(base::Frame* frame, uint32_t number) const
    {
        for (int y = 0; y < size_.height(); ++y)
        {
            auto* row = reinterpret_cast<uint32_t*>(frame->frameDataAtPos(base::Point(0, y)));
            std::memcpy(
                row, pixels_.data() + static_cast<size_t>(y) * static_cast<size_t>(size_.width()),
                static_cast<size_t>(size_.width()) * sizeof(uint32_t));
            for (int x = 0; picture::inMarker(x, y) && x < size_.width(); ++x)
                row[x] = picture::pixelAt(number, x, y, size_.width(), size_.height());
        }
    }

private:
    explicit EditorPictures(const base::Size& size)
        : size_(size),
          pixels_(static_cast<size_t>(size.width()) * static_cast<size_t>(size.height()))
    {}

    // Takes |area| of the X server's screen into the picture.
    bool read(const base::Rect& area)
    {
        const std::vector<uint32_t> read = bench::live::readBack(screen_.get(), area);
        if (read.empty())
            return false;
        for (int y = 0; y < area.height(); ++y)
        {
            uint32_t* row =
                pixels_.data() +
                static_cast<size_t>(area.top() + y) * static_cast<size_t>(size_.width()) +
                static_cast<size_t>(area.left());
            for (int x = 0; x < area.width(); ++x)
                row[x] = picture::kBlack |
                         read[static_cast<size_t>(y) * static_cast<size_t>(area.width()) +
                              static_cast<size_t>(x)];
        }
        return true;
    }

    base::Size size_;
    std::unique_ptr<base::test::X11Screen> screen_;
    std::unique_ptr<bench::live::EditorWorkload> workload_;
    std::vector<uint32_t> pixels_;
    int step_ = 0;
};

// A picture of the editor shown: its number and its step.
struct EditorPicture
{
    uint32_t number = 0;
    int step = 0;
};

// What the live session showed of the pictures drawn.
struct LiveWindow
{
    // Of each picture shown, the time from its show command to its first sight.
    std::vector<double> latencies_ms;
    int drawn = 0;
    // The picture shown before the window, those drawn in it and those shown, in order.
    EditorPicture shown_before;
    std::vector<EditorPicture> pictures;
    std::vector<EditorPicture> shown;
    // What the relay carried from the first draw to the end of the drain, over how long, and the
    // frame updates the client made of it.
    uint64_t bytes = 0;
    double seconds = 0;
    size_t updates = 0;
};

// Has the client show the editor's picture now as its next number, written to one of two files
// of |folder| in turn (the client reads a file when the command comes, long before the file's
// next picture). Answers the number; none when the file or the command failed.
std::optional<uint32_t> showEditorPicture(const EditorPictures& pictures,
                                          const base::test::ScratchDir& folder)
{
    g_number = (g_number % 0xFFFF) + 1;
    const std::string path = folder.file("editor-" + std::to_string(g_number % 2));
    if (!pictures.writeTo(path))
    {
        std::fprintf(stderr, "the editor's picture cannot be written to %s\n", path.c_str());
        return std::nullopt;
    }
    if (!g_client->command("show " + std::to_string(g_number) + " " + path))
        return std::nullopt;
    return g_number;
}

// The editor's pictures drawn from the one shown on, one each interval until a time, on a thread
// of its own, as a user's program draws beside the viewer: the thread that looks for the pictures
// only looks, and the time a picture takes to be seen is not the drawing's and reading back's.
// The editor and the client are the drawing thread's until it is joined.
class EditorDrawing
{
public:
    struct Drawn
    {
        Clock::time_point at;
        int step = 0;
    };

    EditorDrawing(EditorPictures* editor, const base::test::ScratchDir& folder,
                  Clock::time_point finish)
        : thread_([this, editor, &folder, finish] { draw(editor, folder, finish); })
    {}
    ~EditorDrawing() { join(); }

    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    bool failed() const { return failed_; }

    // The draw of picture |number|, forgetting it and those drawn before; none when it was not
    // drawn or is forgotten.
    std::optional<Drawn> take(uint32_t number)
    {
        const std::lock_guard lock(mutex_);
        const auto at = waiting_.find(number);
        if (at == waiting_.end())
            return std::nullopt;
        const Drawn drawn = at->second;
        waiting_.erase(waiting_.begin(), std::next(at));
        return drawn;
    }

    // The pictures drawn, in order.
    std::vector<EditorPicture> pictures() const
    {
        const std::lock_guard lock(mutex_);
        return pictures_;
    }

private:
    void draw(EditorPictures* editor, const base::test::ScratchDir& folder,
              Clock::time_point finish)
    {
        for (Clock::time_point next = Clock::now(); next < finish; next += editor->interval())
        {
            std::this_thread::sleep_until(next);
            std::optional<uint32_t> number;
            if (editor->step())
                number = showEditorPicture(*editor, folder);
            if (!number)
            {
                failed_ = true;
                return;
            }
            const std::lock_guard lock(mutex_);
            waiting_[*number] = {Clock::now(), editor->stepNumber()};
            pictures_.push_back({*number, editor->stepNumber()});
        }
    }

    mutable std::mutex mutex_;
    // The pictures drawn and not yet seen, by number; all drawn, in order.
    std::map<uint32_t, Drawn> waiting_;
    std::vector<EditorPicture> pictures_;
    std::atomic<bool> failed_ = false;
    // Last: it starts drawing at once.
    std::thread thread_;
};

// Has the client draw the editor's pictures from the one shown on for |length| while |look| is
// asked every kPollInterval for the number of the newest picture it sees. None when drawing failed.
std::optional<Window> watchEditor(const std::function<std::optional<uint32_t>()>& look,
                                  EditorPictures* editor, const base::test::ScratchDir& folder,
                                  std::chrono::milliseconds length)
{
    Window window;
    std::optional<uint32_t> last_seen;
    int seen = 0;
    const Clock::time_point finish = Clock::now() + length;
    EditorDrawing drawing(editor, folder, finish);
    while (Clock::now() < finish && !drawing.failed())
    {
        const std::optional<uint32_t> number = look();
        if (number && number != last_seen)
        {
            last_seen = number;
            ++seen;
            if (const std::optional<EditorDrawing::Drawn> drawn = drawing.take(*number))
            {
                window.latencies_ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - drawn->at).count());
            }
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    drawing.join();
    if (drawing.failed())
        return std::nullopt;
    window.drawn = static_cast<int>(drawing.pictures().size());
    window.pictures_per_second = seen / std::chrono::duration<double>(length).count();
    return window;
}

// Each of |list|'s editor pictures sent once after |before|, at the compositor's size, encoded as
// the host encodes the editor's session (zstd at level 8): the bytes of the video packets.
struct OnceBytes
{
    // Its blocks that differ from the picture before: each change's own pixels.
    uint64_t changed_blocks = 0;
    // Narrowed as the host narrows it (mostly changed bands whole).
    uint64_t host_narrowing = 0;
};

// Draws the editor's pictures again from its start; none when drawing failed.
std::optional<OnceBytes> onceBytes(EditorPictures* editor, const EditorPicture& before,
                                   const std::vector<EditorPicture>& list)
{
    const base::Size size(g_compositor->monitorWidth(), g_compositor->monitorHeight());
    std::unique_ptr<base::Frame> pictures[2] = {
        base::FrameSimple::create(size, base::PixelFormat::ARGB()),
        base::FrameSimple::create(size, base::PixelFormat::ARGB())};
    struct Way
    {
        base::ChangedBlockFilter filter;
        base::VideoEncoderZstd encoder{base::PixelFormat::ARGB(), 8};
        uint64_t bytes = 0;
    };
    Way ways[2] = {{base::ChangedBlockFilter(base::ChangedBlockFilter::Bands::CHANGED_BLOCKS_ONLY)},
                   {base::ChangedBlockFilter()}};
    if (!editor->restart() || !editor->stepTo(before.step))
        return std::nullopt;
    editor->paint(pictures[0].get(), before.number);
    // The encoders start with the whole picture, as the viewer's session did before the window.
    pictures[0]->updatedRegion()->addRect(base::Rect::makeSize(size));
    for (Way& way : ways)
    {
        proto::VideoPacket first;
        way.encoder.encode(pictures[0].get(), &first);
    }
    int current = 0;
    for (const EditorPicture& next : list)
    {
        if (!editor->stepTo(next.step))
            return std::nullopt;
        const base::Frame& previous = *pictures[current];
        current = 1 - current;
        base::Frame* picture = pictures[current].get();
        editor->paint(picture, next.number);
        for (Way& way : ways)
        {
            picture->updatedRegion()->clear();
            picture->updatedRegion()->addRect(base::Rect::makeSize(size));
            way.filter.narrow(previous, *picture, picture->updatedRegion());
            if (picture->constUpdatedRegion().isEmpty())
                continue;
            proto::VideoPacket packet;
            way.encoder.encode(picture, &packet);
            way.bytes += packet.ByteSizeLong();
        }
    }
    return OnceBytes{ways[0].bytes, ways[1].bytes};
}

// The whole product on the compositor's session for kLiveWindow at the editor's pace, and
// kLiveDrain more without drawing. Nothing when the session failed.
std::optional<LiveWindow> runLiveSession(base::test::TestRelay* relay, pid_t leader,
                                         EditorPictures* editor,
                                         const base::test::ScratchDir& folder)
{
    // The editor's starting picture is on the screen before the session starts, as the X
    // benchmark's is.
    LiveWindow window;
    if (!editor->restart())
        return std::nullopt;
    const std::optional<uint32_t> first = showEditorPicture(*editor, folder);
    if (!first || !g_client->waitForDrawn(*first, std::chrono::seconds(10)))
        return std::nullopt;
    window.shown_before = {*first, 0};

    apps::test::LiveSession::Options options;
    options.grunvel = ORVINTA_GRUNVEL_PATH;
    options.pallik = ORVINTA_PALLIK_PATH;
    options.relay_port = relay->port();
    options.encoding = proto::VIDEO_ENCODING_ZSTD;
    options.session_type = "wayland";
    options.session_leader = leader;
    apps::test::LiveSession session(options);
    if (!session.start())
    {
        std::fprintf(stderr, "the live session did not start: %s\n", session.error().c_str());
        return std::nullopt;
    }

    std::optional<uint32_t> last_shown;
    const uint64_t bytes_before = relay->bytesRelayed();
    const size_t updates_before = session.updateCount();
    const Clock::time_point begin = Clock::now();
    const Clock::time_point finish = begin + kLiveWindow;
    const Clock::time_point drained = finish + kLiveDrain;
    EditorDrawing drawing(editor, folder, finish);
    auto on_frame = [&](const apps::test::LiveSession::Frame& frame) {
        const std::optional<uint32_t> number = apps::test::TestPicture::waylandNumberIn(frame);
        if (!number || number == last_shown)
            return;
        const std::optional<EditorDrawing::Drawn> drawn = drawing.take(*number);
        if (!drawn)
            return;
        last_shown = number;
        window.shown.push_back({*number, drawn->step});
        const std::vector<double> stages = bench::live::stagesOf(frame, drawn->at);
        for (size_t i = 0; i < stages.size(); ++i)
            g_stages_ms[i].push_back(stages[i]);
        window.latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - drawn->at).count());
    };
    // Short slices: a failed drawing ends the window soon.
    constexpr auto kHandlingSlice = std::chrono::milliseconds(20);
    while (Clock::now() < drained && session.connectionFailure().empty() && !drawing.failed())
        session.runFor(kHandlingSlice, on_frame);
    drawing.join();
    if (drawing.failed())
        return std::nullopt;
    window.pictures = drawing.pictures();
    window.drawn = static_cast<int>(window.pictures.size());
    window.bytes = relay->bytesRelayed() - bytes_before;
    window.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    window.updates = session.updateCount() - updates_before;
    const bool connected = session.connectionFailure().empty();
    session.destroySessions();
    if (!session.end() || !connected)
        return std::nullopt;
    return window;
}

void BM_WaylandLiveSessionOverBareConsumer(benchmark::State& state)
{
    std::unique_ptr<base::test::TestRelay> relay = base::test::startTlsRelay();
    base::test::ScratchDir root;
    base::test::ScopedEnvironmentVariable root_variable("ORVINTA_ROOT", root.path());
    base::test::ScratchDir ipc;
    base::test::ScopedEnvironmentVariable ipc_variable("ORVINTA_IPC_DIR", ipc.path());
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    // The session's leader has the variables GNOME gives its session.
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "XDG_SESSION_TYPE=wayland"};
    for (const std::string& variable : g_compositor->clientEnvironment())
        argv.push_back(variable);
    argv.insert(argv.end(), {"/bin/sleep", "100000"});
    std::unique_ptr<base::test::TestProcess> leader = base::test::TestProcess::start(argv);
    if (!relay || !leader)
    {
        state.SkipWithError("no relay or session leader");
        return;
    }
    std::unique_ptr<EditorPictures> editor = EditorPictures::start(
        base::Size(g_compositor->monitorWidth(), g_compositor->monitorHeight()));
    if (!editor)
    {
        state.SkipWithError("no editor");
        return;
    }
    base::test::ScratchDir pictures_folder;

    std::vector<double> live_ms, bare_ms;
    int live_drawn = 0;
    double live_bytes = 0;
    double once_bytes = 0;
    double narrowed_bytes = 0;
    double shown_once_bytes = 0;
    double live_seconds = 0;
    double live_updates = 0;
    int bare_drawn = 0;
    for (auto _ : state)
    {
        std::optional<LiveWindow> live =
            runLiveSession(relay.get(), leader->pid(), editor.get(), pictures_folder);
        if (!live)
        {
            state.SkipWithError("the live session failed");
            return;
        }
        live_ms.insert(live_ms.end(), live->latencies_ms.begin(), live->latencies_ms.end());
        live_drawn += live->drawn;
        live_bytes += static_cast<double>(live->bytes);
        live_seconds += live->seconds;
        live_updates += static_cast<double>(live->updates);
        const std::optional<OnceBytes> once =
            onceBytes(editor.get(), live->shown_before, live->pictures);
        const std::optional<OnceBytes> shown_once =
            onceBytes(editor.get(), live->shown_before, live->shown);
        if (!once || !shown_once)
        {
            state.SkipWithError("the editor's pictures could not be drawn again");
            return;
        }
        once_bytes += static_cast<double>(once->changed_blocks);
        narrowed_bytes += static_cast<double>(once->host_narrowing);
        shown_once_bytes += static_cast<double>(shown_once->changed_blocks);
        // The consumer's stream only for its window: the compositor fills every stream it casts,
        // and a second one would slow the live session's.
        std::unique_ptr<BareConsumer> bare = BareConsumer::start();
        if (!bare)
        {
            state.SkipWithError("no bare consumer");
            return;
        }
        // The same pictures from the editor's start.
        if (!editor->restart())
        {
            state.SkipWithError("the editor could not start again");
            return;
        }
        const std::optional<uint32_t> first = showEditorPicture(*editor, pictures_folder);
        if (!first || !g_client->waitForDrawn(*first, std::chrono::seconds(10)))
        {
            state.SkipWithError("the editor's first picture was not shown");
            return;
        }
        const std::optional<Window> window =
            watchEditor([&] { return bare->look(); }, editor.get(), pictures_folder, kLiveWindow);
        if (!window)
        {
            state.SkipWithError("the editor's pictures could not be drawn");
            return;
        }
        bare_ms.insert(bare_ms.end(), window->latencies_ms.begin(), window->latencies_ms.end());
        bare_drawn += window->drawn;
    }
    state.counters["live_p50_ms"] = bench::median(live_ms);
    state.counters["live_p95_ms"] = bench::percentile(live_ms, 0.95);
    state.counters["live_shown"] = static_cast<double>(live_ms.size());
    state.counters["live_drawn"] = live_drawn;
    state.counters["bare_p50_ms"] = bench::median(bare_ms);
    state.counters["bare_shown"] = static_cast<double>(bare_ms.size());
    state.counters["bare_drawn"] = bare_drawn;
    state.counters["live_bytes_per_s"] = live_seconds > 0 ? live_bytes / live_seconds : 0;
    state.counters["once_bytes_per_s"] = live_seconds > 0 ? once_bytes / live_seconds : 0;
    state.counters["narrowed_bytes_per_s"] = live_seconds > 0 ? narrowed_bytes / live_seconds : 0;
    state.counters["live_updates"] = live_updates;
    state.counters["live_seconds"] = live_seconds;
    state.counters["shown_once_bytes_per_s"] =
        live_seconds > 0 ? shown_once_bytes / live_seconds : 0;
}
BENCHMARK(BM_WaylandLiveSessionOverBareConsumer)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    benchmark::Initialize(&argc, argv);
    g_compositor = base::test::MutterScreenCast::start();
    if (!g_compositor)
    {
        std::fprintf(stderr, "the test compositor could not be started (scripts/setup.sh)\n");
        return 1;
    }
    g_client = base::test::WaylandTestClient::start(g_compositor->waylandDisplay(),
                                                    g_compositor->runtimeDir());
    if (!g_client || !g_client->waitForDrawn(0, std::chrono::seconds(30)))
    {
        std::fprintf(stderr, "the Wayland client did not start\n");
        return 1;
    }

    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_client.reset();
    g_compositor.reset();

    const std::string capture = "BM_WaylandCaptureOverBareConsumer/real_time";
    std::printf("\nGNOME on Wayland (headless mutter 1280x720, a new picture every 20 ms):\n");
    bench::printGoal("backend pictures/s / bare PipeWire consumer pictures/s",
                     reporter.counter(capture, "fps_ratio"), true, 0.9);
    bench::printFigure("  backend pictures/s", reporter.counter(capture, "backend_fps"));
    bench::printFigure("  bare consumer pictures/s", reporter.counter(capture, "bare_fps"));
    bench::printGoal("backend draw-to-frame p50 / bare consumer's",
                     reporter.counter(capture, "p50_ratio"), false, 1.2);
    bench::printFigure("  backend draw-to-frame p50 (ms)",
                       reporter.counter(capture, "backend_p50_ms"));
    bench::printFigure("  bare consumer draw-to-frame p50 (ms)",
                       reporter.counter(capture, "bare_p50_ms"));
    const std::string input = "BM_WaylandInputOverBareNotify/real_time";
    bench::printGoal("backend moves/s / bare NotifyPointerMotionAbsolute moves/s",
                     reporter.counter(input, "ratio"), true, 0.8);
    bench::printFigure("  backend moves/s", reporter.counter(input, "injection_moves/s"));
    bench::printFigure("  bare moves/s", reporter.counter(input, "bare_moves/s"));
    const std::string live = "BM_WaylandLiveSessionOverBareConsumer/real_time";
    // A picture waits for the host's next capture half an interval on average.
    const double mean_capture_wait_ms =
        std::chrono::duration<double, std::milli>(host::kScreenCaptureInterval).count() / 2;
    const double live_p50 = reporter.counter(live, "live_p50_ms");
    const double bare_p50 = reporter.counter(live, "bare_p50_ms");
    std::printf(
        "\nThe live session on GNOME on Wayland (zstd, the X live benchmark's editor, a new "
        "picture every 40 ms):\n");
    bench::printGoal("live p50 - (bare consumer p50 + mean capture wait) (ms)",
                     live_p50 == bench::kMissing || bare_p50 == bench::kMissing
                         ? bench::kMissing
                         : live_p50 - (bare_p50 + mean_capture_wait_ms),
                     false, 10);
    const double shown = reporter.counter(live, "live_shown");
    const double drawn = reporter.counter(live, "live_drawn");
    bench::printGoal("live pictures shown / drawn",
                     shown == bench::kMissing || drawn == bench::kMissing || drawn <= 0
                         ? bench::kMissing
                         : shown / drawn,
                     true, 0.95);
    bench::printGoal("live p50 - bare consumer p50 (ms)",
                     live_p50 == bench::kMissing || bare_p50 == bench::kMissing
                         ? bench::kMissing
                         : live_p50 - bare_p50,
                     false, 30);
    const double live_bytes = reporter.counter(live, "live_bytes_per_s");
    const double once_bytes = reporter.counter(live, "once_bytes_per_s");
    bench::printGoal(
        "live session editor, zstd: KB/s / the changed blocks once per picture",
        live_bytes == bench::kMissing || once_bytes == bench::kMissing || once_bytes <= 0
            ? bench::kMissing
            : live_bytes / once_bytes,
        false, 1.01);
    bench::printFigure("  live session KB/s",
                       live_bytes == bench::kMissing ? bench::kMissing : live_bytes / 1000);
    bench::printFigure("  the changed blocks once per picture, KB/s",
                       once_bytes == bench::kMissing ? bench::kMissing : once_bytes / 1000);
    const double narrowed_bytes = reporter.counter(live, "narrowed_bytes_per_s");
    bench::printFigure("  the host's narrowing once per picture, KB/s",
                       narrowed_bytes == bench::kMissing ? bench::kMissing : narrowed_bytes / 1000);
    const double shown_once_bytes = reporter.counter(live, "shown_once_bytes_per_s");
    bench::printFigure(
        "  the changed blocks once per picture shown, KB/s",
        shown_once_bytes == bench::kMissing ? bench::kMissing : shown_once_bytes / 1000);
    bench::printFigure("  live session KB/s / the changed blocks once per picture shown",
                       live_bytes == bench::kMissing || shown_once_bytes == bench::kMissing ||
                               shown_once_bytes <= 0
                           ? bench::kMissing
                           : live_bytes / shown_once_bytes);
    // What each frame update cost beyond its picture's blocks: the message's framing, its
    // encryption and its stamps of the frame's times, and the client's replies.
    const double updates = reporter.counter(live, "live_updates");
    const double seconds = reporter.counter(live, "live_seconds");
    bench::printFigure("  live session bytes beyond them per frame update",
                       live_bytes == bench::kMissing || shown_once_bytes == bench::kMissing ||
                               updates == bench::kMissing || updates <= 0 ||
                               seconds == bench::kMissing
                           ? bench::kMissing
                           : (live_bytes - shown_once_bytes) * seconds / updates);
    bench::printFigure("  live frame updates", updates);
    bench::printFigure("  live draw-to-frame p50 (ms)", live_p50);
    bench::printFigure("  live draw-to-frame p95 (ms)", reporter.counter(live, "live_p95_ms"));
    bench::printFigure("  live pictures shown", shown);
    bench::printFigure("  live pictures drawn", drawn);
    bench::printFigure("  bare consumer pictures seen", reporter.counter(live, "bare_shown"));
    bench::printFigure("  bare consumer pictures drawn", reporter.counter(live, "bare_drawn"));
    bench::printFigure("  bare consumer draw-to-frame p50 (ms)", bare_p50);
    bench::printFigure("  mean capture wait (ms)", mean_capture_wait_ms);
    std::printf("  stages p50/p95 ms:");
    for (size_t i = 0; i < bench::live::kStageCount; ++i)
    {
        std::printf(" %s %.1f/%.1f", bench::live::kStageNames[i],
                    bench::percentile(g_stages_ms[i], 0.5),
                    bench::percentile(g_stages_ms[i], 0.95));
    }
    std::printf("\n");
    return 0;
}
