#ifndef HOST_WIN_DXGI_DUPLICATOR_CONTROLLER_H
#define HOST_WIN_DXGI_DUPLICATOR_CONTROLLER_H

#include "base/desktop/rect.h"
#include "base/memory/local_shared_ptr.h"
#include "host/desktop_agent/win/dxgi_adapter_duplicator.h"

#include <cstdint>
#include <string>
#include <vector>

namespace base {
class DxgiCursor;
class SharedFrame;
} // namespace base

namespace host {

class DxgiFrame;

// The DXGI duplication of the whole desktop for one capturer: one adapter duplicator per usable
// adapter, every output laid out in one space whose top-left is (0, 0). A change of the display
// layout or a failed duplication drops everything; the next capture builds it again. Shared by
// its capturer and the capturer's frames; capture thread only.
class DxgiDuplicatorController
{
public:
    // One consumer's view: the changes each output has not delivered to it yet.
    struct Context
    {
        explicit Context(base::local_shared_ptr<DxgiDuplicatorController> controller)
            : controller(std::move(controller))
        {}

        // The controller's identity when set up; 0 when not set up.
        int32_t controller_id = 0;
        std::vector<DxgiAdapterDuplicator::Context> contexts;
        base::local_shared_ptr<DxgiDuplicatorController> controller;
    };

    enum class Result : int32_t
    {
        SUCCEEDED = 0,
        UNSUPPORTED_SESSION = 1,
        FRAME_PREPARE_FAILED = 2,
        INITIALIZATION_FAILED = 3,
        DUPLICATION_FAILED = 4,
        INVALID_MONITOR_ID = 5
    };

    static const char* resultToString(Result result);

    DxgiDuplicatorController();
    ~DxgiDuplicatorController();

    // True when initialized already or initialization succeeds now.
    bool initialize();
    bool doInitialize();
    void deinitialize();

    // Captures the output |monitor_id| (in deviceNames() order), or the whole desktop for a
    // negative id, into |frame|; fills |cursor|. With |catch_up|, adds to its copied areas what
    // the outputs copied from its previous picture, in place.
    Result doDuplicate(DxgiFrame* frame, base::DxgiCursor* cursor, int monitor_id,
                       CatchUp* catch_up = nullptr);

    // False when this process runs in the services session (0), where DXGI cannot work.
    static bool isCurrentSessionSupported();

    int screenCount();
    // Appends the device name of every output, adapters in order: the monitor ids.
    bool deviceNames(std::vector<std::wstring>* output);
    // The fewest frames any output has captured; the largest value without outputs.
    int64_t numFramesCaptured() const;

    // Rebuilds |context| when it was set up under an older identity.
    void setup(Context* context);
    void unregister(Context* context);

    const base::Rect& desktopRect() const { return desktop_rect_; }
    size_t adapterCount() const { return duplicators_.size(); }

private:
    bool isContextStale(const Context& context) const;
    bool ensureFrameCaptured(Context* context, base::SharedFrame* target, base::DxgiCursor* cursor);
    bool doDuplicateAll(Context* context, base::SharedFrame* target, base::DxgiCursor* cursor,
                        CatchUp* catch_up);
    bool doDuplicateOne(Context* context, int monitor_id, base::SharedFrame* target,
                        base::DxgiCursor* cursor, CatchUp* catch_up);
    int outputCount() const;

    int32_t identity_ = 0;
    base::Rect desktop_rect_;
    std::vector<DxgiAdapterDuplicator> duplicators_;
    base::Rect virtual_screen_rect_;
    bool virtual_screen_rect_known_ = false;
    int32_t succeeded_duplications_ = 0;

    DxgiDuplicatorController(const DxgiDuplicatorController&) = delete;
    DxgiDuplicatorController& operator=(const DxgiDuplicatorController&) = delete;
};

} // namespace host

#endif // HOST_WIN_DXGI_DUPLICATOR_CONTROLLER_H
