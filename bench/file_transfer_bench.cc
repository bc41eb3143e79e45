// A 100 MiB file down and up through a file-transfer session and the TLS test relay, beside a
// bare copy of the same bytes in the same run: the same requests and packets between two plain
// network channels through the same relay, the host's end reading and writing the file by hand
// on the channel's thread (no worker thread, no tasks). Both sides pull and push one packet per
// round trip, as the protocol does. The paths take turns going first; the figure is the
// session's throughput as a share of the bare copy's.

#include "base/command_line.h"
#include "base/message_loop/message_loop.h"
#include "base/net/connection_id.h"
#include "base/net/test/test_relay.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_certificates.h"
#include "base/test/test_loop.h"
#include "base/uuid.h"
#include "bench_environment.h"
#include "bench_report.h"
#include "host/service/client_session.h"
#include "host/shared/test/relay_end.h"
#include "proto/file_transfer.pb.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

// The size divides evenly by kPacketSize, 104857600 / 524288 = 200, so a transfer moves 200 full
// packets with no shorter one at the end. Viewer::download() also compares the bytes it received
// with this constant.
constexpr size_t kFileSize = 100 * 1024 * 1024;
constexpr size_t kPacketSize = 524288;
constexpr int64_t kRounds = 3;
// The session's throughput as a share of the bare copy's.
constexpr double kGoal = 0.7;
// The limit for one direction of one path, since download() and upload() each wait separately.
constexpr std::chrono::seconds kTimeout{300};

// Both point at objects on main()'s stack, set before the benchmark runs and cleared after the
// report.
base::test::TestRelay* g_relay = nullptr;
base::test::ScratchDir* g_scratch = nullptr;
// Seconds of each round (the file down and up) by path.
bench::Samples g_seconds;

std::string newConnectionId()
{
    return base::Uuid::fromString(base::Uuid::generate().toString());
}

// ClientSession::start() is given a delegate; the figures need none of its notices, so they are
// dropped.
class NullDelegate : public host::ClientSession::Delegate
{
public:
    void onClientSessionConfigured() override {}
    void onClientSessionFinished() override {}
    void onClientSessionVideoRecording(const std::string&, bool) override {}
    void onClientSessionFileManager(const std::string&, const proto::ConnectionOffer&) override {}
};

// The host's end of the bare copy: the file work done by hand on the channel's thread.
class BareHost
{
public:
    explicit BareHost(host::test::RelayEnd* end) : end_(end)
    {
        // The handler goes in before listen(), so that a message delivered once the end listens
        // finds it in place.
        end_->on_message = [this](const base::ByteArray& buffer) { onMessage(buffer); };
        end_->listen();
    }
    ~BareHost()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    // Answers one request with one reply. A download or upload request opens the file, a packet
    // request reads the next piece and a packet writes one; offset_ carries the position from one
    // message to the next.
    void onMessage(const base::ByteArray& buffer)
    {
        proto::FileRequest request;
        request.ParseFromArray(buffer.data(), static_cast<int>(buffer.size()));
        proto::FileReply reply;
        reply.set_error_code(proto::FILE_ERROR_SUCCESS);
        if (request.has_download_request() || request.has_upload_request())
        {
            // Nothing closes the file when a transfer ends: the descriptor stays open until the
            // next download or upload request arrives here, or until the destructor runs.
            if (fd_ >= 0)
                ::close(fd_);
            offset_ = 0;
            fd_ = request.has_download_request()
                      ? ::open(request.download_request().path().c_str(), O_RDONLY | O_CLOEXEC)
                      : ::open(request.upload_request().path().c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // Seeking to the end yields the file's size. The moved file position does no harm,
            // because pread() and pwrite() below take explicit offsets. An upload leaves the size
            // at 0, as only the download branch reads it.
            size_ = request.has_download_request() ? ::lseek(fd_, 0, SEEK_END) : 0;
        }
        else if (request.has_packet_request())
        {
            proto::FilePacket* packet = reply.mutable_packet();
            const size_t size = std::min<size_t>(kPacketSize, static_cast<size_t>(size_ - offset_));
            std::string* data = packet->mutable_data();
            data->resize(size);
            // A short read counts as an error too, since the packet has already been sized for the
            // full amount.
            if (::pread(fd_, data->data(), size, offset_) != static_cast<ssize_t>(size))
                reply.set_error_code(proto::FILE_ERROR_FILE_READ_ERROR);
            // Worked out before offset_ advances. The first packet has offset 0; the 200th starts
            // at 104333312, and adding 524288 gives size_, so it is the last. A file that fits in
            // one packet would carry both flags.
            packet->set_flags(
                (offset_ == 0 ? proto::FilePacket::FIRST_PACKET : 0) |
                (offset_ + static_cast<off_t>(size) == size_ ? proto::FilePacket::LAST_PACKET : 0));
            offset_ += static_cast<off_t>(size);
        }
        else if (request.has_packet())
        {
            const std::string& data = request.packet().data();
            if (::pwrite(fd_, data.data(), data.size(), offset_) !=
                static_cast<ssize_t>(data.size()))
            {
                reply.set_error_code(proto::FILE_ERROR_FILE_WRITE_ERROR);
            }
            offset_ += static_cast<off_t>(data.size());
        }
        // The opening requests are answered as well, with no packet in the reply; the viewer takes
        // that answer as its cue for the first packet.
        end_->send(reply);
    }

    host::test::RelayEnd* end_;
    int fd_ = -1;
    off_t offset_ = 0;
    off_t size_ = 0;
};

// The viewer: pulls a download and pushes an upload, one packet per round trip.
class Viewer
{
public:
    explicit Viewer(host::test::RelayEnd* end) : end_(end)
    {
        end_->on_message = [this](const base::ByteArray& buffer) { onMessage(buffer); };
        end_->listen();
    }

    // Runs one pull to its end: next_ handles each reply and sends the following request from
    // there, while this call waits in the loop. The reply to the opening request carries no data
    // from BareHost and no LAST_PACKET flag, so it leads straight to the first packet request.
    // With 200 packets that makes 201 round trips.
    bool download(const std::string& path)
    {
        received_ = 0;
        done_ = false;
        next_ = [this](const proto::FileReply& reply) {
            if (reply.error_code() != proto::FILE_ERROR_SUCCESS)
                return fail("download", reply.error_code());
            received_ += reply.packet().data().size();
            if (reply.packet().flags() & proto::FilePacket::LAST_PACKET)
            {
                // The byte count stands in for the error code in the message printed here.
                if (received_ != kFileSize)
                    return fail("download (short)", static_cast<int>(received_));
                return finish(true);
            }
            proto::FileRequest request;
            request.mutable_packet_request();
            end_->send(request);
        };
        proto::FileRequest request;
        request.mutable_download_request()->set_path(path);
        end_->send(request);
        return wait();
    }

    bool upload(const std::string& path, const std::string& bytes)
    {
        done_ = false;
        size_t offset = 0;
        // The offset is captured by value in a mutable lambda, so the copy kept in next_ advances
        // from reply to reply. The bytes are captured by reference and must stay alive while the
        // transfer runs.
        next_ = [this, &bytes, offset](const proto::FileReply& reply) mutable {
            if (reply.error_code() != proto::FILE_ERROR_SUCCESS)
                return fail("upload", reply.error_code());
            // True only on the reply to the last packet, so the measured time includes the host's
            // answer to the final write, not just the sending of it.
            if (offset == bytes.size())
                return finish(true);
            const size_t size = std::min(kPacketSize, bytes.size() - offset);
            proto::FileRequest request;
            proto::FilePacket* packet = request.mutable_packet();
            packet->set_flags((offset == 0 ? proto::FilePacket::FIRST_PACKET : 0) |
                              (offset + size == bytes.size() ? proto::FilePacket::LAST_PACKET : 0));
            // The total size travels with the first packet alone.
            if (offset == 0)
                packet->set_file_size(bytes.size());
            packet->set_data(bytes.data() + offset, size);
            offset += size;
            end_->send(request);
        };
        proto::FileRequest request;
        request.mutable_upload_request()->set_path(path);
        // Each round writes the same file again.
        request.mutable_upload_request()->set_overwrite(true);
        end_->send(request);
        return wait();
    }

private:
    void onMessage(const base::ByteArray& buffer)
    {
        proto::FileReply reply;
        reply.ParseFromArray(buffer.data(), static_cast<int>(buffer.size()));
        // finish() sets done_ but leaves next_ in place, so this test is what drops a reply that
        // comes after the transfer has ended.
        if (next_ && !done_)
            next_(reply);
    }

    void fail(const char* what, int error_code)
    {
        std::fprintf(stderr, "%s failed with file error %d\n", what, error_code);
        finish(false);
    }

    void finish(bool ok)
    {
        ok_ = ok;
        done_ = true;
    }

    bool wait()
    {
        // On a timeout the result is false without reading ok_, which may still hold the outcome
        // of the previous transfer. In the bare path this loop also runs the host's handler, as
        // both relay ends share its task runner.
        return base::test::runLoopUntil([this] { return done_; }, kTimeout) && ok_;
    }

    host::test::RelayEnd* end_;
    std::function<void(const proto::FileReply&)> next_;
    size_t received_ = 0;
    bool done_ = false;
    bool ok_ = false;
};

// One relay connection with a viewer, and at the host's end either a session or the bare copy.
class Path
{
public:
    // Connects both ends with the same offer, differing only in the viewer's peer role, and then
    // puts a session or a BareHost at the host's end. Returns false if either connection or the
    // session cannot be made.
    bool open(const std::shared_ptr<base::TaskRunner>& task_runner, bool session)
    {
        const std::string connection_id = newConnectionId();
        proto::ConnectionOffer offer = g_relay->offerFor(connection_id);
        offer.set_session_type(proto::SESSION_TYPE_FILE_TRANSFER);
        host_end_ = std::make_unique<host::test::RelayEnd>(task_runner);
        viewer_end_ = std::make_unique<host::test::RelayEnd>(task_runner);
        proto::ConnectionOffer viewer_offer = offer;
        viewer_offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
        if (!host_end_->connect(offer) || !viewer_end_->connect(viewer_offer))
            return false;
        // Created before the host's side, so that the viewer is already listening when a session
        // starts.
        viewer_ = std::make_unique<Viewer>(viewer_end_.get());
        if (session)
        {
            // The session takes the channel out of host_end_, whereas BareHost keeps working
            // through host_end_ itself.
            session_ = host::ClientSession::create(proto::SESSION_TYPE_FILE_TRANSFER,
                                                   base::connectionIdToString(connection_id), "",
                                                   "Viewer", host_end_->takeChannel(), task_runner);
            if (!session_)
                return false;
            session_->setSessionId(1);
            session_->start(&delegate_);
        }
        else
        {
            bare_ = std::make_unique<BareHost>(host_end_.get());
        }
        return true;
    }

    // Down and up once.
    bool transfer(const std::string& name, const std::string& bytes)
    {
        // Both paths read the same source file but upload to a name of their own. A failed
        // download skips the upload.
        return viewer_->download(g_scratch->file("source")) &&
               viewer_->upload(g_scratch->file(name), bytes);
    }

    // The host's side goes first, while the relay ends and the delegate it was given still exist.
    ~Path()
    {
        session_.reset();
        bare_.reset();
    }

private:
    NullDelegate delegate_;
    std::unique_ptr<host::test::RelayEnd> host_end_;
    std::unique_ptr<host::test::RelayEnd> viewer_end_;
    std::unique_ptr<Viewer> viewer_;
    std::unique_ptr<host::ClientSession> session_;
    std::unique_ptr<BareHost> bare_;
};

void BM_FileTransferSessionBesideBareCopy(benchmark::State& state)
{
    std::string bytes(kFileSize, '\0');
    // Fills the buffer with the same varied bytes on each run: bits 13 to 20 of the product. For i
    // = 1, 2654435761 >> 13 is 324027, whose low byte is 0xBB. The pattern repeats after 2 MiB, or
    // four packets.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The temporary stream is closed at the end of this statement, so the file is written out
    // before a transfer opens it.
    std::ofstream(g_scratch->file("source"), std::ios::binary) << bytes;

    // Declared before the two paths, so it is destroyed after them. Connecting also happens ahead
    // of the timed rounds.
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    Path session;
    Path bare;
    if (!session.open(loop.taskRunner(), true) || !bare.open(loop.taskRunner(), false))
    {
        state.SkipWithError("relay connection failed");
        return;
    }

    for (auto _ : state)
    {
        if (!bench::timeAlternately(
                &g_seconds, "session", [&]() { return session.transfer("session", bytes); }, "bare",
                [&]() { return bare.transfer("bare", bytes); }))
        {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    // An iteration runs two paths, each down and up: four times the file, 400 MiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * kFileSize);
}

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    // The session's worker keeps the benchmark's own identity, as in process mode.
    base::CommandLine::init();
    base::CommandLine::forCurrentProcess()->appendSwitch(L"process");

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

    benchmark::RegisterBenchmark("BM_FileTransferSessionBesideBareCopy",
                                 BM_FileTransferSessionBesideBareCopy)
        ->Iterations(kRounds)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Down and up: twice the file per round.
    const double mebibytes = 2.0 * kFileSize / (1 << 20);
    std::printf(
        "100 MiB down and up in 512 KiB packets through the TLS test relay, medians of %zu "
        "alternating rounds\n",
        g_seconds["session"].size());
    // Turns a path's median seconds into MiB/s: a round moves 200 MiB, so 2 s gives 100. Without a
    // positive median the figure is reported as missing.
    auto rate = [&](const char* path) {
        const double seconds = bench::median(g_seconds[path]);
        return seconds > 0 ? mebibytes / seconds : bench::kMissing;
    };
    bench::printFigure("MiB/s, session", rate("session"));
    bench::printFigure("MiB/s, bare copy", rate("bare"));
    // Throughput is the inverse of time, so the bare copy's seconds are named first: 1.4 s bare
    // against 2 s for the session is a share of 0.7, just the goal.
    bench::printRatio("throughput, session / bare copy", g_seconds, "bare", "session", kGoal);
    g_relay = nullptr;
    g_scratch = nullptr;
    return 0;
}
