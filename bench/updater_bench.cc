// The updater's heavy work beside bare baselines doing the same in the same run:
// - md5 of a 256 MiB file through native::files::File, beside a bare read-and-EVP loop;
// - readDistributionContent of 5,000 files, beside a bare walk with the same hashing;
// - a 64 MiB download through HttpClient from the test update server over TLS, beside a bare
//   libcurl transfer from the same server.
// Each pair runs alternately several times, so that a change in the machine's load touches both;
// the ratios are taken between their medians.

#include "base/test/scratch_dir.h"
#include "base/test/test_certificates.h"
#include "native/file.h"
#include "updater/data/distribution_content.h"
#include "updater/http/http_client.h"
#include "updater/test/test_update_server.h"

#include "bench_environment.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// This is 4,096 reads of kReadBuffer bytes for one digest. The size is also written out in the
// label that main prints, so the two have to change together.
constexpr size_t kHashFileSize = 256 * 1024 * 1024;
// 50 folders of 100 files give 5,000 files, about 19.5 MiB in total. Both content cases use this
// product as their file count, and the printed label spells it out.
constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 100;
constexpr size_t kSmallFileSize = 4096;
constexpr size_t kDownloadSize = 64 * 1024 * 1024;
// This has to stay a multiple of eight: writeRandomFile fills a block of 8,192 64-bit words and
// relies on it holding exactly this many bytes.
constexpr size_t kReadBuffer = 64 * 1024;
constexpr int kAlternations = 5;

// The goals are ratios of rates, updater over baseline, so higher is faster: 0.9 stands for nine
// tenths of the baseline's speed.
constexpr double kMd5Goal = 0.9;
constexpr double kContentGoal = 0.8;
constexpr double kDownloadGoal = 0.9;

// Filled by main before any benchmark runs and only read by the benchmarks, which take no
// arguments of their own.
struct Setup
{
    std::string hash_file;
    std::string tree;
    std::string download_url;
    std::string ca_file;
};
Setup g_setup;
// Raw rates by case name, in bytes or files per second. record appends one for each call of a
// benchmark function, and main reads them once all the runs are over.
bench::Samples g_rates;

// The parent folder must already exist, since ofstream creates none. The generator is shared by
// all calls, so the content of a file depends on the files written before it.
void writeRandomFile(const std::string& path, size_t size, std::mt19937_64& random)
{
    std::vector<uint64_t> block(kReadBuffer / sizeof(uint64_t));
    std::ofstream file(path, std::ios::binary);
    for (size_t written = 0; written < size;)
    {
        // The whole block is refilled for each piece, even a short one: a 4,096-byte file still
        // draws 8,192 words and writes the first 512 of them.
        for (uint64_t& word : block)
            word = random();
        const size_t piece = std::min(size - written, kReadBuffer);
        file.write(reinterpret_cast<const char*>(block.data()),
                   static_cast<std::streamsize>(piece));
        written += piece;
    }
}

std::string toHex(const unsigned char* bytes, unsigned int length)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
    {
        // High half first, so the byte 0x3F becomes "3f".
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0F];
    }
    return hex;
}

// The bare digest: read the file in 64 KiB pieces into one EVP MD5 context.
std::string bareMd5(int fd)
{
    // Kept between calls, so hashing thousands of small files does not allocate and clear 64 KiB
    // for each one. The descriptor stays the caller's to close.
    static thread_local std::vector<uint8_t> buffer(kReadBuffer);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    ssize_t read_bytes;
    while ((read_bytes = read(fd, buffer.data(), buffer.size())) > 0)
        EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(read_bytes));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    return toHex(digest, length);
}

// Keeps the rate of one run; |amount| is bytes (shown in MiB/s) or, with |unit| "files/s",
// files.
void record(benchmark::State& state, const std::string& name, double amount, double seconds,
            const char* unit = "MiB/s")
{
    // The seconds are summed over the iterations of one run, so a sample is that run's average
    // rate and not the rate of a single iteration.
    const double rate = amount / seconds;
    g_rates[name].push_back(rate);
    // Only the displayed counter is scaled. 512 MiB in one second is stored as 536,870,912 and
    // shown as 512.
    state.counters[unit] = std::string(unit) == "MiB/s" ? rate / (1024 * 1024) : rate;
}

void BM_Md5BareReadAndEvp(benchmark::State& state)
{
    double seconds = 0;
    for (auto _ : state)
    {
        // Opening and closing lie inside the timed span here because they do in BM_Md5File too;
        // moving them on one side only would skew the ratio.
        const auto start = std::chrono::steady_clock::now();
        const int fd = open(g_setup.hash_file.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(bareMd5(fd));
        close(fd);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    record(state, "md5/bare", static_cast<double>(kHashFileSize * state.iterations()), seconds);
}

void BM_Md5File(benchmark::State& state)
{
    double seconds = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        native::files::File file(g_setup.hash_file);
        file.open("rb");
        // Without this the unused digest could be dropped by the optimizer.
        benchmark::DoNotOptimize(file.md5());
        file.close();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    record(state, "md5/file", static_cast<double>(kHashFileSize * state.iterations()), seconds);
}

struct BareRecord
{
    std::string path;
    int64_t size;
    std::string name;
    std::string hash;
};

// A plain depth-first walk that hashes every regular file, as the content of a distribution.
void bareWalk(const std::string& folder, const std::string& relative,
              std::vector<BareRecord>* records)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    // The names are gathered and the folder closed before going deeper, so only one directory
    // stream is open at a time, whatever the depth of the tree.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
    {
        // Skips exactly "." and "..", which would send the walk round in circles or out of the
        // tree. Other names with a leading dot are kept.
        if (entry->d_name[0] == '.' &&
            (entry->d_name[1] == '\0' || (entry->d_name[1] == '.' && entry->d_name[2] == '\0')))
            continue;
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    // readdir promises no order. The sort compares bytes, so "folder10" comes before "folder2".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
    {
        const std::string path = folder + "/" + name;
        // The root passes an empty prefix, which gives "folder0" without a leading slash, then
        // "folder0/file3.dat" one level down.
        const std::string relative_path = relative.empty() ? name : relative + "/" + name;
        struct stat status;
        // lstat does not follow symbolic links, so a link is neither a folder nor a regular file
        // below and is left out, and a link to a parent cannot cause a loop.
        if (lstat(path.c_str(), &status) != 0)
            continue;
        if (S_ISDIR(status.st_mode))
        {
            bareWalk(path, relative_path, records);
        }
        else if (S_ISREG(status.st_mode))
        {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            records->push_back({relative_path, status.st_size, name, bareMd5(fd)});
            close(fd);
        }
    }
}

void BM_ContentBareWalk(benchmark::State& state)
{
    double seconds = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        std::vector<BareRecord> records;
        bareWalk(g_setup.tree, "", &records);
        benchmark::DoNotOptimize(records);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    record(state, "content/bare",
           static_cast<double>(kFolders * kFilesPerFolder * state.iterations()), seconds,
           "files/s");
}

void BM_ContentReadDistributionContent(benchmark::State& state)
{
    double seconds = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(updater::data::readDistributionContent(g_setup.tree));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    record(state, "content/updater",
           static_cast<double>(kFolders * kFilesPerFolder * state.iterations()), seconds,
           "files/s");
}

size_t appendBody(char* data, size_t size, size_t count, void* body)
{
    // The data has no terminating zero, so its length is passed along. libcurl aborts the transfer
    // if the callback returns any count other than the one it was given.
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

void BM_DownloadBareCurl(benchmark::State& state)
{
    double seconds = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        std::string body;
        // Reserved up front so that the growing body is never moved to a larger buffer during the
        // transfer.
        body.reserve(kDownloadSize);
        // A new handle in each iteration means a new connection and TLS handshake each time, all
        // inside the timed span.
        CURL* handle = curl_easy_init();
        curl_easy_setopt(handle, CURLOPT_URL, g_setup.download_url.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
        // The server's certificate is checked against the test authority, not the default trust
        // store.
        curl_easy_setopt(handle, CURLOPT_CAINFO, g_setup.ca_file.c_str());
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        const CURLcode result = curl_easy_perform(handle);
        curl_easy_cleanup(handle);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // libcurl reports success for an HTTP error page as well, so the size check is what
        // catches one.
        if (result != CURLE_OK || body.size() != kDownloadSize)
            state.SkipWithError("bare transfer failed");
    }
    record(state, "download/bare", static_cast<double>(kDownloadSize * state.iterations()),
           seconds);
}

void BM_DownloadHttpClient(benchmark::State& state)
{
    double seconds = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        // Built inside the timed span, as the bare case creates its handle there.
        updater::http::HttpClient client(std::nullopt, std::nullopt, std::nullopt, true);
        auto request = client.createCurlRequest(g_setup.download_url, [](int64_t) {});
        const auto [code, response] = client.processResponse(*request);
        request->close();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (code != 200 || response->body.size() != kDownloadSize)
            state.SkipWithError("client transfer failed");
    }
    record(state, "download/client", static_cast<double>(kDownloadSize * state.iterations()),
           seconds);
}

} // namespace

int main(int argc, char** argv)
{
    // Declared first and so destroyed last, after the server and the scratch folder.
    const bench::ScratchEnvironment scratch_environment;
    base::test::ScratchDir scratch;
    if (scratch.path().empty())
        return 1;
    // The fixed seed gives the same file contents on each run, as long as the files are written in
    // the same order.
    std::mt19937_64 random(31);

    g_setup.hash_file = scratch.file("hash.bin");
    writeRandomFile(g_setup.hash_file, kHashFileSize, random);

    g_setup.tree = scratch.file("tree");
    for (int folder = 0; folder < kFolders; ++folder)
    {
        const std::string path = g_setup.tree + "/folder" + std::to_string(folder);
        std::filesystem::create_directories(path);
        for (int file = 0; file < kFilesPerFolder; ++file)
            writeRandomFile(path + "/file" + std::to_string(file) + ".dat", kSmallFileSize, random);
    }

    std::filesystem::create_directories(scratch.file("root"));
    writeRandomFile(scratch.file("root/update.bin"), kDownloadSize, random);
    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();
    updater::test::TestUpdateServer::Options options;
    options.root = scratch.file("root");
    options.cert_file = certificates.cert_file;
    options.key_file = certificates.key_file;
    // Lives on main's stack, so it is still there while the download cases run.
    updater::test::TestUpdateServer server(options);
    if (!server.start())
        return 1;
    g_setup.download_url = server.url("/update.bin");
    g_setup.ca_file = certificates.ca_file;

    // Benchmarks run in the order of registration, so registering the whole set in each round
    // alternates the pairs. The library's own repetitions would run one case several times in a
    // row.
    for (int i = 0; i < kAlternations; ++i)
    {
        // With a fixed iteration count the library makes no trial runs to find one. Such trials
        // would also call record and add samples to g_rates.
        benchmark::RegisterBenchmark("BM_Md5BareReadAndEvp", BM_Md5BareReadAndEvp)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2);
        benchmark::RegisterBenchmark("BM_Md5File", BM_Md5File)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2);
        benchmark::RegisterBenchmark("BM_ContentBareWalk", BM_ContentBareWalk)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(4);
        benchmark::RegisterBenchmark("BM_ContentReadDistributionContent",
                                     BM_ContentReadDistributionContent)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(4);
        benchmark::RegisterBenchmark("BM_DownloadBareCurl", BM_DownloadBareCurl)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2);
        benchmark::RegisterBenchmark("BM_DownloadHttpClient", BM_DownloadHttpClient)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2);
    }

    // Takes the library's flags out of the arguments, so it has to precede the run. A filter given
    // here leaves the excluded cases without samples.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The updater's case comes first and the baseline second. Both names must match the strings
    // given to record exactly.
    bench::printRatio("md5 of 256 MiB, File / bare read and EVP", g_rates, "md5/file", "md5/bare",
                      kMd5Goal);
    bench::printRatio(
        "content of 5,000 files, readDistributionContent / bare walk with the same hashing",
        g_rates, "content/updater", "content/bare", kContentGoal);
    bench::printRatio("64 MiB over TLS from the test update server, HttpClient / bare libcurl",
                      g_rates, "download/client", "download/bare", kDownloadGoal);
    return 0;
}
