// Task loops beside bare queues doing the same work, in the same run:
// - throughput: the benchmark thread posts a batch of small tasks to another thread and waits
//   until the last one has run;
//     TYPE_ASIO loop     vs boost::asio::post into a bare io_context run by a thread;
//     TYPE_DEFAULT loop  vs a mutex-and-condition-variable queue that takes one task at a time,
//                        and vs one that takes every queued task at once, as the loop does;
// - ping-pong: two threads' loops pass one task back and forth, each hop posting the next to the
//   other thread, beside two bare io_contexts (TYPE_ASIO) and two bare condition-variable queues
//   (TYPE_DEFAULT) doing the same; the latency of a post to a waiting thread.
// Every case runs a fixed amount of work per run, the cases run in turn several times, and the
// figures are ratios of the medians of their runs, so that a change in the machine's load touches
// a loop and its baselines alike.

#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"
#include "base/threading/thread.h"
#include "bench_environment.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

// Tasks posted per iteration of a throughput run: large enough that the consumer runs in batches.
constexpr int kTasksPerIteration = 10000;
constexpr int64_t kThroughputIterations = 50;

// Round trips (two posts each) per iteration of a ping-pong run.
constexpr int kRoundTripsPerIteration = 2000;
constexpr int64_t kPingPongIterations = 15;

// Every case runs this many times, in turn with the others.
constexpr int kAlternations = 9;

// Tasks (or round trips) per second of every run, by case.
bench::Samples g_rates;

using Post = std::function<void(std::function<void()>)>;

// Times the runs of |state| and records |units_per_iteration| units per iteration under |name|.
template <typename Body>
void timeRun(benchmark::State& state, const std::string& name, int units_per_iteration, Body&& body)
{
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        body();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double units = static_cast<double>(state.iterations()) * units_per_iteration;
    if (seconds > 0)
        g_rates[name].push_back(units / seconds);
    state.SetItemsProcessed(static_cast<int64_t>(units));
}

// Posts batches of tasks through |post| and waits until the last of each has run.
void runBatches(benchmark::State& state, const std::string& name, const Post& post)
{
    int counter = 0; // touched only by the consumer thread
    timeRun(state, name, kTasksPerIteration, [&]() {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        for (int i = 0; i < kTasksPerIteration - 1; ++i)
            post([&counter]() { ++counter; });
        post([&counter, &done]() {
            ++counter;
            done.set_value();
        });
        finished.wait();
    });
    benchmark::DoNotOptimize(counter);
}

// Passes one task back and forth between two threads: |post_a| runs a task on the first,
// |post_b| on the second. The benchmark thread only starts each iteration and waits for its end.
void runPingPong(benchmark::State& state, const std::string& name, const Post& post_a,
                 const Post& post_b)
{
    timeRun(state, name, kRoundTripsPerIteration, [&]() {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        // Each hop happens after the post of the one before, so one thread at a time touches it.
        int remaining = kRoundTripsPerIteration;
        std::function<void()> ping;
        std::function<void()> pong = [&]() { post_a(ping); };
        ping = [&]() {
            if (remaining-- == 0)
                done.set_value();
            else
                post_b(pong);
        };
        post_a(ping);
        finished.wait();
    });
}

Post postTo(const std::shared_ptr<base::TaskRunner>& runner)
{
    return [runner](std::function<void()> task) { runner->postTask(std::move(task)); };
}

// A bare io_context run by a thread of its own while the object lives.
class BareIoContext
{
public:
    BareIoContext() : thread_([this]() { io_context_.run(); }) {}
    ~BareIoContext()
    {
        work_.reset();
        thread_.join();
    }

    Post post()
    {
        return
            [this](std::function<void()> task) { boost::asio::post(io_context_, std::move(task)); };
    }

private:
    boost::asio::io_context io_context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(io_context_);
    std::thread thread_;
};

// The plainest queues one would write by hand: one mutex, one condition variable, a thread that
// runs the tasks. |batches| false: a notify per post, the thread taking one task at a time.
// |batches| true: a notify only when the queue was empty, the thread taking every queued task at
// once and running them outside the lock, as the loop does.
class BareQueue
{
public:
    explicit BareQueue(bool batches) : batches_(batches), thread_([this]() { run(); }) {}

    ~BareQueue()
    {
        {
            std::lock_guard lock(lock_);
            quit_ = true;
        }
        condition_.notify_one();
        thread_.join();
    }

    Post post()
    {
        return [this](std::function<void()> task) {
            bool was_empty;
            {
                std::lock_guard lock(lock_);
                was_empty = queue_.empty();
                queue_.push_back(std::move(task));
            }
            if (was_empty || !batches_)
                condition_.notify_one();
        };
    }

private:
    void run()
    {
        std::deque<std::function<void()>> taken;
        for (;;)
        {
            {
                std::unique_lock lock(lock_);
                condition_.wait(lock, [this]() { return !queue_.empty() || quit_; });
                if (queue_.empty())
                    return;
                if (batches_)
                {
                    taken.swap(queue_);
                }
                else
                {
                    taken.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
            }
            for (std::function<void()>& task : taken)
                task();
            taken.clear();
        }
    }

    const bool batches_;
    std::mutex lock_;
    std::condition_variable condition_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;
    std::thread thread_;
};

const char* typeName(base::MessageLoop::Type type)
{
    return type == base::MessageLoop::TYPE_ASIO ? "TYPE_ASIO" : "TYPE_DEFAULT";
}

void BM_Loop(benchmark::State& state, base::MessageLoop::Type type)
{
    base::Thread thread;
    thread.start(type);
    runBatches(state, std::string(typeName(type)) + " loop", postTo(thread.taskRunner()));
    thread.stop();
}

void BM_BareIoContext(benchmark::State& state)
{
    BareIoContext io_context;
    runBatches(state, "bare io_context", io_context.post());
}

void BM_BareQueue(benchmark::State& state, bool batches)
{
    BareQueue queue(batches);
    runBatches(state, batches ? "batching queue" : "plain queue", queue.post());
}

void BM_LoopPingPong(benchmark::State& state, base::MessageLoop::Type type)
{
    base::Thread a;
    base::Thread b;
    a.start(type);
    b.start(type);
    runPingPong(state, std::string(typeName(type)) + " loop ping-pong", postTo(a.taskRunner()),
                postTo(b.taskRunner()));
    a.stop();
    b.stop();
}

void BM_BareIoContextPingPong(benchmark::State& state)
{
    BareIoContext a;
    BareIoContext b;
    runPingPong(state, "bare io_context ping-pong", a.post(), b.post());
}

void BM_BareQueuePingPong(benchmark::State& state)
{
    BareQueue a(true);
    BareQueue b(true);
    runPingPong(state, "bare queue ping-pong", a.post(), b.post());
}

void registerRuns()
{
    using base::MessageLoop;
    auto throughput = [](benchmark::internal::Benchmark* run) {
        run->Iterations(kThroughputIterations)->UseRealTime();
    };
    auto ping_pong = [](benchmark::internal::Benchmark* run) {
        run->Iterations(kPingPongIterations)->UseRealTime();
    };
    for (int i = 0; i < kAlternations; ++i)
    {
        throughput(benchmark::RegisterBenchmark("BM_AsioLoop", BM_Loop, MessageLoop::TYPE_ASIO));
        throughput(benchmark::RegisterBenchmark("BM_BareIoContext", BM_BareIoContext));
        throughput(
            benchmark::RegisterBenchmark("BM_DefaultLoop", BM_Loop, MessageLoop::TYPE_DEFAULT));
        throughput(benchmark::RegisterBenchmark("BM_PlainQueue", BM_BareQueue, false));
        throughput(benchmark::RegisterBenchmark("BM_BatchingQueue", BM_BareQueue, true));
        ping_pong(benchmark::RegisterBenchmark("BM_AsioLoopPingPong", BM_LoopPingPong,
                                               MessageLoop::TYPE_ASIO));
        ping_pong(
            benchmark::RegisterBenchmark("BM_BareIoContextPingPong", BM_BareIoContextPingPong));
        ping_pong(benchmark::RegisterBenchmark("BM_DefaultLoopPingPong", BM_LoopPingPong,
                                               MessageLoop::TYPE_DEFAULT));
        ping_pong(benchmark::RegisterBenchmark("BM_BareQueuePingPong", BM_BareQueuePingPong));
    }
}

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    registerRuns();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nMedians of %d alternating runs, tasks (ping-pong: round trips) per second:\n",
                kAlternations);
    for (const auto& [name, rates] : g_rates)
        bench::printFigure(name + ", per second", bench::median(rates));
    bench::printRatio("TYPE_ASIO loop / bare io_context, tasks/s", g_rates, "TYPE_ASIO loop",
                      "bare io_context", 0.5);
    bench::printRatio("TYPE_DEFAULT loop / condvar queue taking one task at a time, tasks/s",
                      g_rates, "TYPE_DEFAULT loop", "plain queue", 0.5);
    bench::printRatio("TYPE_DEFAULT loop / condvar queue taking whole batches, tasks/s", g_rates,
                      "TYPE_DEFAULT loop", "batching queue", 0.5);
    bench::printFigure(
        "TYPE_ASIO loops / bare io_contexts, ping-pong round trips/s",
        bench::medianRatio(g_rates, "TYPE_ASIO loop ping-pong", "bare io_context ping-pong"));
    bench::printFigure(
        "TYPE_DEFAULT loops / bare condvar queues, ping-pong round trips/s",
        bench::medianRatio(g_rates, "TYPE_DEFAULT loop ping-pong", "bare queue ping-pong"));
    return 0;
}
