#include "base/desktop/joined_frame_source.h"

#include "base/desktop/frame_simple.h"
#include "base/desktop/pixel_format.h"
#include "base/desktop/region.h"
#include "base/desktop/test/frame_pixel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace base {

namespace {

using Result = FrameSource::Result;

// One monitor whose every pixel is |colour|, with the pointer and its shape as the test sets them.
class FakeMonitor final : public FrameSource
{
public:
    struct State
    {
        Rect rect;
        uint32_t colour = 0;
        Result result = Result::CAPTURED;
        std::optional<Point> pointer;
        // A new shape (its width tells it apart) handed out at the next cursorShape().
        int new_shape_width = 0;
        // The damage told with each picture; none when unset.
        std::optional<Rect> damage;
        // Where the last capture wrote its top-left pixel.
        const uint8_t* written_at = nullptr;
    };

    explicit FakeMonitor(State* state) : state_(state) {}

    Rect rect() override { return state_->rect; }
    bool reportsChanges() const override { return false; }
    Result captureFrame(Frame* frame) override
    {
        if (state_->result != Result::CAPTURED)
            return state_->result;
        for (int32_t y = 0; y < frame->size().height(); ++y)
        {
            for (int32_t x = 0; x < frame->size().width(); ++x)
                std::memcpy(frame->frameDataAtPos(Point(x, y)), &state_->colour, 4);
        }
        frame->setCaptureTime(state_->colour);
        state_->written_at = frame->frameData();
        damage_ = state_->damage ? std::optional<Region>(*state_->damage) : std::nullopt;
        return Result::CAPTURED;
    }
    const Region* damage() const override { return damage_ ? &*damage_ : nullptr; }
    const MouseCursor* cursorShape() override
    {
        if (state_->new_shape_width == 0)
            return nullptr;
        const Size size(state_->new_shape_width, 1);
        shape_ = std::make_unique<MouseCursor>(
            std::vector<uint8_t>(static_cast<size_t>(size.width()) * 4), size, Point());
        state_->new_shape_width = 0;
        return shape_.get();
    }
    std::optional<Point> cursorPosition() override { return state_->pointer; }

private:
    State* state_;
    std::unique_ptr<MouseCursor> shape_;
    std::optional<Region> damage_;
};

using test::pixelAt;

// Two monitors that leave a gap: A (4 x 3) at the desktop's left, B (2 x 2) to its right and one
// row down, so the desktop starts left of zero and B's top row of the gap is black.
struct Desktop
{
    Desktop()
    {
        a.rect = Rect::makeXYWH(-4, 0, 4, 3);
        a.colour = 0xFF0000AA;
        b.rect = Rect::makeXYWH(0, 1, 2, 2);
        b.colour = 0xFF00BB00;
        std::vector<std::unique_ptr<FrameSource>> parts;
        parts.push_back(std::make_unique<FakeMonitor>(&a));
        parts.push_back(std::make_unique<FakeMonitor>(&b));
        joined = std::make_unique<JoinedFrameSource>(std::move(parts));
    }
    Result capture()
    {
        const Rect rect = joined->rect();
        if (!frame || frame->size() != rect.size())
            frame = FrameSimple::create(rect.size(), PixelFormat::ARGB());
        // Stale contents, which the gap must not keep.
        for (int32_t y = 0; y < rect.height(); ++y)
            std::memset(frame->frameDataAtPos(Point(0, y)), 0x5A,
                        static_cast<size_t>(rect.width()) * 4);
        return joined->captureFrame(frame.get());
    }

    FakeMonitor::State a;
    FakeMonitor::State b;
    std::unique_ptr<JoinedFrameSource> joined;
    std::unique_ptr<Frame> frame;
};

TEST(JoinedFrameSourceTest, EachMonitorLiesWhereItIsAndTheGapIsBlack)
{
    Desktop desktop;
    EXPECT_EQ(desktop.joined->rect(), Rect::makeLTRB(-4, 0, 2, 3));
    ASSERT_EQ(desktop.capture(), Result::CAPTURED);
    const Frame& frame = *desktop.frame;
    for (int y = 0; y < 3; ++y)
    {
        for (int x = 0; x < 6; ++x)
        {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            const uint32_t want = x < 4 ? desktop.a.colour : (y >= 1 ? desktop.b.colour : 0u);
            EXPECT_EQ(pixelAt(frame, x, y), want);
        }
    }
    // The newest of the monitors' pictures (the fakes' times are their colours).
    EXPECT_EQ(frame.captureTime(), int64_t{std::max(desktop.a.colour, desktop.b.colour)});

    // A monitor that grows moves the desktop's rectangle with it.
    desktop.b.rect = Rect::makeXYWH(0, 0, 3, 4);
    ASSERT_EQ(desktop.capture(), Result::CAPTURED);
    EXPECT_EQ(desktop.frame->size(), Size(7, 4));
    EXPECT_EQ(pixelAt(*desktop.frame, 6, 3), desktop.b.colour);
    EXPECT_EQ(pixelAt(*desktop.frame, 0, 3), 0u);
}

TEST(JoinedFrameSourceTest, OneMonitorsFailureIsTheDesktops)
{
    const struct
    {
        Result b_result;
        Result want;
    } cases[] = {
        {Result::TEMPORARY_ERROR, Result::TEMPORARY_ERROR},
        {Result::PERMANENT_ERROR, Result::PERMANENT_ERROR},
        {Result::CAPTURED, Result::CAPTURED},
    };
    for (const auto& c : cases)
    {
        Desktop desktop;
        desktop.b.result = c.b_result;
        EXPECT_EQ(desktop.capture(), c.want) << static_cast<int>(c.b_result);
    }

    // A frame of another size is not written.
    Desktop desktop;
    desktop.joined->rect();
    std::unique_ptr<Frame> small = FrameSimple::create(Size(2, 2), PixelFormat::ARGB());
    EXPECT_EQ(desktop.joined->captureFrame(small.get()), Result::TEMPORARY_ERROR);
}

// Each monitor's source writes its picture where it lies in the desktop's frame, with no picture
// of its own in between; the desktop's damage is the monitors' where every one tells its own.
TEST(JoinedFrameSourceTest, MonitorsWriteIntoTheDesktopsFrameAndTellTheirDamageThere)
{
    Desktop desktop;
    desktop.a.damage = Rect::makeXYWH(1, 1, 2, 1);
    desktop.b.damage = Rect::makeXYWH(0, 0, 1, 1);
    ASSERT_EQ(desktop.capture(), Result::CAPTURED);
    EXPECT_EQ(desktop.a.written_at, desktop.frame->frameDataAtPos(Point(0, 0)));
    EXPECT_EQ(desktop.b.written_at, desktop.frame->frameDataAtPos(Point(4, 1)));
    const Region* damage = desktop.joined->damage();
    ASSERT_TRUE(damage);
    Region expected(Rect::makeXYWH(1, 1, 2, 1));
    expected.addRect(Rect::makeXYWH(4, 1, 1, 1));
    EXPECT_TRUE(damage->equals(expected)) << damage->bounds();

    // One monitor that tells none: the desktop's picture is compared whole.
    desktop.b.damage.reset();
    ASSERT_EQ(desktop.capture(), Result::CAPTURED);
    EXPECT_EQ(desktop.joined->damage(), nullptr);
}

// The pointer is where its monitor lies, and the shape is that monitor's: crossing to a monitor
// hands out the shape that monitor last told, and crossing back the other one's again.
TEST(JoinedFrameSourceTest, ThePointerAndItsShapeAreThoseOfTheMonitorItIsOn)
{
    Desktop desktop;
    desktop.a.new_shape_width = 1;
    desktop.b.new_shape_width = 2;
    desktop.a.pointer = Point(1, 2);
    ASSERT_EQ(desktop.capture(), Result::CAPTURED);
    EXPECT_EQ(desktop.joined->cursorPosition(), Point(1, 2));
    const MouseCursor* shape = desktop.joined->cursorShape();
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->size().width(), 1);
    EXPECT_FALSE(desktop.joined->cursorShape());

    desktop.a.pointer.reset();
    desktop.b.pointer = Point(1, 0);
    ASSERT_EQ(desktop.capture(), Result::CAPTURED);
    EXPECT_EQ(desktop.joined->cursorPosition(), Point(5, 1));
    shape = desktop.joined->cursorShape();
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->size().width(), 2);

    desktop.b.pointer.reset();
    desktop.a.pointer = Point(0, 0);
    ASSERT_EQ(desktop.capture(), Result::CAPTURED);
    shape = desktop.joined->cursorShape();
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->size().width(), 1);

    desktop.a.pointer.reset();
    ASSERT_EQ(desktop.capture(), Result::CAPTURED);
    EXPECT_FALSE(desktop.joined->cursorPosition());
    EXPECT_FALSE(desktop.joined->cursorShape());
}

} // namespace

} // namespace base
