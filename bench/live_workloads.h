// The scripted screen workloads of the live benchmarks, drawn on a private Xvfb, and the CPU time
// of the programs they measure.

#ifndef BENCH_LIVE_WORKLOADS_H
#define BENCH_LIVE_WORKLOADS_H

#include "base/desktop/rect.h"
#include "base/desktop/size.h"
#include "base/desktop/test/screen_corpus.h"
#include "base/desktop/test/x11_screen.h"
#include "base/test/test_process.h"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Last: the X11 headers define macros (None, Bool, Status) that other headers use as names.
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace bench::live {

using Clock = std::chrono::steady_clock;

constexpr base::Size kSize(1920, 1080);
constexpr uint32_t kSeed = 20261215;

inline double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// ORVINTA_LIVE_BENCH_SECONDS, or |fallback| when unset.
inline std::chrono::seconds workloadTime(std::chrono::seconds fallback = std::chrono::seconds(10))
{
    const char* text = std::getenv("ORVINTA_LIVE_BENCH_SECONDS");
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return seconds > 0 ? std::chrono::seconds(seconds) : fallback;
}

// |area| of the screen as the X server has it, 0xRRGGBB per pixel in rows; empty on failure.
inline std::vector<uint32_t> readBack(base::test::X11Screen* screen, const base::Rect& area)
{
    XImage* image = XGetImage(screen->connection()->display(), screen->connection()->rootWindow(),
                              area.x(), area.y(), static_cast<unsigned int>(area.width()),
                              static_cast<unsigned int>(area.height()), AllPlanes, ZPixmap);
    if (!image)
        return {};
    std::vector<uint32_t> pixels(static_cast<size_t>(area.width()) *
                                 static_cast<size_t>(area.height()));
    for (int y = 0; y < area.height(); ++y)
    {
        uint32_t* row = pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(area.width());
        if (image->bits_per_pixel == 32)
        {
            const auto* data = reinterpret_cast<const uint32_t*>(
                image->data + static_cast<ptrdiff_t>(y) * image->bytes_per_line);
            for (int x = 0; x < area.width(); ++x)
                row[x] = data[x] & 0xffffff;
        }
        else
        {
            for (int x = 0; x < area.width(); ++x)
                row[x] = static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xffffff;
        }
    }
    XDestroyImage(image);
    return pixels;
}

// A scripted workload: draws its pictures on the X server, one per step, each followed by its
// number in the marker cells.
class Workload
{
public:
    virtual ~Workload() = default;
    virtual const char* name() const = 0;
    virtual std::chrono::milliseconds interval() const = 0;
    // Where its pictures change.
    virtual base::Rect area() const = 0;
    // Draws the starting picture and begins the sequence again: every start draws the same
    // pictures, so that the paths a benchmark compares encode the same pixels (the editor's
    // lines differ in what they cost by a few percent from one stretch of the text to another).
    virtual bool start() = 0;
    // Draws the next picture (without its number); waits until the server has it.
    virtual bool step() = 0;
};

// A text editor's pane scrolling through generated lines.
class EditorWorkload final : public Workload
{
public:
    explicit EditorWorkload(base::test::X11Screen* screen) : screen_(screen)
    {
        std::mt19937 random(kSeed);
        static constexpr const char* kWords[] = {"const",   "auto",
                                                 "return",  "if",
                                                 "for",     "std::vector<int>",
                                                 "frame",   "region",
                                                 "encoder", "=",
                                                 "+=",      "(size)",
                                                 "{",       "}",
                                                 "nullptr", "packet.data()",
                                                 "// note", "width",
                                                 "height",  "stride",
                                                 "0x20",    "true",
                                                 "false",   "session->start();"};
        for (int line = 0; line < 400; ++line)
        {
            std::string text(static_cast<size_t>(random() % 4) * 4, ' ');
            const int words = 2 + static_cast<int>(random() % 6);
            for (int w = 0; w < words; ++w)
            {
                text += kWords[random() % (sizeof(kWords) / sizeof(kWords[0]))];
                text += ' ';
            }
            lines_.push_back(text);
        }
    }

    ~EditorWorkload() final
    {
        Display* display = screen_->connection()->display();
        if (font_)
            XftFontClose(display, font_);
        if (draw_)
            XftDrawDestroy(draw_);
        if (colour_ready_)
        {
            const int screen = DefaultScreen(display);
            XftColorFree(display, DefaultVisual(display, screen), DefaultColormap(display, screen),
                         &colour_);
        }
    }

    const char* name() const final { return "editor"; }
    std::chrono::milliseconds interval() const final { return std::chrono::milliseconds(40); }
    base::Rect area() const final { return base::Rect::makeXYWH(kLeft, kTop, kWidth + 2, kHeight); }

    bool start() final
    {
        Display* display = screen_->connection()->display();
        const int screen = DefaultScreen(display);
        // Made at the first start; a start again draws with them.
        if (!font_)
            font_ =
                XftFontOpenName(display, screen, "DejaVu Sans Mono:pixelsize=13:antialias=true");
        if (!draw_)
        {
            draw_ = XftDrawCreate(display, screen_->connection()->rootWindow(),
                                  DefaultVisual(display, screen), DefaultColormap(display, screen));
        }
        if (!colour_ready_)
        {
            colour_ready_ =
                XftColorAllocName(display, DefaultVisual(display, screen),
                                  DefaultColormap(display, screen), "#1e1e40", &colour_);
        }
        if (!font_ || !draw_ || !colour_ready_)
            return false;
        first_line_ = 0;
        steps_ = 0;
        // A desktop around the pane.
        if (!screen_->fill(base::Rect::makeSize(kSize), 0x3a6ea5) ||
            !screen_->fill(base::Rect::makeXYWH(kLeft - 40, kTop - 60, kWidth + 80, kHeight + 100),
                           0xd8d8d8))
        {
            return false;
        }
        return step();
    }

    bool step() final
    {
        // The pane drifts by a pixel to and fro, and scrolls by one line.
        static constexpr int kDrift[] = {0, 1, 2, 1};
        const int left = kLeft + kDrift[steps_ % 4];
        ++steps_;
        ++first_line_;
        if (!screen_->fill(base::Rect::makeXYWH(kLeft, kTop, kWidth + 2, kHeight), 0xd8d8d8) ||
            !screen_->fill(base::Rect::makeXYWH(left, kTop, kWidth, kHeight), 0xfdfdf6))
        {
            return false;
        }
        for (int row = 0; row * kLineHeight + kLineHeight <= kHeight; ++row)
        {
            const std::string& text =
                lines_[(first_line_ + static_cast<size_t>(row)) % lines_.size()];
            XftDrawStringUtf8(draw_, &colour_, font_, left + 6, kTop + (row + 1) * kLineHeight - 4,
                              reinterpret_cast<const FcChar8*>(text.data()),
                              static_cast<int>(text.size()));
        }
        return screen_->connection()->sync();
    }

private:
    static constexpr int kLeft = 600;
    static constexpr int kTop = 300;
    static constexpr int kWidth = 430;
    static constexpr int kHeight = 250;
    static constexpr int kLineHeight = 16;

    base::test::X11Screen* screen_;
    std::vector<std::string> lines_;
    XftFont* font_ = nullptr;
    XftDraw* draw_ = nullptr;
    XftColor colour_ = {};
    bool colour_ready_ = false;
    size_t first_line_ = 0;
    int steps_ = 0;
};

// The whole screen turning into another of four application-like screens once a second.
class FullScreenWorkload final : public Workload
{
public:
    explicit FullScreenWorkload(base::test::X11Screen* screen) : screen_(screen), corpus_(kSize)
    {
        for (int i = 0; i < 4; ++i)
            pictures_.push_back(corpus_.picture(i));
    }

    const char* name() const final { return "full screen"; }
    std::chrono::milliseconds interval() const final { return std::chrono::milliseconds(1000); }
    base::Rect area() const final { return base::Rect::makeSize(kSize); }
    bool start() final
    {
        steps_ = 0;
        return step();
    }

    bool step() final
    {
        Display* display = screen_->connection()->display();
        std::vector<uint8_t>& data = pictures_[static_cast<size_t>(steps_++) % pictures_.size()];
        XImage* image = XCreateImage(
            display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0,
            reinterpret_cast<char*>(data.data()), static_cast<unsigned int>(kSize.width()),
            static_cast<unsigned int>(kSize.height()), 32, kSize.width() * 4);
        if (!image)
            return false;
        XPutImage(display, screen_->connection()->rootWindow(),
                  DefaultGC(display, DefaultScreen(display)), image, 0, 0, 0, 0,
                  static_cast<unsigned int>(kSize.width()),
                  static_cast<unsigned int>(kSize.height()));
        // The pixels stay ours.
        image->data = nullptr;
        XDestroyImage(image);
        return screen_->connection()->sync();
    }

private:
    base::test::X11Screen* screen_;
    base::test::ScreenCorpus corpus_;
    std::vector<std::vector<uint8_t>> pictures_;
    int steps_ = 0;
};

// CPU time (user and system) of a process so far; 0 when it is gone.
inline Clock::duration cpuTime(pid_t pid)
{
    const std::string stat = base::test::readProcFile(pid, "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return Clock::duration::zero();
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long ticks = 0;
    // utime and stime are the 12th and 13th fields after the name.
    for (int i = 1; i <= 13 && fields >> field; ++i)
    {
        if (i >= 12)
            ticks += std::atoll(field.c_str());
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK))));
}

} // namespace bench::live

#endif // BENCH_LIVE_WORKLOADS_H
