#ifndef BASE_DESKTOP_TEST_SCREEN_CORPUS_H
#define BASE_DESKTOP_TEST_SCREEN_CORPUS_H

#include "base/desktop/rect.h"
#include "base/desktop/size.h"

#include <cstdint>
#include <vector>

namespace base::test {

// Renders deterministic screen content in 32-bit ARGB for tests and benchmarks: a desktop
// background, overlapping windows with borders and title bars, lines of glyph-like text, and a
// document window whose page scrolls from picture to picture. No random noise: the pictures
// compress and predict the way real screens do.
class ScreenCorpus
{
public:
    // Rows the page moves between consecutive pictures.
    static constexpr int kScrollStep = 48;

    explicit ScreenCorpus(const Size& size);

    const Size& size() const { return size_; }

    // The document window's page area, where pictures differ from each other.
    const Rect& pageRect() const { return page_rect_; }

    // Draws picture |index| (the page scrolled by index × kScrollStep rows) into |data|.
    void render(int index, uint8_t* data, int stride) const;

    // Picture |index| as a packed buffer (stride width × 4).
    std::vector<uint8_t> picture(int index) const;

private:
    void drawText(uint8_t* data, int stride, const Rect& clip, int origin_x, int origin_y,
                  int first_line, int line_count, uint32_t seed) const;

    Size size_;
    Rect page_rect_;
    // 7 × 12 glyph masks, one bit per pixel, row-major.
    std::vector<uint16_t> glyphs_;
};

} // namespace base::test

#endif // BASE_DESKTOP_TEST_SCREEN_CORPUS_H
