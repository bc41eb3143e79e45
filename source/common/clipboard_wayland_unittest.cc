#include "common/clipboard_monitor.h"

#include "base/message_loop/message_loop.h"
#include "base/test/mutter_screen_cast.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/test/wayland_test_client.h"
#include "base/test/wayland_test_picture.h"
#include "base/wayland/wayland_desktop_backend.h"
#include "common/clipboard_file.h"
#include "common/file_uri.h"
#include "common/test/file_peer.h"
#include "common/text_clipboard.h"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace common {

namespace {

using Event = base::test::WaylandTestClient::Event;

constexpr std::chrono::seconds kWaylandTimeout{30};
constexpr char kUriList[] = "text/uri-list";
constexpr char kCopiedFiles[] = "x-special/gnome-copied-files";

struct WaylandClipboardRecorder : Clipboard::Delegate
{
    void onClipboardEvent(const proto::TextOnlyClipboardEvent& event) final
    {
        if (std::optional<std::string> text = decodeTextClipboardEvent(event))
            texts.push_back(*text);
    }
    void onClipboardEvent(const proto::ClipboardEvent& event) final
    {
        events.push_back(event);
        if (on_event)
            on_event(event);
    }

    std::vector<std::string> texts;
    std::vector<proto::ClipboardEvent> events;
    // Set: called with every clipboard event after it is kept, as the peer receives it.
    std::function<void(const proto::ClipboardEvent&)> on_event;
};

using base::test::readWholeFile;

// The clipboard agent's clipboard on GNOME on Wayland, through the backend's clipboard: text and
// files both ways between the peer and an application of the compositor, as on X. What the peer
// sends is pasted (its files fetched only at the paste), what the application copies is sent
// (files as their list, then their contents in ranges), and the peer's own text does not come
// back.
TEST(ClipboardOnWaylandTest, TextAndFilesGoBothWaysWithAWaylandApplication)
{
    std::unique_ptr<base::test::MutterScreenCast> compositor =
        base::test::MutterScreenCast::start();
    if (!compositor)
        GTEST_SKIP() << "needs mutter, PipeWire and WirePlumber (scripts/setup.sh)";
    auto client = base::test::WaylandTestClient::start(compositor->waylandDisplay(),
                                                       compositor->runtimeDir());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitForDrawn(0, kWaylandTimeout)) << client->log();

    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    auto backend = std::make_shared<base::wayland::WaylandDesktopBackend>(compositor->busAddress());
    // An application sets the selection only with the keyboard's focus, which a key gives it.
    std::unique_ptr<base::InputInjection> input = backend->createInputInjection();
    ASSERT_TRUE(input);
    ASSERT_TRUE(input->pressKey(KEY_LEFTSHIFT, true));
    ASSERT_TRUE(input->pressKey(KEY_LEFTSHIFT, false));
    ASSERT_TRUE(client->next(kWaylandTimeout, [](const Event& event) {
        return event.line == "key 42 released";
    })) << client->log();

    base::DesktopBackend::setForProcess(backend);
    WaylandClipboardRecorder delegate;
    auto monitor = std::make_unique<ClipboardMonitor>();
    monitor->start(loop.taskRunner(), &delegate);
    ASSERT_NE(monitor->clipboard(), nullptr);

    // The next line of |kind| (and |rest|, when given) or an error, passing over the others.
    auto runUntilClientSays = [&](const std::string& kind, const std::string& rest = {}) {
        std::optional<Event> said;
        base::test::runLoopUntil(
            [&] {
                if (!said)
                {
                    said = client->next(std::chrono::milliseconds(0), [&](const Event& line) {
                        return (line.kind == kind && (rest.empty() || line.rest == rest)) ||
                               line.kind == "error";
                    });
                }
                return said.has_value();
            },
            kWaylandTimeout);
        return said;
    };

    // The peer's text, pasted by the application.
    const std::string from_peer = "from the viewer ✓\nsecond line";
    proto::TextOnlyClipboardEvent text_event;
    ASSERT_TRUE(encodeTextClipboardEvent(from_peer, &text_event));
    monitor->clipboard()->injectClipboardEvent(text_event);
    ASSERT_TRUE(runUntilClientSays("selection")) << client->log();
    ASSERT_TRUE(client->command("paste"));
    std::optional<Event> paste = runUntilClientSays("paste");
    ASSERT_TRUE(paste) << client->log();
    EXPECT_EQ(base::test::unescapeLine(paste->rest), from_peer);

    // The application's copy, sent to the peer once.
    const std::string from_desktop = "Grüße from Wayland\nline two";
    ASSERT_TRUE(client->command("copy " + base::test::escapeLine(from_desktop)));
    ASSERT_TRUE(base::test::runLoopUntil([&] { return !delegate.texts.empty(); }, kWaylandTimeout))
        << client->log();
    EXPECT_EQ(delegate.texts, std::vector<std::string>{from_desktop});
    EXPECT_TRUE(delegate.events.empty());

    // The application copies |text| under |mimes| (separated by commas). The client hears of its
    // own selection before it says it copied: a selection line after this one is another owner's.
    auto copyAs = [&](const std::string& mimes, const std::string& text) {
        return client->command("copy-as " + mimes + " " + base::test::escapeLine(text)) &&
               runUntilClientSays("copied", base::test::escapeLine(text));
    };
    const std::string uri_list_and_text = std::string(kUriList) + ",text/plain;charset=utf-8";

    // Web links offered as a list of URIs and as text go as text: they name no file here.
    const std::string links = "https://example.org/a%20page\r\n";
    ASSERT_TRUE(copyAs(uri_list_and_text, links)) << client->log();
    ASSERT_TRUE(
        base::test::runLoopUntil([&] { return delegate.texts.back() == links; }, kWaylandTimeout))
        << client->log();
    EXPECT_TRUE(delegate.events.empty());

    // Files the application copies, offered with their paths as text as well, as a file manager
    // does: announced as a file list, listed and read when the peer asks.
    base::test::ScratchDir scratch;
    const std::filesystem::path folder(scratch.path());
    std::ofstream(folder / "x y.txt", std::ios::binary) << "hello files";
    std::filesystem::create_directory(folder / "d");
    std::ofstream(folder / "d" / "z.txt", std::ios::binary) << std::string(100, 'z');
    const std::string copied = uriListFromPaths({folder / "x y.txt", folder / "d"});
    ASSERT_TRUE(copyAs(uri_list_and_text, copied)) << client->log();
    auto last = [&](bool (proto::ClipboardEvent::*has)() const) -> const proto::ClipboardEvent* {
        for (auto it = delegate.events.rbegin(); it != delegate.events.rend(); ++it)
        {
            if (((*it).*has)())
                return &*it;
        }
        return nullptr;
    };
    ASSERT_TRUE(base::test::runLoopUntil(
        [&] { return last(&proto::ClipboardEvent::has_format_list) != nullptr; }, kWaylandTimeout))
        << client->log();
    const proto::FormatList list = last(&proto::ClipboardEvent::has_format_list)->format_list();
    ASSERT_EQ(list.format_size(), 2);
    EXPECT_EQ(list.format(0).name(), "FileGroupDescriptorW");
    EXPECT_EQ(list.format(1).name(), "FileContents");
    // The paths are not sent as text.
    EXPECT_EQ(std::count(delegate.texts.begin(), delegate.texts.end(), copied), 0);

    // The answer that |has| to |request|; the compositor may report the same owner again meanwhile.
    auto answer = [&](const std::function<void()>& request,
                      bool (proto::ClipboardEvent::*has)() const) {
        const size_t before = delegate.events.size();
        request();
        proto::ClipboardEvent found;
        EXPECT_TRUE(base::test::runLoopUntil(
            [&] {
                for (size_t i = before; i < delegate.events.size(); ++i)
                {
                    if ((delegate.events[i].*has)())
                    {
                        found = delegate.events[i];
                        return true;
                    }
                }
                return false;
            },
            kWaylandTimeout));
        return found;
    };
    proto::FormatDataRequest descriptors_request;
    descriptors_request.set_format_id(list.format(0).id());
    const proto::ClipboardEvent descriptors =
        answer([&] { monitor->clipboard()->onFormatDataRequest(9, descriptors_request); },
               &proto::ClipboardEvent::has_format_data_response);
    ASSERT_EQ(descriptors.format_data_response().result(), proto::FormatDataResponse::RESULT_OK);
    proto::FileDescriptorList files;
    ASSERT_TRUE(files.ParseFromString(descriptors.format_data_response().data()));
    ASSERT_EQ(files.descriptor_size(), 3);
    EXPECT_EQ(files.descriptor(0).file_name(), "x y.txt");
    EXPECT_EQ(files.descriptor(1).file_name(), "d");
    EXPECT_EQ(files.descriptor(2).file_name(), "d\\z.txt");
    proto::FileContentsRequest range;
    range.set_list_index(2);
    range.set_flags(proto::FILECONTENTS_RANGE);
    range.set_position(96);
    range.set_size(10);
    const proto::ClipboardEvent contents =
        answer([&] { monitor->clipboard()->onFileContentsRequest(10, range); },
               &proto::ClipboardEvent::has_file_contents_response);
    EXPECT_EQ(contents.file_contents_response().result(), proto::FileContentsResponse::RESULT_OK);
    EXPECT_EQ(contents.file_contents_response().data(), "zzzz");

    // The peer's files: offered as a file list, fetched and written here only when the
    // application pastes them, then pasted as the list of the files written.
    test::FilePeer peer(test::FilePeer::sampleEntries());
    delegate.on_event = [&](const proto::ClipboardEvent& event) {
        if (event.has_format_data_request())
        {
            monitor->clipboard()->onFormatDataResponse(
                event.id(), peer.answerFormatData(event.format_data_request()));
        }
        else if (event.has_file_contents_request())
        {
            monitor->clipboard()->onFileContentsResponse(
                event.id(), peer.answerFileContents(event.file_contents_request()));
        }
    };
    proto::FormatList peer_list;
    peer_list.add_format()->set_id(0xC0A0);
    peer_list.mutable_format(0)->set_name("FileGroupDescriptorW");
    peer_list.add_format()->set_id(0xC0A1);
    peer_list.mutable_format(1)->set_name("FileContents");
    monitor->clipboard()->onFormatList(31, peer_list);
    // Offered to file managers as well, in their own list.
    std::optional<Event> selection;
    do
        selection = runUntilClientSays("selection");
    while (selection && selection->kind == "selection" &&
           selection->rest.find(kUriList) == std::string::npos);
    ASSERT_TRUE(selection && selection->kind == "selection") << client->log();
    EXPECT_NE(selection->rest.find(kCopiedFiles), std::string::npos) << selection->rest;
    EXPECT_EQ(peer.formatDataRequests(), 0);
    ASSERT_TRUE(client->command(std::string("paste ") + kUriList));
    paste = runUntilClientSays("paste");
    ASSERT_TRUE(paste) << client->log();
    const std::vector<std::filesystem::path> paths =
        pathsFromUriList(base::test::unescapeLine(paste->rest));
    ASSERT_EQ(paths.size(), 3u) << paste->rest; // a.txt, b.bin and the folder d
    const std::filesystem::path received = paths[0].parent_path();
    for (const test::FilePeer::Entry& entry : peer.entries())
    {
        if (entry.folder)
            continue;
        std::string name = entry.name;
        std::replace(name.begin(), name.end(), '\\', '/');
        EXPECT_EQ(readWholeFile(received / name), entry.contents) << entry.name;
    }
    EXPECT_EQ(peer.formatDataRequests(), 1);
    ASSERT_TRUE(client->command(std::string("paste ") + kCopiedFiles));
    paste = runUntilClientSays("paste");
    ASSERT_TRUE(paste) << client->log();
    EXPECT_EQ(base::test::unescapeLine(paste->rest), copiedFilesFromPaths(paths));
    std::filesystem::remove_all(received);

    monitor.reset();
    base::DesktopBackend::setForProcess(nullptr);
}

} // namespace

} // namespace common
