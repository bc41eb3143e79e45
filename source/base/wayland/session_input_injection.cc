/*
 * Input goes out as calls on the RemoteDesktopSession that the object owns, and each call's
 * success or refusal comes back as a bool. create() takes the session and can prime it before
 * handing the object out. A pointer position passes through targetOf(), which picks a stream and a
 * pixel for movePointer(). State changes on the way: movePointer() keeps the position for
 * keepDisplayAwake(), and pressKey() updates the lock flags that lockKeys() reports.
 */
#include "base/wayland/session_input_injection.h"

#include "base/desktop/rect.h"
#include "base/logging.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace base::wayland {

namespace {

// No keyboard layout gives this code a symbol, so no application acts on the warm-up tap.
constexpr uint32_t kWarmUpKey = KEY_UNKNOWN;

int32_t buttonCode(InputInjection::Button button)
{
    switch (button)
    {
        case InputInjection::Button::LEFT:
            return BTN_LEFT;
        case InputInjection::Button::MIDDLE:
            return BTN_MIDDLE;
        case InputInjection::Button::RIGHT:
            return BTN_RIGHT;
        case InputInjection::Button::BACK:
            return BTN_SIDE;
        case InputInjection::Button::FORWARD:
            return BTN_EXTRA;
    }
    // Reached only by a value outside the enumerators, which is sent as the left button.
    return BTN_LEFT;
}

// The squared distance from |point| to the nearest pixel of |rect|, in 64 bits: the positions
// come from the viewer.
int64_t distanceSquared(const Rect& rect, const Point& point)
{
    // At most one outer term is positive, and 0 wins when the point is within the span. For a span
    // of 0 to 1280 and x = 1290 the terms are -1290, 0 and 11, as the last pixel is 1279.
    const int64_t dx = std::max<int64_t>(
        {int64_t{rect.left()} - point.x(), 0, int64_t{point.x()} - (int64_t{rect.right()} - 1)});
    const int64_t dy = std::max<int64_t>(
        {int64_t{rect.top()} - point.y(), 0, int64_t{point.y()} - (int64_t{rect.bottom()} - 1)});
    return dx * dx + dy * dy;
}

} // namespace

// static
std::unique_ptr<SessionInputInjection> SessionInputInjection::create(
    std::unique_ptr<RemoteDesktopSession> session, const Options& options)
{
    if (!session)
    {
        LOG(ERROR) << "No remote-desktop session for input";
        return nullptr;
    }
    std::unique_ptr<SessionInputInjection> injection(new SessionInputInjection(std::move(session)));
    if (options.warm_up.count() > 0)
    {
        // Sent straight to the session, so pressKey()'s lock tracking is not involved. A refused
        // press skips the release.
        if (!injection->session_->notifyKeyboardKeycode(kWarmUpKey, true) ||
            !injection->session_->notifyKeyboardKeycode(kWarmUpKey, false))
        {
            LOG(ERROR) << "The compositor refused the keyboard's warm-up key";
            return nullptr;
        }
        // A relative move needs no stream and leaves last_position_ empty.
        if (!injection->session_->notifyPointerMotionRelative(0, 0))
        {
            LOG(ERROR) << "The compositor refused the pointer's warm-up move";
            return nullptr;
        }
        std::this_thread::sleep_for(options.warm_up);
    }
    return injection;
}

SessionInputInjection::~SessionInputInjection() = default;

std::optional<SessionInputInjection::Target> SessionInputInjection::targetOf(
    const Point& position) const
{
    const RemoteDesktopSession::Stream* nearest = nullptr;
    int64_t nearest_distance = 0;
    for (const RemoteDesktopSession::Stream& stream : session_->streams())
    {
        const Rect rect = Rect::makeXYWH(stream.position.x(), stream.position.y(),
                                         stream.size.width(), stream.size.height());
        // An empty stream has no pixel to land on, and its upper bound of -1 would break
        // std::clamp below.
        if (rect.isEmpty())
            continue;
        const int64_t distance = distanceSquared(rect, position);
        // The strict comparison keeps the earlier stream on a tie. With 1280x720 at (0, 0) and
        // 800x600 at (1280, 0), the point (1500, 650) is 221² = 48841 from the first and 51² =
        // 2601 from the second, which wins.
        if (!nearest || distance < nearest_distance)
        {
            nearest = &stream;
            nearest_distance = distance;
        }
    }
    if (!nearest)
        return std::nullopt;
    // Makes the position relative to the stream and pulls it to the edge when outside: (1500, 650)
    // becomes (220, 650), then (220, 599).
    const int64_t x = std::clamp<int64_t>(int64_t{position.x()} - nearest->position.x(), 0,
                                          int64_t{nearest->size.width()} - 1);
    const int64_t y = std::clamp<int64_t>(int64_t{position.y()} - nearest->position.y(), 0,
                                          int64_t{nearest->size.height()} - 1);
    return Target{nearest, Point(static_cast<int32_t>(x), static_cast<int32_t>(y))};
}

bool SessionInputInjection::movePointer(const Point& position)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const std::optional<Target> target = targetOf(position);
    if (!target)
    {
        LOG(WARNING) << "The remote-desktop session records no monitor to move the pointer on";
        return false;
    }
    // Kept in desktop coordinates and before the send, so a refused move is still remembered.
    last_position_ = position;
    return session_->notifyPointerMotionAbsolute(target->stream->path, target->pixel.x(),
                                                 target->pixel.y());
}

bool SessionInputInjection::pressButton(Button button, bool down)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return session_->notifyPointerButton(buttonCode(button), down);
}

bool SessionInputInjection::scroll(int32_t vertical_steps, int32_t horizontal_steps)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    bool done = true;
    if (vertical_steps != 0)
    {
        done = session_->notifyPointerAxisDiscrete(RemoteDesktopSession::Axis::kVertical,
                                                   vertical_steps);
    }
    if (horizontal_steps != 0)
    {
        // The call stands before "done" so that a failed vertical step does not short-circuit the
        // horizontal one.
        done = session_->notifyPointerAxisDiscrete(RemoteDesktopSession::Axis::kHorizontal,
                                                   horizontal_steps) &&
               done;
    }
    return done;
}

bool SessionInputInjection::pressKey(uint32_t evdev_code, bool down)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // A refused key returns here, leaving the lock flags as they were.
    if (!session_->notifyKeyboardKeycode(evdev_code, down))
        return false;
    if (down)
    {
        // A lock key toggles its lock at its press.
        if (evdev_code == KEY_CAPSLOCK)
            caps_lock_ = !caps_lock_;
        else if (evdev_code == KEY_NUMLOCK)
            num_lock_ = !num_lock_;
        else if (evdev_code == KEY_SCROLLLOCK)
            scroll_lock_ = !scroll_lock_;
    }
    return true;
}

std::optional<InputInjection::LockKeys> SessionInputInjection::lockKeys()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return LockKeys{caps_lock_, num_lock_};
}

bool SessionInputInjection::keepDisplayAwake()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // False until a move has found a monitor. The argument refers to last_position_ itself, so
    // movePointer() must not clear that field before it has finished with the position.
    return last_position_ && movePointer(*last_position_);
}

bool SessionInputInjection::flush()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return session_->dispatch();
}

} // namespace base::wayland
