#include "base/wayland/screen_cast_frame_source.h"

#include "base/desktop/differ.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/region.h"
#include "base/steady_time.h"
#include "base/test/mutter_screen_cast.h"
#include "base/test/scratch_dir.h"
#include "base/test/wayland_test_client.h"
#include "base/test/wayland_test_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace base::wayland {

namespace {

using namespace std::chrono_literals;
using Status = FrameSource::Result;

// The pace at which the tests look for a new picture: about the agent's.
constexpr auto kCaptureInterval = 10ms;
constexpr auto kWaitTimeout = 30s;
// How long the compositor takes to show its pointer after the first move, with room for a
// loaded machine.
constexpr auto kPointerShown = 1s;
// How long the screen cast may bring no wanted picture before the test moves the pointer for a
// new one (see captureUntilPicture).
constexpr auto kStillScreen = 1s;

// Pixel (x, y) of a picture the client shows.
using PictureAt = std::function<uint32_t(int x, int y)>;

// The client's picture |number| on a screen of |size|.
PictureAt numbered(uint32_t number, const Size& size)
{
    return [number, size](int x, int y) {
        return test::wayland_picture::pixelAt(number, x, y, size.width(), size.height());
    };
}

// The first pixel of |frame| that is not |picture|'s, as "x,y: got G, want W"; empty when all
// are.
std::string firstWrongPixel(const Frame& frame, const PictureAt& picture)
{
    const Size size = frame.size();
    for (int32_t y = 0; y < size.height(); ++y)
    {
        for (int32_t x = 0; x < size.width(); ++x)
        {
            uint32_t got;
            std::memcpy(&got, frame.frameDataAtPos(Point(x, y)), sizeof(got));
            const uint32_t want = picture(x, y);
            // The fourth byte carries no colour.
            if ((got & 0xFFFFFF) != (want & 0xFFFFFF))
            {
                return std::to_string(x) + "," + std::to_string(y) + ": got " +
                       std::to_string(got & 0xFFFFFF) + ", want " + std::to_string(want & 0xFFFFFF);
            }
        }
    }
    return std::string();
}

// The tests share one compositor: it takes seconds to start.
class ScreenCastFrameSourceTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { compositor_ = test::MutterScreenCast::start().release(); }
    static void TearDownTestSuite()
    {
        delete compositor_;
        compositor_ = nullptr;
    }

    void SetUp() override
    {
        if (!compositor_)
            GTEST_SKIP() << "no test compositor (see the log)";
        RemoteDesktopSession::Options options;
        options.bus_address = compositor_->busAddress();
        RemoteDesktopSession::Error error;
        std::string text;
        session_ = RemoteDesktopSession::start(options, &error, &text);
        ASSERT_TRUE(session_) << text << "\n" << compositor_->log();
        source_ = ScreenCastFrameSource::create(session_->streams().front());
        ASSERT_TRUE(source_);
        frame_ = FrameSimple::create(
            Size(compositor_->monitorWidth(), compositor_->monitorHeight()), PixelFormat::ARGB());
        ASSERT_TRUE(frame_);
    }

    // Captures at the test pace until |done| holds after a capture; false after the time-out.
    bool captureUntil(const std::function<bool(Status)>& done,
                      std::chrono::milliseconds timeout = kWaitTimeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (done(source_->captureFrame(frame_.get())))
                return true;
            std::this_thread::sleep_for(kCaptureInterval);
        }
        return false;
    }

    // Captures until the frame shows the client's picture |number| exactly. The screen cast
    // does not carry every picture the compositor paints: when the client's window opens, its
    // opening animation's last picture is often left out (seen in 12 of 40 openings: the window
    // still scaled and faded in), and nothing follows while the screen stays still. A move of
    // the pointer, which the stream carries as metadata and not in the picture, brings a new
    // picture of the screen as it is: the pointer moves while no wanted picture has come.
    bool captureUntilPicture(uint32_t number, std::string* wrong)
    {
        return captureUntilPicture(numbered(number, frame_->size()), wrong);
    }
    bool captureUntilPicture(const PictureAt& picture, std::string* wrong)
    {
        const std::string& stream = session_->streams().front().path;
        auto last_nudge = std::chrono::steady_clock::now();
        int nudges = 0;
        return captureUntil([&](Status status) {
            if (status == Status::CAPTURED)
            {
                *wrong = firstWrongPixel(*frame_, picture);
                if (wrong->empty())
                    return true;
            }
            if (std::chrono::steady_clock::now() - last_nudge >= kStillScreen)
            {
                last_nudge = std::chrono::steady_clock::now();
                ++nudges;
                session_->notifyPointerMotionAbsolute(stream, 10 + nudges % 2, 10);
            }
            return false;
        });
    }

    static test::MutterScreenCast* compositor_;
    std::unique_ptr<RemoteDesktopSession> session_;
    std::unique_ptr<ScreenCastFrameSource> source_;
    std::unique_ptr<FrameSimple> frame_;
};

test::MutterScreenCast* ScreenCastFrameSourceTest::compositor_ = nullptr;

TEST_F(ScreenCastFrameSourceTest, TheClientsPicturesArriveExactlyAndTheDifferFindsTheChange)
{
    EXPECT_FALSE(source_->reportsChanges());
    EXPECT_EQ(source_->rect(),
              Rect::makeWH(compositor_->monitorWidth(), compositor_->monitorHeight()));
    auto client =
        test::WaylandTestClient::start(compositor_->waylandDisplay(), compositor_->runtimeDir());
    ASSERT_TRUE(client);
    ASSERT_EQ(client->width(), compositor_->monitorWidth()) << "the client is not fullscreen";

    ASSERT_TRUE(client->command("draw 41"));
    ASSERT_TRUE(client->waitForDrawn(41, kWaitTimeout)) << client->log();
    std::string wrong;
    ASSERT_TRUE(captureUntilPicture(41, &wrong))
        << "last wrong pixel " << wrong << "; pictures " << source_->stream().pictureCount() << "\n"
        << client->log() << compositor_->log();
    auto previous = FrameSimple::create(frame_->size(), frame_->format());
    ASSERT_TRUE(previous);
    std::memcpy(
        previous->frameData(), frame_->frameData(),
        static_cast<size_t>(frame_->stride()) * static_cast<size_t>(frame_->size().height()));

    // One more picture: its marker and one more text cell, found by the block differ.
    const int64_t sent_us = steadyMicroseconds();
    ASSERT_TRUE(client->command("draw 42"));
    ASSERT_TRUE(captureUntilPicture(42, &wrong))
        << "last wrong pixel " << wrong << "; pictures " << source_->stream().pictureCount() << "\n"
        << client->log() << compositor_->log();
    EXPECT_GE(frame_->captureTime(), sent_us);
    RecordProperty("draw_to_frame_ms", static_cast<int>((frame_->captureTime() - sent_us) / 1000));

    Differ differ(frame_->size());
    Region changed;
    differ.markDirtyBlocks(previous->frameData(), frame_->frameData());
    differ.mergeBlocks(&changed);
    const Size size = frame_->size();
    const int columns = test::wayland_picture::textColumns(size.width());
    const uint32_t page = test::wayland_picture::pageCells(size.width(), size.height());
    const int cell = static_cast<int>(41 % page);
    const Rect text_cell = Rect::makeXYWH(
        cell % columns * test::wayland_picture::kCellWidth,
        test::wayland_picture::kTextTop + cell / columns * test::wayland_picture::kCellHeight,
        test::wayland_picture::kCellWidth, test::wayland_picture::kCellHeight);
    Region expected;
    // Bits 0 and 1 of the marker flip from 41 to 42.
    expected.addRect(Rect::makeXYWH(0, 0, 2 * test::wayland_picture::kMarkerCellSize,
                                    test::wayland_picture::kMarkerCellSize));
    expected.addRect(text_cell);
    Region missed = expected;
    missed.subtract(changed);
    EXPECT_TRUE(missed.isEmpty());
    // Nothing outside the 16-pixel blocks of the two changes.
    constexpr int kBlock = 16;
    Region blocks;
    for (const Rect& rect : {Rect::makeWH(2 * test::wayland_picture::kMarkerCellSize,
                                          test::wayland_picture::kMarkerCellSize),
                             text_cell})
    {
        blocks.addRect(Rect::makeLTRB(rect.left() / kBlock * kBlock, rect.top() / kBlock * kBlock,
                                      (rect.right() + kBlock - 1) / kBlock * kBlock,
                                      (rect.bottom() + kBlock - 1) / kBlock * kBlock));
    }
    Region extra = changed;
    extra.subtract(blocks);
    EXPECT_TRUE(extra.isEmpty()) << extra.bounds();
}

// A picture the client is given whole ("show", as the benchmarks give it an editor drawn
// elsewhere) arrives exactly, under its number in the marker cells; "draw" brings the numbered
// pictures back.
TEST_F(ScreenCastFrameSourceTest, AGivenPictureArrivesExactlyUnderItsNumber)
{
    auto client =
        test::WaylandTestClient::start(compositor_->waylandDisplay(), compositor_->runtimeDir());
    ASSERT_TRUE(client);
    const Size size = frame_->size();
    // Stripes that no numbered picture has.
    const auto given = [](int x, int y) -> uint32_t {
        return test::wayland_picture::kBlack |
               static_cast<uint32_t>((x * 37 + y * 11) & 0xFF) << 8 |
               static_cast<uint32_t>(y & 0xFF) << 16;
    };
    std::vector<uint32_t> pixels;
    for (int y = 0; y < size.height(); ++y)
    {
        for (int x = 0; x < size.width(); ++x)
            pixels.push_back(given(x, y));
    }
    test::ScratchDir folder;
    const std::string path = folder.file("picture");
    {
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(pixels.data()),
                   static_cast<std::streamsize>(pixels.size() * sizeof(uint32_t)));
        ASSERT_TRUE(file.good());
    }

    ASSERT_TRUE(client->command("show 77 " + path));
    std::string wrong;
    ASSERT_TRUE(captureUntilPicture(
        [&](int x, int y) {
            return test::wayland_picture::inMarker(x, y)
                       ? test::wayland_picture::pixelAt(77, x, y, size.width(), size.height())
                       : given(x, y);
        },
        &wrong))
        << "last wrong pixel " << wrong << "\n"
        << client->log();

    ASSERT_TRUE(client->command("draw 78"));
    ASSERT_TRUE(captureUntilPicture(78, &wrong)) << "last wrong pixel " << wrong;
}

// Every picture the stream receives is told of as it arrives, before a capture takes it.
TEST_F(ScreenCastFrameSourceTest, EveryPictureIsToldOfAsItArrives)
{
    std::atomic<uint64_t> told{0};
    source_->watchPictures([&told]() { ++told; });
    auto client =
        test::WaylandTestClient::start(compositor_->waylandDisplay(), compositor_->runtimeDir());
    ASSERT_TRUE(client);
    std::string wrong;
    ASSERT_TRUE(client->command("draw 43"));
    ASSERT_TRUE(captureUntilPicture(43, &wrong)) << "last wrong pixel " << wrong;

    // The stream counts its pictures and tells of each under one lock: a count read twice the
    // same around the told ones is the pictures told so far.
    auto counts = [&]() {
        for (;;)
        {
            const uint64_t pictures = source_->stream().pictureCount();
            const uint64_t told_so_far = told.load();
            if (source_->stream().pictureCount() == pictures)
                return std::make_pair(pictures, told_so_far);
        }
    };
    const auto [pictures_before, told_before] = counts();
    ASSERT_TRUE(client->command("draw 44"));
    ASSERT_TRUE(captureUntilPicture(44, &wrong)) << "last wrong pixel " << wrong;
    const auto [pictures_after, told_after] = counts();
    EXPECT_GE(pictures_after - pictures_before, 1u);
    EXPECT_EQ(told_after - told_before, pictures_after - pictures_before);

    // A source no longer watched tells nobody.
    source_->watchPictures(nullptr);
    ASSERT_TRUE(client->command("draw 45"));
    ASSERT_TRUE(captureUntilPicture(45, &wrong)) << "last wrong pixel " << wrong;
    EXPECT_EQ(told.load(), told_after);
}

// Where the stream tells its damage, the differ within it finds what the differ over the whole
// picture finds: no change lies outside, also when the captures come slower than the pictures and
// pictures are overtaken in between (their damage joins the next one's).
TEST_F(ScreenCastFrameSourceTest, TheDamageToldHoldsEveryChange)
{
    auto client =
        test::WaylandTestClient::start(compositor_->waylandDisplay(), compositor_->runtimeDir());
    ASSERT_TRUE(client);
    std::string wrong;
    ASSERT_TRUE(client->command("draw 50"));
    ASSERT_TRUE(captureUntilPicture(50, &wrong)) << "last wrong pixel " << wrong;
    auto previous = FrameSimple::create(frame_->size(), frame_->format());
    ASSERT_TRUE(previous);
    const size_t bytes =
        static_cast<size_t>(frame_->stride()) * static_cast<size_t>(frame_->size().height());

    // Pictures every 15 ms, captures every 45 ms: some are overtaken in the stream.
    constexpr auto kDrawInterval = 15ms;
    constexpr int kDrawsPerCapture = 3;
    constexpr int kCaptures = 20;
    int told = 0;
    int changed = 0;
    uint32_t number = 50;
    for (int capture = 0; capture < kCaptures; ++capture)
    {
        std::memcpy(previous->frameData(), frame_->frameData(), bytes);
        for (int draw = 0; draw < kDrawsPerCapture; ++draw)
        {
            ASSERT_TRUE(client->command("draw " + std::to_string(++number)));
            std::this_thread::sleep_for(kDrawInterval);
        }
        ASSERT_EQ(source_->captureFrame(frame_.get()), Status::CAPTURED);
        Differ whole(frame_->size());
        Region found;
        whole.markDirtyBlocks(previous->frameData(), frame_->frameData());
        whole.mergeBlocks(&found);
        changed += found.isEmpty() ? 0 : 1;
        const Region* damage = source_->damage();
        if (!damage)
            continue;
        ++told;
        Differ within(frame_->size());
        Region found_within;
        within.markDirtyBlocks(previous->frameData(), frame_->frameData(), *damage);
        within.mergeBlocks(&found_within);
        EXPECT_TRUE(found_within.equals(found))
            << "capture " << capture << ": changes " << found.bounds() << ", damage "
            << damage->bounds();
    }
    EXPECT_GT(changed, 0);
    RecordProperty("captures_with_damage", told);
}

TEST_F(ScreenCastFrameSourceTest, ThePointerArrivesWithItsShapeAndPosition)
{
    // The compositor sends the pointer's image to the stream's first consumer in its first
    // buffer, and again only when the shape changes; it shows its arrow from the first move on.
    // So the pointer moves before this session's one consumer is made.
    source_.reset();
    RemoteDesktopSession::Options options;
    options.bus_address = compositor_->busAddress();
    RemoteDesktopSession::Error error;
    session_ = RemoteDesktopSession::start(options, &error);
    ASSERT_TRUE(session_);
    const std::string& stream = session_->streams().front().path;
    ASSERT_TRUE(session_->notifyPointerMotionAbsolute(stream, 10, 10));
    std::this_thread::sleep_for(kPointerShown);
    source_ = ScreenCastFrameSource::create(session_->streams().front());
    ASSERT_TRUE(source_);

    // Over the bare desktop the compositor shows its own arrow.
    const Point kPositions[] = {Point(200, 100), Point(640, 360), Point(5, 700)};
    const MouseCursor* shape = nullptr;
    for (const Point& position : kPositions)
    {
        SCOPED_TRACE(testing::Message() << position);
        ASSERT_TRUE(session_->notifyPointerMotionAbsolute(stream, position.x(), position.y()));
        EXPECT_TRUE(captureUntil([&](Status) {
            if (const MouseCursor* now = source_->cursorShape())
                shape = now;
            return source_->cursorPosition() == position;
        })) << (source_->cursorPosition() ? "elsewhere" : "hidden");
    }
    ASSERT_TRUE(shape) << "no pointer shape arrived";
    EXPECT_GT(shape->width(), 0);
    EXPECT_LE(shape->width(), 384);
    EXPECT_EQ(shape->constImage().size(), static_cast<size_t>(shape->stride() * shape->height()));
    // Some of it opaque (the alpha byte), some of it transparent; premultiplied, as a cursor's
    // image is: no colour above its alpha.
    size_t opaque = 0;
    size_t translucent = 0;
    for (size_t i = 0; i < shape->constImage().size(); i += 4)
    {
        const uint8_t* pixel = &shape->constImage()[i];
        opaque += pixel[3] == 0xFF;
        translucent += pixel[3] != 0 && pixel[3] != 0xFF;
        EXPECT_LE(std::max({pixel[0], pixel[1], pixel[2]}), pixel[3]) << "pixel " << i / 4;
    }
    RecordProperty("translucent_pixels", static_cast<int>(translucent));
    EXPECT_GT(opaque, 0u);
    EXPECT_LT(opaque, static_cast<size_t>(shape->width() * shape->height()));
    EXPECT_GE(shape->hotSpotX(), 0);
    EXPECT_LT(shape->hotSpotX(), shape->width());
    // Unchanged, the shape is not handed out again.
    EXPECT_EQ(source_->cursorShape(), nullptr);
}

// A consumer that joins a stream after its first buffer never gets the pointer's image, only its
// positions: the pointer is shown there all the same. Nor does it get a picture before something
// on the screen changes: the compositor sends a picture when a stream starts and on a change, and
// a stream that another consumer takes has started. The pointer's move is such a change.
TEST_F(ScreenCastFrameSourceTest, ALateConsumerStillFollowsThePointer)
{
    const std::string& stream = session_->streams().front().path;
    ASSERT_TRUE(captureUntil([](Status status) { return status == Status::CAPTURED; }));
    ASSERT_TRUE(session_->notifyPointerMotionAbsolute(stream, 100, 100));
    std::this_thread::sleep_for(kPointerShown);

    // The first consumer stays until the late one is linked. Dropped at once, it may leave before
    // the session manager links the late one, and the stream then stops and starts again for it:
    // whether the late one joins a running stream would depend on the machine's load.
    std::unique_ptr<ScreenCastFrameSource> late =
        ScreenCastFrameSource::create(session_->streams().front());
    ASSERT_TRUE(late);
    const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
    while (late->stream().state() == PipeWireStream::State::kConnecting &&
           std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(kCaptureInterval);
    }
    ASSERT_EQ(late->stream().state(), PipeWireStream::State::kStreaming)
        << late->stream().errorText();
    source_ = std::move(late);

    ASSERT_TRUE(session_->notifyPointerMotionAbsolute(stream, 150, 120));
    EXPECT_TRUE(captureUntil([&](Status status) {
        return status == Status::CAPTURED && source_->cursorPosition() == Point(150, 120);
    })) << (source_->cursorPosition() ? "elsewhere" : "hidden");
}

TEST_F(ScreenCastFrameSourceTest, TheEndOfTheSessionEndsTheSource)
{
    ASSERT_TRUE(captureUntil([](Status status) { return status == Status::CAPTURED; }));
    session_.reset();
    EXPECT_TRUE(captureUntil([](Status status) { return status == Status::PERMANENT_ERROR; }));
    EXPECT_EQ(source_->captureFrame(frame_.get()), Status::PERMANENT_ERROR);
}

// A stream that is gone before its source is made (the session closed in between) is no wait for
// a first picture that never comes.
TEST_F(ScreenCastFrameSourceTest, AStreamThatIsGoneAlreadyEndsTheSource)
{
    RemoteDesktopSession::Stream gone = session_->streams().front();
    // An id PipeWire has not given out.
    gone.node_id = 0x7fff0000;
    source_ = ScreenCastFrameSource::create(gone);
    ASSERT_TRUE(source_);
    EXPECT_TRUE(captureUntil([](Status status) { return status == Status::PERMANENT_ERROR; },
                             std::chrono::seconds(10)));
    EXPECT_FALSE(source_->stream().errorText().empty());
}

TEST_F(ScreenCastFrameSourceTest, AFrameOfAnotherSizeIsNotWritten)
{
    ASSERT_TRUE(captureUntil([](Status status) { return status == Status::CAPTURED; }));
    auto small = FrameSimple::create(Size(16, 16), PixelFormat::ARGB());
    ASSERT_TRUE(small);
    EXPECT_EQ(source_->captureFrame(small.get()), Status::TEMPORARY_ERROR);
    EXPECT_EQ(source_->captureFrame(nullptr), Status::TEMPORARY_ERROR);
}

// The compositor or PipeWire killed mid-session: the streams go with them. The stream's own
// connection tells whether its PipeWire daemon is still there, also once another runs in its
// place.
TEST(ScreenCastFrameSourceEndTest, AKilledCompositorOrPipeWireEndsTheSource)
{
    struct Case
    {
        const char* name;
        void (test::MutterScreenCast::*kill)();
        bool pipewire_stays;
    };
    const Case kCases[] = {
        {"mutter", &test::MutterScreenCast::killMutter, true},
        {"pipewire", &test::MutterScreenCast::killPipeWire, false},
    };
    constexpr std::chrono::milliseconds kAnswerTimeout{2000};
    for (const Case& test_case : kCases)
    {
        SCOPED_TRACE(test_case.name);
        std::unique_ptr<test::MutterScreenCast> compositor = test::MutterScreenCast::start();
        if (!compositor)
            GTEST_SKIP() << "no test compositor (see the log)";
        RemoteDesktopSession::Options options;
        options.bus_address = compositor->busAddress();
        RemoteDesktopSession::Error error;
        auto session = RemoteDesktopSession::start(options, &error);
        ASSERT_TRUE(session) << compositor->log();
        auto source = ScreenCastFrameSource::create(session->streams().front());
        ASSERT_TRUE(source);
        auto frame = FrameSimple::create(
            Size(compositor->monitorWidth(), compositor->monitorHeight()), PixelFormat::ARGB());
        const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
        Status status = Status::TEMPORARY_ERROR;
        while (status != Status::CAPTURED && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(kCaptureInterval);
            status = source->captureFrame(frame.get());
        }
        ASSERT_EQ(status, Status::CAPTURED) << compositor->log();

        ((*compositor).*test_case.kill)();
        while (status != Status::PERMANENT_ERROR && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(kCaptureInterval);
            status = source->captureFrame(frame.get());
        }
        EXPECT_EQ(status, Status::PERMANENT_ERROR);
        EXPECT_FALSE(source->stream().errorText().empty());
        EXPECT_EQ(source->stream().serverAnswers(kAnswerTimeout), test_case.pipewire_stays);
        if (!test_case.pipewire_stays)
        {
            ASSERT_TRUE(compositor->restartPipeWire()) << compositor->log();
            EXPECT_FALSE(source->stream().serverAnswers(kAnswerTimeout));
        }
    }
}

} // namespace

} // namespace base::wayland
