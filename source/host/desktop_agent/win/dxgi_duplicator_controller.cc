/*
 * Captures the desktop, or one output of it, through the duplicators of all usable adapters.
 * doDuplicate() drives it: it checks the display layout, builds the duplicators if there are none,
 * prepares the frame, brings its context up to date, waits until every output has delivered a
 * frame and then copies. An empty duplicators_ means "not initialized", and a failed duplication
 * returns to that state. identity_ ties each context to the set of duplicators it was registered
 * with, so a context from an earlier set is rebuilt before use.
 */
#include "host/desktop_agent/win/dxgi_duplicator_controller.h"

#include "base/desktop/frame_aligned.h"
#include "base/desktop/shared_frame.h"
#include "base/desktop/win/display_devices_win.h"
#include "base/logging.h"
#include "base/win/login_session_win.h"
#include "host/desktop_agent/win/dxgi_frame.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace host {

namespace {

// Every output must have delivered a frame before a capture is handed out; this long at most.
constexpr int64_t kFramesToWaitFor = 1;
// Tested only after a pass over all outputs, so a single slow pass can run past it.
constexpr std::chrono::milliseconds kFrameWaitTimeout{500};

} // namespace

// static
const char* DxgiDuplicatorController::resultToString(Result result)
{
    switch (result)
    {
        case Result::SUCCEEDED:
            return "Succeeded";
        case Result::UNSUPPORTED_SESSION:
            return "Unsupported session";
        case Result::FRAME_PREPARE_FAILED:
            return "Frame preparation failed";
        case Result::INITIALIZATION_FAILED:
            return "Initialization failed";
        case Result::DUPLICATION_FAILED:
            return "Duplication failed";
        case Result::INVALID_MONITOR_ID:
            return "Invalid monitor id";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "Unknown error";
}

DxgiDuplicatorController::DxgiDuplicatorController()
{
    LOG(INFO) << "Ctor";
}

DxgiDuplicatorController::~DxgiDuplicatorController()
{
    LOG(INFO) << "Dtor";
    deinitialize();
}

bool DxgiDuplicatorController::initialize()
{
    if (!duplicators_.empty())
        return true;
    if (doInitialize())
        return true;
    // doInitialize() can fail with some adapters already added; left in place, they would make the
    // next call report success.
    deinitialize();
    return false;
}

// Expects the cleared state that deinitialize() leaves, since it appends to duplicators_ and
// extends desktop_rect_. On failure the caller must call deinitialize().
bool DxgiDuplicatorController::doInitialize()
{
    std::vector<base::D3dDevice> devices = base::D3dDevice::enumDevices();
    if (devices.empty())
    {
        LOG(WARNING) << "No D3dDevice found";
        return false;
    }

    for (size_t i = 0; i < devices.size(); ++i)
    {
        base::D3dDevice device = devices[i];
        DxgiAdapterDuplicator duplicator(std::move(device));
        const DxgiAdapterDuplicator::InitializeResult result = duplicator.doInitialize();
        if (result == DxgiAdapterDuplicator::InitializeResult::SUCCESS)
        {
            desktop_rect_.unionWith(duplicator.desktopRect());
            duplicators_.push_back(std::move(duplicator));
            continue;
        }
        // An adapter without usable outputs is merely skipped; a critical error on any adapter
        // gives up on all of them.
        LOG(WARNING) << "Failed to initialize DxgiAdapterDuplicator on adapter " << i;
        if (result == DxgiAdapterDuplicator::InitializeResult::CRITICAL_ERROR)
        {
            LOG(ERROR) << "Adapter duplicator has critical error. DXGI initialization failed";
            return false;
        }
    }

    // Moves the layout so that its top-left is (0, 0). With outputs at (-1920, 0)-(0, 1080) and
    // (0, 0)-(2560, 1440), the union is (-1920, 0)-(2560, 1440); afterwards the desktop is (0,
    // 0)-(4480, 1440) and the outputs start at x = 0 and x = 1920.
    const base::Point top_left = desktop_rect_.topLeft();
    desktop_rect_.translate(-top_left.x(), -top_left.y());
    for (DxgiAdapterDuplicator& duplicator : duplicators_)
        duplicator.translateRect(top_left);

    // Makes contexts set up earlier stale. The first value is 1, which keeps 0 free to mean "not
    // set up".
    ++identity_;

    if (duplicators_.empty())
        LOG(WARNING) << "Cannot initialize any DxgiAdapterDuplicator instance";
    return !duplicators_.empty();
}

// Keeps identity_, so that the next set of duplicators gets a new number, and
// succeeded_duplications_, which counts over the controller's whole life. With the screen
// rectangle forgotten, the next capture records the layout instead of comparing it.
void DxgiDuplicatorController::deinitialize()
{
    desktop_rect_ = base::Rect();
    duplicators_.clear();
    virtual_screen_rect_known_ = false;
}

// static
bool DxgiDuplicatorController::isCurrentSessionSupported()
{
    uint32_t session_id = 0;
    if (!base::win::processIdToSessionId(getpid(), &session_id))
    {
        PLOG(WARNING) << "Failed to retrieve current session Id, current binary may not have "
                         "required priviledge";
        // An unknown session counts as unsupported.
        return false;
    }
    return session_id != base::win::kServicesSessionId;
}

int DxgiDuplicatorController::screenCount()
{
    if (!initialize())
        return 0;
    return outputCount();
}

// Appends without clearing |output|. The order, adapter by adapter, is the one in which
// doDuplicateOne() counts down a monitor id.
bool DxgiDuplicatorController::deviceNames(std::vector<std::wstring>* output)
{
    if (!initialize())
        return false;
    for (DxgiAdapterDuplicator& adapter : duplicators_)
    {
        for (size_t i = 0; i < adapter.duplicatorCount(); ++i)
            output->push_back(adapter.duplicator(i).deviceName());
    }
    return true;
}

int64_t DxgiDuplicatorController::numFramesCaptured() const
{
    // The minimum, so one output still without a frame holds the result at 0 however many the
    // others have.
    int64_t fewest = std::numeric_limits<int64_t>::max();
    for (const DxgiAdapterDuplicator& adapter : duplicators_)
    {
        for (size_t i = 0; i < adapter.duplicatorCount(); ++i)
            fewest = std::min(fewest, adapter.duplicator(i).numFramesCaptured());
    }
    return fewest;
}

bool DxgiDuplicatorController::isContextStale(const Context& context) const
{
    // The size test also covers the time after deinitialize(): identity_ is unchanged then, but
    // duplicators_ is empty, so a context with entries is stale and unregister() does not index
    // into the empty vector.
    return context.controller_id != identity_ || context.contexts.size() != duplicators_.size();
}

void DxgiDuplicatorController::setup(Context* context)
{
    if (!isContextStale(*context))
        return;
    // Cleared first because resize() alone would keep regions of the old layout, and the adapter's
    // setup() adds to what is there.
    context->contexts.clear();
    context->contexts.resize(duplicators_.size());
    for (size_t i = 0; i < duplicators_.size(); ++i)
        duplicators_[i].setup(&context->contexts[i]);
    context->controller_id = identity_;
}

void DxgiDuplicatorController::unregister(Context* context)
{
    if (!isContextStale(*context))
    {
        for (size_t i = 0; i < duplicators_.size(); ++i)
        {
            DxgiAdapterDuplicator::Context& regions = context->contexts[i];
            for (size_t j = 0; j < regions.size() && j < duplicators_[i].duplicatorCount(); ++j)
                duplicators_[i].duplicator(j).unregister(&regions[j]);
        }
    }
    // Makes the next setup() rebuild the context.
    context->controller_id = 0;
}

int DxgiDuplicatorController::outputCount() const
{
    int count = 0;
    for (const DxgiAdapterDuplicator& adapter : duplicators_)
        count += static_cast<int>(adapter.duplicatorCount());
    return count;
}

DxgiDuplicatorController::Result DxgiDuplicatorController::doDuplicate(DxgiFrame* frame,
                                                                       base::DxgiCursor* cursor,
                                                                       int monitor_id,
                                                                       CatchUp* catch_up)
{
    // Read on every capture, because this comparison is how a layout change is noticed.
    const int left = base::win::getSystemMetrics(base::win::SM_XVIRTUALSCREEN);
    const int top = base::win::getSystemMetrics(base::win::SM_YVIRTUALSCREEN);
    const base::Rect virtual_screen = base::Rect::makeLTRB(
        left, top, left + base::win::getSystemMetrics(base::win::SM_CXVIRTUALSCREEN),
        top + base::win::getSystemMetrics(base::win::SM_CYVIRTUALSCREEN));
    if (!virtual_screen_rect_known_)
    {
        virtual_screen_rect_ = virtual_screen;
        virtual_screen_rect_known_ = true;
    }
    else if (virtual_screen != virtual_screen_rect_)
    {
        // The display layout changed: everything is built again.
        deinitialize();
        // deinitialize() has just reset the flag, so the new layout is recorded here; otherwise a
        // further change before the next capture would go unnoticed.
        virtual_screen_rect_ = virtual_screen;
        virtual_screen_rect_known_ = true;
    }

    if (duplicators_.empty() && !doInitialize())
    {
        deinitialize();
        // Once any duplication has succeeded, the session is plainly able to duplicate and a
        // failure is reported as an ordinary one.
        if (succeeded_duplications_ == 0 && !isCurrentSessionSupported())
        {
            LOG(WARNING) << "Current binary is running in session 0. DXGI components cannot be "
                            "initialized";
            return Result::UNSUPPORTED_SESSION;
        }
        return Result::INITIALIZATION_FAILED;
    }

    base::Size size;
    if (monitor_id < 0)
    {
        size = desktop_rect_.size();
    }
    else
    {
        // Turns the id into an adapter and an output index. With adapters of 2 and 1 outputs, id 2
        // becomes 0 at the second adapter, its first output. An id past the last output matches
        // nothing and leaves |size| as constructed.
        int remaining = monitor_id;
        for (DxgiAdapterDuplicator& adapter : duplicators_)
        {
            if (remaining < static_cast<int>(adapter.duplicatorCount()))
            {
                size = adapter.duplicator(static_cast<size_t>(remaining)).desktopRect().size();
                break;
            }
            remaining -= static_cast<int>(adapter.duplicatorCount());
        }
    }

    if (!frame->prepare(size, monitor_id))
        return Result::FRAME_PREPARE_FAILED;

    base::SharedFrame* target = frame->frame();
    // Areas reported for the previous capture must not carry over into this one.
    target->updatedRegion()->clear();
    Context* context = frame->context();
    setup(context);

    if (ensureFrameCaptured(context, target, cursor))
    {
        const bool succeeded = monitor_id < 0
                                   ? doDuplicateAll(context, target, cursor, catch_up)
                                   : doDuplicateOne(context, monitor_id, target, cursor, catch_up);
        if (succeeded)
        {
            ++succeeded_duplications_;
            return Result::SUCCEEDED;
        }
    }

    // Counted before deinitialize() empties the list. A negative id is always below the count, so
    // a failed whole-desktop capture is a duplication failure. With 2 outputs, id 2 is invalid,
    // and the duplicators are kept because nothing is wrong with them.
    const int count = outputCount();
    if (monitor_id < count)
    {
        deinitialize();
        LOG(ERROR) << "Frame duplication failed";
        return Result::DUPLICATION_FAILED;
    }
    LOG(ERROR) << "Invalid monitor id: " << monitor_id << " (screen count=" << count << ")";
    return Result::INVALID_MONITOR_ID;
}

bool DxgiDuplicatorController::doDuplicateAll(Context* context, base::SharedFrame* target,
                                              base::DxgiCursor* cursor, CatchUp* catch_up)
{
    for (size_t i = 0; i < duplicators_.size() && i < context->contexts.size(); ++i)
    {
        DxgiAdapterDuplicator& adapter = duplicators_[i];
        DxgiAdapterDuplicator::Context& regions = context->contexts[i];
        for (size_t j = 0; j < adapter.duplicatorCount() && j < regions.size(); ++j)
        {
            DxgiOutputDuplicator& output = adapter.duplicator(j);
            // Each output is placed at its position in the desktop, so |target| must be as large
            // as desktop_rect_. The first failure ends the pass, leaving later outputs untouched.
            if (!output.duplicate(&regions[j], output.desktopRect().topLeft(), target, cursor,
                                  catch_up))
            {
                return false;
            }
        }
    }
    return true;
}

bool DxgiDuplicatorController::doDuplicateOne(Context* context, int monitor_id,
                                              base::SharedFrame* target, base::DxgiCursor* cursor,
                                              CatchUp* catch_up)
{
    int remaining = monitor_id;
    for (size_t i = 0; i < duplicators_.size() && i < context->contexts.size(); ++i)
    {
        DxgiAdapterDuplicator& adapter = duplicators_[i];
        const int count = static_cast<int>(adapter.duplicatorCount());
        if (remaining < count)
        {
            DxgiAdapterDuplicator::Context& regions = context->contexts[i];
            if (static_cast<size_t>(remaining) >= regions.size())
                return false;
            DxgiOutputDuplicator& output = adapter.duplicator(static_cast<size_t>(remaining));
            // The frame holds this output alone, so its pixels start at (0, 0); its place in the
            // desktop is recorded below as the frame's top-left.
            if (!output.duplicate(&regions[static_cast<size_t>(remaining)], base::Point(0, 0),
                                  target, cursor, catch_up))
            {
                return false;
            }
            target->setTopLeft(output.desktopRect().topLeft());
            return true;
        }
        remaining -= count;
    }
    // The id lies past the last output; doDuplicate() tells this from a failed copy by comparing
    // it with the output count.
    return false;
}

bool DxgiDuplicatorController::ensureFrameCaptured(Context* context, base::SharedFrame* target,
                                                   base::DxgiCursor* cursor)
{
    // The usual path once the outputs are warmed up; the rest runs after the duplicators have been
    // built anew.
    if (numFramesCaptured() >= kFramesToWaitFor)
        return true;

    std::unique_ptr<base::SharedFrame> fallback;
    base::SharedFrame* shared_frame = target;
    // The warm-up captures all outputs even when one is wanted, so it needs room for the whole
    // desktop. A 1920x1080 frame for one output of a 4480x1440 desktop is too small, and a
    // temporary frame takes its place.
    if (target->size().width() < desktop_rect_.width() ||
        target->size().height() < desktop_rect_.height())
    {
        fallback = base::SharedFrame::create(
            base::FrameAligned::create(desktop_rect_.size(), base::PixelFormat::ARGB()));
        if (!fallback)
            return false;
        shared_frame = fallback.get();
    }

    const auto start = std::chrono::steady_clock::now();
    // Repeats whole passes, since a pass can succeed without each output having a new frame. If
    // all have one after a 700 ms pass, the loop ends with success; if one is still missing, that
    // pass is the last.
    while (numFramesCaptured() < kFramesToWaitFor)
    {
        // The warm-up copies nothing from a picture handed out: all of it is compared.
        if (!doDuplicateAll(context, shared_frame, cursor, nullptr))
            return false;
        // A pass that got the frames is a success however long it took: a large desktop on a
        // slow machine would otherwise never be captured.
        if (numFramesCaptured() < kFramesToWaitFor &&
            std::chrono::steady_clock::now() - start > kFrameWaitTimeout)
        {
            LOG(ERROR) << "Failed to capture " << kFramesToWaitFor << " frames within "
                       << kFrameWaitTimeout.count() << " milliseconds";
            return false;
        }
    }

    if (fallback)
    {
        // What the warm-up copied went into a frame the caller never sees: the caller's frame
        // still needs every output whole (copied from the warm-up's pixels, which each output
        // keeps as its last frame).
        for (size_t i = 0; i < duplicators_.size() && i < context->contexts.size(); ++i)
        {
            DxgiAdapterDuplicator::Context& regions = context->contexts[i];
            for (size_t j = 0; j < duplicators_[i].duplicatorCount() && j < regions.size(); ++j)
            {
                const base::Rect& rect = duplicators_[i].duplicator(j).desktopRect();
                // Starts at (0, 0) because regions are in the output's own coordinates, as in the
                // adapter's setup().
                regions[j].addRect(base::Rect::makeSize(rect.size()));
            }
        }
    }
    return true;
}

} // namespace host
