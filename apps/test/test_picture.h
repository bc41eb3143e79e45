#ifndef APPS_TEST_TEST_PICTURE_H
#define APPS_TEST_TEST_PICTURE_H

#include "apps/test/live_session.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace apps::test {

// A moving picture drawn on an X display for a live session: a still background of coloured
// bands, a box that travels across it, and in the top-left corner a row of black and white cells
// that spell the number of the picture, so that the viewer's frame says which drawn picture it
// shows. The cells are large enough to survive the lossy encoders.
class TestPicture
{
public:
    // Null when the display cannot be opened or drawn on, with the reason in |why| (when given)
    // and in the log file: the caller says it to its reader.
    static std::unique_ptr<TestPicture> open(const std::string& display,
                                             std::string* why = nullptr);
    ~TestPicture();

    // Draws the background and picture 0; waits until the server has it.
    bool drawBackground();
    // Moves the box one step and writes the next number; waits until the server has it. Answers
    // the picture's number.
    std::optional<uint32_t> drawNext();

    // Writes |number| in the marker cells alone, for pictures drawn by others; waits until the
    // server has it.
    bool writeNumber(uint32_t number);

    // The number a frame shows, or none when its marker cells are not clean black and white
    // (another picture, or one still being drawn).
    static std::optional<uint32_t> numberIn(const LiveSession::Frame& frame);
    // The same for a picture of the tests' Wayland client, whose cells spell the number lowest
    // bit first.
    static std::optional<uint32_t> waylandNumberIn(const LiveSession::Frame& frame);
    // Whether the pixel |rgb| (0xRRGGBB) at a marker cell's middle reads as white (true) or black
    // (false), with room for a lossy encoder's drift; none when it is neither.
    static std::optional<bool> markerCellIsWhite(uint32_t rgb);

    // Numbers wrap at this.
    static constexpr uint32_t kNumbers = 1u << 16;

private:
    struct Server;
    explicit TestPicture(std::unique_ptr<Server> server);

    void drawMarker(uint32_t number);
    // Fills |rect| with the background's bands.
    void drawBackgroundIn(int x, int y, int width, int height);
    bool sync();

    std::unique_ptr<Server> server_;
    int width_ = 0;
    int height_ = 0;
    uint32_t number_ = 0;
    int box_x_ = 0;
};

} // namespace apps::test

#endif // APPS_TEST_TEST_PICTURE_H
