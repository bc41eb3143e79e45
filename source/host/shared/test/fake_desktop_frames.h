#ifndef HOST_TEST_FAKE_DESKTOP_FRAMES_H
#define HOST_TEST_FAKE_DESKTOP_FRAMES_H

#include "base/desktop/frame.h"
#include "base/desktop/rect.h"

#include <chrono>
#include <cstdint>
#include <string>

// The picture the fake desktop agent paints, so that the service's side can check every frame
// it receives against what the agent wrote. Frame n paints the known pattern of n into its
// changed area: the whole picture for the first frame, a band of rows that moves down the
// picture for the later ones. The first four pixels of the top row always change: they hold
// the frame's number and the time it was painted (the steady clock, which every process of
// the machine shares), for checks and latency figures.

namespace host::test {

// The screens the fake desktop agent offers; choosing one (selectScreen) decides what it sends.
inline constexpr int64_t kPatternScreenId = 0;
// Sends a run of broken frames (kBrokenFrameCount of them), then the pattern again.
inline constexpr int64_t kBrokenFramesScreenId = 1;
inline constexpr int kBrokenFrameCount = 5;
// Of the broken run, the one whose only fault is a dirty rectangle far beyond the picture; the
// others cannot be used at all.
inline constexpr int kHugeDirtyRectFrame = 2;

// A viewer's press of this key (a USB usage no keyboard has) makes the fake agent tell the service
// that the person at the computer stopped the sharing, as the real agent does when the desktop's
// own control ends it.
inline constexpr uint32_t kStopSharingUsbKey = 0x07FFFF;
inline constexpr char kStopSharingReason[] = "the local user stopped the sharing";

// The fake agent's picture unless told otherwise.
inline constexpr int32_t kDefaultFrameWidth = 640;
inline constexpr int32_t kDefaultFrameHeight = 480;
inline constexpr int32_t kDefaultDirtyRows = 24;

// The rectangle that holds the stamp.
inline constexpr base::Rect kStampRect = base::Rect::makeLTRB(0, 0, 4, 1);

// The ARGB value of pixel (x, y) painted by frame |number|.
uint32_t patternPixel(int32_t x, int32_t y, uint64_t number);

// The rows that frame |number| (from 0) changes in a picture of |height| rows: everything for
// frame 0, then |dirty_rows| rows moving down and wrapping.
base::Rect changedRect(uint64_t number, int32_t width, int32_t height, int32_t dirty_rows);

// Paints frame |number| into |frame|: |rect| gets the pattern, then the stamp goes in.
void paintFrame(base::Frame* frame, const base::Rect& rect, uint64_t number,
                std::chrono::steady_clock::time_point painted);

// The stamp of |frame|.
uint64_t frameNumber(const base::Frame& frame);
std::chrono::steady_clock::time_point paintTime(const base::Frame& frame);

// True when every pixel of the updated region of |frame| outside the stamp holds the pattern of
// the frame's number; otherwise false with the first wrong pixel in |error|.
bool checkFrame(const base::Frame& frame, std::string* error);

} // namespace host::test

#endif // HOST_TEST_FAKE_DESKTOP_FRAMES_H
