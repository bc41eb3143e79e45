/*
 * Paints repeatable desktop pictures from fixed seeds. The constructor builds the glyph masks and
 * the page rectangle once; render() then paints back to front, with drawText() filling the
 * windows. Text is seeded by line number, not by position, so a line that scrolls keeps its exact
 * pixels in the next picture. The order and number of random draws are part of the result: adding
 * or removing one changes the pictures.
 */
#include "base/desktop/test/screen_corpus.h"

#include <algorithm>
#include <cstring>

namespace base::test {

namespace {

constexpr int kGlyphCount = 64;
constexpr int kGlyphWidth = 7;
constexpr int kGlyphHeight = 12;
// One column wider than a glyph, which leaves a gap between letters; kLineHeight likewise leaves 4
// rows between lines.
constexpr int kAdvance = 8;
constexpr int kLineHeight = 16;
constexpr int kTitleHeight = 24;

constexpr uint32_t kBackground = 0xFF2B5797;
constexpr uint32_t kBorder = 0xFF404040;
constexpr uint32_t kWindow = 0xFFFFFFFF;
constexpr uint32_t kText = 0xFF101010;
constexpr uint32_t kTextEdge = 0xFF9A9A9A;

// Linear congruential step with well-defined unsigned wrap-around. The low 8 bits are dropped
// because they repeat with short periods, which would show in callers that take % 2 or % 3.
uint32_t nextRandom(uint32_t* state)
{
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

// Does no clipping: the rectangle must lie inside the image, hence the clipped() calls around it.
// The stride is in bytes.
void fillRect(uint8_t* data, int stride, const Rect& rect, uint32_t color)
{
    for (int y = rect.top(); y < rect.bottom(); ++y)
    {
        uint32_t* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
        std::fill(row + rect.left(), row + rect.right(), color);
    }
}

// The clip is the sole bounds check, so it must itself lie within the image.
void putPixel(uint8_t* data, int stride, const Rect& clip, int x, int y, uint32_t color)
{
    if (!clip.contains(x, y))
        return;
    reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride)[x] = color;
}

Rect clipped(Rect rect, const Size& size)
{
    rect.intersectWith(Rect::makeSize(size));
    return rect;
}

} // namespace

ScreenCorpus::ScreenCorpus(const Size& size) : size_(size)
{
    // Glyphs built of strokes, like letters: vertical stems, bowls and bars on a 7 × 12 grid.
    uint32_t state = 12345;
    glyphs_.resize(kGlyphCount * kGlyphHeight);
    for (int g = 0; g < kGlyphCount; ++g)
    {
        // Row 0 is the top and bit 0 the leftmost column. Strokes use bits 1 to 6, so they fit in
        // kGlyphWidth.
        uint16_t* rows = &glyphs_[static_cast<size_t>(g) * kGlyphHeight];
        const int top = (nextRandom(&state) % 3 == 0) ? 0 : 4; // ascender or x-height
        const int stem = 1 + static_cast<int>(nextRandom(&state) % 2);
        for (int y = top; y < 11; ++y)
            rows[y] |= static_cast<uint16_t>(1 << stem);
        // Half of the glyphs get a bowl: a right side in column 5, closed by bars over columns 2
        // to 5 (0x3C) in rows 4 and 10.
        if (nextRandom(&state) % 2)
        {
            for (int y = 5; y < 11; ++y)
                rows[y] |= 1 << 5;
            rows[4] |= 0x3C;
            rows[10] |= 0x3C;
        }
        if (nextRandom(&state) % 3 == 0)
            rows[7] |= 0x7E;
        if (nextRandom(&state) % 5 == 0)
            rows[11] |= 0x06; // descender
    }

    // For 1920 × 1080 the page starts at 320, 135 + 24 = 159 and ends at 320 + 1280 = 1600, 1080 -
    // 108 = 972. The title height is left free above it for render().
    const int page_left = size.width() / 6;
    const int page_top = size.height() / 8;
    page_rect_ = clipped(Rect(page_left, page_top + kTitleHeight, page_left + size.width() * 2 / 3,
                              size.height() - size.height() / 10),
                         size);
}

void ScreenCorpus::drawText(uint8_t* data, int stride, const Rect& clip, int origin_x, int origin_y,
                            int first_line, int line_count, uint32_t seed) const
{
    for (int line = first_line; line < first_line + line_count; ++line)
    {
        // A fresh state per line makes its length and letters independent of the lines drawn
        // before it, so skipping hidden lines below changes nothing.
        uint32_t state = seed ^ (static_cast<uint32_t>(line) * 2654435761u);
        const int y0 = origin_y + (line - first_line) * kLineHeight;
        if (y0 >= clip.bottom() || y0 + kLineHeight <= clip.top())
            continue;

        // Paragraph breaks: some lines are empty, lines end at different lengths.
        if (line % 9 == 8)
            continue;
        // A clip 1256 wide holds 157 advances, giving lengths from 132 to 155. In a narrow clip
        // the result can be negative, and the line stays empty.
        const int length = clip.width() / kAdvance - 2 - static_cast<int>(nextRandom(&state) % 24);
        int x = origin_x;
        for (int i = 0; i < length; ++i, x += kAdvance)
        {
            if (nextRandom(&state) % 6 == 0)
                continue; // space between words
            const uint16_t* rows =
                &glyphs_[static_cast<size_t>(nextRandom(&state) % kGlyphCount) * kGlyphHeight];
            for (int gy = 0; gy < kGlyphHeight; ++gy)
            {
                for (int gx = 0; gx < kGlyphWidth; ++gx)
                {
                    if (!(rows[gy] & (1 << gx)))
                        continue;
                    putPixel(data, stride, clip, x + gx, y0 + gy, kText);
                    // A lighter edge, as font smoothing leaves.
                    if (gx + 1 < kGlyphWidth && !(rows[gy] & (1 << (gx + 1))))
                        putPixel(data, stride, clip, x + gx + 1, y0 + gy, kTextEdge);
                }
            }
        }
    }
}

// Paints the full width of each row, so the buffer needs no clearing; bytes between the width and
// the stride are left as they were. The index must not be negative.
void ScreenCorpus::render(int index, uint8_t* data, int stride) const
{
    const Rect screen = Rect::makeSize(size_);
    fillRect(data, stride, screen, kBackground);

    // Two windows behind the document window, each with border, title bar and text.
    const Rect windows[] = {
        clipped(Rect(40, 30, size_.width() / 2, size_.height() / 2), size_),
        clipped(Rect(size_.width() / 2 - 100, size_.height() / 3, size_.width() - 60,
                     size_.height() - 80),
                size_),
    };
    const uint32_t title_colors[] = {0xFF6A8CAF, 0xFF7F9F5F};
    for (size_t w = 0; w < std::size(windows); ++w)
    {
        const Rect& rect = windows[w];
        if (rect.isEmpty())
            continue;
        fillRect(data, stride, rect, kBorder);
        const Rect inner(rect.left() + 1, rect.top() + 1, rect.right() - 1, rect.bottom() - 1);
        fillRect(data, stride, clipped(inner, size_), kWindow);
        fillRect(data, stride,
                 clipped(Rect(inner.left(), inner.top(), inner.right(), inner.top() + kTitleHeight),
                         size_),
                 title_colors[w]);
        Rect client(inner.left() + 8, inner.top() + kTitleHeight + 4, inner.right() - 8,
                    inner.bottom() - 4);
        client = clipped(client, size_);
        if (!client.isEmpty())
        {
            drawText(data, stride, client, client.left(), client.top(), 0,
                     client.height() / kLineHeight + 1, 0x1000u + static_cast<uint32_t>(w));
        }
    }

    // The document window: its page scrolls by kScrollStep rows per picture.
    if (page_rect_.isEmpty())
        return;
    const Rect frame_rect = clipped(Rect(page_rect_.left() - 1, page_rect_.top() - kTitleHeight - 1,
                                         page_rect_.right() + 1, page_rect_.bottom() + 1),
                                    size_);
    fillRect(data, stride, frame_rect, kBorder);
    fillRect(data, stride,
             clipped(Rect(page_rect_.left(), page_rect_.top() - kTitleHeight, page_rect_.right(),
                          page_rect_.top()),
                     size_),
             0xFF3C6E9E);
    fillRect(data, stride, page_rect_, kWindow);

    const int scrolled = index * kScrollStep;
    const int first_line = scrolled / kLineHeight;
    const int offset = scrolled % kLineHeight;
    // Inset at the sides but not at top and bottom, so lines are cut at the page edge as they
    // scroll through.
    const Rect text_clip(page_rect_.left() + 12, page_rect_.top(), page_rect_.right() - 12,
                         page_rect_.bottom());
    // Of the two extra lines, one covers the remainder of the page height and one the upward shift
    // by offset. A page 813 rows high gets 50 + 2 lines.
    drawText(data, stride, text_clip, text_clip.left(), page_rect_.top() + 4 - offset, first_line,
             page_rect_.height() / kLineHeight + 2, 0x2000u);
}

std::vector<uint8_t> ScreenCorpus::picture(int index) const
{
    const int stride = size_.width() * 4;
    std::vector<uint8_t> data(static_cast<size_t>(stride) * size_.height());
    render(index, data.data(), stride);
    return data;
}

} // namespace base::test
