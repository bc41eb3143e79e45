/*
 * Drives checkedRelativePath() and receiveFiles() against an in-memory peer and checks what ends
 * up on disk. A request made by the data object goes through a delegate straight to FilePeer,
 * which answers within the same call, so the blocking receiveFiles() can run on the test's own
 * thread. The fixture's peer is changeable: a test sets its entries and answer mode first, then
 * receives into a scratch folder and compares the tree, the returned items and the log. Two tests
 * replace part of the delegate to announce a size, or deliver contents, that do not match the
 * peer's entries.
 */
#include "common/received_files.h"

#include "base/test/log_capture.h"
#include "base/strings/unicode.h"
#include "base/test/scratch_dir.h"
#include "common/data_object_impl.h"
#include "common/test/file_peer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace common {
namespace {

using namespace base::win;
namespace fs = std::filesystem;

// Answers every request at once, in the call, from the peer.
class AnsweringDelegate : public DataObjectImpl::Delegate
{
public:
    // The peer is borrowed and must outlive the delegate.
    explicit AnsweringDelegate(test::FilePeer* peer) : peer_(peer) {}

    void onFileStreamStart(uint32_t, uint32_t) override {}
    void onFileStreamEnd(uint32_t, uint32_t) override {}
    // The promise is fulfilled before the call returns. An answer left for later would need a
    // second thread, since the caller blocks waiting for it.
    void requestFormatData(uint32_t, const proto::FormatDataRequest& request,
                           std::promise<proto::FormatDataResponse> promise) override
    {
        promise.set_value(peer_->answerFormatData(request));
    }
    void requestFileContents(uint32_t, const proto::FileContentsRequest& request,
                             std::promise<proto::FileContentsResponse> promise) override
    {
        promise.set_value(peer_->answerFileContents(request));
    }

private:
    test::FilePeer* peer_;
};

using base::test::readWholeFile;

// Every entry below |folder|, relative to it, in sorted order.
std::vector<std::string> tree(const fs::path& folder)
{
    std::vector<std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
        entries.push_back(fs::relative(entry.path(), folder).string());
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list.
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(ReceivedFilesTest, HostileNamesAreRefused)
{
    struct Case
    {
        std::u16string name;
        std::vector<std::string> components; // empty: refused
    };
    // "C:x" passes as one component because a colon is an ordinary character in a Linux file name,
    // while "c:" alone or "C:" before a separator is a drive. The name with a zero needs the
    // explicit length 3, or the string would end at "a". The literal after \x85 is split because
    // the escape would otherwise take the "b" as another hex digit. The last name, 256 characters,
    // is one over the 255 bytes a Linux file name may have.
    const Case cases[] = {
        {u"a.txt", {"a.txt"}},
        {u"d\\e/f.txt", {"d", "e", "f.txt"}},
        {u"..x\\x..", {"..x", "x.."}},
        {u"C:x", {"C:x"}},
        {u"\u00e9t\u00e9.txt", {"\xC3\xA9t\xC3\xA9.txt"}},
        {u"../x", {}},
        {u"..\\x", {}},
        {u"a\\..\\b", {}},
        {u"a/./b", {}},
        {u".", {}},
        {u"", {}},
        {u"/etc/x", {}},
        {u"\\x", {}},
        {u"\\\\server\\share\\x", {}},
        {u"C:\\Windows\\x", {}},
        {u"c:", {}},
        {u"a\\\\b", {}},
        {u"d\\", {}},
        {std::u16string(u"a\0b", 3), {}},
        {u"a\nb", {}},
        {u"a\x1b[2Jb", {}},
        {u"a\x85"
         u"b",
         {}},
        {std::u16string(256, u'n'), {}},
    };
    for (const Case& test_case : cases)
    {
        const auto components = checkedRelativePath(test_case.name);
        if (test_case.components.empty())
            EXPECT_FALSE(components) << base::utf8FromUtf16(test_case.name);
        else
            EXPECT_EQ(components, test_case.components) << base::utf8FromUtf16(test_case.name);
    }
}

// The members are declared in the order they depend on each other: the delegate points to the
// peer, and the data object is created with the delegate. Reordering them would change both
// construction and destruction order.
class ReceiveFilesTest : public testing::Test
{
protected:
    ReceiveFilesTest()
        : peer_(test::FilePeer::sampleEntries()),
          delegate_(&peer_),
          object_(ComPtr<DataObjectImpl>::attach(DataObjectImpl::create(&delegate_, 5)))
    {}
    // The body runs before any member is destroyed, so the delegate and the peer still exist while
    // the object is detached.
    ~ReceiveFilesTest() override { object_->detach(); }

    base::test::ScratchDir scratch_;
    test::FilePeer peer_;
    AnsweringDelegate delegate_;
    ComPtr<DataObjectImpl> object_;
};

TEST_F(ReceiveFilesTest, TwoFilesAndAFolderArriveWhole)
{
    const std::optional<ReceivedFiles> received = receiveFiles(object_.get(), scratch_.path());
    ASSERT_TRUE(received);

    struct stat folder_stat = {};
    // lstat() does not follow links, so a symbolic link in the folder's place would fail the
    // directory check below.
    ASSERT_EQ(lstat(received->folder.c_str(), &folder_stat), 0);
    EXPECT_TRUE(S_ISDIR(folder_stat.st_mode));
    // The mask 07777 also covers the set-id and sticky bits, so the mode has to be 0700 exactly.
    EXPECT_EQ(folder_stat.st_mode & 07777, 0700u);
    EXPECT_EQ(received->folder.parent_path(), fs::path(scratch_.path()));

    // "d/c.txt" is absent here because items holds top-level entries; the tree below shows it.
    EXPECT_EQ(received->items,
              (std::vector<fs::path>{received->folder / "a.txt", received->folder / "b.bin",
                                     received->folder / "d"}));
    EXPECT_EQ(tree(received->folder), (std::vector<std::string>{"a.txt", "b.bin", "d", "d/c.txt"}));
    for (const test::FilePeer::Entry& entry : peer_.entries())
    {
        if (entry.folder)
            continue;
        std::string path = entry.name;
        // The peer's names use backslashes: "d\c.txt" is looked up as "d/c.txt".
        std::replace(path.begin(), path.end(), '\\', '/');
        EXPECT_EQ(readWholeFile(received->folder / path), entry.contents) << entry.name;
    }

    // The write time comes along where the list has one.
    struct stat file_stat = {};
    ASSERT_EQ(stat((received->folder / "a.txt").c_str(), &file_stat), 0);
    // 133000000000000000 file-time units since 1601 are 13300000000 seconds.
    EXPECT_EQ(file_stat.st_mtim.tv_sec, 13'300'000'000 - 11'644'473'600);

    // The large file came in several ranges, each within what was asked.
    size_t ranges = 0;
    // Index 1 is "b.bin", 307200 bytes long. More than one request for it shows that the reading
    // loop went past its first range.
    for (const proto::FileContentsRequest& request : peer_.contentsRequests())
        ranges += request.list_index() == 1 ? 1 : 0;
    EXPECT_GT(ranges, 1u);
}

TEST_F(ReceiveFilesTest, NothingIsWrittenOutsideThePrivateFolder)
{
    const fs::path outside = fs::path(scratch_.path()) / "outside";
    fs::create_directories(outside / "sub");
    // With the parent two levels down, a "../x" that got through would land in "outside/sub",
    // where the tree comparison sees it. "good.txt" comes twice to show that the second cannot
    // replace the first: its exclusive creation fails, and the contents stay "kept".
    peer_.setEntries({
        {"../x", "escape"},
        {"/etc/x", "absolute"},
        {"a\\..\\b", "dots"},
        {std::string("n\0ul", 4), "nul"},
        {"C:\\x", "drive"},
        {"good.txt", "kept"},
        {"good.txt", "twice"},
    });

    base::test::LogCapture log;
    const fs::path parent = outside / "sub";
    const std::optional<ReceivedFiles> received = receiveFiles(object_.get(), parent);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->items, (std::vector<fs::path>{received->folder / "good.txt"}));
    EXPECT_EQ(readWholeFile(received->folder / "good.txt"), "kept");

    // The scratch folder holds the private folder with the one good file, and nothing else.
    const std::string private_name = received->folder.filename().string();
    EXPECT_EQ(tree(scratch_.path()),
              (std::vector<std::string>{"outside", "outside/sub", "outside/sub/" + private_name,
                                        "outside/sub/" + private_name + "/good.txt"}));
    // The tree cannot show a write to an absolute path, so this one is looked at directly. A file
    // that was already there with other contents does not fail the test.
    EXPECT_FALSE(fs::exists("/etc/x") && readWholeFile("/etc/x") == "absolute");
    EXPECT_NE(log.text().find("Refused file name from the peer: \"\""), std::string::npos);
    EXPECT_NE(log.text().find("Refused file name from the peer: \"../x\""), std::string::npos);
    EXPECT_NE(log.text().find("Cannot create \"good.txt\""), std::string::npos);
}

TEST_F(ReceiveFilesTest, FailuresAndCapsLeaveNothingBehind)
{
    struct Case
    {
        const char* what;
        std::vector<test::FilePeer::Entry> entries;
        test::FilePeer::Answer answer;
        bool list; // a folder is made
        std::vector<std::string> tree;
    };
    // 20001 entries, one over the cap. Their equal names do not matter, as the count is checked
    // before anything is written.
    std::vector<test::FilePeer::Entry> too_many(kMaxReceivedEntries + 1, {"f", "", false, 0});
    const Case cases[] = {
        {"list refused", {{"a", "x"}}, test::FilePeer::Answer::FAIL, false, {}},
        {"too many entries", too_many, test::FilePeer::Answer::NORMAL, false, {}},
        // A longer answer is cut to each request, so the file still arrives exactly.
        {"longer answers", {{"a", "0123456789"}}, test::FilePeer::Answer::LONGER, true, {"a"}},
    };
    for (const Case& test_case : cases)
    {
        SCOPED_TRACE(test_case.what);
        // A new parent for each case, so that one case's files cannot hide or cause a failure in
        // the next.
        base::test::ScratchDir parent;
        // One data object serves all the cases, so receiveFiles() has to get the list set here and
        // not one from an earlier case.
        peer_.setEntries(test_case.entries);
        peer_.setAnswer(test_case.answer);
        const std::optional<ReceivedFiles> received = receiveFiles(object_.get(), parent.path());
        EXPECT_EQ(received.has_value(), test_case.list);
        if (received)
        {
            EXPECT_EQ(tree(received->folder), test_case.tree);
            // The peer adds 7 bytes to each answer, so a request for all 10 bytes brings 17.
            // Written uncut, the file would end in "OVERRUN".
            EXPECT_EQ(readWholeFile(received->folder / "a"), "0123456789");
        }
        else
        {
            // The parent itself is empty: not even an empty private folder remains.
            EXPECT_TRUE(tree(parent.path()).empty());
        }
    }

    // More bytes than the cap: refused from the list alone, before anything is read.
    base::test::ScratchDir parent;
    // The peer keeps its requests across the cases above, so the check at the end compares with
    // this count and not with zero.
    const size_t requests_before = peer_.contentsRequests().size();
    peer_.setAnswer(test::FilePeer::Answer::NORMAL);
    peer_.setEntries({{"big", "x"}});
    proto::FileDescriptorList list = peer_.fileList();
    // The high part counts units of 4294967296 bytes: 5 of them are 21474836480, above the cap of
    // 17179869184. The peer's real entry stays one byte long.
    list.mutable_descriptor(0)->set_file_size_high(5); // 20 GiB
    // Replaces the list request alone. Contents requests would still reach the peer and be counted
    // there, which gives the unchanged count below its meaning.
    struct ListDelegate : AnsweringDelegate
    {
        using AnsweringDelegate::AnsweringDelegate;
        void requestFormatData(uint32_t, const proto::FormatDataRequest&,
                               std::promise<proto::FormatDataResponse> promise) override
        {
            proto::FormatDataResponse response;
            response.set_result(proto::FormatDataResponse::RESULT_OK);
            response.set_data(list.SerializeAsString());
            promise.set_value(response);
        }
        proto::FileDescriptorList list;
    } list_delegate(&peer_);
    // A class inside a function cannot use that function's local variables, so the list is copied
    // into a member.
    list_delegate.list = list;
    ComPtr<DataObjectImpl> big =
        ComPtr<DataObjectImpl>::attach(DataObjectImpl::create(&list_delegate, 6));
    EXPECT_FALSE(receiveFiles(big.get(), parent.path()));
    big->detach();
    EXPECT_TRUE(tree(parent.path()).empty());
    EXPECT_EQ(peer_.contentsRequests().size(), requests_before);
}

// Covers a transfer that starts well and then runs dry, next to an entry that succeeds: one
// failure must not end the whole reception.
TEST_F(ReceiveFilesTest, AFileThatCannotBeReadWholeIsRemoved)
{
    // The peer's file is shorter than its list says: the reads end early.
    struct ShortDelegate : AnsweringDelegate
    {
        using AnsweringDelegate::AnsweringDelegate;
        void requestFileContents(uint32_t, const proto::FileContentsRequest& request,
                                 std::promise<proto::FileContentsResponse> promise) override
        {
            proto::FileContentsResponse response;
            response.set_result(proto::FileContentsResponse::RESULT_OK);
            // Three of the six announced bytes come at position 0, then each later range is a
            // successful but empty answer. The reader has to take that as the end and not ask
            // forever.
            response.set_data(request.position() == 0 ? "abc" : "");
            promise.set_value(response);
        }
    } short_delegate(&peer_);
    // No entry names the folder "d" itself; it has to be made from the path of "d\ok", and it
    // still counts as a top-level item.
    peer_.setEntries({{"short", "abcdef"}, {"d\\ok", ""}});
    ComPtr<DataObjectImpl> object =
        ComPtr<DataObjectImpl>::attach(DataObjectImpl::create(&short_delegate, 7));

    base::test::LogCapture log;
    const std::optional<ReceivedFiles> received = receiveFiles(object.get(), scratch_.path());
    // Detached before the assertion, which would leave the test early on failure.
    object->detach();
    ASSERT_TRUE(received);
    EXPECT_EQ(tree(received->folder), (std::vector<std::string>{"d", "d/ok"}));
    EXPECT_EQ(received->items, (std::vector<fs::path>{received->folder / "d"}));
    EXPECT_NE(log.text().find("\"short\" could not be read whole"), std::string::npos);
}

} // namespace
} // namespace common
