// The file worker against a real tree in a scratch folder: requests served directly, and tasks
// run on a worker thread.

#include "common/file_worker.h"

#include "base/message_loop/message_loop.h"
#include "base/task_runner.h"
#include "base/test/log_capture.h"
#include "base/test/scratch_dir.h"
#include "base/threading/thread.h"
#include "base/win/scoped_handle.h"
#include "common/file_task.h"
#include "common/file_task_consumer_proxy.h"
#include "common/file_task_producer_proxy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace common {
namespace {

constexpr uint32_t kLastPacket = proto::FilePacket::LAST_PACKET;
// Not UTF-8: a lone continuation byte.
const std::string kBadName = "bad\x80name";

using base::test::pathExists;
using base::test::readWholeFile;
using base::test::writeWholeFile;

class FileWorkerTest : public testing::Test
{
protected:
    proto::FileReply run(const proto::FileRequest& request) { return *impl_->doRequest(request); }

    proto::FileReply listFiles(const std::string& path)
    {
        proto::FileRequest request;
        request.mutable_file_list_request()->set_path(path);
        return run(request);
    }
    proto::FileError createDirectory(const std::string& path)
    {
        proto::FileRequest request;
        request.mutable_create_directory_request()->set_path(path);
        return run(request).error_code();
    }
    proto::FileError rename(const std::string& old_name, const std::string& new_name)
    {
        proto::FileRequest request;
        request.mutable_rename_request()->set_old_name(old_name);
        request.mutable_rename_request()->set_new_name(new_name);
        return run(request).error_code();
    }
    proto::FileError remove(const std::string& path)
    {
        proto::FileRequest request;
        request.mutable_remove_request()->set_path(path);
        return run(request).error_code();
    }
    proto::FileError download(const std::string& path)
    {
        proto::FileRequest request;
        request.mutable_download_request()->set_path(path);
        return run(request).error_code();
    }
    proto::FileError upload(const std::string& path, bool overwrite)
    {
        proto::FileRequest request;
        request.mutable_upload_request()->set_path(path);
        request.mutable_upload_request()->set_overwrite(overwrite);
        return run(request).error_code();
    }
    proto::FileReply packetRequest(uint32_t flags = 0)
    {
        proto::FileRequest request;
        request.mutable_packet_request()->set_flags(flags);
        return run(request);
    }
    proto::FileError sendPacket(const proto::FilePacket& packet)
    {
        proto::FileRequest request;
        *request.mutable_packet() = packet;
        return run(request).error_code();
    }

    // Downloads |from| and uploads what comes to |to|, packet by packet.
    void copyThroughWorker(const std::string& from, const std::string& to)
    {
        ASSERT_EQ(download(from), proto::FILE_ERROR_SUCCESS);
        ASSERT_EQ(upload(to, false), proto::FILE_ERROR_SUCCESS);
        for (;;)
        {
            const proto::FileReply reply = packetRequest();
            ASSERT_EQ(reply.error_code(), proto::FILE_ERROR_SUCCESS);
            ASSERT_EQ(sendPacket(reply.packet()), proto::FILE_ERROR_SUCCESS);
            if (reply.packet().flags() & kLastPacket)
                break;
        }
    }

    base::test::ScratchDir scratch_;
    std::shared_ptr<FileWorker::Impl> impl_ = std::make_shared<FileWorker::Impl>(nullptr);
};

TEST_F(FileWorkerTest, OnlyTheFirstRequestOfAMessageIsServed)
{
    proto::FileRequest both;
    both.mutable_file_list_request()->set_path(scratch_.path());
    both.mutable_rename_request()->set_old_name(scratch_.path());
    both.mutable_rename_request()->set_new_name(scratch_.file("renamed"));
    const proto::FileReply reply = run(both);
    EXPECT_EQ(reply.error_code(), proto::FILE_ERROR_SUCCESS);
    EXPECT_TRUE(reply.has_file_list());
    EXPECT_TRUE(pathExists(scratch_.path()));

    EXPECT_EQ(run(proto::FileRequest()).error_code(), proto::FILE_ERROR_INVALID_REQUEST);
}

TEST_F(FileWorkerTest, DriveListHasTheRootWithItsSpaceAndTheUsersFolders)
{
    proto::FileRequest request;
    request.mutable_drive_list_request();
    const proto::FileReply reply = run(request);
    ASSERT_EQ(reply.error_code(), proto::FILE_ERROR_SUCCESS);
    ASSERT_GE(reply.drive_list().item_size(), 2);

    const proto::DriveList::Item& root = reply.drive_list().item(0);
    EXPECT_EQ(root.path(), "/");
    EXPECT_GT(root.total_space(), 0);
    EXPECT_LE(root.free_space(), root.total_space());

    std::map<proto::DriveList::Item::Type, const proto::DriveList::Item*> folders;
    for (const proto::DriveList::Item& item : reply.drive_list().item())
        folders[item.type()] = &item;
    ASSERT_TRUE(folders.count(proto::DriveList::Item::TYPE_HOME_FOLDER));
    const proto::DriveList::Item& home = *folders[proto::DriveList::Item::TYPE_HOME_FOLDER];
    EXPECT_FALSE(home.path().empty());
    EXPECT_EQ(home.total_space(), -1);
    EXPECT_EQ(home.free_space(), -1);
}

TEST_F(FileWorkerTest, FileListGivesNamesSizesTimesAndFolders)
{
    writeWholeFile(scratch_.file("five"), "12345");
    ASSERT_EQ(::mkdir(scratch_.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(scratch_.file("empty").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("folder", scratch_.file("link-to-folder").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", scratch_.file("dangling").c_str()), 0);
    // Before 1970, as a file copied from an old medium may be.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, scratch_.file("five").c_str(), times, 0), 0);
    // A name that cannot travel as text is left out rather than spoiling the reply.
    writeWholeFile(scratch_.file(kBadName), "x");

    const proto::FileReply reply = listFiles(scratch_.path());
    ASSERT_EQ(reply.error_code(), proto::FILE_ERROR_SUCCESS);
    std::map<std::string, proto::FileList::Item> items;
    for (const proto::FileList::Item& item : reply.file_list().item())
        items[item.name()] = item;
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items["five"].size(), 5u);
    EXPECT_EQ(items["five"].modification_time(), -86400);
    EXPECT_FALSE(items["five"].is_directory());
    EXPECT_TRUE(items["folder"].is_directory());
    EXPECT_TRUE(items["link-to-folder"].is_directory());
    EXPECT_FALSE(items["dangling"].is_directory());
    EXPECT_TRUE(items.count("empty"));

    struct Case
    {
        std::string path;
        proto::FileError error;
        bool has_list;
    };
    const Case cases[] = {
        {scratch_.file("empty"), proto::FILE_ERROR_SUCCESS, true},
        {scratch_.file("five"), proto::FILE_ERROR_INVALID_PATH_NAME, false},
        {scratch_.file("missing"), proto::FILE_ERROR_PATH_NOT_FOUND, false},
        {scratch_.file("five/below-a-file"), proto::FILE_ERROR_PATH_NOT_FOUND, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const proto::FileReply case_reply = listFiles(c.path);
        EXPECT_EQ(case_reply.error_code(), c.error);
        EXPECT_EQ(case_reply.has_file_list(), c.has_list);
        EXPECT_EQ(case_reply.file_list().item_size(), 0);
    }
}

TEST_F(FileWorkerTest, CreateRenameAndRemoveNeverReplaceOrFollow)
{
    writeWholeFile(scratch_.file("file"), "file");
    writeWholeFile(scratch_.file("other"), "other");
    ASSERT_EQ(::mkdir(scratch_.file("full").c_str(), 0700), 0);
    writeWholeFile(scratch_.file("full/inside"), "inside");
    writeWholeFile(scratch_.file("read-only"), "");
    ASSERT_EQ(::chmod(scratch_.file("read-only").c_str(), 0444), 0);
    ASSERT_EQ(::symlink(scratch_.file("file").c_str(), scratch_.file("link").c_str()), 0);

    EXPECT_EQ(createDirectory(scratch_.file("new")), proto::FILE_ERROR_SUCCESS);
    EXPECT_EQ(createDirectory(scratch_.file("file")), proto::FILE_ERROR_PATH_ALREADY_EXISTS);
    EXPECT_EQ(createDirectory(scratch_.file("no-parent/new")), proto::FILE_ERROR_ACCESS_DENIED);

    // The same path written differently is left alone.
    EXPECT_EQ(rename(scratch_.file("file"), scratch_.path() + "//file"), proto::FILE_ERROR_SUCCESS);
    EXPECT_EQ(rename(scratch_.file("file"), scratch_.file("other")),
              proto::FILE_ERROR_PATH_ALREADY_EXISTS);
    EXPECT_EQ(readWholeFile(scratch_.file("other")), "other");
    EXPECT_EQ(rename(scratch_.file("missing"), scratch_.file("any")),
              proto::FILE_ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(rename(scratch_.file("other"), scratch_.file("no-parent/other")),
              proto::FILE_ERROR_ACCESS_DENIED);
    EXPECT_EQ(rename(scratch_.file("other"), scratch_.file("renamed")), proto::FILE_ERROR_SUCCESS);
    EXPECT_EQ(readWholeFile(scratch_.file("renamed")), "other");

    // Removing a link leaves its target as it was.
    EXPECT_EQ(remove(scratch_.file("link")), proto::FILE_ERROR_SUCCESS);
    EXPECT_FALSE(pathExists(scratch_.file("link")));
    EXPECT_EQ(readWholeFile(scratch_.file("file")), "file");
    EXPECT_EQ(remove(scratch_.file("read-only")), proto::FILE_ERROR_SUCCESS);
    EXPECT_EQ(remove(scratch_.file("full")), proto::FILE_ERROR_ACCESS_DENIED);
    EXPECT_TRUE(pathExists(scratch_.file("full/inside")));
    EXPECT_EQ(remove(scratch_.file("new")), proto::FILE_ERROR_SUCCESS);
    EXPECT_EQ(remove(scratch_.file("missing")), proto::FILE_ERROR_PATH_NOT_FOUND);
}

TEST_F(FileWorkerTest, DownloadAndUploadCarryTheFileWhole)
{
    std::string bytes(1048577, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    writeWholeFile(scratch_.file("big"), bytes);
    writeWholeFile(scratch_.file("empty"), "");

    ASSERT_NO_FATAL_FAILURE(copyThroughWorker(scratch_.file("big"), scratch_.file("big-copy")));
    EXPECT_EQ(readWholeFile(scratch_.file("big-copy")), bytes);
    ASSERT_NO_FATAL_FAILURE(copyThroughWorker(scratch_.file("empty"), scratch_.file("empty-copy")));
    EXPECT_TRUE(pathExists(scratch_.file("empty-copy")));
    EXPECT_EQ(readWholeFile(scratch_.file("empty-copy")), "");

    // Both transfers have ended: neither side takes another packet.
    base::test::LogCapture log;
    EXPECT_EQ(packetRequest().error_code(), proto::FILE_ERROR_UNKNOWN);
    EXPECT_TRUE(log.contains("Unexpected file packet request"));
    EXPECT_EQ(sendPacket(proto::FilePacket()), proto::FILE_ERROR_UNKNOWN);
    EXPECT_TRUE(log.contains("Unexpected file packet"));
}

TEST_F(FileWorkerTest, NewerRequestsReplaceTransfersInProgress)
{
    writeWholeFile(scratch_.file("source"), std::string(600000, 's'));
    writeWholeFile(scratch_.file("existing"), "existing");

    // A download request that fails still ends the download in progress.
    ASSERT_EQ(download(scratch_.file("source")), proto::FILE_ERROR_SUCCESS);
    ASSERT_EQ(packetRequest().error_code(), proto::FILE_ERROR_SUCCESS);
    EXPECT_EQ(download(scratch_.file("missing")), proto::FILE_ERROR_FILE_OPEN_ERROR);
    EXPECT_EQ(packetRequest().error_code(), proto::FILE_ERROR_UNKNOWN);

    // An upload refused for an existing name leaves the one in progress running.
    ASSERT_EQ(upload(scratch_.file("first"), false), proto::FILE_ERROR_SUCCESS);
    proto::FilePacket first;
    first.set_flags(proto::FilePacket::FIRST_PACKET);
    first.set_file_size(4);
    first.set_data("ab");
    ASSERT_EQ(sendPacket(first), proto::FILE_ERROR_SUCCESS);
    EXPECT_EQ(upload(scratch_.file("existing"), false), proto::FILE_ERROR_PATH_ALREADY_EXISTS);
    EXPECT_EQ(readWholeFile(scratch_.file("existing")), "existing");
    EXPECT_TRUE(pathExists(scratch_.file("first")));

    // A second upload abandons the first, whose partial file goes.
    ASSERT_EQ(upload(scratch_.file("second"), false), proto::FILE_ERROR_SUCCESS);
    EXPECT_FALSE(pathExists(scratch_.file("first")));

    // Overwriting the file of the upload in progress keeps the new upload's file.
    ASSERT_EQ(upload(scratch_.file("second"), true), proto::FILE_ERROR_SUCCESS);
    EXPECT_TRUE(pathExists(scratch_.file("second")));

    // A refused packet ends the upload and deletes its file.
    EXPECT_EQ(sendPacket(proto::FilePacket()), proto::FILE_ERROR_FILE_WRITE_ERROR);
    EXPECT_FALSE(pathExists(scratch_.file("second")));

    // An unfinished upload's file goes with the worker.
    ASSERT_EQ(upload(scratch_.file("third"), false), proto::FILE_ERROR_SUCCESS);
    impl_.reset();
    EXPECT_FALSE(pathExists(scratch_.file("third")));
}

// The upload under way is reported with the file it made, so that another process of the same
// user can delete that file if this one is killed; the deletion takes only that very file, found
// as the upload found it.
TEST_F(FileWorkerTest, AnUnfinishedUploadIsReportedAndDeletedOnlyWhileItsNameHoldsIt)
{
    writeWholeFile(scratch_.file("existing"), "existing");
    const auto inodeOf = [](const std::string& path) {
        struct stat status;
        return ::stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_ino) : 0;
    };

    EXPECT_FALSE(impl_->unfinishedUpload());
    ASSERT_EQ(upload(scratch_.file("partial"), false), proto::FILE_ERROR_SUCCESS);
    EXPECT_EQ(upload(scratch_.file("existing"), false), proto::FILE_ERROR_PATH_ALREADY_EXISTS);
    std::optional<FileWorker::Impl::UnfinishedUpload> reported = impl_->unfinishedUpload();
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->path, scratch_.file("partial"));
    EXPECT_EQ(reported->inode, inodeOf(scratch_.file("partial")));
    proto::FilePacket whole;
    whole.set_flags(proto::FilePacket::FIRST_PACKET | kLastPacket);
    whole.set_file_size(2);
    whole.set_data("ab");
    ASSERT_EQ(sendPacket(whole), proto::FILE_ERROR_SUCCESS);
    EXPECT_FALSE(impl_->unfinishedUpload());

    const struct
    {
        const char* name;
        // What happens at the upload's name after the upload has made its file.
        void (*change)(const base::test::ScratchDir& scratch);
        bool deleted;
        // Something (a link, another file) stays at the name.
        bool name_stays;
    } kCases[] = {
        {"left as it was", [](const base::test::ScratchDir&) {}, true, false},
        {"replaced by another file",
         [](const base::test::ScratchDir& scratch) {
             writeWholeFile(scratch.file("other"), "other");
             ASSERT_EQ(::rename(scratch.file("other").c_str(), scratch.file("upload").c_str()), 0);
         },
         false, true},
        {"moved away, a link to it in its place",
         [](const base::test::ScratchDir& scratch) {
             ASSERT_EQ(::rename(scratch.file("upload").c_str(), scratch.file("moved").c_str()), 0);
             ASSERT_EQ(::symlink(scratch.file("moved").c_str(), scratch.file("upload").c_str()), 0);
         },
         true, true},
    };
    for (const auto& test_case : kCases)
    {
        SCOPED_TRACE(test_case.name);
        ::unlink(scratch_.file("upload").c_str());
        ::unlink(scratch_.file("moved").c_str());
        ASSERT_EQ(upload(scratch_.file("upload"), false), proto::FILE_ERROR_SUCCESS);
        reported = impl_->unfinishedUpload();
        ASSERT_TRUE(reported);
        const uint64_t made = reported->inode;
        ASSERT_NO_FATAL_FAILURE(test_case.change(scratch_));

        EXPECT_EQ(FileWorker::Impl::removeUnfinishedUpload(*reported), test_case.deleted);
        EXPECT_EQ(pathExists(scratch_.file("upload")), test_case.name_stays);
        if (test_case.deleted)
        {
            EXPECT_NE(inodeOf(scratch_.file("upload")), made);
            EXPECT_NE(inodeOf(scratch_.file("moved")), made);
        }
        else
        {
            EXPECT_EQ(readWholeFile(scratch_.file("upload")), "other");
        }
    }
}

TEST_F(FileWorkerTest, PathsThatAreNotTextAreRefused)
{
    writeWholeFile(scratch_.file("file"), "file");
    const std::string bad = scratch_.file(kBadName);
    const std::string with_nul = scratch_.file(std::string("file\0.txt", 9));

    for (const std::string& path : {bad, with_nul})
    {
        SCOPED_TRACE(path.size());
        EXPECT_EQ(listFiles(path).error_code(), proto::FILE_ERROR_INVALID_PATH_NAME);
        EXPECT_EQ(createDirectory(path), proto::FILE_ERROR_INVALID_PATH_NAME);
        EXPECT_EQ(rename(scratch_.file("file"), path), proto::FILE_ERROR_INVALID_PATH_NAME);
        EXPECT_EQ(rename(path, scratch_.file("other")), proto::FILE_ERROR_INVALID_PATH_NAME);
        EXPECT_EQ(remove(path), proto::FILE_ERROR_INVALID_PATH_NAME);
        EXPECT_EQ(download(path), proto::FILE_ERROR_INVALID_PATH_NAME);
        EXPECT_EQ(upload(path, true), proto::FILE_ERROR_INVALID_PATH_NAME);
    }
    // The part before the NUL was never touched.
    EXPECT_EQ(readWholeFile(scratch_.file("file")), "file");
    EXPECT_FALSE(pathExists(bad));
}

// The worker may serve a user from inside a privileged service, where the kernel opens the
// process's own proc entry to any of its threads: no request reaches that entry, whichever way
// the path takes there. Other processes' entries and ordinary files are served as before.
TEST_F(FileWorkerTest, PathsIntoTheOwnProcessEntryAreRefused)
{
    base::test::LogCapture log;
    writeWholeFile(scratch_.file("file"), "file");
    // A secret the process holds in memory only, as the service holds its token.
    base::win::ScopedHandle secret(::memfd_create("secret", MFD_CLOEXEC));
    ASSERT_TRUE(secret.isValid());
    ASSERT_EQ(::write(secret, "secret", 6), 6);
    const std::string fd = std::to_string(static_cast<int>(secret));
    const std::string pid = std::to_string(::getpid());
    const std::string parent = std::to_string(::getppid());

    ASSERT_EQ(::mkdir(scratch_.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/proc/self", scratch_.file("to-self").c_str()), 0);
    ASSERT_EQ(::symlink("/proc", scratch_.file("to-proc").c_str()), 0);
    ASSERT_EQ(::symlink("to-self/fd", scratch_.file("chain").c_str()), 0);
    ASSERT_EQ(::symlink("loop", scratch_.file("loop").c_str()), 0);

    // Another thread of this process: its id names the process's entry too.
    std::promise<pid_t> thread_id;
    std::promise<void> release;
    std::thread other([&] {
        thread_id.set_value(::gettid());
        release.get_future().wait();
    });
    const std::string tid = std::to_string(thread_id.get_future().get());

    const std::vector<std::string> refused = {
        "/proc/self/fd",
        "/proc/self/fd/" + fd,
        "/proc/thread-self/fd/" + fd,
        "/proc/" + pid + "/environ",
        "/proc/" + pid + "/task/" + pid + "/fd",
        "/proc/" + tid + "/fd/" + fd,
        "/proc/1/../self/fd",
        "//proc/./self//fd/",
        "/dev/fd/" + fd,
        scratch_.file("to-self/fd/" + fd),
        scratch_.file("to-proc/" + pid + "/fd"),
        scratch_.file("chain/" + fd),
        scratch_.file("folder/../to-self"),
        // Another process's root and working folder lead wherever that process looks.
        "/proc/" + parent + "/root/proc/self/fd",
        "/proc/" + parent + "/cwd",
        // A link loop is refused, not followed for ever.
        scratch_.file("loop/x"),
        // Relative to the working folder: enough ".." reaches the root from anywhere.
        "../../../../../../../../../../../../../../../../../../../../proc/self/fd",
    };
    for (const std::string& path : refused)
    {
        SCOPED_TRACE(path);
        const proto::FileReply list = listFiles(path);
        EXPECT_EQ(list.error_code(), proto::FILE_ERROR_ACCESS_DENIED);
        EXPECT_FALSE(list.has_file_list());
        EXPECT_EQ(download(path), proto::FILE_ERROR_FILE_OPEN_ERROR);
        EXPECT_EQ(upload(path, true), proto::FILE_ERROR_FILE_CREATE_ERROR);
        EXPECT_EQ(createDirectory(path + "/new"), proto::FILE_ERROR_ACCESS_DENIED);
        EXPECT_EQ(rename(scratch_.file("file"), path), proto::FILE_ERROR_ACCESS_DENIED);
        EXPECT_EQ(rename(path, scratch_.file("moved")), proto::FILE_ERROR_ACCESS_DENIED);
        EXPECT_EQ(remove(path), proto::FILE_ERROR_ACCESS_DENIED);
    }
    EXPECT_TRUE(log.contains("Path into this process's own proc entry refused: /proc/self/fd"));
    release.set_value();
    other.join();

    // Nothing reached the secret or the scratch file.
    char bytes[7] = {};
    EXPECT_EQ(::pread(secret, bytes, 6, 0), 6);
    EXPECT_STREQ(bytes, "secret");
    EXPECT_EQ(readWholeFile(scratch_.file("file")), "file");
    EXPECT_FALSE(pathExists(scratch_.file("moved")));

    // A listing describes a link as it leads, but not into the own entry: there the link is
    // described itself, not the descriptor's size.
    const std::string to_fd = "/proc/self/fd/" + fd;
    ASSERT_EQ(::symlink(to_fd.c_str(), scratch_.file("to-fd").c_str()), 0);
    const proto::FileReply listing = listFiles(scratch_.path());
    ASSERT_EQ(listing.error_code(), proto::FILE_ERROR_SUCCESS);
    for (const proto::FileList::Item& item : listing.file_list().item())
    {
        if (item.name() == "to-fd")
        {
            EXPECT_EQ(item.size(), to_fd.size());
        }
        if (item.name() == "to-proc")
        {
            EXPECT_TRUE(item.is_directory());
        }
    }

    // The proc folder itself, another process's entry and ordinary files are served.
    EXPECT_EQ(listFiles("/proc").error_code(), proto::FILE_ERROR_SUCCESS);
    EXPECT_EQ(listFiles("/proc/" + parent + "/task").error_code(), proto::FILE_ERROR_SUCCESS);
    EXPECT_EQ(download("/proc/" + parent + "/status"), proto::FILE_ERROR_SUCCESS);
    const std::string through_proc = scratch_.file("to-proc/..") + scratch_.file("file");
    ASSERT_NO_FATAL_FAILURE(copyThroughWorker(through_proc, scratch_.file("copy")));
    EXPECT_EQ(readWholeFile(scratch_.file("copy")), "file");
}

// A user who may swap links in a folder the worker walks through races the worker: between
// any check of a path and its use the link turns from a decoy into the service's own
// descriptor. Every request kind is sent many times while a thread swaps the link as fast as
// it can; the service's descriptor table is never listed, its memory file never read or
// written, and nothing is made, moved or removed in a folder it holds open.
TEST_F(FileWorkerTest, RequestsRacingASwappedLinkNeverReachTheOwnDescriptors)
{
    // Enough requests that a window between check and use is hit many times over, and a time
    // bound that keeps a slow machine from making the test long.
    constexpr int kRounds = 2000;
    constexpr auto kTimeLimit = std::chrono::seconds(4);

    base::win::ScopedHandle secret(::memfd_create("secret", MFD_CLOEXEC));
    ASSERT_TRUE(secret.isValid());
    ASSERT_EQ(::write(secret, "secret", 6), 6);
    ASSERT_EQ(::mkdir(scratch_.file("vault").c_str(), 0700), 0);
    writeWholeFile(scratch_.file("vault/victim"), "victim");
    base::win::ScopedHandle vault(
        ::open(scratch_.file("vault").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(vault.isValid());
    const std::string secret_name = std::to_string(static_cast<int>(secret));
    const std::string vault_name = std::to_string(static_cast<int>(vault));

    // The decoy holds the same names as the descriptor table, so every request has something
    // to act on whichever way the link points.
    const std::string decoy = scratch_.file("decoy");
    ASSERT_EQ(::mkdir(decoy.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((decoy + "/" + vault_name).c_str(), 0700), 0);
    ASSERT_EQ(::symlink(decoy.c_str(), scratch_.file("link").c_str()), 0);
    ASSERT_EQ(::symlink("/proc/self/fd", scratch_.file("spare").c_str()), 0);

    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        const std::string link = scratch_.file("link");
        const std::string spare = scratch_.file("spare");
        while (!stop.load(std::memory_order_relaxed))
            ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
    });

    const std::string file = scratch_.file("link/" + secret_name);
    const std::string folder = scratch_.file("link/" + vault_name);
    const std::set<std::string> decoy_names = {secret_name, vault_name};
    const std::string decoy_file = scratch_.file("decoy/" + secret_name);
    const std::string decoy_victim = scratch_.file("decoy/" + vault_name + "/victim");
    const std::string decoy_stolen = scratch_.file("decoy/" + vault_name + "/stolen");
    int listings = 0;
    int leaked_listings = 0;
    int refusals = 0;
    int downloads = 0;
    int leaked_downloads = 0;
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round)
    {
        writeWholeFile(decoy_file, "decoy");
        writeWholeFile(decoy_victim, "victim");
        writeWholeFile(scratch_.file("source"), "source");
        ::unlink(scratch_.file("moved").c_str());
        ::unlink(decoy_stolen.c_str());

        const proto::FileReply list = listFiles(scratch_.file("link"));
        if (list.error_code() == proto::FILE_ERROR_SUCCESS)
        {
            std::set<std::string> names;
            for (const proto::FileList::Item& item : list.file_list().item())
                names.insert(item.name());
            ++(names == decoy_names ? listings : leaked_listings);
        }
        else if (list.error_code() == proto::FILE_ERROR_ACCESS_DENIED)
        {
            ++refusals;
        }

        if (download(file) == proto::FILE_ERROR_SUCCESS)
        {
            ++(packetRequest().packet().data() == "decoy" ? downloads : leaked_downloads);
        }

        // Each upload abandons the one before, whose file goes.
        upload(file, true);
        upload(folder + "/uploaded", false);
        createDirectory(folder + "/made");
        remove(folder + "/made");
        rename(folder + "/victim", scratch_.file("moved"));
        rename(scratch_.file("source"), folder + "/stolen");
        remove(folder + "/victim");
    }
    stop = true;
    swapper.join();

    EXPECT_EQ(leaked_listings, 0);
    EXPECT_EQ(leaked_downloads, 0);
    // Both ways of the link were met: the test raced, it did not just run.
    EXPECT_GT(listings, 0);
    EXPECT_GT(refusals, 0);
    EXPECT_GT(downloads, 0);
    char bytes[7] = {};
    EXPECT_EQ(::pread(secret, bytes, sizeof(bytes), 0), 6);
    EXPECT_STREQ(bytes, "secret");
    EXPECT_EQ(readWholeFile(scratch_.file("vault/victim")), "victim");
    for (const char* name : {"uploaded", "made", "stolen"})
        EXPECT_FALSE(pathExists(scratch_.file("vault/") + name)) << name;
}

// What a producer of tasks hears, on the worker thread.
class RecordingProducer final : public FileTaskProducer
{
public:
    void onTaskDone(std::shared_ptr<FileTask> task) final
    {
        std::lock_guard lock(mutex_);
        replies_.push_back(task->reply());
        condition_.notify_all();
    }

    std::vector<proto::FileReply> waitFor(size_t count)
    {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [&] { return replies_.size() >= count; });
        return replies_;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::vector<proto::FileReply> replies_;
};

std::shared_ptr<FileTask> listTask(std::shared_ptr<FileTaskProducerProxy> producer,
                                   const std::string& path)
{
    auto request = std::make_unique<proto::FileRequest>();
    request->mutable_file_list_request()->set_path(path);
    return std::make_shared<FileTask>(std::move(producer), std::move(request),
                                      proto::internal::FILE_TASK_TARGET_LOCAL);
}

// Tasks given from another thread come back through the producer's proxy in the order they were
// given; once the proxy is detached, finished tasks reach nobody.
TEST(FileWorkerThreadTest, TasksComeBackInOrderThroughTheProxy)
{
    base::test::ScratchDir scratch;
    RecordingProducer producer;
    auto producer_proxy = std::make_shared<FileTaskProducerProxy>(&producer);

    base::Thread thread;
    thread.start(base::MessageLoop::TYPE_DEFAULT);
    auto worker = std::make_unique<FileWorker>(thread.taskRunner());
    auto consumer_proxy = std::make_shared<FileTaskConsumerProxy>(worker.get());

    constexpr int kTasks = 20;
    for (int i = 0; i < kTasks; ++i)
        consumer_proxy->doTask(listTask(producer_proxy, i % 2 ? scratch.path() : "/missing"));

    const std::vector<proto::FileReply> replies = producer.waitFor(kTasks);
    ASSERT_EQ(replies.size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i)
    {
        EXPECT_EQ(replies[i].error_code(),
                  i % 2 ? proto::FILE_ERROR_SUCCESS : proto::FILE_ERROR_PATH_NOT_FOUND);
    }

    consumer_proxy->detach();
    // A detached consumer proxy passes nothing on.
    consumer_proxy->doTask(listTask(producer_proxy, scratch.path()));
    thread.taskRunner()->postTask([producer_proxy] { producer_proxy->detach(); });
    worker->doTask(listTask(producer_proxy, scratch.path()));
    thread.stop();
    worker.reset();
    EXPECT_EQ(producer.waitFor(kTasks).size(), static_cast<size_t>(kTasks));

    // A task that no one holds cannot hand itself to its producer.
    FileTask orphan(producer_proxy, std::make_unique<proto::FileRequest>(),
                    proto::internal::FILE_TASK_TARGET_REMOTE);
    EXPECT_THROW(orphan.setReply(std::make_unique<proto::FileReply>()), std::bad_weak_ptr);
}

} // namespace
} // namespace common
