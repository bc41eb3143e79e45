// Cross-thread posting into a task loop beside a bare baseline, in the same run:
//   TYPE_ASIO loop     vs boost::asio::post into a bare io_context run by a thread;
//   TYPE_DEFAULT loop  vs a plain mutex-and-condition-variable queue drained by a thread.
// The benchmark thread posts a batch of small tasks to the other thread and waits until the
// last one has run. The summary prints each loop's tasks per second as a ratio of its baseline.

#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"
#include "base/threading/thread.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Tasks posted per benchmark iteration: large enough that the consumer runs in batches.
constexpr int kTasksPerIteration = 10000;

// Waits until the consumer thread has run |expected| tasks.
class Completion
{
public:
    void reset() { done_ = std::promise<void>(); }
    std::future<void> future() { return done_.get_future(); }
    void signal() { done_.set_value(); }

private:
    std::promise<void> done_;
};

// Posts a batch of tasks through |post| and waits until the last has run.
template <typename Post>
void runBatches(benchmark::State& state, Post&& post)
{
    int counter = 0; // touched only by the consumer thread
    for (auto _ : state)
    {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        for (int i = 0; i < kTasksPerIteration - 1; ++i)
            post([&counter]() { ++counter; });
        post([&counter, &done]() {
            ++counter;
            done.set_value();
        });
        finished.wait();
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(state.iterations() * kTasksPerIteration);
}

void loopBenchmark(benchmark::State& state, base::MessageLoop::Type type)
{
    base::Thread thread;
    thread.start(type);
    std::shared_ptr<base::TaskRunner> runner = thread.taskRunner();
    runBatches(state, [&runner](std::function<void()> task) { runner->postTask(std::move(task)); });
    thread.stop();
}

void BM_AsioLoop(benchmark::State& state)
{
    loopBenchmark(state, base::MessageLoop::TYPE_ASIO);
}

void BM_AsioBareIoContext(benchmark::State& state)
{
    boost::asio::io_context io_context;
    auto work = boost::asio::make_work_guard(io_context);
    std::thread thread([&io_context]() { io_context.run(); });
    runBatches(state, [&io_context](std::function<void()> task) {
        boost::asio::post(io_context, std::move(task));
    });
    work.reset();
    thread.join();
}

void BM_DefaultLoop(benchmark::State& state)
{
    loopBenchmark(state, base::MessageLoop::TYPE_DEFAULT);
}

// The plainest queue one would write by hand: one mutex, one condition variable, a notify per
// post, the consumer taking one task at a time.
class PlainQueue
{
public:
    PlainQueue()
        : thread_([this]() {
              for (;;)
              {
                  std::function<void()> task;
                  {
                      std::unique_lock lock(lock_);
                      condition_.wait(lock, [this]() { return !queue_.empty() || quit_; });
                      if (queue_.empty())
                          return;
                      task = std::move(queue_.front());
                      queue_.pop_front();
                  }
                  task();
              }
          })
    {}

    ~PlainQueue()
    {
        {
            std::lock_guard lock(lock_);
            quit_ = true;
        }
        condition_.notify_one();
        thread_.join();
    }

    void post(std::function<void()> task)
    {
        {
            std::lock_guard lock(lock_);
            queue_.push_back(std::move(task));
        }
        condition_.notify_one();
    }

private:
    std::mutex lock_;
    std::condition_variable condition_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;
    std::thread thread_;
};

void BM_DefaultPlainQueue(benchmark::State& state)
{
    PlainQueue queue;
    runBatches(state, [&queue](std::function<void()> task) { queue.post(std::move(task)); });
}

BENCHMARK(BM_AsioLoop)->UseRealTime();
BENCHMARK(BM_AsioBareIoContext)->UseRealTime();
BENCHMARK(BM_DefaultLoop)->UseRealTime();
BENCHMARK(BM_DefaultPlainQueue)->UseRealTime();

void printRatio(const bench::CollectingReporter& reporter, const char* title,
                const std::string& subject, const std::string& baseline, double goal)
{
    const double s = reporter.counter(subject + "/real_time", "items_per_second");
    const double b = reporter.counter(baseline + "/real_time", "items_per_second");
    if (s == bench::kMissing || b == bench::kMissing || b <= 0)
        return;
    const double ratio = s / b;
    std::printf("%s: %.0f tasks/s vs %.0f tasks/s baseline, ratio %.2f (goal >= %.1f) %s\n", title,
                s, b, ratio, goal, ratio >= goal ? "OK" : "BELOW GOAL");
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    printRatio(reporter, "TYPE_ASIO loop / bare io_context", "BM_AsioLoop", "BM_AsioBareIoContext",
               0.5);
    printRatio(reporter, "TYPE_DEFAULT loop / mutex+condvar queue", "BM_DefaultLoop",
               "BM_DefaultPlainQueue", 0.5);
    return 0;
}
