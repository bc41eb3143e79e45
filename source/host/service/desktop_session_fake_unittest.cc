#include "host/service/desktop_session_fake.h"

#include "base/message_loop/message_loop.h"
#include "base/test/test_loop.h"
#include "host/shared/screen_capturer.h"
#include "host/service/test/session_recorders.h"

#include <gtest/gtest.h>

namespace host {
namespace {

using proto::internal::DesktopControl;

constexpr std::chrono::milliseconds kInterval{100};
// The smallest gap between two frames that the test accepts. A frame is noted when the delegate
// sees it, after its follow-up was posted; a loaded machine may delay the note of one frame more
// than the next one's, so gaps may be shorter than the interval. A second chain of frames would
// show as more frames than intervals (checked by count) or as frames close together.
constexpr std::chrono::milliseconds kMinGap = kInterval / 2;

class DesktopSessionFakeTest : public ::testing::Test
{
protected:
    // The gaps between the frames received so far.
    std::vector<std::chrono::milliseconds> gaps() const
    {
        std::vector<std::chrono::milliseconds> result;
        for (size_t i = 1; i < delegate_.screens.size(); ++i)
        {
            result.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                delegate_.screens[i].received - delegate_.screens[i - 1].received));
        }
        return result;
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    test::RecordingDesktopDelegate delegate_;
    std::unique_ptr<DesktopSessionFake> session_ =
        std::make_unique<DesktopSessionFake>(loop_.taskRunner(), &delegate_, kInterval);
};

TEST_F(DesktopSessionFakeTest, EnabledItSendsABlackFrameAtItsPace)
{
    session_->start();
    EXPECT_EQ(delegate_.started, 1);
    EXPECT_TRUE(delegate_.screens.empty());

    session_->control(DesktopControl::ENABLE);
    ASSERT_EQ(delegate_.screens.size(), 1u);
    const test::CapturedScreen& frame = delegate_.screens[0];
    ASSERT_TRUE(frame.has_frame);
    EXPECT_FALSE(frame.has_cursor);
    EXPECT_EQ(frame.size, base::Size(800, 600));
    EXPECT_EQ(frame.capturer_type, static_cast<int32_t>(ScreenCapturer::Type::FAKE));
    EXPECT_EQ(frame.updated_bounds, base::Rect::makeWH(800, 600));
    EXPECT_EQ(frame.first_pixel, 0u);

    ASSERT_TRUE(base::test::runLoopUntil([this]() { return delegate_.screens.size() >= 4; }));
    for (std::chrono::milliseconds gap : gaps())
        EXPECT_GE(gap, kMinGap);
}

// However often it is enabled or asked for a picture, and across a restart, viewers get one
// frame per interval.
TEST_F(DesktopSessionFakeTest, RequestsNeverAddFrames)
{
    session_->start();
    session_->control(DesktopControl::ENABLE);
    for (int i = 0; i < 5; ++i)
    {
        session_->captureScreen();
        session_->control(DesktopControl::ENABLE);
    }
    session_->control(DesktopControl::DISABLE);
    session_->control(DesktopControl::ENABLE);
    EXPECT_EQ(delegate_.screens.size(), 1u);

    ASSERT_TRUE(base::test::runLoopUntil([this]() { return delegate_.screens.size() >= 3; }));
    for (int i = 0; i < 3; ++i)
        session_->captureScreen();
    base::test::runLoopFor(kInterval / 2);

    // A late loop may deliver fewer frames, never more, and never two close together.
    const auto elapsed = std::chrono::steady_clock::now() - delegate_.screens[0].received;
    EXPECT_LE(delegate_.screens.size(), static_cast<size_t>(elapsed / kInterval) + 1);
    for (std::chrono::milliseconds gap : gaps())
        EXPECT_GE(gap, kMinGap);
}

TEST_F(DesktopSessionFakeTest, StoppedItSendsNothingAndKeepsItsFrameForLater)
{
    // Asked before it was ever enabled: nothing, and nothing lost.
    session_->start();
    session_->captureScreen();
    base::test::runLoopFor(kInterval * 2);
    EXPECT_TRUE(delegate_.screens.empty());

    session_->control(DesktopControl::ENABLE);
    session_->control(DesktopControl::DISABLE);
    // The frame that was due comes to nothing while disabled.
    base::test::runLoopFor(kInterval * 2);
    ASSERT_EQ(delegate_.screens.size(), 1u);

    session_->control(DesktopControl::ENABLE);
    ASSERT_EQ(delegate_.screens.size(), 2u);
    EXPECT_TRUE(delegate_.screens.back().has_frame);

    // Configuration, screens and input change nothing.
    session_->configure(DesktopSession::Config());
    session_->selectScreen(proto::Screen());
    session_->injectKeyEvent(proto::KeyEvent());
    session_->injectMouseEvent(proto::MouseEvent());

    session_->stop();
    base::test::runLoopFor(kInterval * 2);
    EXPECT_EQ(delegate_.screens.size(), 2u);
    EXPECT_EQ(delegate_.stopped, 0);
}

TEST_F(DesktopSessionFakeTest, DestroyedWithAFrameDue)
{
    session_->start();
    session_->control(DesktopControl::ENABLE);
    session_.reset();
    base::test::runLoopFor(kInterval * 2);
    EXPECT_EQ(delegate_.screens.size(), 1u);
}

} // namespace
} // namespace host
