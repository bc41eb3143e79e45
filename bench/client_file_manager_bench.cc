// A 100 MiB download and a 100 MiB upload through the client engine's file manager: a real Pallik
// ordered by the fake desktop application copies a file through the TLS test relay from and to
// the test file host, which serves it with the file worker. Beside each, in the same run, a bare
// copy of the same bytes: 512 KiB messages between two network channels through the same relay,
// one message in flight and a small message back for each, as the file protocol has it. The
// rounds alternate which goes first; the figures are the file manager's throughput as a share of
// the bare copy's, by medians.

#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"
#include "base/net/test/test_relay.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_certificates.h"
#include "base/test/test_loop.h"
#include "base/uuid.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "client/test/fake_application.h"
#include "client/test/file_manager_session.h"
#include "client/test/test_file_host_peer.h"
#include "client/test/test_host_peer.h"
#include "host/shared/test/relay_end.h"
#include "proto/file_transfer.pb.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileSize = 100 * 1024 * 1024;
// The file worker's packet size, which the bare copy's messages take too.
constexpr size_t kPacketSize = 524288;
// Rounds of the four copies: the bare copy's rate moves with the machine from minute to minute, so
// the medians need more rounds than the copies' own steadiness would ask for.
constexpr int64_t kRounds = 7;
constexpr double kGoal = 0.7;
constexpr std::chrono::seconds kTimeout{300};

base::test::TestRelay* g_relay = nullptr;
base::test::ScratchDir* g_scratch = nullptr;
// Seconds of each copy by "<session or bare> <down or up>".
bench::Samples g_seconds;

std::string freshConnectionId()
{
    return base::Uuid::fromString(base::Uuid::generate().toString());
}

double mebibytesPerSecond(double seconds)
{
    return seconds > 0 ? static_cast<double>(kFileSize) / (1 << 20) / seconds : bench::kMissing;
}

// Two channels through the relay: the viewer's end asks and the host's end answers, one message
// in flight. Going down, each small request brings 512 KiB back; going up, each 512 KiB message
// brings a small answer back. As with Pallik and the file host, the two ends run on two threads:
// the host's on the benchmark's thread, the viewer's on a thread of its own that drives the copy.
class BareCopy
{
public:
    BareCopy(const std::shared_ptr<base::TaskRunner>& task_runner, const std::string* bytes)
        : bytes_(bytes), host_(task_runner)
    {}

    ~BareCopy()
    {
        if (viewer_runner_)
            viewer_runner_->postQuit();
        if (viewer_thread_.joinable())
            viewer_thread_.join();
    }

    bool connect()
    {
        proto::ConnectionOffer offer = g_relay->offerFor(freshConnectionId());
        offer.set_session_type(proto::SESSION_TYPE_FILE_TRANSFER);
        proto::ConnectionOffer viewer_offer = offer;
        viewer_offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
        if (!host_.connect(offer))
            return false;
        host_.on_message = [this](const base::ByteArray& buffer) { onHostMessage(buffer); };
        host_.listen();

        viewer_thread_ = std::thread([this, viewer_offer]() { runViewer(viewer_offer); });
        base::test::runLoopUntil([this]() { return viewer_state_.load() != 0; }, kTimeout);
        return viewer_state_.load() == 1;
    }

    bool copy(bool down)
    {
        down_ = down;
        host_offset_ = 0;
        done_ = false;
        viewer_runner_->postTask([this]() {
            viewer_offset_ = 0;
            sendFromViewer();
        });
        return base::test::runLoopUntil([this]() { return done_.load(); }, kTimeout);
    }

private:
    // On the viewer's thread until the destructor ends its loop.
    void runViewer(const proto::ConnectionOffer& offer)
    {
        base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
        host::test::RelayEnd viewer(loop.taskRunner());
        viewer_ = &viewer;
        const bool connected = viewer.connect(offer);
        if (connected)
        {
            viewer.on_message = [this](const base::ByteArray& buffer) { onViewerMessage(buffer); };
            viewer.listen();
        }
        viewer_runner_ = loop.taskRunner();
        viewer_state_ = connected ? 1 : 2;
        if (connected)
            loop.run();
        viewer_ = nullptr;
    }

    proto::FilePacket packetAt(size_t* offset) const
    {
        proto::FilePacket packet;
        const size_t size = std::min(kPacketSize, bytes_->size() - *offset);
        packet.set_data(bytes_->data() + *offset, size);
        *offset += size;
        return packet;
    }

    void sendFromViewer()
    {
        proto::FileRequest request;
        if (down_)
            request.mutable_packet_request();
        else
            *request.mutable_packet() = packetAt(&viewer_offset_);
        viewer_->send(request);
    }

    void onHostMessage(const base::ByteArray& /* buffer */)
    {
        proto::FileReply reply;
        reply.set_error_code(proto::FILE_ERROR_SUCCESS);
        if (down_)
            *reply.mutable_packet() = packetAt(&host_offset_);
        host_.send(reply);
    }

    void onViewerMessage(const base::ByteArray& buffer)
    {
        proto::FileReply reply;
        reply.ParseFromArray(buffer.data(), static_cast<int>(buffer.size()));
        if (down_)
            viewer_offset_ += reply.packet().data().size();
        if (viewer_offset_ >= bytes_->size())
        {
            done_ = true;
            return;
        }
        sendFromViewer();
    }

    const std::string* bytes_;
    host::test::RelayEnd host_;
    // Set before each copy and read by both threads while it runs.
    std::atomic<bool> down_ = false;
    std::atomic<bool> done_ = false;
    // The host's thread only.
    size_t host_offset_ = 0;

    std::thread viewer_thread_;
    // 0 while connecting, 1 connected, 2 failed.
    std::atomic<int> viewer_state_ = 0;
    std::shared_ptr<base::TaskRunner> viewer_runner_;
    // The viewer's thread only.
    host::test::RelayEnd* viewer_ = nullptr;
    size_t viewer_offset_ = 0;
};

// Pallik's file manager with the test file host at the other end, over two scratch folders.
class FileManagerCopy
{
public:
    explicit FileManagerCopy(const std::shared_ptr<base::TaskRunner>& task_runner)
        : desktop_host_(task_runner), file_host_(task_runner)
    {}

    ~FileManagerCopy()
    {
        app_.closePipe();
        app_.waitForExit(std::chrono::seconds(30));
    }

    std::string start()
    {
        fs::create_directories(local_);
        fs::create_directories(remote_ + "/up");
        file_host_.setRecording(false);

        client::test::FakeApplication::Options options;
        // The production log level: no INFO records.
        options.log_level = "1";
        if (!app_.start(options) || !app_.waitForConnection())
            return "Pallik did not connect to the pipe";
        std::string error = client::test::startDesktopSession(&app_, g_relay, &desktop_host_);
        if (error.empty())
            error =
                client::test::startFileManagerSession(&app_, g_relay, &desktop_host_, &file_host_);
        return error;
    }

    const std::string& remoteFolder() const { return remote_; }

    // Down: the host's "big" into the local folder. Up: the local "big" into the host's "up".
    bool copy(bool down)
    {
        const std::string target = down ? local_ + "/big" : remote_ + "/up/big";
        fs::remove(target);

        proto::internal::AppToClientSession message;
        proto::internal::WindowToFileManager* order = message.mutable_window_to_file_manager();
        order->set_target(down ? proto::internal::FILE_TASK_TARGET_REMOTE
                               : proto::internal::FILE_TASK_TARGET_LOCAL);
        proto::internal::TransferTaskRequest* request = order->mutable_transfer_request();
        request->set_name("big");
        request->set_source(down ? remote_ : local_);
        request->set_target(down ? local_ : remote_ + "/up");
        request->set_size(static_cast<int64_t>(kFileSize));
        app_.send(message);

        bool failed = false;
        for (;;)
        {
            std::optional<proto::internal::ClientSessionToApp> reply =
                app_.waitForMessage(kTimeout);
            if (!reply)
                return false;
            const proto::internal::FileManagerToWindow& report = reply->file_manager_to_window();
            if (report.status() == proto::internal::FILE_TASK_STATUS_ERROR)
                failed = true;
            if (report.type() == proto::internal::FILE_TASK_TYPE_TRANSFER &&
                report.status() == proto::internal::FILE_TASK_STATUS_FINISHED)
                break;
        }
        std::error_code error;
        return !failed && fs::file_size(target, error) == kFileSize;
    }

private:
    client::test::FakeApplication app_;
    client::test::TestHostPeer desktop_host_;
    client::test::TestFileHostPeer file_host_;
    const std::string local_ = g_scratch->file("local");
    const std::string remote_ = g_scratch->file("remote");
};

void BM_FileManagerBesideBareCopy(benchmark::State& state)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);

    FileManagerCopy file_manager(loop.taskRunner());
    const std::string error = file_manager.start();
    if (!error.empty())
    {
        state.SkipWithError(error.c_str());
        return;
    }

    std::string bytes(kFileSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(file_manager.remoteFolder() + "/big", std::ios::binary) << bytes;

    BareCopy bare(loop.taskRunner(), &bytes);
    if (!bare.connect())
    {
        state.SkipWithError("the bare copy's relay connection failed");
        return;
    }

    // Each round: down and up, the two paths in turn.
    auto run = [&](bool down) {
        const std::string direction = down ? " down" : " up";
        return bench::timeAlternately(
            &g_seconds, "session" + direction, [&]() { return file_manager.copy(down); },
            "bare" + direction, [&]() { return bare.copy(down); });
    };

    for (auto _ : state)
    {
        if (!run(true) || !run(false))
        {
            state.SkipWithError("a copy failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * kFileSize);
}

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    // Certificates and $ORVINTA_CA_FILE before the first TLS channel; Pallik inherits it.
    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();
    base::test::TestRelay::Options options;
    options.cert_file = certificates.cert_file;
    options.key_file = certificates.key_file;
    base::test::TestRelay relay(options);
    if (!relay.start())
        return 1;
    base::test::ScratchDir scratch;
    g_relay = &relay;
    g_scratch = &scratch;

    benchmark::RegisterBenchmark("BM_FileManagerBesideBareCopy", BM_FileManagerBesideBareCopy)
        ->Iterations(kRounds)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf(
        "100 MiB through Pallik's file manager and the TLS test relay, beside a bare copy "
        "in 512 KiB messages\n");
    for (const std::string direction : {"down", "up"})
    {
        const double session = mebibytesPerSecond(bench::median(g_seconds["session " + direction]));
        const double bare = mebibytesPerSecond(bench::median(g_seconds["bare " + direction]));
        bench::printFigure(direction + " MiB/s, file manager", session);
        bench::printFigure(direction + " MiB/s, bare copy", bare);
        bench::printRatio((direction == "down" ? "download" : "upload") +
                              std::string(" throughput, file manager / bare copy"),
                          g_seconds, "bare " + direction, "session " + direction, kGoal);
    }
    g_relay = nullptr;
    g_scratch = nullptr;
    return 0;
}
