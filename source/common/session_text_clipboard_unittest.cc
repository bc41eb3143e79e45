#include "common/session_text_clipboard.h"

#include "base/message_loop/message_loop.h"
#include "base/test/mutter_screen_cast.h"
#include "base/test/test_loop.h"
#include "base/test/wayland_test_client.h"
#include "base/test/wayland_test_picture.h"
#include "base/wayland/wayland_desktop_backend.h"
#include "common/text_clipboard.h"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

namespace common {

namespace {

using Event = base::test::WaylandTestClient::Event;

constexpr std::chrono::seconds kTimeout{30};

struct RecordingDelegate : Clipboard::Delegate
{
    void onClipboardEvent(const proto::TextOnlyClipboardEvent& event) final
    {
        if (std::optional<std::string> text = decodeTextClipboardEvent(event))
            texts.push_back(*text);
    }
    void onClipboardEvent(const proto::ClipboardEvent& /* event */) final { ++other_events; }

    std::vector<std::string> texts;
    int other_events = 0;
};

// Text both ways between the peer and an application of GNOME on Wayland, through the backend's
// clipboard that the clipboard agent uses there: what the peer sends is pasted, what the
// application copies is sent, and the peer's own text does not come back.
TEST(SessionTextClipboardTest, TextGoesBothWaysWithAWaylandApplication)
{
    std::unique_ptr<base::test::MutterScreenCast> compositor =
        base::test::MutterScreenCast::start();
    if (!compositor)
        GTEST_SKIP() << "needs mutter, PipeWire and WirePlumber (scripts/setup.sh)";
    auto client = base::test::WaylandTestClient::start(compositor->waylandDisplay(),
                                                       compositor->runtimeDir());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitForDrawn(0, kTimeout)) << client->log();

    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    auto backend = std::make_shared<base::wayland::WaylandDesktopBackend>(compositor->busAddress());
    // An application sets the selection only with the keyboard's focus, which a key gives it.
    std::unique_ptr<base::InputInjection> input = backend->createInputInjection();
    ASSERT_TRUE(input);
    ASSERT_TRUE(input->pressKey(KEY_LEFTSHIFT, true));
    ASSERT_TRUE(input->pressKey(KEY_LEFTSHIFT, false));
    ASSERT_TRUE(client->next(kTimeout, [](const Event& event) {
        return event.line == "key 42 released";
    })) << client->log();

    RecordingDelegate delegate;
    SessionTextClipboard clipboard(backend);
    clipboard.start(loop.taskRunner(), &delegate);
    ASSERT_TRUE(clipboard.isServing());

    // The peer's text, pasted by the application.
    const std::string from_peer = "from the viewer ✓\nsecond line";
    proto::TextOnlyClipboardEvent event;
    ASSERT_TRUE(encodeTextClipboardEvent(from_peer, &event));
    clipboard.injectClipboardEvent(event);
    auto runUntilClientSays = [&](const std::string& kind) {
        std::optional<Event> said;
        base::test::runLoopUntil(
            [&] {
                if (!said)
                {
                    said = client->next(std::chrono::milliseconds(0), [&](const Event& line) {
                        return line.kind == kind || line.kind == "error";
                    });
                }
                return said.has_value();
            },
            kTimeout);
        return said;
    };
    ASSERT_TRUE(runUntilClientSays("selection")) << client->log();
    ASSERT_TRUE(client->command("paste"));
    const std::optional<Event> paste = runUntilClientSays("paste");
    ASSERT_TRUE(paste) << client->log();
    EXPECT_EQ(base::test::unescapeLine(paste->rest), from_peer);

    // The application's copy, sent to the peer once.
    const std::string from_desktop = "Grüße from Wayland\nline two";
    ASSERT_TRUE(client->command("copy " + base::test::escapeLine(from_desktop)));
    ASSERT_TRUE(base::test::runLoopUntil([&] { return !delegate.texts.empty(); }, kTimeout))
        << client->log();
    EXPECT_EQ(delegate.texts, std::vector<std::string>{from_desktop});
    EXPECT_EQ(delegate.other_events, 0);
}

} // namespace

} // namespace common
