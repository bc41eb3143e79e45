// The updater's service beside its command in the same run: a client asks the service over its
// pipe to download an update of 200 files from the test update server over TLS, and reads every
// progress frame the service relays and the final reply; beside it, download-update of the same
// files in-process on a thread of its own, relaying each of its lines as the same frame over a
// bare socket to this thread, which takes them as the client does (one frame per line and per
// write, as the pipe's protocol has it). The ratio is the median of each round's service rate over
// its relaying command's (goal: the service keeps at least 0.9 of the rate). The command without a
// progress callback is printed beside them: the cost of the frames themselves.
//
// Why the frames are in the baseline: each costs a write that wakes the reader, 10-20 us on this
// machine, about as much as the transfer of a 16 KiB piece from the loopback server. Before the
// updater reused its TLS connection, each file cost a handshake and the frames did not show.

#include "base/test/scratch_dir.h"
#include "base/test/test_certificates.h"
#include "updater/commands/download_update.h"
#include "updater/data/update_description.h"
#include "updater/service/message.h"
#include "updater/service/named_pipe_service.h"
#include "updater/service/test/pipe_client.h"
#include "updater/service/update_service.h"
#include "updater/test/test_update_server.h"
#include "updater/util/base64.h"
#include "updater/util/json_file.h"

#include "bench_environment.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFiles = 200;
constexpr size_t kFileSize = 64 * 1024;
constexpr int kAlternations = 5;
constexpr int64_t kIterations = 3;
constexpr double kGoal = 0.9;
constexpr int32_t kCheck = 3;
constexpr int32_t kStartDownload = 5;
constexpr int32_t kProgress = 10;

using updater::data::enums::UpdateAction;
using updater::data::enums::UpdateState;

struct Setup
{
    std::string scratch;
    std::string server_url;
    updater::data::UpdateDescription plan;
    std::string client_update; // the client's update folder, in the service's data folder
    std::string service_downloads;
    updater::service::NamedPipeService* service = nullptr;
    std::unique_ptr<updater::service::test::PipeClient> client;
};
Setup g_setup;
bench::Samples g_rates;

std::string md5Hex(const std::string& content)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_md5(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
    {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0x0F];
    }
    return hex;
}

void writeFile(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

void record(benchmark::State& state, const std::string& name, double seconds)
{
    const double rate = static_cast<double>(kFiles * kFileSize * state.iterations()) / seconds;
    g_rates[name].push_back(rate);
    state.counters["MiB/s"] = rate / (1024 * 1024);
}

void BM_DownloadThroughService(benchmark::State& state)
{
    double seconds = 0;
    size_t frames = 0;
    for (auto _ : state)
    {
        std::filesystem::remove_all(g_setup.service_downloads);
        updater::util::writeJsonFile(g_setup.client_update + "/update.json", g_setup.plan);
        const auto start = std::chrono::steady_clock::now();
        g_setup.client->send(kStartDownload, "{\"appDir\":\"\",\"updateDir\":\"\",\"pid\":\"1\"}");
        std::optional<updater::service::test::PipeClient::Frame> frame;
        for (frame = g_setup.client->receive(); frame && frame->code == kProgress;
             frame = g_setup.client->receive())
        {
            ++frames;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::optional<updater::data::UpdateDescription> result =
            updater::util::readJsonFile<updater::data::UpdateDescription>(g_setup.client_update +
                                                                          "/update.json");
        if (!frame || !result || result->state != UpdateState::READY_FOR_INSTALL)
            state.SkipWithError("the service's download failed");
    }
    state.counters["progress frames"] = static_cast<double>(frames);
    record(state, "service", seconds);
}

bool readAll(int fd, uint8_t* data, size_t size)
{
    for (size_t done = 0; done < size;)
    {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, -1) <= 0)
            return false;
        const ssize_t got = ::recv(fd, data + done, size - done, 0);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Takes frames (an 8-byte little-endian length, then as many bytes) from |fd| until it closes,
// reading each as the pipe client does; answers how many it took.
size_t drainFrames(int fd)
{
    size_t frames = 0;
    std::vector<uint8_t> body;
    for (;;)
    {
        uint8_t length[8];
        if (!readAll(fd, length, sizeof(length)))
            return frames;
        uint64_t size = 0;
        for (int i = 7; i >= 0; --i)
            size = (size << 8) | length[i];
        body.resize(size);
        if (!readAll(fd, body.data(), body.size()))
            return frames;
        ++frames;
    }
}

// download-update in-process; with |relay|, on a thread of its own, each of its lines going out as
// the service's progress frame over a bare socket to this thread.
void runCommand(benchmark::State& state, bool relay)
{
    const std::string folder = g_setup.scratch + "/command update";
    const std::string downloads = g_setup.scratch + "/command downloads";
    double seconds = 0;
    size_t frames = 0;
    for (auto _ : state)
    {
        std::filesystem::remove_all(downloads);
        updater::util::writeJsonFile(folder + "/update.json", g_setup.plan);
        std::ostringstream output;
        updater::commands::DownloadUpdate command;
        command.parseArguments({"-i", updater::util::encodeBase64(folder), "-u", g_setup.server_url,
                                "-t", "3", "-c", "true", "-d",
                                updater::util::encodeBase64(downloads)});
        command.setOutput(&output);
        int sockets[2] = {-1, -1};
        if (relay && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        {
            state.SkipWithError("socketpair failed");
            return;
        }
        if (relay)
        {
            command.setProgressCallback(
                [writer = sockets[0]](const std::string& line, int32_t attempt, int32_t tries) {
                    const std::vector<uint8_t> frame =
                        updater::service::MessageProcessUpdate(line, attempt, tries)
                            .createByteMessage();
                    for (size_t done = 0; done < frame.size();)
                    {
                        const ssize_t sent =
                            ::send(writer, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
                        if (sent <= 0)
                            throw std::runtime_error("the reader went away");
                        done += static_cast<size_t>(sent);
                    }
                });
        }
        // As with the service, the download runs on a thread of its own and this thread reads.
        std::string error;
        auto download = [&] {
            try
            {
                command.run();
            }
            catch (const std::exception& failure)
            {
                error = failure.what();
            }
        };
        const auto start = std::chrono::steady_clock::now();
        if (relay)
        {
            std::thread downloading([&] {
                download();
                ::close(sockets[0]);
            });
            frames += drainFrames(sockets[1]);
            downloading.join();
            ::close(sockets[1]);
        }
        else
        {
            download();
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!error.empty())
            state.SkipWithError(error.c_str());
    }
    if (relay)
        state.counters["progress frames"] = static_cast<double>(frames);
    record(state, relay ? "relaying command" : "command", seconds);
}

void BM_DownloadCommand(benchmark::State& state)
{
    runCommand(state, false);
}

void BM_DownloadCommandRelaying(benchmark::State& state)
{
    runCommand(state, true);
}

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    base::test::ScratchDir scratch;
    if (scratch.path().empty())
        return 1;
    g_setup.scratch = scratch.path();
    const std::string root = scratch.file("root");
    setenv("ORVINTA_ROOT", root.c_str(), 1);
    std::mt19937_64 random(33);

    // The server offers version 2.0 of 200 files.
    const std::string server_root = scratch.file("server");
    g_setup.plan.state = UpdateState::READY_FOR_DOWNLOADING;
    g_setup.plan.mode = "stable";
    g_setup.plan.update_name = "2.0";
    g_setup.plan.update_from = 10;
    g_setup.plan.update_to = 20;
    for (int i = 0; i < kFiles; ++i)
    {
        const std::string path = "lib/part" + std::to_string(i) + ".bin";
        std::string content(kFileSize, '\0');
        for (char& c : content)
            c = static_cast<char>(random());
        writeFile(server_root + "/desktop/linux/stable/versions/2.0.20/Velmora/" + path, content);
        g_setup.plan.create.push_back(
            {UpdateAction::CREATE, path, static_cast<int64_t>(content.size()), md5Hex(content)});
    }
    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();
    updater::test::TestUpdateServer::Options server_options;
    server_options.root = server_root;
    server_options.cert_file = certificates.cert_file;
    server_options.key_file = certificates.key_file;
    updater::test::TestUpdateServer server(server_options);
    if (!server.start())
        return 1;
    g_setup.server_url = server.url("/desktop");

    // The service, its settings naming the server; its background loop waits its interval.
    updater::service::NamedPipeService::Options options =
        updater::service::NamedPipeService::defaultOptions();
    options.create_log_file = false;
    updater::data::UpdaterSettings settings;
    settings.update_url = g_setup.server_url;
    updater::util::writeJsonFile(options.data_folder + "/updater-settings.json", settings);
    std::filesystem::create_directories(options.app_folder);
    g_setup.client_update = options.data_folder + "/client update";
    std::ostringstream command_lines;
    updater::service::UpdateService runner(options.data_folder + "/updater-settings.json");
    runner.setOutput(&command_lines);
    updater::service::NamedPipeService service(options, &runner);
    g_setup.service_downloads = service.downloadFolder();
    std::thread serving([&] { service.start(); });

    // A client whose record names its update folder (the check itself finds no installation).
    for (int attempt = 0; attempt < 2000; ++attempt)
    {
        g_setup.client = std::make_unique<updater::service::test::PipeClient>(options.pipe_path);
        if (g_setup.client->connected())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!g_setup.client->connected() || !g_setup.client->receive())
        return 1;
    const std::string app = updater::util::encodeBase64(options.app_folder);
    g_setup.client->send(kCheck, "{\"appDir\":\"" + app +
                                     "\",\"localDirPath\":\"\",\"updateDir\":\"" +
                                     updater::util::encodeBase64(g_setup.client_update) +
                                     "\",\"workingDir\":\"" + app + "\"}");
    if (!g_setup.client->receive())
        return 1;

    for (int i = 0; i < kAlternations; ++i)
    {
        // A download takes a fifth of a second: three to a sample, so one slow moment of the
        // machine does not make a sample.
        benchmark::RegisterBenchmark("BM_DownloadCommand", BM_DownloadCommand)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kIterations);
        benchmark::RegisterBenchmark("BM_DownloadCommandRelaying", BM_DownloadCommandRelaying)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kIterations);
        benchmark::RegisterBenchmark("BM_DownloadThroughService", BM_DownloadThroughService)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kIterations);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    g_setup.client.reset();
    service.stop();
    serving.join();

    // Each side's runs swing from round to round by more than the sides differ: each service run
    // is held against the relaying command run of its own round.
    bench::printGoal(
        "download of 200 files through the service with progress frames / "
        "download-update relaying the same frames over a bare socket",
        bench::medianPairedRatio(g_rates, "service", "relaying command"), true, kGoal);
    bench::printFigure("the same, median over median",
                       bench::medianRatio(g_rates, "service", "relaying command"));
    bench::printFigure("through the service / download-update without progress callback",
                       bench::medianPairedRatio(g_rates, "service", "command"));
    return 0;
}
