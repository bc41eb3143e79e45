// The file-manager session end to end: a real Pallik ordered by the fake application, its desktop
// session announcing the file manager to a test host, and the file manager's connection through
// the TLS test relay to a file host that serves a scratch tree with the file worker.

#include "client/client_file_manager.h"

#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "client/test/fake_application.h"
#include "client/test/file_manager_session.h"
#include "client/test/test_file_host_peer.h"
#include "client/test/test_host_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace client {
namespace {

namespace fs = std::filesystem;

using base::test::TestRelay;
using proto::internal::ClientSessionControl;
using proto::internal::FileManagerToWindow;
using proto::internal::FileTaskTarget;
using proto::internal::TransferTaskError;
using proto::internal::TransferTaskErrorAction;
using proto::internal::WindowToFileManager;
using test::FakeApplication;
using test::TestFileHostPeer;
using test::TestHostPeer;

constexpr FileTaskTarget kLocal = proto::internal::FILE_TASK_TARGET_LOCAL;
constexpr FileTaskTarget kRemote = proto::internal::FILE_TASK_TARGET_REMOTE;

constexpr uint64_t kMiB = uint64_t{1024} * 1024;

std::string errorName(int code)
{
    std::string name = proto::FileError_Name(static_cast<proto::FileError>(code));
    return name.empty() ? std::to_string(code) : name.substr(std::string("FILE_ERROR_").size());
}

std::string side(FileTaskTarget target)
{
    return target == kRemote ? "R" : "L";
}

// A file-manager report as a short text for tables of expected messages; other messages as
// test::describe has them.
std::string describe(const proto::internal::ClientSessionToApp& message)
{
    if (!message.has_file_manager_to_window())
        return test::describe(message);

    const FileManagerToWindow& report = message.file_manager_to_window();
    const std::string code = errorName(report.error_code());
    const std::string target = side(report.target());
    const std::string& data = report.data();
    std::ostringstream text;

    switch (report.type() * 10 + report.status())
    {
        case proto::internal::FILE_TASK_TYPE_UNKNOWN * 10 +
            proto::internal::FILE_TASK_STATUS_STARTED:
            return "started";
        case proto::internal::FILE_TASK_TYPE_UNKNOWN * 10 + proto::internal::FILE_TASK_STATUS_ERROR:
            return "error " + code;
        case proto::internal::FILE_TASK_TYPE_DRIVE_LIST * 10:
        {
            proto::DriveList list;
            list.ParseFromString(data);
            text << "drive list " << target << " " << code << (list.item_size() > 0 ? " +" : " -");
            break;
        }
        case proto::internal::FILE_TASK_TYPE_FILE_LIST * 10:
        {
            proto::FileList list;
            list.ParseFromString(data);
            std::vector<std::string> names;
            for (const proto::FileList::Item& item : list.item())
                names.push_back(item.name() + (item.is_directory() ? "/" : ""));
            std::sort(names.begin(), names.end());
            text << "file list " << target << " " << code;
            for (const std::string& name : names)
                text << " " << name;
            break;
        }
        case proto::internal::FILE_TASK_TYPE_CREATE_DIR * 10:
            text << "create dir " << target << " " << code;
            break;
        case proto::internal::FILE_TASK_TYPE_RENAME * 10:
            text << "rename " << target << " " << code;
            break;
        case proto::internal::FILE_TASK_TYPE_REMOVE * 10 +
            proto::internal::FILE_TASK_STATUS_STARTED:
            return data.empty() && report.target() == 0 && report.error_code() == 0
                       ? "remove started"
                       : "remove started with fields";
        case proto::internal::FILE_TASK_TYPE_REMOVE * 10 +
            proto::internal::FILE_TASK_STATUS_IN_PROGRESS:
        {
            proto::internal::RemoveTaskProgress progress;
            progress.ParseFromString(data);
            text << "remove " << target << " " << progress.name() << " " << progress.percent();
            break;
        }
        case proto::internal::FILE_TASK_TYPE_REMOVE * 10 + proto::internal::FILE_TASK_STATUS_ERROR:
        {
            proto::internal::RemoveTaskError error;
            error.ParseFromString(data);
            text << "remove error " << target << " " << code << " "
                 << fs::path(error.path()).filename().string() << " " << error.actions();
            break;
        }
        case proto::internal::FILE_TASK_TYPE_REMOVE * 10 +
            proto::internal::FILE_TASK_STATUS_FINISHED:
            text << "remove finished " << target;
            break;
        case proto::internal::FILE_TASK_TYPE_TRANSFER * 10 +
            proto::internal::FILE_TASK_STATUS_STARTED:
        {
            proto::internal::TransferTaskStarted started;
            started.ParseFromString(data);
            text << "transfer " << started.name() << (started.is_directory() ? "/" : "");
            break;
        }
        case proto::internal::FILE_TASK_TYPE_FOLDER_TRANSFER * 10:
        {
            proto::internal::FolderTransferTask task;
            task.ParseFromString(data);
            text << "folder " << task.name() << " " << task.size();
            break;
        }
        case proto::internal::FILE_TASK_TYPE_FILE_TRANSFER * 10:
        {
            proto::internal::FileTransferTask task;
            task.ParseFromString(data);
            text << "file " << task.name();
            break;
        }
        case proto::internal::FILE_TASK_TYPE_TRANSFER * 10 +
            proto::internal::FILE_TASK_STATUS_IN_PROGRESS:
        {
            proto::internal::TransferTaskProgress progress;
            progress.ParseFromString(data);
            text << "progress " << progress.bytes() << " " << progress.percent();
            break;
        }
        case proto::internal::FILE_TASK_TYPE_FILE_TRANSFER * 10 +
            proto::internal::FILE_TASK_STATUS_ERROR:
        {
            TransferTaskError error;
            error.ParseFromString(data);
            text << "transfer error " << TransferTaskError::Type_Name(error.type()) << " " << code
                 << " " << fs::path(error.name()).filename().string() << " " << error.actions();
            break;
        }
        case proto::internal::FILE_TASK_TYPE_TRANSFER * 10 +
            proto::internal::FILE_TASK_STATUS_FINISHED:
            return "transfer finished";
        default:
            text << "file report " << report.type() << " " << report.status();
            break;
    }
    return text.str();
}

void writeFile(const std::string& path, const std::string& contents)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Bytes that differ from offset to offset, so a packet in the wrong place shows.
std::string patternBytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
    return bytes;
}

// Every file and folder under |root| by relative path: a folder maps to "/", a file to the
// FNV-1a hash of its bytes and its size.
std::map<std::string, std::string> treeOf(const std::string& root)
{
    std::map<std::string, std::string> tree;
    if (!fs::exists(root))
        return tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
    {
        const std::string relative = fs::relative(entry.path(), root).string();
        if (entry.is_directory())
        {
            tree[relative] = "/";
            continue;
        }
        uint64_t hash = 14695981039346656037ull;
        for (char c : readFile(entry.path().string()))
        {
            hash ^= static_cast<uint8_t>(c);
            hash *= 1099511628211ull;
        }
        tree[relative] = std::to_string(hash) + ":" + std::to_string(entry.file_size());
    }
    return tree;
}

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

size_t countRequests(const std::vector<proto::FileRequest>& requests,
                     const std::function<bool(const proto::FileRequest&)>& which)
{
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), which));
}

bool isCancel(const proto::FileRequest& request)
{
    return request.has_packet_request() &&
           request.packet_request().flags() == proto::FilePacketRequest::CANCEL;
}

class FileManagerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        relay_ = base::test::startTlsRelay();
        ASSERT_TRUE(relay_);
        ASSERT_TRUE(app_.start());
        ASSERT_TRUE(app_.waitForConnection());
        fs::create_directories(local_);
        fs::create_directories(remote_);
    }

    void TearDown() override
    {
        app_.closePipe();
        EXPECT_EQ(app_.waitForExit(FakeApplication::kDefaultTimeout), 0);
    }

    // The desktop session, configured with a host that offers the file manager; then the file
    // manager, whose id the desktop session announces, with the file host taking its other end.
    // Returns when the application has the file manager's STARTED notice.
    void startFileManager()
    {
        ASSERT_NO_FATAL_FAILURE(startDesktop());
        ASSERT_EQ(test::startFileManagerSession(&app_, relay_.get(), &desktop_host_, &file_host_),
                  "");
    }

    void startDesktop()
    {
        ASSERT_EQ(test::startDesktopSession(&app_, relay_.get(), &desktop_host_), "");
    }

    void order(FileTaskTarget target, const std::function<void(WindowToFileManager*)>& fill)
    {
        proto::internal::AppToClientSession message;
        WindowToFileManager* order = message.mutable_window_to_file_manager();
        order->set_target(target);
        fill(order);
        app_.send(message);
    }

    void transfer(FileTaskTarget source, const std::string& name, bool is_directory,
                  uint64_t size = 0)
    {
        const bool upload = source == kLocal;
        order(source, [&](WindowToFileManager* order) {
            proto::internal::TransferTaskRequest* request = order->mutable_transfer_request();
            request->set_name(name);
            request->set_source(upload ? local_ : remote_);
            request->set_target(upload ? remote_ : local_);
            request->set_size(static_cast<int64_t>(size));
            request->set_is_directory(is_directory);
        });
    }

    void stopTransfer()
    {
        // The member being there is the order, whatever its value.
        order(kLocal, [](WindowToFileManager* order) {
            order->mutable_transfer_control()->set_stop(false);
        });
    }

    void controlRemoval(const std::function<void(proto::internal::RemoveTaskControl*)>& fill)
    {
        order(kRemote, [&](WindowToFileManager* order) { fill(order->mutable_remove_control()); });
    }

    void listRemote(const std::string& path)
    {
        order(kRemote, [&](WindowToFileManager* order) {
            order->mutable_file_list_request()->set_path(path);
        });
    }

    void answer(TransferTaskError::Type type, TransferTaskErrorAction::Action action)
    {
        order(kLocal, [&](WindowToFileManager* order) {
            order->mutable_transfer_control()->mutable_error_action()->set_type(type);
            order->mutable_transfer_control()->mutable_error_action()->set_action(action);
        });
    }

    void remove(FileTaskTarget target, const std::string& name, bool is_directory)
    {
        order(target, [&](WindowToFileManager* order) {
            order->mutable_remove_request()->set_name(name);
            order->mutable_remove_request()->set_path(root(target));
            order->mutable_remove_request()->set_is_directory(is_directory);
        });
    }

    const std::string& root(FileTaskTarget target) const
    {
        return target == kRemote ? remote_ : local_;
    }

    // The next |count| messages of the client as texts.
    std::vector<std::string> nextMessages(size_t count)
    {
        std::vector<std::string> texts;
        while (texts.size() < count)
        {
            std::optional<proto::internal::ClientSessionToApp> message = app_.waitForMessage();
            if (!message)
                break;
            texts.push_back(describe(*message));
            last_ = std::move(*message);
        }
        return texts;
    }

    // Messages up to and including the first that begins with |last|.
    std::vector<std::string> messagesUntil(const std::string& last)
    {
        std::vector<std::string> texts;
        for (;;)
        {
            std::vector<std::string> next = nextMessages(1);
            if (next.empty())
            {
                ADD_FAILURE() << "no \"" << last << "\" after " << testing::PrintToString(texts);
                return texts;
            }
            texts.push_back(next.front());
            if (next.front().starts_with(last))
                return texts;
        }
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    std::unique_ptr<TestRelay> relay_;
    FakeApplication app_;
    TestHostPeer desktop_host_{loop_.taskRunner()};
    TestFileHostPeer file_host_{loop_.taskRunner()};
    base::test::ScratchDir scratch_;
    const std::string local_ = scratch_.file("local");
    const std::string remote_ = scratch_.file("remote");
    proto::internal::ClientSessionToApp last_;
};

// Lists, folders and renames on both panels: results go to the application by error code alone,
// with the target they ran for; two remote orders at once are answered in order.
TEST_F(FileManagerTest, SingleRequestsOnBothPanels)
{
    ASSERT_NO_FATAL_FAILURE(startFileManager());

    for (FileTaskTarget target : {kLocal, kRemote})
    {
        SCOPED_TRACE(side(target));
        const std::string& root = this->root(target);
        const std::string t = side(target);
        writeFile(root + "/data/a.txt", "a");
        fs::create_directories(root + "/data/sub");

        order(target, [](WindowToFileManager* order) { order->mutable_drive_list_request(); });
        EXPECT_EQ(nextMessages(1), std::vector<std::string>{"drive list " + t + " SUCCESS +"});

        // Two at once: the second listing is of the missing folder.
        for (const std::string& path : {root + "/data", root + "/missing"})
        {
            order(target, [&](WindowToFileManager* order) {
                order->mutable_file_list_request()->set_path(path);
            });
        }
        EXPECT_EQ(nextMessages(2),
                  (std::vector<std::string>{"file list " + t + " SUCCESS a.txt sub/",
                                            "file list " + t + " PATH_NOT_FOUND"}));

        for (const char* expected : {" SUCCESS", " PATH_ALREADY_EXISTS"})
        {
            order(target, [&](WindowToFileManager* order) {
                order->mutable_create_directory_request()->set_path(root + "/new");
            });
            EXPECT_EQ(nextMessages(1), std::vector<std::string>{"create dir " + t + expected});
        }
        EXPECT_TRUE(fs::is_directory(root + "/new"));

        // The names are joined to the path as they are: with the separator a rename inside the
        // folder, without it a name beside the folder.
        struct
        {
            std::string path;
            std::string old_name;
            std::string new_name;
            std::string expected;
        } renames[] = {
            {root + "/data/", "a.txt", "b.txt", " SUCCESS"},
            {root + "/data", "/b.txt", "a.txt", " SUCCESS"},
            {root + "/data/", "gone.txt", "c.txt", " PATH_NOT_FOUND"},
        };
        for (const auto& rename : renames)
        {
            order(target, [&](WindowToFileManager* order) {
                order->mutable_rename_request()->set_path(rename.path);
                order->mutable_rename_request()->set_old_name(rename.old_name);
                order->mutable_rename_request()->set_new_name(rename.new_name);
            });
            EXPECT_EQ(nextMessages(1), std::vector<std::string>{"rename " + t + rename.expected});
        }
        EXPECT_EQ(readFile(root + "/dataa.txt"), "a");
        EXPECT_FALSE(fs::exists(root + "/data/a.txt"));
    }
}

// Removing A{f, B{g}}: children before their folders, the selected folder last, progress 0, 25,
// 50 and 75; nothing is left.
TEST_F(FileManagerTest, RemovesFoldersChildrenFirst)
{
    ASSERT_NO_FATAL_FAILURE(startFileManager());

    for (FileTaskTarget target : {kLocal, kRemote})
    {
        SCOPED_TRACE(side(target));
        const std::string t = side(target);
        writeFile(root(target) + "/A/f", "f");
        writeFile(root(target) + "/A/B/g", "g");
        writeFile(root(target) + "/keep", "k");

        remove(target, "A", true);
        const std::vector<std::string> messages = messagesUntil("remove finished " + t);
        ASSERT_EQ(messages.size(), 6u) << testing::PrintToString(messages);
        EXPECT_EQ(messages[0], "remove started");

        // The listing's order decides between f and B; g comes before B in both.
        const std::vector<std::string> f_first = {"remove " + t + " g 0", "remove " + t + " B 25",
                                                  "remove " + t + " f 50", "remove " + t + " A 75"};
        const std::vector<std::string> b_first = {"remove " + t + " g 0", "remove " + t + " f 25",
                                                  "remove " + t + " B 50", "remove " + t + " A 75"};
        const std::vector<std::string> progress(messages.begin() + 1, messages.end() - 1);
        EXPECT_TRUE(progress == f_first || progress == b_first) << testing::PrintToString(progress);
        EXPECT_FALSE(fs::exists(root(target) + "/A"));
        EXPECT_TRUE(fs::exists(root(target) + "/keep"));
    }

    // The host saw two listings, then one remove request per item.
    const std::vector<proto::FileRequest>& requests = file_host_.requests();
    EXPECT_EQ(countRequests(requests, [](const auto& r) { return r.has_file_list_request(); }), 2u);
    EXPECT_EQ(countRequests(requests, [](const auto& r) { return r.has_remove_request(); }), 4u);
}

// Folders copied both ways arrive whole: the same tree, byte for byte, with a 0-byte file in one
// packet; each file reports progress by packets, capped at its size.
TEST_F(FileManagerTest, CopiesFoldersBothWays)
{
    ASSERT_NO_FATAL_FAILURE(startFileManager());

    writeFile(remote_ + "/A/f", patternBytes(10, 1));
    writeFile(remote_ + "/A/B/g", patternBytes(kMiB, 2));
    writeFile(remote_ + "/A/B/empty", "");
    fs::create_directories(remote_ + "/A/C");

    // Down: the remote panel's A into the local folder.
    transfer(kRemote, "A", true);
    std::vector<std::string> messages = messagesUntil("transfer finished");
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], "transfer A/");
    EXPECT_EQ(messages[1], "folder A " + std::to_string(kMiB + 10));
    for (const char* expected : {"file f", "progress 10 100", "file g", "progress 524288 50",
                                 "progress 1048576 100", "file empty"})
    {
        EXPECT_EQ(std::count(messages.begin(), messages.end(), expected), 1) << expected;
    }
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("progress"); }),
              3);
    EXPECT_EQ(treeOf(local_ + "/A"), treeOf(remote_ + "/A"));
    EXPECT_EQ(treeOf(local_ + "/A").size(), 5u);

    // Up: the copy goes back under another name, and a single empty file in one packet.
    fs::rename(local_ + "/A", local_ + "/A2");
    writeFile(local_ + "/zero", "");
    file_host_.clearRequests();
    transfer(kLocal, "A2", true);
    messagesUntil("transfer finished");
    EXPECT_EQ(treeOf(remote_ + "/A2"), treeOf(remote_ + "/A"));

    file_host_.clearRequests();
    transfer(kLocal, "zero", false, 0);
    EXPECT_EQ(messagesUntil("transfer finished"),
              (std::vector<std::string>{"transfer zero", "file zero", "transfer finished"}));
    const std::vector<proto::FileRequest>& requests = file_host_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].has_upload_request());
    EXPECT_TRUE(requests[1].has_packet());
    EXPECT_EQ(requests[1].packet().flags(),
              proto::FilePacket::FIRST_PACKET | proto::FilePacket::LAST_PACKET);
    EXPECT_TRUE(fs::exists(remote_ + "/zero"));

    // The figures list every file copied, folders left out, in the order copied.
    app_.sendSessionControl(ClientSessionControl::DESTROY, proto::SESSION_TYPE_ALL);
    messagesUntil("statistics");
    const proto::internal::SessionStatistics& statistics = last_.common().session_statistics();
    ASSERT_EQ(statistics.file_size(), 7);
    std::map<std::string, int> names;
    for (const proto::internal::SessionStatistics::File& file : statistics.file())
    {
        ++names[file.name()];
        EXPECT_LE(file.start_time(), file.end_time());
        EXPECT_GT(file.start_time(), 0u);
        const bool down = file.direction() == proto::internal::SessionStatistics::File::DOWNLOAD;
        EXPECT_EQ(fs::path(file.path_from()).string().starts_with(down ? remote_ : local_), true)
            << file.path_from();
        EXPECT_EQ(fs::path(file.path_to()).string().starts_with(down ? local_ : remote_), true)
            << file.path_to();
        if (file.name() == "g")
        {
            EXPECT_EQ(file.size(), kMiB);
        }
    }
    EXPECT_EQ(names, (std::map<std::string, int>{{"f", 2}, {"g", 2}, {"empty", 2}, {"zero", 1}}));
    EXPECT_EQ(statistics.file(6).direction(), proto::internal::SessionStatistics::File::UPLOAD);
    EXPECT_GT(statistics.bytes_received(), kMiB);
    EXPECT_GT(statistics.bytes_sent(), kMiB);
}

// A file that exists at the target is an error offering REPLACE; the answer copies it again over
// the old one.
TEST_F(FileManagerTest, AlreadyExistsThenReplace)
{
    ASSERT_NO_FATAL_FAILURE(startFileManager());
    writeFile(local_ + "/x", patternBytes(700000, 3));
    writeFile(remote_ + "/x", "old");

    transfer(kLocal, "x", false, 700000);
    EXPECT_EQ(nextMessages(3),
              (std::vector<std::string>{"transfer x", "file x",
                                        "transfer error ALREADY_EXISTS PATH_ALREADY_EXISTS x 31"}));
    answer(TransferTaskError::ALREADY_EXISTS, TransferTaskErrorAction::ACTION_REPLACE);
    EXPECT_EQ(messagesUntil("transfer finished"),
              (std::vector<std::string>{"file x", "progress 524288 74", "progress 700000 100",
                                        "transfer finished"}));
    EXPECT_EQ(readFile(remote_ + "/x"), readFile(local_ + "/x"));

    const std::vector<proto::FileRequest>& requests = file_host_.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_FALSE(requests[0].upload_request().overwrite());
    EXPECT_TRUE(requests[1].upload_request().overwrite());
}

// SKIP_ALL answers the later errors of its kind without asking. Each skipped file's open download
// is cancelled once, and the cancel's answer is not taken for the next file's: both files stay
// as they were and the copy ends.
TEST_F(FileManagerTest, SkipAllCancelsOpenDownloads)
{
    ASSERT_NO_FATAL_FAILURE(startFileManager());
    for (const char* name : {"p", "q"})
    {
        writeFile(remote_ + "/A/" + name, patternBytes(1000, 4));
        writeFile(local_ + "/A/" + name, "mine");
    }

    transfer(kRemote, "A", true);
    const std::vector<std::string> messages = messagesUntil("transfer error");
    EXPECT_TRUE(messages.back().starts_with("transfer error ALREADY_EXISTS PATH_ALREADY_EXISTS"))
        << messages.back();
    answer(TransferTaskError::ALREADY_EXISTS, TransferTaskErrorAction::ACTION_SKIP_ALL);
    const std::vector<std::string> rest = messagesUntil("transfer finished");
    EXPECT_EQ(std::count_if(rest.begin(), rest.end(),
                            [](const std::string& m) { return m.starts_with("transfer error"); }),
              0)
        << testing::PrintToString(rest);
    EXPECT_EQ(readFile(local_ + "/A/p"), "mine");
    EXPECT_EQ(readFile(local_ + "/A/q"), "mine");
    // The last cancel leaves as the copy ends.
    EXPECT_TRUE(base::test::runLoopUntil(
        [this]() { return countRequests(file_host_.requests(), isCancel) >= 2; },
        std::chrono::seconds(60)));
    EXPECT_EQ(countRequests(file_host_.requests(), isCancel), 2u);
    EXPECT_EQ(app_.logText().find("Unexpected file packet"), std::string::npos);
}

// A stop during a file ends it with one CANCEL to the source at the next packet, after which the
// copy finishes; the rest of the queue is dropped. Both directions: the cancel reaches the host,
// or this computer's worker, whose empty last packet then reaches the host.
TEST_F(FileManagerTest, StopDuringAFile)
{
    ASSERT_NO_FATAL_FAILURE(startFileManager());
    for (const std::string& root : {remote_ + "/A", local_ + "/B"})
    {
        writeFile(root + "/big", patternBytes(2 * kMiB, 5));
        writeFile(root + "/small", "small");
        writeFile(root + "/sub/small", "small");
    }

    size_t stops = 0;
    for (FileTaskTarget source : {kRemote, kLocal})
    {
        SCOPED_TRACE(side(source));
        const bool upload = source == kLocal;
        file_host_.clearRequests();
        // The reply to big's first packet (its read going down, its write going up) waits.
        auto big_open = std::make_shared<bool>(false);
        file_host_.holdReplies([upload, big_open](const proto::FileRequest& request) {
            if (request.has_download_request() || request.has_upload_request())
            {
                const std::string& path =
                    upload ? request.upload_request().path() : request.download_request().path();
                *big_open = path.ends_with("/big");
            }
            return *big_open && (upload ? request.has_packet() : request.has_packet_request());
        });
        transfer(source, upload ? "B" : "A", true);
        ASSERT_TRUE(base::test::runLoopUntil([this]() { return file_host_.heldReplyCount() > 0; },
                                             std::chrono::seconds(60)));
        stopTransfer();
        ++stops;
        ASSERT_TRUE(base::test::runLoopUntil(
            [&]() { return countOf(app_.logText(), "Transfer stop requested") == stops; },
            FakeApplication::kDefaultTimeout));
        file_host_.releaseReplies();

        // Nothing after big.
        std::vector<std::string> messages = messagesUntil("transfer finished");
        const auto big = std::find(messages.begin(), messages.end(), "file big");
        ASSERT_NE(big, messages.end());
        EXPECT_EQ(std::vector<std::string>(big, messages.end()),
                  (std::vector<std::string>{"file big", "progress 524288 25", "progress 1048576 50",
                                            "transfer finished"}));

        const std::vector<proto::FileRequest>& all = file_host_.requests();
        const auto opened = std::find_if(all.begin(), all.end(), [](const auto& r) {
            return r.download_request().path().ends_with("/big") ||
                   r.upload_request().path().ends_with("/big");
        });
        ASSERT_NE(opened, all.end());
        const std::vector<proto::FileRequest> after(opened + 1, all.end());
        ASSERT_EQ(after.size(), 2u);
        if (upload)
        {
            // The first packet, then the local source's answer to the cancel: an empty last one.
            EXPECT_EQ(after[0].packet().flags(), proto::FilePacket::FIRST_PACKET);
            EXPECT_EQ(after[1].packet().flags(), proto::FilePacket::LAST_PACKET);
            EXPECT_TRUE(after[1].has_packet());
            EXPECT_TRUE(after[1].packet().data().empty());
        }
        else
        {
            EXPECT_TRUE(after[0].has_packet_request());
            EXPECT_FALSE(isCancel(after[0]));
            EXPECT_TRUE(isCancel(after[1]));
        }
    }
}

// A stop while the folders are still being listed finishes at once; the listing's late reply
// goes nowhere.
TEST_F(FileManagerTest, StopDuringTheWalk)
{
    ASSERT_NO_FATAL_FAILURE(startFileManager());
    writeFile(remote_ + "/A/f", "f");

    file_host_.holdReplies(
        [](const proto::FileRequest& request) { return request.has_file_list_request(); });
    transfer(kRemote, "A", true);
    ASSERT_TRUE(base::test::runLoopUntil([this]() { return file_host_.heldReplyCount() > 0; },
                                         std::chrono::seconds(60)));
    stopTransfer();
    EXPECT_EQ(nextMessages(2), (std::vector<std::string>{"transfer A/", "transfer finished"}));

    file_host_.releaseReplies();
    listRemote(remote_);
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"file list R SUCCESS A/"});
    EXPECT_FALSE(fs::exists(local_ + "/A"));
}

// A file that cannot be opened at the source is skipped without a cancel: the source has nothing
// open, and a cancel's answer would be taken for the next request's.
TEST_F(FileManagerTest, SkipWithoutOpenDownloadSendsNoCancel)
{
    ASSERT_NO_FATAL_FAILURE(startFileManager());

    transfer(kRemote, "missing", false, 10);
    EXPECT_EQ(nextMessages(3),
              (std::vector<std::string>{"transfer missing", "file missing",
                                        "transfer error OPEN_FILE FILE_OPEN_ERROR missing 7"}));
    answer(TransferTaskError::OPEN_FILE, TransferTaskErrorAction::ACTION_SKIP);
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"transfer finished"});

    listRemote(remote_);
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"file list R SUCCESS"});
    const std::vector<proto::FileRequest>& requests = file_host_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].has_download_request());
    EXPECT_TRUE(requests[1].has_file_list_request());
}

// A host without a logged-on user answers every request with NO_LOGGED_ON_USER: the application
// hears of it, the request's own report carries the code, and the next request still goes out.
TEST_F(FileManagerTest, NoLoggedOnUserAnswersTheWaitingRequest)
{
    ASSERT_NO_FATAL_FAILURE(startFileManager());
    file_host_.setNoLoggedOnUser(true);

    listRemote(remote_);
    listRemote(remote_);
    EXPECT_EQ(nextMessages(4), (std::vector<std::string>{
                                   "error NO_LOGGED_ON_USER", "file list R NO_LOGGED_ON_USER",
                                   "error NO_LOGGED_ON_USER", "file list R NO_LOGGED_ON_USER"}));

    file_host_.setNoLoggedOnUser(false);
    writeFile(remote_ + "/x", "x");
    listRemote(remote_);
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"file list R SUCCESS x"});
}

// A reply that answers no request is reported with code 0 and dropped; the next request is
// matched with its own reply.
TEST_F(FileManagerTest, StrayReplyIsReportedAndDropped)
{
    ASSERT_NO_FATAL_FAILURE(startFileManager());
    writeFile(remote_ + "/x", "x");

    file_host_.addStrayReply();
    listRemote(remote_);
    EXPECT_EQ(nextMessages(2),
              (std::vector<std::string>{"file list R SUCCESS x", "error UNKNOWN"}));
    listRemote(remote_ + "/missing");
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"file list R PATH_NOT_FOUND"});
}

// A name in the host's listing that is no plain name fails the walk before anything is copied
// or removed: nothing is written outside the chosen folder and nothing outside it is removed.
TEST_F(FileManagerTest, HostileListedNamesAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(startFileManager());
    writeFile(remote_ + "/A/f", "f");
    writeFile(remote_ + "/victim", "v");

    const std::string names[] = {"", ".", "..", "../victim", "x/y", "x\\y", std::string("x\0y", 3)};
    for (const std::string& name : names)
    {
        SCOPED_TRACE(testing::PrintToString(name));
        file_host_.setListedExtraName(name);

        transfer(kRemote, "A", true);
        EXPECT_EQ(nextMessages(2),
                  (std::vector<std::string>{"transfer A/",
                                            "transfer error QUEUE INVALID_PATH_NAME A 0"}));
        answer(TransferTaskError::QUEUE, TransferTaskErrorAction::ACTION_ABORT);
        EXPECT_EQ(nextMessages(1), std::vector<std::string>{"transfer finished"});
        EXPECT_TRUE(treeOf(local_).empty());

        remove(kRemote, "A", true);
        EXPECT_EQ(nextMessages(2), (std::vector<std::string>{
                                       "remove started", "remove error R INVALID_PATH_NAME A 1"}));
        controlRemoval([](proto::internal::RemoveTaskControl* control) {
            control->set_action(proto::internal::RemoveTaskControl::ACTION_ABORT);
        });
        EXPECT_EQ(nextMessages(1), std::vector<std::string>{"remove finished R"});
        EXPECT_EQ(readFile(remote_ + "/A/f"), "f");
        EXPECT_EQ(readFile(remote_ + "/victim"), "v");
    }
}

// The application's removal controls reach the removal: answers to its errors, also after a
// failed walk, and a stop while a request is out; every removal ends.
TEST_F(FileManagerTest, RemovalControlsEndTheRemoval)
{
    ASSERT_NO_FATAL_FAILURE(startFileManager());
    writeFile(remote_ + "/f", "f");
    using Control = proto::internal::RemoveTaskControl;

    // A folder that cannot be listed offers ABORT only.
    remove(kRemote, "ghost", true);
    EXPECT_EQ(nextMessages(2), (std::vector<std::string>{"remove started",
                                                         "remove error R PATH_NOT_FOUND ghost 1"}));
    controlRemoval([](Control* control) { control->set_action(Control::ACTION_ABORT); });
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"remove finished R"});

    // A missing file may be skipped.
    remove(kRemote, "ghost", false);
    EXPECT_EQ(nextMessages(3), (std::vector<std::string>{"remove started", "remove R ghost 0",
                                                         "remove error R PATH_NOT_FOUND ghost 7"}));
    controlRemoval([](Control* control) { control->set_action(Control::ACTION_SKIP); });
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"remove finished R"});

    // A stop ends it while the host still works.
    file_host_.holdReplies(
        [](const proto::FileRequest& request) { return request.has_remove_request(); });
    remove(kRemote, "f", false);
    EXPECT_EQ(nextMessages(2), (std::vector<std::string>{"remove started", "remove R f 0"}));
    controlRemoval([](Control* control) { control->set_stop(true); });
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"remove finished R"});
    file_host_.releaseReplies();
    listRemote(remote_);
    EXPECT_EQ(nextMessages(1), std::vector<std::string>{"file list R SUCCESS"});
}

// File orders before the relay accepted the file manager find no factories: logged and dropped.
TEST_F(FileManagerTest, OrdersBeforeTheSessionStartedAreDropped)
{
    ASSERT_NO_FATAL_FAILURE(startDesktop());
    relay_->setMode(TestRelay::Mode::SILENT);
    app_.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_FILE_TRANSFER);
    EXPECT_EQ(nextMessages(2).back(), "state 4 CONNECTION_STATE_CONNECTED NET_ERROR_SUCCESS");

    listRemote(remote_);
    transfer(kLocal, "x", false);
    EXPECT_TRUE(app_.waitForLog("File order before the session started (dropped)"));
    app_.sendSessionControl(ClientSessionControl::DESTROY, proto::SESSION_TYPE_ALL);
    EXPECT_EQ(messagesUntil("statistics").size(), 2u);
}

} // namespace
} // namespace client
