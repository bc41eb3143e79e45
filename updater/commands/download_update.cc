/*
 * Fetches the files that update.json plans into a folder named after the update, and keeps the
 * plan's state in step: DOWNLOADING while it works, ready for install at the end. run() checks the
 * plan's paths before it fetches anything, then takes the files one by one; a file that already
 * matches is kept, otherwise downloadAttempt() streams it to disk and checkFile() judges it by
 * size and MD5 until it passes or the tries run out. attempt_ is shared with log(), which hands it
 * to the progress callback, so it has to return to 0 between files.
 */
#include "updater/commands/download_update.h"

#include "native/directory.h"
#include "native/file.h"
#include "native/path.h"
#include "updater/commands/update_paths.h"
#include "updater/data/update_description.h"
#include "updater/util/json_file.h"
#include "updater/util/logger.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

namespace updater::commands {

namespace {

using data::enums::UpdateState;

constexpr char kProductFolder[] = "Velmora";
constexpr int64_t kStatusOk = 200;
// The body reaches the file in writes of up to this much. libcurl hands it over a TLS record at a
// time (a few KiB, at most 16), and a write per piece costs more than copying it here; the bound
// keeps a large file from being held whole.
constexpr size_t kWriteBufferSize = size_t{256} * 1024;

} // namespace

DownloadUpdate::DownloadUpdate() : Command("download-update", "Download update")
{
    addBase64Option("-i,--updateDir", &update_dir_, "Directory for update download")->required();
    add_option("-u,--updateUrl", update_url_, "URL for update info")->required();
    add_option("-t,--tryCount", try_count_,
               "Count of repeated attempts to download the file in case of failure. By default, 3 "
               "attempts");
    log_dir_option_ = addBase64Option("-l,--logDir", &log_dir_, "Directory for update log");
    addSslCertCheckOption(&ssl_cert_check_);
    proxy_url_option_ = add_option("--proxyUrl", proxy_url_,
                                   "Full proxy address. Example: http://192.168.1.1:8080/");
    proxy_user_option_ = add_option("--proxyUser", proxy_user_,
                                    "Setting the user name to proxy authorization");
    proxy_password_option_ = add_option("--proxyPassword", proxy_password_,
                                        "Setting the user password to proxy authorization");
    service_update_dir_option_ =
        addBase64Option("-d,--serviceUpdateDir", &service_update_dir_,
                        "Directory for background service update download");
}

// Sends one line three ways: to the output, to the progress callback if one is set, and to the
// log. Outside an attempt attempt_ is 0 and the callback is told 1.
void DownloadUpdate::log(const std::string& line)
{
    print(line);
    if (progress_)
        progress_(line, attempt_ > 0 ? attempt_ : 1, try_count_);
    util::Logger::log(line);
}

void DownloadUpdate::run()
{
    if (log_dir_option_->count() > 0)
        util::Logger::setLogPath(log_dir_);
    client_ = std::make_unique<http::HttpClient>(given(proxy_url_option_, proxy_url_),
                                                 given(proxy_user_option_, proxy_user_),
                                                 given(proxy_password_option_, proxy_password_),
                                                 ssl_cert_check_);

    log("BEGIN | Updater start work");
    const std::string info_path = native::Path::join(update_dir_, kUpdateInfoFile);
    std::optional<data::UpdateDescription> plan = util::readJsonFile<data::UpdateDescription>(info_path);
    if (!plan)
    {
        log("ERROR | No update info found, please check update first");
        throw ErrorCodeException(data::enums::ErrorCode::ERROR_NO_UPDATE_CHECK);
    }

    const std::string download_dir =
        service_update_dir_option_->count() > 0 ? service_update_dir_ : update_dir_;
    // The plan names where files go; a path that could leave the download folder refuses the
    // whole plan before anything is fetched.
    data::UpdateDescription local_plan = *plan;
    // Normalises the copy's paths for use on disk; |plan| keeps them as they were read, for the
    // URLs and for writing update.json back.
    std::optional<std::string> bad = normaliseDescriptionPaths(&local_plan);
    if (!bad)
    {
        // The folder is resolved once, not for each of the plan's files.
        const PathsBelow download_folder(download_dir);
        for (const auto* actions : {&local_plan.create, &local_plan.update})
        {
            for (const data::UpdateAction& action : *actions)
            {
                // Joined with the update's name because that is where the file will go, so a name
                // that leads out is caught as well.
                if (!download_folder.holds(native::Path::join(local_plan.update_name, action.path)))
                {
                    bad = action.path;
                    break;
                }
            }
            if (bad)
                break;
        }
    }
    if (bad)
    {
        log("ERROR | Invalid path in update info: " + *bad);
        // Thrown before the state changes, so update.json still reads as it did.
        throw ErrorCodeException(data::enums::ErrorCode::ERROR_DOWNLOAD_FILE);
    }

    log("STATE | INFO | Downloading update...");
    // Remembered now, as the next line overwrites the state that tells a parts plan from a full
    // one; the end of the run needs it.
    const bool parts = plan->state == UpdateState::READY_PARTS_FOR_DOWNLOADING;
    plan->state = UpdateState::DOWNLOADING;
    // Written before the first byte is fetched, so a run cut short leaves DOWNLOADING behind, a
    // state from which check-update plans anew.
    util::writeJsonFile(info_path, *plan);

    // Name "1.1" and code 11 give "1.1.11", the version's folder on the server.
    const std::string version = plan->update_name + "." + std::to_string(plan->update_to);
    // Pairs each action as read with its normalised twin by index. The pointers reach into both
    // plans, so no list may grow or shrink from here on, and normalising has to keep count and
    // order.
    std::vector<std::pair<const data::UpdateAction*, const data::UpdateAction*>> work;
    for (size_t i = 0; i < plan->create.size(); ++i)
        work.emplace_back(&plan->create[i], &local_plan.create[i]);
    for (size_t i = 0; i < plan->update.size(); ++i)
        work.emplace_back(&plan->update[i], &local_plan.update[i]);
    int64_t total_size = 0;
    for (const auto& [action, local] : work)
        total_size += action->size;
    log("STATE | DOWNLOADING | COUNT | " + std::to_string(work.size()) + " | Total files to download");
    log("STATE | DOWNLOADING | SIZE | " + std::to_string(total_size) + " | Total size to download");

    for (const auto& [action, local] : work)
    {
        const int32_t tries = clampTryCount(try_count_);
        const std::string url = downloadUrl(plan->mode, version, action->path);
        const std::string local_path =
            native::Path::join(download_dir, local_plan.update_name, local->path);
        const std::string file_name = native::Path(local_path).name();

        log("STATE | DOWNLOADING | FILE | " + file_name + " | " + url);
        // A file left by an earlier run counts as done when size and digest match, so a repeated
        // download fetches just what is missing or wrong; its full size is reported as progress at
        // once.
        if (native::PathPlatform::exist(native::Path(local_path).fullPath()) &&
            checkFile(local_path, *action))
        {
            log("STATE | DOWNLOADING | PROGRESS | " + std::to_string(action->size));
            log("STATE | DOWNLOADING | OK | " + file_name);
            continue;
        }

        // Counts the bytes of one file across its tries. Only the first try adds to it, so bytes
        // fetched again are not counted twice: after 600 of 1000 bytes, a retry goes on reporting
        // 600.
        int64_t progress = 0;
        for (;;)
        {
            if (attempt_ >= tries)
                break;
            ++attempt_;
            const std::string request_url =
                attempt_ == 1 ? url : url + "?try=" + std::to_string(attempt_);
            log("STATE | ATTEMPT | NUMBER | " + std::to_string(attempt_) + " | OF | " +
                std::to_string(tries));
            log("STATE | ATTEMPT | URL | " + request_url);
            if (downloadAttempt(request_url, local_path, file_name, action->size, &progress) &&
                checkFile(local_path, *action))
            {
                // Back to 0 for the next file, which would otherwise start with tries already used
                // up.
                attempt_ = 0;
                break;
            }
            // What a failed attempt left (cut short, too long, another status, a wrong digest)
            // is of no use to anyone: it goes, so that no partial file stays in the folder.
            native::files::File(local_path).remove();
            log("ERROR | Error when download file | " + file_name);
            if (attempt_ >= tries)
            {
                plan->state = UpdateState::READY_FOR_DOWNLOADING;
                util::writeJsonFile(info_path, *plan);
                throw ErrorCodeException(data::enums::ErrorCode::ERROR_DOWNLOAD_FILE);
            }
        }
    }

    plan->state = parts ? UpdateState::READY_PARTS_FOR_INSTALL : UpdateState::READY_FOR_INSTALL;
    util::writeJsonFile(info_path, *plan);
    log("END | OK | Update downloaded");
}

std::string DownloadUpdate::downloadUrl(const std::string& mode, const std::string& version,
                                        const std::string& path) const
{
    // Each segment is escaped on its own, so that a blank, "#", "?" or "%" in a file name reaches
    // the server as part of the name; the base URL is taken as given.
    std::string url = update_url_;
    // Backslashes in the base become slashes; the loop then adds, for example,
    // /linux/stable/versions/1.1.11/Velmora, and the path's own segments follow.
    std::replace(url.begin(), url.end(), '\\', '/');
    for (const std::string& segment :
         {platformWord(), mode, std::string("versions"), version, std::string(kProductFolder)})
        url += "/" + http::encodePathSegment(segment);
    // Splits at either slash, so "lib\new.so" gives the segments "lib" and "new.so". The last
    // segment has no separator after it, and substr() with npos then takes the rest.
    std::string_view rest = path;
    for (;;)
    {
        const size_t separator = rest.find_first_of("/\\");
        url += "/" + http::encodePathSegment(rest.substr(0, separator));
        if (separator == std::string_view::npos)
            break;
        rest.remove_prefix(separator + 1);
    }
    return url;
}

// Gives false for a failed transfer, exceptions included, so that the caller decides on a retry.
// It may leave a partial file or the body of an error answer behind, which the caller removes.
bool DownloadUpdate::downloadAttempt(const std::string& url, const std::string& local_path,
                                     const std::string& file_name, int64_t planned_size,
                                     int64_t* progress)
{
    native::files::File file(local_path);
    try
    {
        if (!native::Directory(file.path().parent()).createRecursive() || file.create() ||
            !file.open("wb"))
        {
            throw std::runtime_error("cannot write " + local_path);
        }
        // The body goes to the file as it comes; one byte more than the plan names is enough to
        // know the file is wrong, so the transfer ends there whatever the server would still send.
        const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(planned_size, 0));
        uint64_t received = 0;
        std::string pending;
        pending.reserve(static_cast<size_t>(std::min<uint64_t>(limit, kWriteBufferSize)));
        auto flush = [&]() {
            if (!file.platform().write(
                    {reinterpret_cast<const uint8_t*>(pending.data()), pending.size()}))
                throw std::runtime_error("cannot write " + local_path);
            pending.clear();
        };
        auto sink = [&](std::string_view piece) {
            // Counted and checked before the piece is stored, so the file never exceeds the
            // planned size. With 10 bytes planned, pieces of 6 and 5 reach 11, and the second is
            // dropped with an exception.
            received += piece.size();
            if (received > limit)
            {
                throw std::runtime_error("the server sent more than the planned " +
                                         std::to_string(limit) + " bytes");
            }
            // Flushes ahead of the append so that the buffer stays within its bound: 250 KiB
            // waiting and a piece of 16 KiB would make 266, so the 250 go out first.
            if (pending.size() + piece.size() > kWriteBufferSize)
                flush();
            pending.append(piece);
        };
        std::unique_ptr<http::CurlRequestData> request = client_->createCurlRequest(
            url,
            [this, progress](int64_t bytes) {
                *progress += attempt_ > 1 ? 0 : bytes;
                log("STATE | DOWNLOADING | PROGRESS | " + std::to_string(*progress));
            },
            sink);
        const auto [code, response] = client_->processResponse(*request);
        // What has not filled the buffer is still in memory here; it must reach the file before
        // the close, or checkFile() would find the file too short.
        flush();
        file.close();
        if (code != kStatusOk)
        {
            log("ERROR | Download error | " + file_name);
            return false;
        }
        log("STATE | DOWNLOADING | OK | " + file_name);
        return true;
    }
    catch (const std::exception& error)
    {
        // The reason goes to the log only: the lines on standard output are read by the
        // desktop application.
        util::Logger::log("Download of " + file_name + " failed: " + error.what());
        log("ERROR | Download error | " + file_name);
        return false;
    }
}

bool DownloadUpdate::checkFile(const std::string& local_path, const data::UpdateAction& action)
{
    native::files::File file(local_path);
    const std::string file_name = file.path().name();
    bool matches = false;
    uint64_t size = 0;
    if (file.open("rb"))
    {
        size = native::PathPlatform::size(file.path().fullPath());
        // Cheapest test first: the digest is computed just when the size fits. An action without a
        // hash matches nothing, so its file cannot pass.
        matches = static_cast<int64_t>(size) == action.size && !action.hash.empty() &&
                  file.md5() == action.hash;
    }
    file.close();
    if (matches)
        log("STATE | DOWNLOADING | CHECK | " + file_name + " | OK | " + std::to_string(size));
    else
        log("STATE | DOWNLOADING | CHECK | " + file_name + " | Exist, corrupt, need re-download");
    return matches;
}

} // namespace updater::commands
