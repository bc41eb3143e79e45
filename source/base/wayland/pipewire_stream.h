#ifndef BASE_WAYLAND_PIPEWIRE_STREAM_H
#define BASE_WAYLAND_PIPEWIRE_STREAM_H

#include "base/desktop/point.h"
#include "base/desktop/region.h"
#include "base/desktop/size.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace base::wayland {

// A consumer of one PipeWire video node (a screen cast's stream): it takes the pictures in
// shared-memory buffers only (never DMA-BUF), as 32-bit pixels with blue in the lowest byte, and
// the pointer from the buffers' cursor metadata. It keeps the newest pointer for its owner, and of
// the pictures the oldest its owner has not taken and the newest: two pictures that come between
// two takes both reach the owner, in turn (a compositor paints on its own clock, so two pictures
// of an editor may fall within one of the owner's capture intervals); of three, the middle one
// is overtaken, and so is the oldest once it waited too long (Options::overtake_after).
//
// Threads: PipeWire's callbacks run on a thread of the stream's own (a PipeWire thread loop),
// which keeps each picture in its buffer and gives back at once the buffers without one. The
// public methods are called on the owner's thread; they take and copy the pictures under the
// thread loop's lock, and read the pointer and the state under a lock that guards nothing else.
// A picture is copied once, from the compositor's buffer to where its owner wants it. The thread
// ends before the destructor returns.
class PipeWireStream
{
public:
    struct Options
    {
        uint32_t node_id = 0;
        // The highest picture rate asked of the compositor: above the agent's capture pace (25
        // per second), so that the pace, not the stream, sets the rate.
        int max_framerate = 30;
        // Room offered for the pointer's image: the compositor sends no cursor metadata at all
        // to a consumer that offers less than room for its largest cursor (384 × 384).
        int cursor_room = 384;
        // How long the oldest picture not taken may wait while a newer one waits too; older at
        // a take, the newer one overtakes it. The agent's capture interval: a taker paced at the
        // compositor's own average rate (an editor's) that fell a whole interval behind would
        // stay behind for as long as the pictures come, each shown an interval late.
        std::chrono::milliseconds overtake_after{40};
    };

    // One picture: packed rows of 4-byte pixels (B, G, R, unused), the stream's full size.
    struct Picture
    {
        std::vector<uint8_t> pixels;
        Size size;
        // When the buffer arrived, in base::steadyMicroseconds().
        int64_t time_us = 0;
        // Counts the pictures of the stream from 1.
        uint64_t sequence = 0;
        // Where the picture may differ from the one taken before it, when |damage_known|: the
        // compositor's damage, joined over the pictures overtaken in between. Unknown for the
        // stream's first picture, after a picture that could not be read, and from a compositor
        // that reports no damage.
        Region damage;
        bool damage_known = false;
    };

    // The pointer as the newest buffer that carried it showed it. The compositor sends the
    // pointer's image in the first buffer of the stream and when the shape changes, never again
    // to a consumer that joins later: one consumer per stream, made when the session starts.
    struct Cursor
    {
        // False while the pointer is outside the stream or hidden, or before any buffer said
        // where it is.
        bool visible = false;
        // The hot spot's position in the stream's pixels.
        Point position;
        // The image: 4-byte pixels (B, G, R, A), packed rows; grows a new serial with each shape.
        std::vector<uint8_t> image;
        Size size;
        Point hotspot;
        uint64_t shape_serial = 0;
        uint64_t position_serial = 0;
    };

    enum class State
    {
        kConnecting,
        kStreaming,
        // The node went away: the compositor ended the stream or left.
        kEnded,
        // Formats could not be agreed, or PipeWire failed or went away.
        kFailed,
    };

    // Null after a log line when PipeWire cannot be reached. The stream connects on its own
    // thread; state() tells how it goes.
    static std::unique_ptr<PipeWireStream> start(const Options& options);
    ~PipeWireStream();

    // Copies the oldest picture not taken yet into |*picture| (its pixel storage is reused), or
    // the newest when the oldest waited too long; false when none waits. Sequences that skip a
    // number tell of an overtaken picture.
    bool takePicture(Picture* picture);
    // As takePicture(), but leaves the pixels in the compositor's buffer for copyTaken(): all of
    // |*picture| but its pixels is set. The picture taken before goes back to the compositor.
    bool takeNext(Picture* picture);
    // Copies the picture taken last by takeNext() into |target|, as (B, G, R, x) rows of its
    // width |stride| bytes apart; false when the compositor took its buffer back meanwhile (the
    // stream's format changed or it ended).
    bool copyTaken(uint8_t* target, int32_t stride) const;
    // From now on, |on_picture| is called on the stream's thread each time a new picture can be
    // taken, until the stream goes or another watcher is set (null: none). It runs under the
    // stream's lock: it must return at once and call nothing of the stream.
    void watchPictures(std::function<void()> on_picture);
    // A copy of the pointer's state; its serials tell what changed since the caller's last look.
    Cursor cursor() const;

    State state() const;
    // Why the stream ended or failed, in words for the log.
    std::string errorText() const;
    // Whether the PipeWire daemon this stream connected to still runs and answers a round trip
    // within |timeout|: false once it went away, even when another daemon runs in its place. Tells
    // a stream that the compositor ended apart from one that PipeWire's restart ended.
    bool serverAnswers(std::chrono::milliseconds timeout) const;
    // Pictures received so far.
    uint64_t pictureCount() const;

    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

private:
    class Loop;

    PipeWireStream();

    std::unique_ptr<Loop> loop_;
    int64_t overtake_after_us_ = 0;

    // Exchanged with the PipeWire thread.
    mutable std::mutex lock_;
    std::function<void()> on_picture_;
    Cursor cursor_;
    State state_ = State::kConnecting;
    std::string error_text_;
    uint64_t picture_count_ = 0;
};

} // namespace base::wayland

#endif // BASE_WAYLAND_PIPEWIRE_STREAM_H
