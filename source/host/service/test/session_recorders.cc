/*
 * Turns the callbacks of a desktop or clipboard session into records that a test can look at
 * afterwards. Each desktop callback adds to a counter or appends a copy to its list, so a list's
 * order is the order of arrival. A captured screen is boiled down to its measurements and check
 * results instead of keeping the picture. Nothing here locks, so the records must be read on the
 * thread that delivers the callbacks, or once those have ended.
 */
#include "host/service/test/session_recorders.h"

#include "base/desktop/frame.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/region.h"
#include "host/service/client_session_data_transfer.h"
#include "host/shared/test/fake_desktop_frames.h"

#include <algorithm>
#include <cstring>

namespace host::test {

void RecordingDesktopDelegate::onDesktopSessionStarted()
{
    ++started;
    if (on_started)
        on_started();
}

void RecordingDesktopDelegate::onDesktopSessionStopped()
{
    ++stopped;
    if (on_stopped)
        on_stopped();
}

void RecordingDesktopDelegate::onScreenCaptured(const base::Frame* frame,
                                                const base::MouseCursor* mouse_cursor)
{
    CapturedScreen screen;
    // Taken before the pattern check below, so the time spent checking does not count as delivery
    // time.
    screen.received = std::chrono::steady_clock::now();

    if (frame)
    {
        screen.has_frame = true;
        screen.size = frame->size();
        screen.capturer_type = frame->capturerType();
        for (base::Region::Iterator it(frame->constUpdatedRegion()); !it.isAtEnd(); it.advance())
            screen.updated_rects.push_back(it.rect());
        screen.updated_bounds = frame->constUpdatedRegion().bounds();
        // The pixel read below lies in column right() of row 0, so the width must exceed right():
        // a frame exactly right() wide ends at column right() - 1. Smaller frames keep the
        // defaults, with pattern_ok false and an empty pattern_error.
        if (frame->size().width() > kStampRect.right() && frame->size().height() > 0)
        {
            screen.frame_number = frameNumber(*frame);
            screen.pattern_ok = checkFrame(*frame, &screen.pattern_error);
            std::memcpy(&screen.first_pixel,
                        frame->frameDataAtPos(base::Point(kStampRect.right(), 0)),
                        sizeof(screen.first_pixel));
        }
    }

    if (mouse_cursor)
    {
        screen.has_cursor = true;
        screen.cursor_size = mouse_cursor->size();
        screen.cursor_hotspot_x = mouse_cursor->hotSpotX();
        screen.cursor_hotspot_y = mouse_cursor->hotSpotY();
    }

    // Appended even when both pointers were null, so the list's size is the number of calls.
    screens.push_back(std::move(screen));
}

void RecordingDesktopDelegate::onAudioCaptured(const proto::AudioPacket& audio_packet)
{
    audio_packets.push_back(audio_packet);
}

void RecordingDesktopDelegate::onCursorPositionChanged(const proto::CursorPosition& cursor_position)
{
    cursor_positions.push_back(cursor_position);
}

void RecordingDesktopDelegate::onScreenListChanged(const proto::ScreenList& list)
{
    screen_lists.push_back(list);
}

void RecordingDesktopDelegate::onDragEvent(const proto::DragEvent& event)
{
    drag_events.push_back(event);
}

void RecordingDesktopDelegate::onInputStateEvent(const proto::InputStateEvent& event)
{
    input_states.push_back(event);
}

size_t RecordingDesktopDelegate::frameCount() const
{
    return static_cast<size_t>(std::count_if(screens.begin(), screens.end(),
                                             [](const CapturedScreen& s) { return s.has_frame; }));
}

void ForwardingClipboardDelegate::onTextOnlyClipboardEvent(
    const proto::TextOnlyClipboardEvent& event)
{
    RecordingClipboardDelegate::onTextOnlyClipboardEvent(event);
    // The pointer is not owned and nothing here resets it, so whoever sets it must clear it before
    // the viewer's session is destroyed.
    if (transfer)
        transfer->sendTextClipboardEvent(event);
}

void ForwardingClipboardDelegate::onClipboardEvent(const proto::ClipboardEvent& event)
{
    RecordingClipboardDelegate::onClipboardEvent(event);
    if (transfer)
        transfer->sendClipboardEvent(event);
}

} // namespace host::test
