#include "common/clipboard_monitor.h"

#include "base/message_loop/message_loop.h"
#include "base/test/run_program.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/test/xvfb.h"
#include "common/clipboard_file.h"
#include "common/clipboard_win.h"
#include "common/file_time.h"
#include "common/text_clipboard.h"
#include "common/win/clipboard_format_type_win.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

namespace common {
namespace {

constexpr std::chrono::seconds kTimeout{20};
constexpr char kXclip[] = "/usr/bin/xclip";

class RecordingDelegate final : public Clipboard::Delegate
{
public:
    void onClipboardEvent(const proto::TextOnlyClipboardEvent& event) final
    {
        text_events.push_back(event);
        order.push_back('t');
    }
    void onClipboardEvent(const proto::ClipboardEvent& event) final
    {
        events.push_back(event);
        order.push_back('c');
    }

    // The last event of the kind |has| picks, if one arrived.
    const proto::ClipboardEvent* find(bool (proto::ClipboardEvent::*has)() const) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
        {
            if (((*it).*has)())
                return &*it;
        }
        return nullptr;
    }

    std::vector<proto::TextOnlyClipboardEvent> text_events;
    std::vector<proto::ClipboardEvent> events;
    std::string order;
};

// The clipboard thread over a private X server, with xclip as the other application.
class ClipboardMonitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        xvfb_ = base::test::Xvfb::start();
        ASSERT_TRUE(xvfb_);
        monitor_ = std::make_unique<ClipboardMonitor>(xvfb_->displayName());
        monitor_->start(loop_.taskRunner(), &delegate_);
        ASSERT_NE(monitor_->clipboard(), nullptr);
    }

    void TearDown() override
    {
        monitor_.reset();
        owners_.clear();
    }

    std::string writeFile(const std::string& name, const std::string& contents)
    {
        std::string path = scratch_.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    // Another application copies |contents| as |target|; it keeps the clipboard until another
    // one takes it or the test ends.
    void copyWithXclip(const std::string& contents, const std::string& target = "UTF8_STRING")
    {
        const std::string file = writeFile("copy" + std::to_string(copies_++), contents);
        std::unique_ptr<base::test::TestProcess> owner =
            base::test::TestProcess::start({kXclip, "-display", xvfb_->displayName(), "-selection",
                                            "clipboard", "-quiet", "-t", target, "-i", file});
        ASSERT_TRUE(owner);
        owners_.push_back(std::move(owner));
    }

    // What an application pastes as |target|; nothing when the paste fails.
    std::optional<std::string> pasteWithXclip(const std::string& target = "UTF8_STRING")
    {
        base::test::ProgramResult result =
            base::test::runProgram({kXclip, "-display", xvfb_->displayName(), "-selection",
                                    "clipboard", "-o", "-t", target});
        if (!result.status || !WIFEXITED(*result.status) || WEXITSTATUS(*result.status) != 0)
            return std::nullopt;
        return result.output;
    }

    bool runUntil(const std::function<bool()>& done)
    {
        return base::test::runLoopUntil(done, kTimeout);
    }

    bool waitForTextEvents(size_t count)
    {
        return runUntil([&]() { return delegate_.text_events.size() >= count; });
    }

    void injectText(const std::string& text)
    {
        proto::TextOnlyClipboardEvent event;
        ASSERT_TRUE(encodeTextClipboardEvent(text, &event));
        monitor_->clipboard()->injectClipboardEvent(event);
    }

    bool waitForPaste(const std::string& expected)
    {
        return runUntil([&]() { return pasteWithXclip() == expected; });
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    std::unique_ptr<base::test::Xvfb> xvfb_;
    base::test::ScratchDir scratch_;
    RecordingDelegate delegate_;
    std::unique_ptr<ClipboardMonitor> monitor_;
    std::vector<std::unique_ptr<base::test::TestProcess>> owners_;
    int copies_ = 0;
};

TEST_F(ClipboardMonitorTest, CopiedTextReachesThePeerOnceAndLongTextCompressed)
{
    struct Case
    {
        std::string copied;
        std::string_view mime_type;
    };
    const Case cases[] = {
        {"caf\xC3\xA9\nline", kMimeTypeTextUtf8},
        {std::string(512, 'a'), kMimeTypeTextUtf8},
        {std::string(513, 'b'), kMimeTypeTextUtf8Zstd},
        // Above what one X property carries at once: xclip hands it over in pieces.
        {std::string(size_t{3} * 1024 * 1024, 'c'), kMimeTypeTextUtf8Zstd},
    };

    size_t expected_events = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.copied.size());
        ASSERT_NO_FATAL_FAILURE(copyWithXclip(c.copied));
        ++expected_events;
        ASSERT_TRUE(waitForTextEvents(expected_events));
        const proto::TextOnlyClipboardEvent& event = delegate_.text_events.back();
        EXPECT_EQ(event.mime_type(), c.mime_type);
        EXPECT_EQ(decodeTextClipboardEvent(event), c.copied);
    }
    base::test::runLoopFor(std::chrono::milliseconds(200));
    EXPECT_EQ(delegate_.text_events.size(), expected_events);
    EXPECT_TRUE(delegate_.events.empty());
}

TEST_F(ClipboardMonitorTest, PeerTextIsPastedWithLfAndNotEchoed)
{
    injectText("one\r\ntwo\nthree");
    EXPECT_TRUE(waitForPaste("one\r\ntwo\nthree"));
    // Large text from the peer arrives compressed and is pasted whole.
    const std::string large(size_t{700} * 1024, 'z');
    injectText(large);
    EXPECT_TRUE(waitForPaste(large));

    // A clipboard manager taking the same text over does not send it back...
    ASSERT_NO_FATAL_FAILURE(copyWithXclip(large));
    base::test::runLoopFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(delegate_.text_events.empty());
    // ...other text is sent.
    ASSERT_NO_FATAL_FAILURE(copyWithXclip("local"));
    ASSERT_TRUE(waitForTextEvents(1));
    EXPECT_EQ(delegate_.text_events[0].data(), "local");

    // Unknown mime types change nothing; an empty plain text empties the clipboard.
    proto::TextOnlyClipboardEvent odd;
    odd.set_mime_type("TEXT/plain; charset=UTF-8");
    odd.set_data("odd");
    monitor_->clipboard()->injectClipboardEvent(odd);
    injectText("");
    EXPECT_TRUE(runUntil([&]() { return !pasteWithXclip(); }));
}

TEST_F(ClipboardMonitorTest, ClearClipboardEmptiesTheSystemClipboard)
{
    injectText("to be cleared");
    ASSERT_TRUE(waitForPaste("to be cleared"));
    monitor_->clearClipboard();
    EXPECT_TRUE(runUntil([&]() { return !pasteWithXclip(); }));
}

TEST_F(ClipboardMonitorTest, OtherFormatsAreRenderedOnlyWhenPasted)
{
    constexpr uint32_t kListId = 77;
    constexpr uint32_t kRemoteHtml = 0xC0DE;
    proto::ClipboardEvent list_event;
    proto::FormatList list;
    proto::FormatList::Format* html = list.add_format();
    html->set_id(kRemoteHtml);
    html->set_name("text/html");
    monitor_->clipboard()->onFormatList(kListId, list);

    ASSERT_TRUE(runUntil([&]() {
        return delegate_.find(&proto::ClipboardEvent::has_format_list_response) != nullptr;
    }));
    const proto::ClipboardEvent* response =
        delegate_.find(&proto::ClipboardEvent::has_format_list_response);
    EXPECT_EQ(response->id(), kListId);
    EXPECT_EQ(response->format_list_response().result(), proto::FormatListResponse::RESULT_OK);

    std::optional<std::string> targets = pasteWithXclip("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_NE(targets->find("text/html"), std::string::npos);
    EXPECT_EQ(delegate_.find(&proto::ClipboardEvent::has_format_data_request), nullptr);

    // The peer answers the paste's request from this thread while xclip waits.
    std::optional<std::string> pasted;
    std::thread paste([&]() { pasted = pasteWithXclip("text/html"); });
    ASSERT_TRUE(runUntil([&]() {
        return delegate_.find(&proto::ClipboardEvent::has_format_data_request) != nullptr;
    }));
    const proto::ClipboardEvent request =
        *delegate_.find(&proto::ClipboardEvent::has_format_data_request);
    EXPECT_EQ(request.id(), kListId);
    EXPECT_EQ(request.format_data_request().format_id(), kRemoteHtml);
    proto::FormatDataResponse data;
    data.set_result(proto::FormatDataResponse::RESULT_OK);
    data.set_data("<b>bold</b>");
    // A response for another request completes nothing.
    monitor_->clipboard()->onFormatDataResponse(kListId + 1, data);
    monitor_->clipboard()->onFormatDataResponse(kListId, data);
    // A second response for the same request is ignored.
    monitor_->clipboard()->onFormatDataResponse(kListId, data);
    paste.join();
    EXPECT_EQ(pasted, "<b>bold</b>");

    // Rendered once: a second paste does not ask the peer again.
    const size_t requests = delegate_.events.size();
    EXPECT_EQ(pasteWithXclip("text/html"), "<b>bold</b>");
    EXPECT_EQ(delegate_.events.size(), requests);
}

TEST_F(ClipboardMonitorTest, APeerThatNeverAnswersFailsThePasteAfterTheWait)
{
    proto::FormatList list;
    proto::FormatList::Format* format = list.add_format();
    format->set_id(0xC001);
    format->set_name("application/x-silent");
    monitor_->clipboard()->onFormatList(5, list);
    ASSERT_TRUE(runUntil([&]() {
        return delegate_.find(&proto::ClipboardEvent::has_format_list_response) != nullptr;
    }));

    EXPECT_FALSE(pasteWithXclip("application/x-silent"));
    EXPECT_TRUE(runUntil([&]() {
        return delegate_.find(&proto::ClipboardEvent::has_format_data_request) != nullptr;
    }));

    // The late answer completes nothing, and the clipboard thread serves again.
    proto::FormatDataResponse late;
    late.set_result(proto::FormatDataResponse::RESULT_OK);
    late.set_data("late");
    monitor_->clipboard()->onFormatDataResponse(5, late);
    injectText("after");
    EXPECT_TRUE(waitForPaste("after"));
}

TEST_F(ClipboardMonitorTest, CopiedFilesAreListedAndReadInRanges)
{
    const std::string x_path = writeFile("x.txt", "hello files");
    ASSERT_EQ(::mkdir((scratch_.path() + "/d").c_str(), 0755), 0);
    writeFile("d/y.txt", std::string(100, 'y'));
    // A copied item that cannot be opened is left out.
    ASSERT_NO_FATAL_FAILURE(copyWithXclip("file://" + x_path + "\r\nfile://" + scratch_.path() +
                                              "/d\r\nfile://" + scratch_.path() + "/missing\r\n",
                                          "text/uri-list"));

    ASSERT_TRUE(runUntil(
        [&]() { return delegate_.find(&proto::ClipboardEvent::has_format_list) != nullptr; }));
    const proto::FormatList list =
        delegate_.find(&proto::ClipboardEvent::has_format_list)->format_list();
    ASSERT_EQ(list.format_size(), 2);
    EXPECT_EQ(list.format(0).name(), "FileGroupDescriptorW");
    EXPECT_EQ(list.format(1).name(), "FileContents");
    EXPECT_TRUE(delegate_.text_events.empty());

    auto answer = [&](auto request_event) {
        const size_t before = delegate_.events.size();
        request_event();
        EXPECT_TRUE(runUntil([&]() { return delegate_.events.size() > before; }));
        return delegate_.events.back();
    };

    proto::FormatDataRequest descriptors_request;
    descriptors_request.set_format_id(list.format(0).id());
    const proto::ClipboardEvent descriptors =
        answer([&]() { monitor_->clipboard()->onFormatDataRequest(9, descriptors_request); });
    EXPECT_EQ(descriptors.id(), 9u);
    ASSERT_EQ(descriptors.format_data_response().result(), proto::FormatDataResponse::RESULT_OK);
    proto::FileDescriptorList files;
    ASSERT_TRUE(files.ParseFromString(descriptors.format_data_response().data()));
    ASSERT_EQ(files.descriptor_size(), 3);
    EXPECT_EQ(files.descriptor(0).file_name(), "x.txt");
    EXPECT_EQ(files.descriptor(1).file_name(), "d");
    EXPECT_EQ(files.descriptor(2).file_name(), "d\\y.txt");
    EXPECT_EQ(files.descriptor(0).flags(), 16484u);
    EXPECT_EQ(files.descriptor(1).attributes() & proto::FileDescriptor::FILE_ATTR_DIRECTORY,
              static_cast<uint32_t>(proto::FileDescriptor::FILE_ATTR_DIRECTORY));
    EXPECT_EQ(fileSize(files.descriptor(0)), 11u);
    EXPECT_EQ(fileSize(files.descriptor(2)), 100u);
    struct stat info
    {};
    ASSERT_EQ(::stat(x_path.c_str(), &info), 0);
    EXPECT_EQ(files.descriptor(0).last_write_time(),
              unixTimeToFileTime(info.st_mtim.tv_sec, static_cast<uint32_t>(info.st_mtim.tv_nsec)));

    struct ContentsCase
    {
        int32_t index;
        uint32_t flags;
        uint64_t position;
        uint32_t size;
        std::optional<std::string> data; // nothing: RESULT_FAIL
    };
    const ContentsCase cases[] = {
        {0, proto::FILECONTENTS_SIZE, 0, 0, fileContentsSizeData(11)},
        {0, proto::FILECONTENTS_RANGE, 6, 100, "files"},
        {2, proto::FILECONTENTS_RANGE, 90, 4, "yyyy"},
        {0, proto::FILECONTENTS_RANGE, 50, 10, ""},
        {0, proto::FILECONTENTS_RANGE, 0, 0, std::nullopt},
        {3, proto::FILECONTENTS_SIZE, 0, 0, std::nullopt},
        {-1, proto::FILECONTENTS_RANGE, 0, 4, std::nullopt},
        {0, 7, 0, 4, std::nullopt},
    };
    for (const ContentsCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.index << " " << c.flags << " " << c.position);
        proto::FileContentsRequest request;
        request.set_stream_id(1);
        request.set_list_index(c.index);
        request.set_flags(c.flags);
        request.set_position(c.position);
        request.set_size(c.size);
        const proto::ClipboardEvent reply =
            answer([&]() { monitor_->clipboard()->onFileContentsRequest(21, request); });
        EXPECT_EQ(reply.id(), 21u);
        const proto::FileContentsResponse& response = reply.file_contents_response();
        if (c.data)
        {
            EXPECT_EQ(response.result(), proto::FileContentsResponse::RESULT_OK);
            EXPECT_EQ(response.data(), *c.data);
        }
        else
        {
            EXPECT_EQ(response.result(), proto::FileContentsResponse::RESULT_FAIL);
        }
    }
}

TEST_F(ClipboardMonitorTest, EventsArriveInOrderAndNotAfterTheMonitorIsGone)
{
    // A text copy and then files: one text event, then one format list, in that order.
    ASSERT_NO_FATAL_FAILURE(copyWithXclip("first"));
    ASSERT_TRUE(waitForTextEvents(1));
    ASSERT_NO_FATAL_FAILURE(copyWithXclip("file://" + scratch_.path() + "/none", "text/uri-list"));
    ASSERT_TRUE(runUntil([&]() { return delegate_.order == "tc"; }));

    // Events on their way when the monitor goes are dropped.
    ASSERT_NO_FATAL_FAILURE(copyWithXclip("late"));
    monitor_.reset();
    base::test::runLoopFor(std::chrono::milliseconds(200));
    EXPECT_LE(delegate_.order.size(), 3u);
}

TEST(ClipboardMonitorStandaloneTest, ClearBeforeStartAndNoDisplayAreHarmless)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    ClipboardMonitor idle(":0.nowhere");
    idle.clearClipboard();

    RecordingDelegate delegate;
    ClipboardMonitor monitor(":0.nowhere");
    monitor.start(loop.taskRunner(), &delegate);
    monitor.clearClipboard();
    proto::TextOnlyClipboardEvent event;
    ASSERT_TRUE(encodeTextClipboardEvent("nowhere", &event));
    monitor.clipboard()->injectClipboardEvent(event);
    base::test::runLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(delegate.text_events.empty());
}

} // namespace
} // namespace common
