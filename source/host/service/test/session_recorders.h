#ifndef HOST_TEST_SESSION_RECORDERS_H
#define HOST_TEST_SESSION_RECORDERS_H

#include "base/desktop/rect.h"
#include "base/desktop/size.h"
#include "host/service/clipboard_session.h"
#include "host/service/desktop_session.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {
class ClientSessionDataTransfer;
} // namespace host

namespace host::test {

// What a desktop session delegate was handed with one onScreenCaptured call.
struct CapturedScreen
{
    std::chrono::steady_clock::time_point received;

    bool has_frame = false;
    base::Size size;
    int32_t capturer_type = 0;
    std::vector<base::Rect> updated_rects;
    base::Rect updated_bounds;
    // The stamp and the pattern check of the fake desktop agent's picture.
    uint64_t frame_number = 0;
    bool pattern_ok = false;
    std::string pattern_error;
    // The first pixel that is not part of the stamp.
    uint32_t first_pixel = 0;

    bool has_cursor = false;
    base::Size cursor_size;
    int32_t cursor_hotspot_x = 0;
    int32_t cursor_hotspot_y = 0;
};

// Keeps everything a desktop session reports.
class RecordingDesktopDelegate : public DesktopSession::Delegate
{
public:
    void onDesktopSessionStarted() override;
    void onDesktopSessionStopped() override;
    void onScreenCaptured(const base::Frame* frame, const base::MouseCursor* mouse_cursor) override;
    void onAudioCaptured(const proto::AudioPacket& audio_packet) override;
    void onCursorPositionChanged(const proto::CursorPosition& cursor_position) override;
    void onScreenListChanged(const proto::ScreenList& list) override;
    void onDragEvent(const proto::DragEvent& event) override;
    void onInputStateEvent(const proto::InputStateEvent& event) override;
    void onSharingStopped(const std::string& reason) override { sharing_stops.push_back(reason); }

    // Frames (with or without a cursor) and calls without either.
    size_t frameCount() const;

    int started = 0;
    int stopped = 0;
    std::vector<CapturedScreen> screens;
    std::vector<proto::AudioPacket> audio_packets;
    std::vector<proto::CursorPosition> cursor_positions;
    std::vector<proto::ScreenList> screen_lists;
    std::vector<proto::DragEvent> drag_events;
    std::vector<proto::InputStateEvent> input_states;
    std::vector<std::string> sharing_stops;

    // Run after the matching record is kept.
    std::function<void()> on_started;
    std::function<void()> on_stopped;
};

// Keeps everything a clipboard session reports.
class RecordingClipboardDelegate : public ClipboardSession::Delegate
{
public:
    void onClipboardSessionStarted() override { ++started; }
    void onClipboardSessionStopped() override
    {
        ++stopped;
        if (on_stopped)
            on_stopped();
    }
    void onTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event) override
    {
        text_events.push_back(event);
    }
    void onClipboardEvent(const proto::ClipboardEvent& event) override { events.push_back(event); }

    int started = 0;
    int stopped = 0;
    std::vector<proto::TextOnlyClipboardEvent> text_events;
    std::vector<proto::ClipboardEvent> events;
    std::function<void()> on_stopped;
};

// Records what the clipboard session reports and, once a viewer's data-transfer session is set,
// passes it on to that viewer as the user session does.
class ForwardingClipboardDelegate final : public RecordingClipboardDelegate
{
public:
    void onTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event) final;
    void onClipboardEvent(const proto::ClipboardEvent& event) final;

    ClientSessionDataTransfer* transfer = nullptr;
};

} // namespace host::test

#endif // HOST_TEST_SESSION_RECORDERS_H
