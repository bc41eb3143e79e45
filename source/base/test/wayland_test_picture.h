#ifndef BASE_TEST_WAYLAND_TEST_PICTURE_H
#define BASE_TEST_WAYLAND_TEST_PICTURE_H

#include <cstdint>
#include <string>

namespace base::test {

// The numbered pictures that the tests' Wayland client draws, one pixel at a time, so that a test
// predicts every pixel of picture n exactly. A picture looks like an editor being typed into: a
// still background, a row of marker cells in the top-left corner that spell the number in black
// and white, and one text cell more per picture, filling the page row by row; the page starts
// again empty when it is full. Two pictures in a row differ in the marker and one text cell only,
// as an editor's screen does between two key presses.
namespace wayland_picture {

inline constexpr int kMarkerCells = 16;
inline constexpr int kMarkerCellSize = 16;
inline constexpr int kTextTop = 32;
inline constexpr int kCellWidth = 8;
inline constexpr int kCellHeight = 16;

// Pixels are XRGB8888, alpha set.
inline constexpr uint32_t kBlack = 0xFF000000;
inline constexpr uint32_t kWhite = 0xFFFFFFFF;

inline constexpr uint32_t background(int x, int y)
{
    const auto ux = static_cast<uint32_t>(x);
    const auto uy = static_cast<uint32_t>(y);
    return kBlack | (ux & 0xFF) << 16 | (uy & 0xFF) << 8 | (((ux + uy) >> 2) & 0xFF);
}

// The colour of text cell |k|, never the background's pattern.
inline constexpr uint32_t textColour(uint32_t k)
{
    const uint32_t mixed = (k + 1) * 2654435761u;
    return kBlack | (mixed >> 8);
}

inline constexpr int textColumns(int width)
{
    return width / kCellWidth;
}

inline constexpr int textRows(int height)
{
    return height > kTextTop ? (height - kTextTop) / kCellHeight : 0;
}

// Text cells on one page; 0 when the picture is too small for text.
inline constexpr uint32_t pageCells(int width, int height)
{
    return static_cast<uint32_t>(textColumns(width)) * static_cast<uint32_t>(textRows(height));
}

// Whether (|x|, |y|) is in the marker cells.
inline constexpr bool inMarker(int x, int y)
{
    return y < kMarkerCellSize && x < kMarkerCells * kMarkerCellSize;
}

// The pixel at (|x|, |y|) of picture |number| drawn |width| x |height|.
inline constexpr uint32_t pixelAt(uint32_t number, int x, int y, int width, int height)
{
    if (inMarker(x, y))
        return (number >> (x / kMarkerCellSize)) & 1 ? kWhite : kBlack;
    const uint32_t page = pageCells(width, height);
    if (page != 0 && y >= kTextTop && y < kTextTop + textRows(height) * kCellHeight &&
        x < textColumns(width) * kCellWidth)
    {
        const auto cell = static_cast<uint32_t>((y - kTextTop) / kCellHeight * textColumns(width) +
                                                x / kCellWidth);
        // Picture n shows the cells typed since its page began: those before n % page.
        if (cell < number % page)
            return textColour(number - number % page + cell);
    }
    return background(x, y);
}

} // namespace wayland_picture

// Text in the client's log lines and copy commands: one line, with \\, \n, \r and \t escaped.
inline std::string escapeLine(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

inline std::string unescapeLine(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '\\' || i + 1 == text.size())
        {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
    }
    return out;
}

} // namespace base::test

#endif // BASE_TEST_WAYLAND_TEST_PICTURE_H
