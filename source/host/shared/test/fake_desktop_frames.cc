/*
 * Paints and checks frames whose pixels can be computed again from their position and the frame's
 * number, so the receiver needs no copy of the picture. paintFrame() writes the pattern and then a
 * stamp of number and time at the start of the pixel data. checkFrame() reads the number back from
 * that stamp and compares the updated region with the pattern it implies.
 */
#include "host/shared/test/fake_desktop_frames.h"

#include "base/desktop/region.h"

#include <cstring>
#include <sstream>

namespace host::test {

namespace {

constexpr size_t kStampBytes = 2 * sizeof(uint64_t);

uint32_t* pixelAt(const base::Frame& frame, int32_t x, int32_t y)
{
    return reinterpret_cast<uint32_t*>(frame.frameDataAtPos(base::Point(x, y)));
}

} // namespace

uint32_t patternPixel(int32_t x, int32_t y, uint64_t number)
{
    // Unsigned arithmetic wraps, so large coordinates and numbers are fine. Pixel (1, 0) of frame
    // 0 gives 0x9E3779B1, and with the top byte forced to opaque it becomes 0xFF3779B1.
    const uint32_t value = static_cast<uint32_t>(x) * 2654435761u ^
                           static_cast<uint32_t>(y) * 40503u ^ static_cast<uint32_t>(number) * 97u;
    return 0xFF000000u | (value & 0x00FFFFFFu);
}

base::Rect changedRect(uint64_t number, int32_t width, int32_t height, int32_t dirty_rows)
{
    if (number == 0 || dirty_rows >= height)
        return base::Rect::makeWH(width, height);
    // |dirty_rows| must be above zero. With 480 rows and 24 dirty ones there are 20 bands: frame 1
    // changes rows 0 to 23, frame 20 rows 456 to 479, and frame 21 starts at the top again.
    const int32_t bands = height / dirty_rows;
    const int32_t top =
        static_cast<int32_t>((number - 1) % static_cast<uint64_t>(bands)) * dirty_rows;
    return base::Rect::makeLTRB(0, top, width, top + dirty_rows);
}

void paintFrame(base::Frame* frame, const base::Rect& rect, uint64_t number,
                std::chrono::steady_clock::time_point painted)
{
    for (int32_t y = rect.top(); y < rect.bottom(); ++y)
    {
        uint32_t* row = pixelAt(*frame, 0, y);
        for (int32_t x = rect.left(); x < rect.right(); ++x)
            row[x] = patternPixel(x, y, number);
    }

    // The stamp goes in after the pattern, which may cover the same pixels, and it is written even
    // when |rect| lies elsewhere. Its 16 bytes are the four pixels of kStampRect.
    const uint64_t stamp[2] = {number, static_cast<uint64_t>(painted.time_since_epoch().count())};
    static_assert(sizeof(stamp) == kStampBytes);
    std::memcpy(frame->frameData(), stamp, sizeof(stamp));
}

uint64_t frameNumber(const base::Frame& frame)
{
    uint64_t number;
    std::memcpy(&number, frame.frameData(), sizeof(number));
    return number;
}

std::chrono::steady_clock::time_point paintTime(const base::Frame& frame)
{
    uint64_t ticks;
    std::memcpy(&ticks, frame.frameData() + sizeof(uint64_t), sizeof(ticks));
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(static_cast<int64_t>(ticks)));
}

bool checkFrame(const base::Frame& frame, std::string* error)
{
    const uint64_t number = frameNumber(frame);
    // Pixels outside the updated region may still hold the pattern of earlier frames, so they are
    // not compared; an empty region passes.
    for (base::Region::Iterator it(frame.constUpdatedRegion()); !it.isAtEnd(); it.advance())
    {
        const base::Rect rect = it.rect();
        for (int32_t y = rect.top(); y < rect.bottom(); ++y)
        {
            for (int32_t x = rect.left(); x < rect.right(); ++x)
            {
                if (kStampRect.contains(x, y))
                    continue;
                const uint32_t value = *pixelAt(frame, x, y);
                if (value != patternPixel(x, y, number))
                {
                    std::ostringstream text;
                    text << "frame " << number << ": pixel (" << x << ", " << y << ") is 0x"
                         << std::hex << value << ", expected 0x" << patternPixel(x, y, number);
                    *error = text.str();
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace host::test
