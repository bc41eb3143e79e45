// The updater's commands beside bare loops doing the same work in the same run:
// - install-update of 2,000 files (200 MiB: backup, copy, verify) beside a bare loop that makes
//   the same copies and digests (the install lists and hashes the installation before its
//   backup; so does the loop) and, as the install must for a power cut not to leave a broken
//   installation, writes the copies back to the disk (one syncfs of their file system);
// - download-update of 500 files from the test update server over TLS beside bare libcurl
//   fetching, writing and hashing the same URLs, one transfer (and easy handle) per file as the
//   command does, the transfers sharing their connection as the command's do, with a trust store
//   as large as the updater's (the system's and the test authority).
// Each pair runs alternately several times; the ratios are taken between their medians.

#include "base/test/scratch_dir.h"
#include "base/test/test_certificates.h"
#include "updater/commands/download_update.h"
#include "updater/commands/install_update.h"
#include "updater/data/distribution.h"
#include "updater/data/update_description.h"
#include "updater/test/test_update_server.h"
#include "updater/util/base64.h"
#include "updater/util/json_file.h"

#include "bench_environment.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The measured sizes, and the smoke run's (ORVINTA_BENCH_SMOKE=1): a few small files and one
// round, enough for a test to run every case through the real commands in seconds.
struct Sizes
{
    int install_files;
    size_t install_file_size;
    int download_files;
    size_t download_file_size;
    int alternations;

    double installBytes() const { return install_files * static_cast<double>(install_file_size); }
    double downloadBytes() const
    {
        return download_files * static_cast<double>(download_file_size);
    }
};
constexpr size_t kKiB = 1024;
constexpr Sizes kMeasured = {2000, 100 * kKiB, 500, 64 * kKiB, 5}; // install: about 200 MiB
constexpr Sizes kSmoke = {20, 4 * kKiB, 5, 4 * kKiB, 1};
Sizes g_sizes = kMeasured;

constexpr size_t kPiece = 64 * 1024;

constexpr char kSystemTrustStore[] = "/etc/ssl/certs/ca-certificates.crt";

constexpr double kInstallGoal = 0.8;
constexpr double kDownloadGoal = 0.85;
constexpr int64_t kDownloadIterations = 3;

using updater::data::enums::UpdateAction;
using updater::data::enums::UpdateState;

struct Setup
{
    std::string scratch;
    std::string old_version; // the installed files
    std::string new_version; // the downloaded files
    updater::data::Distribution dist;
    updater::data::UpdateDescription install_plan;
    updater::data::UpdateDescription download_plan;
    std::string server_url;
    std::string ca_file;
    // The system's trust store and the test authority in one file: the bare transfers trust as
    // many authorities as the updater's client does.
    std::string ca_bundle;
};
Setup g_setup;
bench::Samples g_rates;

std::string randomContent(size_t size, std::mt19937_64& random)
{
    std::string content(size, '\0');
    for (char& c : content)
        c = static_cast<char>(random());
    return content;
}

void writeFile(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string toHex(const unsigned char* bytes, unsigned int length)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
    {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0F];
    }
    return hex;
}

std::string md5Of(const void* data, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr);
    return toHex(digest, length);
}

std::string bareFileMd5(const std::string& path)
{
    static thread_local std::vector<uint8_t> buffer(kPiece);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    ssize_t read_bytes;
    while ((read_bytes = read(fd, buffer.data(), buffer.size())) > 0)
        EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(read_bytes));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    close(fd);
    return toHex(digest, length);
}

// Writes back everything of the file system that holds |folder|.
bool syncFileSystemOf(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = syncfs(fd) == 0;
    close(fd);
    return synced;
}

bool bareCopy(const std::string& source, const std::string& target)
{
    static thread_local std::vector<uint8_t> buffer(kPiece);
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    ssize_t read_bytes;
    while (ok && (read_bytes = read(in, buffer.data(), buffer.size())) > 0)
        ok = write(out, buffer.data(), static_cast<size_t>(read_bytes)) == read_bytes;
    close(in);
    close(out);
    return ok;
}

void record(benchmark::State& state, const std::string& name, double bytes, double seconds)
{
    const double rate = bytes / seconds;
    g_rates[name].push_back(rate);
    state.counters["MiB/s"] = rate / (1024 * 1024);
}

// A fresh application folder of the old version and update folder of the new one, written back
// to the disk before the measure starts, as an installation and a finished download are: left
// dirty, they would be written back inside the measure, and only partly on the bare side, whose
// copies overwrite the installed files before they ever reach the disk.
void resetInstall(const std::string& app, const std::string& update, bool with_plan)
{
    std::filesystem::remove_all(app);
    std::filesystem::remove_all(update);
    std::filesystem::copy(g_setup.old_version, app, std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(update);
    std::filesystem::copy(g_setup.new_version, update + "/2.0",
                          std::filesystem::copy_options::recursive);
    if (with_plan)
    {
        updater::util::writeJsonFile(update + "/update.json", g_setup.install_plan);
        updater::util::writeJsonFile(update + "/update-dist.json", g_setup.dist);
    }
    syncFileSystemOf(g_setup.scratch);
}

void BM_InstallBare(benchmark::State& state)
{
    const std::string app = g_setup.scratch + "/bare-app";
    const std::string update = g_setup.scratch + "/bare-update";
    double seconds = 0;
    for (auto _ : state)
    {
        resetInstall(app, update, false);
        const auto start = std::chrono::steady_clock::now();
        bool ok = true;
        // The backup's candidates: every file of the installation with its digest.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(app))
        {
            if (entry.is_regular_file())
                benchmark::DoNotOptimize(bareFileMd5(entry.path()));
        }
        for (const auto& action : g_setup.install_plan.update)
            ok = ok && bareCopy(app + "/" + action.path, update + "/backup/" + action.path);
        for (const auto& action : g_setup.install_plan.update)
            ok = ok && bareCopy(update + "/2.0/" + action.path, app + "/" + action.path);
        ok = ok && syncFileSystemOf(app);
        for (const auto& file : g_setup.dist.files)
            ok = ok && bareFileMd5(app + "/" + file.path) == file.hash;
        std::filesystem::remove_all(update);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok)
            state.SkipWithError("bare install failed");
    }
    record(state, "install/bare", g_sizes.installBytes() * static_cast<double>(state.iterations()),
           seconds);
}

void BM_InstallUpdate(benchmark::State& state)
{
    // The installation lies in the scratch folder: the install's product stop ends only
    // programs below it, never the machine's own Grunvel or Dorsk.
    const std::string app = g_setup.scratch + "/app";
    const std::string update = g_setup.scratch + "/update";
    double seconds = 0;
    for (auto _ : state)
    {
        resetInstall(app, update, true);
        std::ostringstream output;
        updater::commands::InstallUpdate command;
        command.parseArguments({"-p", "0", "-a", updater::util::encodeBase64(app), "-i",
                                updater::util::encodeBase64(update), "--isProcess"});
        command.setOutput(&output);
        // The pause that lets the application's files go is not the work measured.
        command.setSleepForTesting([](int32_t) {});
        const auto start = std::chrono::steady_clock::now();
        command.run();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (output.str().find("END | OK | Update installed") == std::string::npos)
            state.SkipWithError("install failed");
    }
    record(state, "install/command",
           g_sizes.installBytes() * static_cast<double>(state.iterations()), seconds);
}

size_t appendBody(char* data, size_t size, size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

std::string downloadUrl(const std::string& path)
{
    return g_setup.server_url + "/linux/stable/versions/2.0.20/Velmora/" + path;
}

void BM_DownloadBare(benchmark::State& state)
{
    const std::string folder = g_setup.scratch + "/bare-download";
    double seconds = 0;
    for (auto _ : state)
    {
        std::filesystem::remove_all(folder);
        const auto start = std::chrono::steady_clock::now();
        CURLSH* share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        bool ok = true;
        for (const auto& action : g_setup.download_plan.create)
        {
            std::string body;
            CURL* handle = curl_easy_init();
            curl_easy_setopt(handle, CURLOPT_SHARE, share);
            const std::string url = downloadUrl(action.path);
            curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
            curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendBody);
            curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
            curl_easy_setopt(handle, CURLOPT_CAINFO, g_setup.ca_bundle.c_str());
            curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
            ok = ok && curl_easy_perform(handle) == CURLE_OK;
            curl_easy_cleanup(handle);
            const std::string path = folder + "/2.0/" + action.path;
            writeFile(path, body);
            ok = ok && bareFileMd5(path) == action.hash;
        }
        curl_share_cleanup(share);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok)
            state.SkipWithError("bare download failed");
    }
    record(state, "download/bare",
           g_sizes.downloadBytes() * static_cast<double>(state.iterations()), seconds);
}

void BM_DownloadUpdate(benchmark::State& state)
{
    const std::string folder = g_setup.scratch + "/download";
    double seconds = 0;
    for (auto _ : state)
    {
        std::filesystem::remove_all(folder);
        updater::util::writeJsonFile(folder + "/update.json", g_setup.download_plan);
        std::ostringstream output;
        updater::commands::DownloadUpdate command;
        command.parseArguments(
            {"-i", updater::util::encodeBase64(folder), "-u", g_setup.server_url, "-c", "true"});
        command.setOutput(&output);
        const auto start = std::chrono::steady_clock::now();
        try
        {
            command.run();
        }
        catch (const std::exception& error)
        {
            state.SkipWithError(error.what());
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    record(state, "download/command",
           g_sizes.downloadBytes() * static_cast<double>(state.iterations()), seconds);
}

updater::data::UpdateAction actionFor(UpdateAction kind, const std::string& path,
                                      const std::string& content)
{
    return {kind, path, static_cast<int64_t>(content.size()),
            md5Of(content.data(), content.size())};
}

} // namespace

int main(int argc, char** argv)
{
    const bench::ScratchEnvironment scratch_environment;
    const char* smoke = std::getenv("ORVINTA_BENCH_SMOKE");
    if (smoke && std::string_view(smoke) == "1")
        g_sizes = kSmoke;
    base::test::ScratchDir scratch;
    if (scratch.path().empty())
        return 1;
    g_setup.scratch = scratch.path();
    std::mt19937_64 random(32);

    // Install: every file of the installation is replaced by a new one of the same size.
    g_setup.old_version = scratch.file("old");
    g_setup.new_version = scratch.file("new");
    g_setup.dist.mode = "stable";
    g_setup.dist.version_name = "2.0";
    g_setup.dist.version_code = 20;
    g_setup.install_plan.state = UpdateState::READY_FOR_INSTALL;
    g_setup.install_plan.mode = "stable";
    g_setup.install_plan.update_name = "2.0";
    g_setup.install_plan.update_from = 10;
    g_setup.install_plan.update_to = 20;
    for (int i = 0; i < g_sizes.install_files; ++i)
    {
        const std::string path = "folder" + std::to_string(i / 100) + "/file" + std::to_string(i);
        writeFile(g_setup.old_version + "/" + path,
                  randomContent(g_sizes.install_file_size, random));
        const std::string next = randomContent(g_sizes.install_file_size, random);
        writeFile(g_setup.new_version + "/" + path, next);
        const updater::data::UpdateAction action = actionFor(UpdateAction::UPDATE, path, next);
        g_setup.install_plan.update.push_back(action);
        g_setup.dist.files.push_back(
            {path, action.size, std::filesystem::path(path).filename(), action.hash});
    }

    // Download: the files of version 2.0 on the server.
    const std::string server_root = scratch.file("server");
    g_setup.download_plan = g_setup.install_plan;
    g_setup.download_plan.state = UpdateState::READY_FOR_DOWNLOADING;
    g_setup.download_plan.update.clear();
    for (int i = 0; i < g_sizes.download_files; ++i)
    {
        const std::string path = "lib/part" + std::to_string(i) + ".bin";
        const std::string content = randomContent(g_sizes.download_file_size, random);
        writeFile(server_root + "/desktop/linux/stable/versions/2.0.20/Velmora/" + path, content);
        g_setup.download_plan.create.push_back(actionFor(UpdateAction::CREATE, path, content));
    }
    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();
    updater::test::TestUpdateServer::Options options;
    options.root = server_root;
    options.cert_file = certificates.cert_file;
    options.key_file = certificates.key_file;
    updater::test::TestUpdateServer server(options);
    if (!server.start())
        return 1;
    g_setup.server_url = server.url("/desktop");
    g_setup.ca_file = certificates.ca_file;
    g_setup.ca_bundle = scratch.file("bundle.pem");
    {
        std::ofstream bundle(g_setup.ca_bundle, std::ios::binary);
        bundle << std::ifstream(kSystemTrustStore, std::ios::binary).rdbuf()
               << std::ifstream(certificates.ca_file, std::ios::binary).rdbuf();
    }

    for (int i = 0; i < g_sizes.alternations; ++i)
    {
        benchmark::RegisterBenchmark("BM_InstallBare", BM_InstallBare)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark("BM_InstallUpdate", BM_InstallUpdate)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        // A download takes a third of a second: three to a sample, so one slow moment of the
        // machine does not make a sample.
        benchmark::RegisterBenchmark("BM_DownloadBare", BM_DownloadBare)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kDownloadIterations);
        benchmark::RegisterBenchmark("BM_DownloadUpdate", BM_DownloadUpdate)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kDownloadIterations);
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bench::printRatio(
        "install-update of 2,000 files (200 MiB; backup, copy, verify) / bare copies and "
        "digests",
        g_rates, "install/command", "install/bare", kInstallGoal);
    bench::printRatio("download-update of 500 files over TLS / bare libcurl of the same URLs",
                      g_rates, "download/command", "download/bare", kDownloadGoal);
    return 0;
}
