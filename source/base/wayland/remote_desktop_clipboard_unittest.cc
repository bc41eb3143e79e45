#include "base/wayland/remote_desktop_clipboard.h"

#include "base/message_loop/message_loop.h"
#include "base/wayland/compositor_clipboard.h"
#include "base/test/mutter_screen_cast.h"
#include "base/test/test_loop.h"
#include "base/test/wayland_test_client.h"
#include "base/test/wayland_test_picture.h"
#include "base/wayland/session_input_injection.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace base::wayland {

namespace {

using Event = test::WaylandTestClient::Event;

constexpr std::chrono::seconds kTimeout{30};
constexpr char kText[] = "text/plain;charset=utf-8";
constexpr char kUriList[] = "text/uri-list";
constexpr size_t kMaxSize = 1 << 20;
// The compositor tells of one new offer in a few signals, sent together: time for all to come.
constexpr std::chrono::milliseconds kSignalsArrive{200};

class RecordingDelegate : public SessionClipboard::Delegate
{
public:
    void onClipboardChanged() override { ++changes; }
    std::optional<std::string> onDataRequested(const std::string& mime_type) override
    {
        asked.push_back(mime_type);
        if (mime_type == kText)
            return text;
        if (mime_type == kUriList)
            return uri_list;
        return std::nullopt;
    }

    int changes = 0;
    std::string text;
    std::string uri_list;
    std::vector<std::string> asked;
};

// The compositor, the client fullscreen with the keyboard's focus (which an application needs to
// set the selection, and gets from a key), and the clipboard on a session of its own.
class RemoteDesktopClipboardTest : public testing::Test
{
protected:
    void SetUp() override
    {
        compositor_ = test::MutterScreenCast::start();
        if (!compositor_)
            GTEST_SKIP() << "no test compositor (see the log)";
        client_ = test::WaylandTestClient::start(compositor_->waylandDisplay(),
                                                 compositor_->runtimeDir());
        ASSERT_TRUE(client_) << compositor_->log();
        ASSERT_TRUE(client_->waitForDrawn(0, kTimeout)) << client_->log();

        injection_ = SessionInputInjection::create(startSession());
        ASSERT_TRUE(injection_);
        ASSERT_TRUE(injection_->pressKey(KEY_LEFTSHIFT, true));
        ASSERT_TRUE(injection_->pressKey(KEY_LEFTSHIFT, false));
        ASSERT_TRUE(client_->next(kTimeout, [](const Event& event) {
            return event.line == "key 42 released";
        })) << client_->log();

        clipboard_ = RemoteDesktopClipboard::create(startSession(), &delegate_, loop_.taskRunner());
        ASSERT_TRUE(clipboard_);
    }

    std::unique_ptr<RemoteDesktopSession> startSession()
    {
        RemoteDesktopSession::Options options;
        options.bus_address = compositor_->busAddress();
        RemoteDesktopSession::Error error = RemoteDesktopSession::Error::kNone;
        std::string text;
        std::unique_ptr<RemoteDesktopSession> session =
            RemoteDesktopSession::start(options, &error, &text);
        EXPECT_TRUE(session) << text;
        return session;
    }

    // Runs the loop and the clipboard's events until the delegate has heard of more than
    // |changes| changes.
    bool waitForChangesAfter(int changes)
    {
        return test::runLoopUntil(
            [&] {
                clipboard_->processEvents();
                return delegate_.changes > changes;
            },
            kTimeout);
    }

    // Runs the loop and the clipboard's events until the client logs a line of |kind|.
    std::optional<Event> runUntilClientSays(const std::string& kind)
    {
        std::optional<Event> event;
        test::runLoopUntil(
            [&] {
                clipboard_->processEvents();
                if (!event)
                {
                    event = client_->next(std::chrono::milliseconds(0), [&](const Event& line) {
                        return line.kind == kind || line.kind == "error";
                    });
                }
                return event.has_value();
            },
            kTimeout);
        return event;
    }

    MessageLoop loop_;
    std::unique_ptr<test::MutterScreenCast> compositor_;
    std::unique_ptr<test::WaylandTestClient> client_;
    std::unique_ptr<SessionInputInjection> injection_;
    RecordingDelegate delegate_;
    std::unique_ptr<RemoteDesktopClipboard> clipboard_;
};

TEST_F(RemoteDesktopClipboardTest, TextCopiedOnTheDesktopIsRead)
{
    const std::string text = "Grüße from Wayland\nsecond line\ttab";
    ASSERT_TRUE(client_->command("copy " + test::escapeLine(text)));
    ASSERT_TRUE(client_->nextOf("copied", kTimeout)) << client_->log();

    ASSERT_TRUE(waitForChangesAfter(0)) << client_->log();
    EXPECT_FALSE(clipboard_->holdsOwnOffer());
    const std::optional<std::vector<std::string>> types = clipboard_->offeredTypes();
    ASSERT_TRUE(types);
    EXPECT_NE(std::find(types->begin(), types->end(), kText), types->end());
    EXPECT_EQ(clipboard_->read(kText, kMaxSize), text);
    // More than the caller takes is refused whole.
    EXPECT_FALSE(clipboard_->read(kText, 5));
}

// An owner that sends its data a byte at a time, each just inside the wait for the next, is given
// up once the whole transfer has taken its time: the clipboard thread is not held as long as the
// owner likes.
TEST_F(RemoteDesktopClipboardTest, AnOwnerThatTricklesItsDataIsGivenUp)
{
    constexpr int kPauseMs = 400;
    // Two seconds longer than the transfer may take, at that pace.
    const std::string text(RemoteDesktopClipboard::kTransferTimeout.count() / kPauseMs + 5, 'x');
    ASSERT_TRUE(client_->command("trickle " + std::to_string(kPauseMs)));
    ASSERT_TRUE(client_->command("copy " + text));
    ASSERT_TRUE(client_->nextOf("copied", kTimeout)) << client_->log();
    ASSERT_TRUE(waitForChangesAfter(0)) << client_->log();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(clipboard_->read(kText, kMaxSize));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, RemoteDesktopClipboard::kTransferTimeout);
    EXPECT_LT(took,
              RemoteDesktopClipboard::kTransferTimeout + RemoteDesktopClipboard::kReadTimeout);
}

TEST_F(RemoteDesktopClipboardTest, AnOfferIsPastedOnTheDesktopAndAnEmptyOneClearsIt)
{
    delegate_.text = "from the viewer ✓\nsecond line";
    ASSERT_TRUE(clipboard_->offer({kText}));
    EXPECT_TRUE(clipboard_->holdsOwnOffer());
    const std::optional<Event> selection = runUntilClientSays("selection");
    ASSERT_TRUE(selection) << client_->log();
    EXPECT_EQ(selection->rest, kText);

    ASSERT_TRUE(client_->command("paste"));
    const std::optional<Event> paste = runUntilClientSays("paste");
    ASSERT_TRUE(paste) << client_->log();
    EXPECT_EQ(test::unescapeLine(paste->rest), delegate_.text);
    // The compositor itself may ask too: it keeps a copy of text, so that the clipboard outlives
    // its owner.
    ASSERT_FALSE(delegate_.asked.empty());
    for (const std::string& asked : delegate_.asked)
        EXPECT_EQ(asked, kText);
    // Our own offer does not count as another program's change.
    EXPECT_EQ(delegate_.changes, 0);

    // An emptied clipboard: the application sees no selection.
    ASSERT_TRUE(clipboard_->offer({}));
    EXPECT_FALSE(clipboard_->holdsOwnOffer());
    ASSERT_TRUE(runUntilClientSays("selection")) << client_->log();
}

// Files go as their list of URIs, each line ended by CR LF.
TEST_F(RemoteDesktopClipboardTest, FileListsGoBothWays)
{
    const std::string copied = "file:///home/user/a%20b.txt\r\nfile:///home/user/c.txt\r\n";
    ASSERT_TRUE(
        client_->command("copy-as " + std::string(kUriList) + " " + test::escapeLine(copied)));
    ASSERT_TRUE(client_->nextOf("copied", kTimeout)) << client_->log();
    ASSERT_TRUE(waitForChangesAfter(0)) << client_->log();
    const std::optional<std::vector<std::string>> types = clipboard_->offeredTypes();
    ASSERT_TRUE(types);
    EXPECT_EQ(*types, std::vector<std::string>{kUriList});
    EXPECT_EQ(clipboard_->read(kUriList, kMaxSize), copied);
    // A type the owner does not offer is not asked for, whatever the owner would answer.
    EXPECT_FALSE(clipboard_->read(kText, kMaxSize));

    delegate_.uri_list = "file:///tmp/from%20the%20viewer/report.pdf\r\n";
    ASSERT_TRUE(clipboard_->offer({kUriList}));
    const std::optional<Event> selection = runUntilClientSays("selection");
    ASSERT_TRUE(selection) << client_->log();
    EXPECT_EQ(selection->rest, kUriList);
    ASSERT_TRUE(client_->command("paste " + std::string(kUriList)));
    const std::optional<Event> paste = runUntilClientSays("paste");
    ASSERT_TRUE(paste) << client_->log();
    EXPECT_EQ(test::unescapeLine(paste->rest), delegate_.uri_list);
}

// A read gives nothing when the offer changes under it: the caller chose the type by the offer it
// saw, and the compositor would hand the read to the new owner, whose text may be a list of files.
// The new offer is told as a change, and read for what it is.
TEST_F(RemoteDesktopClipboardTest, AReadOfAnOfferThatChangedGivesNothing)
{
    ASSERT_TRUE(client_->command("copy " + test::escapeLine("some text")));
    ASSERT_TRUE(client_->nextOf("copied", kTimeout)) << client_->log();
    ASSERT_TRUE(waitForChangesAfter(0)) << client_->log();
    ASSERT_TRUE(clipboard_->offeredTypes());
    const int changes = delegate_.changes;

    const std::string files = "file:///home/user/a%20b.txt\r\n";
    ASSERT_TRUE(client_->command("copy-as " + std::string(kUriList) + "," + kText + " " +
                                 test::escapeLine(files)));
    ASSERT_TRUE(client_->nextOf("copied", kTimeout)) << client_->log();
    // The compositor's word of the new owner is on its way; the read comes before it is taken.
    pollfd bus = {clipboard_->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&bus, 1, static_cast<int>(kTimeout.count() * 1000)), 1);
    std::this_thread::sleep_for(kSignalsArrive);
    EXPECT_FALSE(clipboard_->read(kText, kMaxSize));

    ASSERT_TRUE(waitForChangesAfter(changes)) << client_->log();
    const std::optional<std::vector<std::string>> types = clipboard_->offeredTypes();
    ASSERT_TRUE(types);
    EXPECT_NE(std::find(types->begin(), types->end(), kUriList), types->end());
    EXPECT_EQ(clipboard_->read(kText, kMaxSize), files);
}

// A program that offers files with their paths as text is read for both, one right after the
// other, as the clipboard does to tell files from links. The compositor ends a transfer a moment
// after its pipe and refuses a read that comes in between.
TEST_F(RemoteDesktopClipboardTest, ReadsOneAfterAnotherEachGetTheirAnswer)
{
    const std::string copied = "file:///home/user/a%20b.txt\r\n";
    ASSERT_TRUE(client_->command("copy-as " + std::string(kUriList) + "," + kText + " " +
                                 test::escapeLine(copied)));
    ASSERT_TRUE(client_->nextOf("copied", kTimeout)) << client_->log();
    ASSERT_TRUE(waitForChangesAfter(0)) << client_->log();

    // The refusal comes only now and then: enough pairs to meet it.
    constexpr int kPairs = 1000;
    int answered = 0;
    for (int i = 0; i < kPairs; ++i)
    {
        answered += clipboard_->read(kUriList, kMaxSize) == copied;
        answered += clipboard_->read(kText, kMaxSize) == copied;
    }
    EXPECT_EQ(answered, 2 * kPairs);
}

} // namespace

// The clipboard for as long as the desktop runs makes a new session when the compositor went and
// came back, but not when the compositor closed its session and stayed, as GNOME Shell's
// screen-sharing indicator does at the person's stop: that session is made again only after the
// wait for the capture's verdict, which the service ends sooner by disabling the clipboard.
TEST(CompositorClipboardTest, ASessionClosedByTheCompositorIsNotMadeAgainAtOnce)
{
    struct Case
    {
        const char* name;
        bool restart;
        // Whether a new session comes within |watch|.
        bool made_again;
        std::chrono::milliseconds watch;
    };
    const Case cases[] = {
        {"closed at the desktop", false, false, 3 * CompositorClipboard::kReopenInterval},
        {"compositor restarted", true, true, kTimeout},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MessageLoop loop;
        std::unique_ptr<test::MutterScreenCast> compositor = test::MutterScreenCast::start();
        if (!compositor)
            GTEST_SKIP() << "no test compositor (see the log)";
        int sessions = 0;
        RemoteDesktopSession* last = nullptr;
        RecordingDelegate delegate;
        std::unique_ptr<CompositorClipboard> clipboard = CompositorClipboard::create(
            [&]() {
                RemoteDesktopSession::Options options;
                options.bus_address = compositor->busAddress();
                RemoteDesktopSession::Error error = RemoteDesktopSession::Error::kNone;
                std::unique_ptr<RemoteDesktopSession> session =
                    RemoteDesktopSession::start(options, &error);
                if (session)
                    ++sessions;
                last = session.get();
                return session;
            },
            &delegate, loop.taskRunner());
        ASSERT_TRUE(clipboard) << compositor->log();
        ASSERT_EQ(sessions, 1);

        if (c.restart)
        {
            ASSERT_TRUE(compositor->restartMutter()) << compositor->log();
        }
        else
        {
            // The session's own Stop: the compositor closes it and stays, as at the indicator.
            sd_bus_error bus_error = SD_BUS_ERROR_NULL;
            ASSERT_GE(sd_bus_call_method(last->bus(), "org.gnome.Mutter.RemoteDesktop",
                                         last->remoteDesktopPath().c_str(),
                                         "org.gnome.Mutter.RemoteDesktop.Session", "Stop",
                                         &bus_error, nullptr, ""),
                      0)
                << (bus_error.message ? bus_error.message : "");
            sd_bus_error_free(&bus_error);
            ASSERT_TRUE(test::runLoopUntil([&] { return !clipboard->isServing(); }, kTimeout));
        }
        EXPECT_EQ(test::runLoopUntil([&] { return sessions > 1; }, c.watch), c.made_again);
        // A session's remote-desktop and screen-cast halves count apart.
        const std::optional<int> held = compositor->sessionCount();
        ASSERT_TRUE(held);
        EXPECT_EQ(*held != 0, c.made_again) << *held;
        clipboard.reset();
    }
}

} // namespace base::wayland
