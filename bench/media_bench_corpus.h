// Screen pictures shared by the media benchmarks: 1920 x 1080 screen content, each picture once
// changed as a whole and once in 5 % of the screen.

#ifndef BENCH_MEDIA_BENCH_CORPUS_H
#define BENCH_MEDIA_BENCH_CORPUS_H

#include "base/desktop/frame_simple.h"
#include "base/desktop/test/screen_corpus.h"
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace bench {

inline const base::Size kScreenSize(1920, 1080);
constexpr int kPictureCount = 8;

// Frames that each side of a media benchmark handles in one repetition, and the repetitions of a
// case: enough frames that a repetition is not one or two frames' luck, and enough repetitions
// for a median.
constexpr int kFramesPerRepetition = 60;
constexpr int kRepetitions = 7;

enum Change
{
    kFullPicture = 0,
    kFivePercent = 1,
};

// A rectangle of 5 % of the screen (480 × 216) inside the document window, where text scrolls.
inline base::Rect fivePercentRect(const base::test::ScreenCorpus& corpus)
{
    const base::Rect& page = corpus.pageRect();
    return base::Rect::makeXYWH(page.left() + 40, page.top() + 64, 480, 216);
}

// The pictures of both cases as frames whose updated region says what changed.
class ScreenFrames
{
public:
    ScreenFrames() : corpus_(kScreenSize)
    {
        const base::Rect dirty = fivePercentRect(corpus_);
        std::vector<uint8_t> base_picture = corpus_.picture(0);

        for (int i = 0; i < kPictureCount; ++i)
        {
            std::vector<uint8_t> picture = corpus_.picture(i + 1);

            full_.push_back(makeFrame(picture.data()));
            full_.back()->updatedRegion()->addRect(base::Rect::makeSize(kScreenSize));

            // The unchanged screen with only the 5 % rectangle taken from the scrolled page.
            std::vector<uint8_t> partial = base_picture;
            const size_t stride = static_cast<size_t>(kScreenSize.width()) * 4;
            for (int y = dirty.top(); y < dirty.bottom(); ++y)
            {
                const size_t offset = y * stride + static_cast<size_t>(dirty.left()) * 4;
                std::memcpy(&partial[offset], &picture[offset],
                            static_cast<size_t>(dirty.width()) * 4);
            }
            partial_.push_back(makeFrame(partial.data()));
            partial_.back()->updatedRegion()->addRect(dirty);
        }
        first_ = makeFrame(base_picture.data());
    }

    const base::test::ScreenCorpus& screen() const { return corpus_; }
    const base::Frame* first() const { return first_.get(); }
    const base::Frame* frame(Change change, int index) const
    {
        return (change == kFullPicture ? full_ : partial_)[index % kPictureCount].get();
    }

    static const ScreenFrames& instance()
    {
        static const ScreenFrames frames;
        return frames;
    }

private:
    static std::unique_ptr<base::Frame> makeFrame(const uint8_t* picture)
    {
        auto frame = base::FrameSimple::create(kScreenSize, base::PixelFormat::ARGB());
        std::memcpy(frame->frameData(), picture,
                    static_cast<size_t>(frame->stride()) * kScreenSize.height());
        return frame;
    }

    base::test::ScreenCorpus corpus_;
    std::unique_ptr<base::Frame> first_;
    std::vector<std::unique_ptr<base::Frame>> full_;
    std::vector<std::unique_ptr<base::Frame>> partial_;
};

// "<codec>, whole picture" or "<codec>, 5% of the picture".
inline std::string caseName(const char* codec, Change change)
{
    return std::string(codec) +
           (change == kFullPicture ? ", whole picture" : ", 5% of the picture");
}

// Times one repetition of case |name|: frames |first| to |first| + kFramesPerRepetition - 1,
// each handled by |ours| and by |bare| (called with the frame's number; false when it failed),
// which goes first alternating from frame to frame so that neither always finds the picture in
// the cache or the other's threads just gone idle. Appends each side's seconds to |seconds| under
// "<name>/ours" and "<name>/bare" and sets |state|'s counters to the medians so far; false when
// a frame failed.
template <typename Ours, typename Bare>
bool timeRepetition(benchmark::State& state, Samples* seconds, const std::string& name, int first,
                    Ours&& ours, Bare&& bare)
{
    std::chrono::steady_clock::duration ours_time{};
    std::chrono::steady_clock::duration bare_time{};
    for (int frame = first; frame < first + kFramesPerRepetition; ++frame)
    {
        if (!timeInTurn(
                frame % 2 == 1, [&]() { return ours(frame); }, [&]() { return bare(frame); },
                &ours_time, &bare_time))
            return false;
    }
    std::vector<double>& ours_seconds = (*seconds)[name + "/ours"];
    std::vector<double>& bare_seconds = (*seconds)[name + "/bare"];
    ours_seconds.push_back(std::chrono::duration<double>(ours_time).count());
    bare_seconds.push_back(std::chrono::duration<double>(bare_time).count());
    state.counters["fps"] = kFramesPerRepetition / median(ours_seconds);
    state.counters["bare_fps"] = kFramesPerRepetition / median(bare_seconds);
    return true;
}

// Prints the frames per second of both sides of case |name| (medians over its repetitions in
// |seconds|) and the overhead of ours, "<name>: <verb> overhead vs <bare>" (goal <= |goal|).
inline void printFrameRates(const Samples& seconds, const std::string& name, const char* verb,
                            const char* bare, double goal)
{
    auto rate = [&](const char* side) {
        const auto it = seconds.find(name + "/" + side);
        const double median_seconds = it == seconds.end() ? kMissing : median(it->second);
        return median_seconds > 0 ? kFramesPerRepetition / median_seconds : kMissing;
    };
    printFigure(name + ": " + verb + " fps", rate("ours"));
    printFigure(name + ": " + bare + " fps", rate("bare"));
    printOverhead(name + ": " + verb + " overhead vs " + bare, seconds, name + "/ours",
                  name + "/bare", goal);
}

} // namespace bench

#endif // BENCH_MEDIA_BENCH_CORPUS_H
