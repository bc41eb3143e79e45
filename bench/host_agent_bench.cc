// Frames from the desktop agent to the service: the fake desktop agent paints 1920 × 1080 frames,
// 5 % of the rows changed each time, into shared memory and announces them over its pipe; the
// service's end (DesktopSessionIpc) rebuilds each frame from the mapped block, checks it and
// hands it to its delegate, which answers with the request for the next capture. The baseline
// is a bare pipe channel on the same agent that maps the same blocks, reads the same
// announcements and answers them the same way, without the session. Both ask for frames as fast
// as the agent paints them. Throughput (frames per second) and latency (from the agent's paint
// to the delegate, read from the frame's stamp on the shared steady clock) are taken over
// several alternating runs.
//
// Both figures swing between runs by far more than the session's own cost: left to the
// scheduler, the agent and the receiver share a core in some runs and sit on two in others, and
// the frame rate differs by twice between the two. So the receiver runs on the first core this
// program may use and the agent on the others, on both sides alike; the runs come in pairs (a
// bare and a session run back to back, each pair in the other order than the one before), and
// each goal is the median over the pairs of the session's figure against the bare run's of the
// same pair, so that a change in the machine's load between pairs touches both sides of each.
// The spread of the pairs is printed beside it.

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/desktop/frame.h"
#include "base/ipc/ipc_channel.h"
#include "base/ipc/ipc_server.h"
#include "base/ipc/shared_memory.h"
#include "base/test/test_process.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"
#include "base/task_runner.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "host/service/desktop_session_ipc.h"
#include "host/shared/message_serialization.h"
#include "host/shared/test/fake_desktop_frames.h"

extern char** environ;

namespace {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
// 5 % of the rows.
constexpr int32_t kDirtyRows = 54;
// Frames per round, and rounds per run.
constexpr int kFramesPerRound = 100;
constexpr int64_t kRoundsPerRun = 3;
// The first frames paint the whole picture and fault its pages in; they are not measured.
constexpr int kWarmUpFrames = 5;
// Pairs of runs, a bare and a session run each.
constexpr int kPairs = 15;
constexpr std::chrono::seconds kTimeout{30};
// Far above the few milliseconds an agent takes to end once its pipe closes.
constexpr std::chrono::seconds kAgentEndTimeout{5};

// Frames per second and the median latency of each run, by "<receiver>/<pair>".
std::map<std::string, double> g_rates;
std::map<std::string, double> g_latencies_us;

std::string runName(const std::string& receiver, int64_t pair)
{
    return receiver + "/" + std::to_string(pair);
}

// The cores this program may run on, as it started: the receiver takes the first, the agent
// the others (all of them when there is only one).
cpu_set_t g_receiver_cores;
cpu_set_t g_agent_cores;

void splitCores()
{
    cpu_set_t all;
    CPU_ZERO(&all);
    CPU_ZERO(&g_receiver_cores);
    CPU_ZERO(&g_agent_cores);
    if (::sched_getaffinity(0, sizeof(all), &all) != 0)
        return;
    bool first = true;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    {
        if (!CPU_ISSET(cpu, &all))
            continue;
        CPU_SET(cpu, first ? &g_receiver_cores : &g_agent_cores);
        first = false;
    }
    if (CPU_COUNT(&g_agent_cores) == 0)
        g_agent_cores = g_receiver_cores;
}

// Pins the calling thread to |cores|, when known.
void pinTo(const cpu_set_t& cores)
{
    if (CPU_COUNT(&cores) > 0 && ::sched_setaffinity(0, sizeof(cores), &cores) != 0)
        std::perror("sched_setaffinity");
}

// The fake agent, started for one run.
class Agent
{
public:
    explicit Agent(const std::wstring& channel_id)
    {
        std::vector<std::string> args = {ORVINTA_FAKE_DESKTOP_AGENT,
                                         "--channel_id=" + base::utf8FromWide(channel_id),
                                         "--width=" + std::to_string(kWidth),
                                         "--height=" + std::to_string(kHeight),
                                         "--dirty_rows=" + std::to_string(kDirtyRows),
                                         "--capture_interval=0"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The agent inherits the spawning thread's cores; this thread takes its own back after.
        pinTo(g_agent_cores);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        pinTo(g_receiver_cores);
    }

    // The agent ends on its own once its pipe is closed, removing its shared-memory block (a
    // killed agent leaves it in /dev/shm), so the receiver must be gone before the agent. It is
    // killed only when it does not end (it never connected).
    ~Agent()
    {
        if (pid_ <= 0)
            return;
        if (base::test::waitForChildExit(pid_, kAgentEndTimeout))
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// What both receivers do with a frame: note when it came, and stop the loop after a round.
class FrameCounter
{
public:
    explicit FrameCounter(base::MessageLoop* loop) : loop_(loop) {}

    void startRound(int frames)
    {
        left_ = frames;
        measure_ = true;
    }

    void onFrame(std::chrono::steady_clock::time_point painted)
    {
        ++frames_;
        if (frames_ <= kWarmUpFrames)
        {
            if (frames_ == kWarmUpFrames)
                loop_->taskRunner()->postQuit();
            return;
        }
        if (!measure_)
            return;
        latencies_us_.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - painted)
                .count());
        if (--left_ == 0)
        {
            measure_ = false;
            loop_->taskRunner()->postQuit();
        }
    }

    void onEnded()
    {
        ended_ = true;
        loop_->taskRunner()->postQuit();
    }

    bool ended() const { return ended_; }
    bool warmedUp() const { return frames_ >= kWarmUpFrames; }
    std::vector<double>& latencies() { return latencies_us_; }

private:
    base::MessageLoop* loop_;
    int frames_ = 0;
    int left_ = 0;
    bool measure_ = false;
    bool ended_ = false;
    std::vector<double> latencies_us_;
};

// The measured receiver: the service's end of the pipe and a delegate that reads the stamp.
class SessionReceiver final : public host::DesktopSession::Delegate
{
public:
    SessionReceiver(std::unique_ptr<base::IpcChannel> channel, FrameCounter* counter)
        : counter_(counter),
          session_(std::make_unique<host::DesktopSessionIpc>(std::move(channel), this))
    {
        session_->start();
        session_->control(proto::internal::DesktopControl::ENABLE);
    }

    void onDesktopSessionStarted() final {}
    void onDesktopSessionStopped() final { counter_->onEnded(); }
    void onScreenCaptured(const base::Frame* frame, const base::MouseCursor*) final
    {
        if (frame)
            counter_->onFrame(host::test::paintTime(*frame));
    }
    void onAudioCaptured(const proto::AudioPacket&) final {}
    void onCursorPositionChanged(const proto::CursorPosition&) final {}
    void onScreenListChanged(const proto::ScreenList&) final {}
    void onDragEvent(const proto::DragEvent&) final {}
    void onInputStateEvent(const proto::InputStateEvent&) final {}
    void onSharingStopped(const std::string&) final {}

private:
    FrameCounter* counter_;
    std::unique_ptr<host::DesktopSessionIpc> session_;
};

// The baseline: the same pipe, the same blocks mapped, the same answer to each frame.
class BareReceiver final : public base::IpcChannel::Listener
{
public:
    BareReceiver(std::unique_ptr<base::IpcChannel> channel, FrameCounter* counter)
        : counter_(counter), channel_(std::move(channel))
    {
        channel_->setListener(this);
        channel_->resume();
        proto::internal::ServiceToDesktop enable;
        enable.mutable_control()->set_action(proto::internal::DesktopControl::ENABLE);
        channel_->send(host::serializeMessage(enable));
    }

    ~BareReceiver() final { channel_->setListener(nullptr); }

    void onIpcDisconnected() final { counter_->onEnded(); }

    void onIpcMessageReceived(const base::ByteArray& buffer) final
    {
        if (!incoming_.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
            return;
        if (incoming_.has_shared_buffer())
        {
            const int id = incoming_.shared_buffer().shared_buffer_id();
            if (incoming_.shared_buffer().type() == proto::internal::SharedBuffer::CREATE)
                blocks_[id] = base::SharedMemory::open(id, {});
            else
                blocks_.erase(id);
        }
        else if (incoming_.has_screen_captured())
        {
            auto block = blocks_.find(incoming_.screen_captured().frame().shared_buffer_id());
            if (block != blocks_.end() && block->second)
            {
                uint64_t stamp[2];
                std::memcpy(stamp, block->second->data(), sizeof(stamp));
                counter_->onFrame(std::chrono::steady_clock::time_point(
                    std::chrono::steady_clock::duration(static_cast<int64_t>(stamp[1]))));
            }
            outgoing_.mutable_next_screen_capture()->set_update_interval(
                host::DesktopSessionIpc::kCaptureInterval);
            channel_->send(host::serializeMessage(outgoing_));
        }
    }

private:
    FrameCounter* counter_;
    std::unique_ptr<base::IpcChannel> channel_;
    std::map<int, std::unique_ptr<base::SharedMemory>> blocks_;
    proto::internal::DesktopToService incoming_;
    proto::internal::ServiceToDesktop outgoing_;
};

// Takes the agent's connection.
class Acceptor final : public base::IpcServer::Delegate
{
public:
    explicit Acceptor(base::MessageLoop* loop) : loop_(loop) {}

    void onNewConnection(std::unique_ptr<base::IpcChannel> channel) final
    {
        channel_ = std::move(channel);
        loop_->taskRunner()->postQuit();
    }
    void onErrorOccurred() final {}

    std::unique_ptr<base::IpcChannel> channel_;

private:
    base::MessageLoop* loop_;
};

template <class Receiver>
void runFrames(benchmark::State& state, const std::string& receiver_name)
{
    const std::string name = runName(receiver_name, state.range(0));
    pinTo(g_receiver_cores);
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    const std::wstring channel_id = base::IpcServer::createUniqueId();
    Acceptor acceptor(&loop);
    auto server = std::make_unique<base::IpcServer>();
    if (!server->start(channel_id, &acceptor))
    {
        state.SkipWithError("server failed");
        return;
    }
    Agent agent(channel_id);
    if (!agent.started())
    {
        state.SkipWithError("agent not started");
        return;
    }

    auto timeout = [&loop]() { loop.taskRunner()->postDelayedTask(loop.quitClosure(), kTimeout); };
    timeout();
    loop.run();
    server.reset();
    if (!acceptor.channel_)
    {
        state.SkipWithError("agent did not connect");
        return;
    }

    FrameCounter counter(&loop);
    auto receiver = std::make_unique<Receiver>(std::move(acceptor.channel_), &counter);
    loop.run();
    if (!counter.warmedUp())
    {
        state.SkipWithError("no frames");
        return;
    }

    std::chrono::duration<double> total{0};
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        counter.startRound(kFramesPerRound);
        loop.run();
        total += std::chrono::steady_clock::now() - start;
        if (counter.ended())
        {
            state.SkipWithError("agent ended");
            return;
        }
    }

    const double frames = static_cast<double>(state.iterations() * kFramesPerRound);
    g_rates[name] = frames / total.count();
    g_latencies_us[name] = bench::median(counter.latencies());
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    receiver.reset();
}

void BM_BareChannel(benchmark::State& state)
{
    runFrames<BareReceiver>(state, "bare");
}

void BM_DesktopSessionIpc(benchmark::State& state)
{
    runFrames<SessionReceiver>(state, "session");
}

// Of every pair with both runs: |ours|'s figure over |baseline|'s when |ours_over_baseline|,
// else the other way round.
std::vector<double> pairRatios(const std::map<std::string, double>& figures,
                               bool ours_over_baseline)
{
    std::vector<double> ratios;
    for (int pair = 0; pair < kPairs; ++pair)
    {
        auto session = figures.find(runName("session", pair));
        auto bare = figures.find(runName("bare", pair));
        if (session == figures.end() || bare == figures.end() || session->second <= 0 ||
            bare->second <= 0)
            continue;
        ratios.push_back(ours_over_baseline ? session->second / bare->second
                                            : bare->second / session->second);
    }
    return ratios;
}

// The median of |receiver|'s runs, and their lowest and highest.
void printRuns(const std::string& label, const std::map<std::string, double>& figures,
               const std::string& receiver)
{
    std::vector<double> values;
    for (int pair = 0; pair < kPairs; ++pair)
    {
        auto found = figures.find(runName(receiver, pair));
        if (found != figures.end())
            values.push_back(found->second);
    }
    bench::printFigure(label, bench::median(values));
    if (!values.empty())
    {
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        std::printf("  (runs %.0f to %.0f)\n", *low, *high);
    }
}

// "NAME: R - 1 (goal <= G)" for R the median of the pairs' |ratios|, and their spread.
void printPairedOverhead(const std::string& name, const std::vector<double>& ratios, double goal)
{
    const double ratio = bench::median(ratios);
    bench::printGoal(name, ratio == bench::kMissing ? bench::kMissing : ratio - 1, false, goal);
    if (!ratios.empty())
    {
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("  (pairs %+.3f to %+.3f, %zu pairs)\n", *low - 1, *high - 1, ratios.size());
    }
}

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    // The agent and this process name their blocks alike: no "process" switch on either.
    base::CommandLine::init();
    splitCores();

    for (int pair = 0; pair < kPairs; ++pair)
    {
        const bool bare_first = pair % 2 == 0;
        for (int turn = 0; turn < 2; ++turn)
        {
            const bool bare = (turn == 0) == bare_first;
            benchmark::RegisterBenchmark(bare ? "BM_BareChannel" : "BM_DesktopSessionIpc",
                                         bare ? BM_BareChannel : BM_DesktopSessionIpc)
                ->Arg(pair)
                ->Iterations(kRoundsPerRun)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }

    benchmark::Initialize(&argc, argv);
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf(
        "1920x1080 frames, 5 %% of the rows changed, agent -> pipe and shared memory -> "
        "delegate (%d pairs of runs; goals are medians of the pairs' ratios)\n",
        kPairs);
    printRuns("frames/s, session", g_rates, "session");
    printRuns("frames/s, bare channel", g_rates, "bare");
    printPairedOverhead("throughput overhead, bare / session - 1", pairRatios(g_rates, false),
                        0.20);
    printRuns("p50 latency, session, us", g_latencies_us, "session");
    printRuns("p50 latency, bare channel, us", g_latencies_us, "bare");
    printPairedOverhead("p50 latency overhead, session / bare - 1",
                        pairRatios(g_latencies_us, true), 0.20);

    return 0;
}
