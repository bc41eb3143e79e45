/*
 * Drives a ClipboardMonitor from both ends: xclip plays the local application on a private X
 * server, and the test plays the peer by calling the clipboard's handlers directly. What the
 * monitor reports is posted to the test's message loop and kept by RecordingDelegate, so a test
 * sees an event only after running that loop. Work crosses threads and processes, so results are
 * awaited with runUntil(), and the absence of an event is checked after running the loop for a
 * short fixed time. Two further tests need no fixture and choose the display themselves.
 */
#include "common/clipboard_monitor.h"

#include "base/message_loop/message_loop.h"
#include "base/test/log_capture.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/test/xclip_clipboard.h"
#include "base/test/xvfb.h"
#include "base/x11/connection.h"
#include "common/clipboard_file.h"
#include "common/clipboard_win.h"
#include "common/file_time.h"
#include "common/file_uri.h"
#include "common/test/file_peer.h"
#include "common/text_clipboard.h"
#include "common/win/clipboard_format_type_win.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace common {
namespace {

// Upper limit of a fixture wait. runUntil() returns as soon as its condition holds, so a passing
// test does not spend this time.
constexpr std::chrono::seconds kTimeout{20};

// Keeps text events and other clipboard events in separate vectors, and their common order as one
// letter per event: "tc" is a text event followed by another kind. It needs no lock, because the
// monitor delivers on the thread that runs the test's loop.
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
        if (on_event)
            on_event(event);
    }

    // The last event of the kind |has| picks, if one arrived.
    const proto::ClipboardEvent* find(bool (proto::ClipboardEvent::*has)() const) const
    {
        // Searches from the back, so a newer event hides older ones of the same kind. The result
        // points into the vector and may dangle after the next event is pushed; callers that run
        // the loop again copy what they need.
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
    // Set: called with every event after it is kept, as the peer receives it.
    std::function<void(const proto::ClipboardEvent&)> on_event;
};

using base::test::readWholeFile;

// The clipboard thread over a private X server, with xclip as the other application.
class ClipboardMonitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The X server comes first because xclip and the monitor both take its display name.
        // start() returns once the clipboard thread runs, so clipboard() must be non-null right
        // after it.
        xvfb_ = base::test::Xvfb::start();
        ASSERT_TRUE(xvfb_);
        xclip_ = std::make_unique<base::test::XclipClipboard>(xvfb_->displayName());
        monitor_ = std::make_unique<ClipboardMonitor>(xvfb_->displayName());
        monitor_->start(loop_.taskRunner(), &delegate_);
        ASSERT_NE(monitor_->clipboard(), nullptr);
    }

    void TearDown() override
    {
        // The monitor goes first, while the delegate, the loop and the X server it works with
        // still exist.
        monitor_.reset();
        xclip_.reset();
    }

    std::string writeFile(const std::string& name, const std::string& contents)
    {
        std::string path = scratch_.path() + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete when its path is returned. A folder within the name, as in "d/y.txt", has to
        // exist already.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    // Another application copies |contents| as |target|; it keeps the clipboard until another
    // one takes it or the test ends.
    void copyWithXclip(const std::string& contents, const std::string& target = "UTF8_STRING")
    {
        // A failed ASSERT leaves just this helper, not the test, which is why callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(xclip_->copy(contents, target));
    }

    // What an application pastes as |target|; nothing when the paste fails.
    std::optional<std::string> pasteWithXclip(const std::string& target = "UTF8_STRING")
    {
        return xclip_->paste(target);
    }

    bool runUntil(const std::function<bool()>& done)
    {
        return base::test::runLoopUntil(done, kTimeout);
    }

    bool waitForTextEvents(size_t count)
    {
        // The count is a total since the test began, not the number of new events. Using >= lets
        // the wait end when more arrive than expected; tests that care about extras check the
        // exact size afterwards.
        return runUntil([&]() { return delegate_.text_events.size() >= count; });
    }

    void injectText(const std::string& text)
    {
        proto::TextOnlyClipboardEvent event;
        // Encodes the text with the function a text event is built with, so long text is injected
        // in its compressed form, then hands it over as if the peer had sent it.
        ASSERT_TRUE(encodeTextClipboardEvent(text, &event));
        monitor_->clipboard()->injectClipboardEvent(event);
    }

    bool waitForPaste(const std::string& expected)
    {
        // Pastes repeatedly, because the first paste may come before the injected text has reached
        // the system clipboard. A failed paste is an empty optional, which equals no string, so it
        // counts as "not yet".
        return runUntil([&]() { return pasteWithXclip() == expected; });
    }

    // Declared first, so it is built before the monitor that posts to it and destroyed after it.
    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    std::unique_ptr<base::test::Xvfb> xvfb_;
    base::test::ScratchDir scratch_;
    RecordingDelegate delegate_;
    std::unique_ptr<base::test::XclipClipboard> xclip_;
    std::unique_ptr<ClipboardMonitor> monitor_;
};

TEST_F(ClipboardMonitorTest, CopiedTextReachesThePeerOnceAndLongTextCompressed)
{
    struct Case
    {
        std::string copied;
        std::string_view mime_type;
    };
    // The second and third cases sit on either side of the compression limit: 512 bytes are
    // expected as plain text, 513 as Zstd. The first holds a two-byte character and a line feed,
    // which have to survive unchanged.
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
        // Waiting for one event more than before ties the event read next to this copy: the third
        // case waits for three.
        ASSERT_TRUE(waitForTextEvents(expected_events));
        const proto::TextOnlyClipboardEvent& event = delegate_.text_events.back();
        EXPECT_EQ(event.mime_type(), c.mime_type);
        EXPECT_EQ(decodeTextClipboardEvent(event), c.copied);
    }
    // A repeated report would arrive after the waits above have ended, so the loop runs a little
    // longer before the total is compared. Plain text must not produce a format list either, hence
    // the check on the other vector.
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
    // Silence cannot be awaited, so the loop gets a fixed time in which an echo would show up.
    base::test::runLoopFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(delegate_.text_events.empty());
    // ...other text is sent.
    ASSERT_NO_FATAL_FAILURE(copyWithXclip("local"));
    ASSERT_TRUE(waitForTextEvents(1));
    // Index 0 shows that "local" is the first text event of the whole test, so nothing was echoed
    // in the meantime either.
    EXPECT_EQ(delegate_.text_events[0].data(), "local");

    // Unknown mime types change nothing; an empty plain text empties the clipboard.
    proto::TextOnlyClipboardEvent odd;
    odd.set_mime_type("TEXT/plain; charset=UTF-8");
    odd.set_data("odd");
    monitor_->clipboard()->injectClipboardEvent(odd);
    injectText("");
    // An empty optional means the paste failed. A paste that succeeded with an empty string would
    // still be true here and keep the wait going.
    EXPECT_TRUE(runUntil([&]() { return !pasteWithXclip(); }));
}

TEST_F(ClipboardMonitorTest, ClearClipboardEmptiesTheSystemClipboard)
{
    injectText("to be cleared");
    // The text has to be on the clipboard first; otherwise the failed paste awaited below could be
    // seen before anything was cleared.
    ASSERT_TRUE(waitForPaste("to be cleared"));
    // Called on the owner's thread, so the clearing is posted to the clipboard thread and may
    // still be pending on return. That is why its effect is polled for.
    monitor_->clearClipboard();
    EXPECT_TRUE(runUntil([&]() { return !pasteWithXclip(); }));
}

// Follows one format from offer to paste. The peer's list makes "text/html" appear among the
// targets, a paste of it sends a request to the peer, and the answer completes the paste. The
// request carries the list's id, 77, as event id and the peer's own number for the format, 0xC0DE,
// so the peer can tell which list it belongs to.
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

    // The response is made on the clipboard thread and posted here, so the loop has to run before
    // it can be found.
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
    // The paste gets its own thread because this one must run the loop to receive the request. The
    // result is read after join(), which makes the other thread's write visible here.
    std::thread paste([&]() { pasted = pasteWithXclip("text/html"); });
    ASSERT_TRUE(runUntil([&]() {
        return delegate_.find(&proto::ClipboardEvent::has_format_data_request) != nullptr;
    }));
    // Copied, because find() points into delegate_.events and a later event may move the elements.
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
    // Nothing answers requests at this point, so a paste that needed the peer again would not get
    // the data.
    EXPECT_EQ(pasteWithXclip("text/html"), "<b>bold</b>");
    EXPECT_EQ(delegate_.events.size(), requests);
}

// No one answers the request here, so the paste has to end by itself with nothing. The answer sent
// afterwards carries the right id, 5, but comes after the paste has given up, and pasting new text
// then shows that the clipboard still works.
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
    // The request was posted to this thread's loop, so it is looked for once the loop runs, after
    // the paste has failed.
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

// Plays a peer that reads files copied locally. It takes the format list, asks for the descriptors
// by the id found there, and then asks for contents by an item's position in the descriptor list.
// Three items are expected: x.txt at 0, the folder d at 1 and the file inside it at 2. The pipe,
// the link to a device and the missing path get no entry.
TEST_F(ClipboardMonitorTest, CopiedFilesAreListedAndReadInRanges)
{
    const std::string x_path = writeFile("x.txt", "hello files");
    ASSERT_EQ(::mkdir((scratch_.path() + "/d").c_str(), 0755), 0);
    writeFile("d/y.txt", std::string(100, 'y'));
    // Only files and folders are offered: a FIFO or a device would never end the peer's read.
    ASSERT_EQ(::mkfifo((scratch_.path() + "/d/pipe").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/null", (scratch_.path() + "/d/null").c_str()), 0);
    // A copied item that cannot be opened is left out.
    ASSERT_NO_FATAL_FAILURE(copyWithXclip("file://" + x_path + "\r\nfile://" + scratch_.path() +
                                              "/d\r\nfile://" + scratch_.path() + "/missing\r\n",
                                          "text/uri-list"));

    ASSERT_TRUE(runUntil(
        [&]() { return delegate_.find(&proto::ClipboardEvent::has_format_list) != nullptr; }));
    // Copied, because the requests below add events to the vector that find() points into.
    const proto::FormatList list =
        delegate_.find(&proto::ClipboardEvent::has_format_list)->format_list();
    ASSERT_EQ(list.format_size(), 2);
    EXPECT_EQ(list.format(0).name(), "FileGroupDescriptorW");
    EXPECT_EQ(list.format(1).name(), "FileContents");
    EXPECT_TRUE(delegate_.text_events.empty());

    // Sends one request and returns the event that follows it. The count is taken before sending,
    // so an older event cannot end the wait. After a timeout back() is still valid, as the format
    // list is already stored, but it is then an old event.
    auto answer = [&](auto request_event) {
        const size_t before = delegate_.events.size();
        request_event();
        EXPECT_TRUE(runUntil([&]() { return delegate_.events.size() > before; }));
        return delegate_.events.back();
    };

    proto::FormatDataRequest descriptors_request;
    // The id is read from the received list, because the sending side picks its own numbers; the
    // name is what identifies the format.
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
    // A file inside a copied folder is named relative to that folder's parent, with a backslash as
    // separator whatever the local system uses.
    EXPECT_EQ(files.descriptor(2).file_name(), "d\\y.txt");
    EXPECT_EQ(files.descriptor(0).flags(), 16484u);
    // Masked, so other attribute bits may be set as well.
    EXPECT_EQ(files.descriptor(1).attributes() & proto::FileDescriptor::FILE_ATTR_DIRECTORY,
              static_cast<uint32_t>(proto::FileDescriptor::FILE_ATTR_DIRECTORY));
    EXPECT_EQ(fileSize(files.descriptor(0)), 11u);
    EXPECT_EQ(fileSize(files.descriptor(2)), 100u);
    struct stat info
    {};
    ASSERT_EQ(::stat(x_path.c_str(), &info), 0);
    // The nanoseconds go into the expected value too, so a time cut to whole seconds would fail
    // unless the file's time happened to have no fraction.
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
    // x.txt holds the 11 bytes "hello files". Reading 100 bytes from position 6 gives the 5 that
    // are left, "files", while position 50 lies past the end and gives success with no data. A
    // range of size 0 fails, as do index 3, one past the last item, index -1 and flags of 7.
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
        // Tests whether a value is present, not whether it is empty: the read past the end expects
        // "" and still has to succeed.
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

// Files copied in a file manager, which offers its own list without a URI list, reach the peer as
// files (a cut as a copy), not as the list's text.
TEST_F(ClipboardMonitorTest, FilesCopiedInAFileManagerAreListed)
{
    const std::string x_path = writeFile("x.txt", "hello files");
    writeFile("y y.txt", "y");
    for (const std::string action : {"copy", "cut"})
    {
        SCOPED_TRACE(action);
        // Drops the previous round's events, so that the "cut" round cannot find the format list
        // of the "copy" round.
        delegate_.events.clear();
        // The text is the action on the first line and one URI on each line after it, without a
        // final line feed. The %20 in the second URI has to be decoded, giving the name "y y.txt".
        std::string copied = action;
        copied += "\nfile://" + x_path;
        copied += "\nfile://" + scratch_.path() + "/y%20y.txt";
        ASSERT_NO_FATAL_FAILURE(copyWithXclip(copied, "x-special/gnome-copied-files"));
        ASSERT_TRUE(runUntil(
            [&]() { return delegate_.find(&proto::ClipboardEvent::has_format_list) != nullptr; }));
        const proto::FormatList list =
            delegate_.find(&proto::ClipboardEvent::has_format_list)->format_list();
        ASSERT_EQ(list.format_size(), 2);
        EXPECT_EQ(list.format(0).name(), "FileGroupDescriptorW");

        proto::FormatDataRequest request;
        request.set_format_id(list.format(0).id());
        const size_t before = delegate_.events.size();
        monitor_->clipboard()->onFormatDataRequest(9, request);
        ASSERT_TRUE(runUntil([&]() { return delegate_.events.size() > before; }));
        proto::FileDescriptorList files;
        ASSERT_TRUE(files.ParseFromString(delegate_.events.back().format_data_response().data()));
        ASSERT_EQ(files.descriptor_size(), 2);
        EXPECT_EQ(files.descriptor(0).file_name(), "x.txt");
        EXPECT_EQ(files.descriptor(1).file_name(), "y y.txt");
    }
}

// Files on the peer's clipboard are pasted as a text/uri-list: fetched from the peer only when an
// application pastes them, written into a private folder, and fetched once per format list.
TEST_F(ClipboardMonitorTest, PeerFilesArePastedAsAUriListOfReceivedFiles)
{
    // The two formats offered below get the ids 0xC0A0 and 0xC0A1. These are the peer's numbers,
    // and a request for the file list must use the first of them.
    constexpr uint32_t kListId = 31;
    constexpr uint32_t kRemoteDescriptors = 0xC0A0;
    test::FilePeer peer(test::FilePeer::sampleEntries());
    std::vector<uint32_t> asked_formats;
    // The peer answers from the owner's thread, as the session's pipe does.
    delegate_.on_event = [&](const proto::ClipboardEvent& event) {
        if (event.has_format_data_request())
        {
            asked_formats.push_back(event.format_data_request().format_id());
            monitor_->clipboard()->onFormatDataResponse(
                event.id(), peer.answerFormatData(event.format_data_request()));
        }
        else if (event.has_file_contents_request())
        {
            monitor_->clipboard()->onFileContentsResponse(
                event.id(), peer.answerFileContents(event.file_contents_request()));
        }
    };

    proto::FormatList list;
    list.add_format()->set_id(kRemoteDescriptors);
    list.mutable_format(0)->set_name("FileGroupDescriptorW");
    list.add_format()->set_id(kRemoteDescriptors + 1);
    list.mutable_format(1)->set_name("FileContents");
    monitor_->clipboard()->onFormatList(kListId, list);
    ASSERT_TRUE(runUntil([&]() {
        return delegate_.find(&proto::ClipboardEvent::has_format_list_response) != nullptr;
    }));
    const proto::ClipboardEvent* response =
        delegate_.find(&proto::ClipboardEvent::has_format_list_response);
    EXPECT_EQ(response->id(), kListId);
    EXPECT_EQ(response->format_list_response().result(), proto::FormatListResponse::RESULT_OK);
    // A failed paste becomes an empty string, so the searches below report a failure instead of
    // reading an empty optional.
    const std::string targets = pasteWithXclip("TARGETS").value_or("");
    EXPECT_NE(targets.find("text/uri-list"), std::string::npos);
    EXPECT_NE(targets.find("x-special/gnome-copied-files"), std::string::npos);
    EXPECT_EQ(peer.formatDataRequests(), 0);

    // Pastes from a second thread while this one runs the loop, since on_event has to answer the
    // requests the paste causes. The atomic flag ends the wait; the text itself is read after
    // join(). On a timeout join() still waits for the paste to return.
    auto paste = [&](const std::string& target = "text/uri-list") {
        std::optional<std::string> pasted;
        std::atomic<bool> done{false};
        std::thread application([&]() {
            pasted = pasteWithXclip(target);
            done = true;
        });
        runUntil([&]() { return done.load(); });
        application.join();
        return pasted;
    };

    // A peer that fails the list fails the paste; the next paste asks again.
    peer.setAnswer(test::FilePeer::Answer::FAIL);
    EXPECT_FALSE(paste());
    EXPECT_EQ(peer.formatDataRequests(), 1);
    peer.setAnswer(test::FilePeer::Answer::NORMAL);

    const std::optional<std::string> pasted = paste();
    ASSERT_TRUE(pasted);
    const std::vector<std::filesystem::path> paths = pathsFromUriList(*pasted);
    ASSERT_EQ(paths.size(), 3u); // a.txt, b.bin and the folder d
    // The items pasted at the top level share one folder, so the parent of the first path is where
    // the rest are looked for.
    const std::filesystem::path folder = paths[0].parent_path();
    EXPECT_EQ(paths[1], folder / "b.bin");
    EXPECT_EQ(paths[2], folder / "d");
    struct stat info
    {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask leaves the permission bits; 0700 lets the owner in and no one else.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const test::FilePeer::Entry& entry : peer.entries())
    {
        if (entry.folder)
            continue;
        std::string name = entry.name;
        // The peer's names use backslashes, while the received files lie in real subfolders, so
        // the name is converted before it is joined to the folder.
        std::replace(name.begin(), name.end(), '\\', '/');
        EXPECT_EQ(readWholeFile(folder / name), entry.contents) << entry.name;
    }
    // The list was asked for with the peer's own format id, the contents in ranges.
    ASSERT_EQ(asked_formats.size(), 2u);
    EXPECT_EQ(asked_formats[1], kRemoteDescriptors);
    EXPECT_GT(peer.contentsRequests().size(), 3u);

    // Fetched once: a second paste gets the same files without asking the peer.
    const size_t requests = delegate_.events.size();
    // Compares the complete URI list, folder included, so files fetched again into another folder
    // would fail here even with the same contents.
    EXPECT_EQ(paste(), pasted);
    // File managers paste the same files from their own list: "copy" and LF-separated URIs.
    EXPECT_EQ(paste("x-special/gnome-copied-files"), copiedFilesFromPaths(paths));
    EXPECT_EQ(delegate_.events.size(), requests);

    // Text from the peer takes the files' place.
    injectText("text now");
    EXPECT_TRUE(waitForPaste("text now"));
    EXPECT_FALSE(pasteWithXclip("text/uri-list"));
    std::filesystem::remove_all(folder);
}

TEST_F(ClipboardMonitorTest, EventsArriveInOrderAndNotAfterTheMonitorIsGone)
{
    // A text copy and then files: one text event, then one format list, in that order.
    ASSERT_NO_FATAL_FAILURE(copyWithXclip("first"));
    ASSERT_TRUE(waitForTextEvents(1));
    // The named file does not exist, yet a format list is expected: the copy is announced even
    // when its item cannot be opened.
    ASSERT_NO_FATAL_FAILURE(copyWithXclip("file://" + scratch_.path() + "/none", "text/uri-list"));
    ASSERT_TRUE(runUntil([&]() { return delegate_.order == "tc"; }));

    // Events on their way when the monitor goes are dropped.
    ASSERT_NO_FATAL_FAILURE(copyWithXclip("late"));
    // No loop runs between the copy and this line in the test itself, so a report of "late" may
    // already be queued when the monitor goes.
    monitor_.reset();
    // Gives such a queued relay its turn. Its weak handle no longer locks, so it returns without
    // touching the destroyed monitor.
    base::test::runLoopFor(std::chrono::milliseconds(200));
    EXPECT_LE(delegate_.order.size(), 3u);
}

// Covers two states without a working clipboard. The first monitor is not started, so
// clearClipboard() finds no runner and returns. The second runs its thread with a display name
// that leads to no server, and its clipboard object must exist all the same, as the test calls
// through it.
TEST(ClipboardMonitorStandaloneTest, ClearBeforeStartAndNoDisplayAreHarmless)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    ClipboardMonitor idle(":0.nowhere");
    idle.clearClipboard();

    RecordingDelegate delegate;
    // Declared after the loop and the delegate, so it is destroyed before them, as start()
    // requires of the delegate.
    ClipboardMonitor monitor(":0.nowhere");
    monitor.start(loop.taskRunner(), &delegate);
    monitor.clearClipboard();
    proto::TextOnlyClipboardEvent event;
    ASSERT_TRUE(encodeTextClipboardEvent("nowhere", &event));
    monitor.clipboard()->injectClipboardEvent(event);
    base::test::runLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(delegate.text_events.empty());
}

// On a Wayland desktop whose backend serves no clipboard, the clipboard of the X display beside
// it (Xwayland, whose clipboard the compositor shares) is used, with one line saying so.
TEST(ClipboardMonitorStandaloneTest, AWaylandDesktopWithoutClipboardUsesItsXDisplay)
{
    std::unique_ptr<base::test::Xvfb> xvfb = base::test::Xvfb::start();
    ASSERT_TRUE(xvfb);
    // Both variables are set before the monitor is made, because it gets no display name and the
    // choice is left to the environment.
    base::test::ScopedEnvironmentVariable display("DISPLAY", xvfb->displayName());
    base::test::ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", "wayland-0");
    base::test::LogCapture log;
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    RecordingDelegate delegate;
    ClipboardMonitor monitor;
    monitor.start(loop.taskRunner(), &delegate);
    proto::TextOnlyClipboardEvent event;
    ASSERT_TRUE(encodeTextClipboardEvent("from the peer", &event));
    monitor.clipboard()->injectClipboardEvent(event);
    // A second connection looks at the X server from outside, as another application would.
    std::unique_ptr<base::x11::Connection> x = base::x11::Connection::open(xvfb->displayName());
    ASSERT_TRUE(x);
    // False creates the atom if it does not exist yet, so the result can be used whether or not
    // the monitor has already named it.
    const Atom clipboard = XInternAtom(x->display(), "CLIPBOARD", False);
    // An owner of 0 means that no one holds the selection. The server is private to this test, so
    // any other value shows that the injected text was offered there.
    EXPECT_TRUE(base::test::runLoopUntil(
        [&]() { return XGetSelectionOwner(x->display(), clipboard) != 0u; }));
    const std::string& text = log.text();
    const std::string line = "clipboard is off on this Wayland desktop";
    const size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << text;
    // Searching again from just behind the first match shows that the line occurs once. If there
    // was no match, first + 1 wraps round to 0 and the search repeats from the start, so only the
    // check above fails.
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
    EXPECT_TRUE(log.contains("the clipboard of its X display " + xvfb->displayName() + " is used"));
}

} // namespace
} // namespace common
