/*
 * Keeps one capture target ready for reuse. prepare() has to succeed before frame() returns
 * anything; it keeps the buffer while size and source stay the same and otherwise makes a zeroed
 * one. The context is tied to the controller for the object's whole life, and the destructor
 * unregisters it.
 */
#include "host/desktop_agent/win/dxgi_frame.h"

#include "base/desktop/frame_aligned.h"
#include "base/desktop/shared_frame.h"
#include "base/desktop/shared_memory_frame.h"
#include "base/logging.h"
#include "host/shared/screen_capturer.h"

#include <cstring>

namespace host {

DxgiFrame::DxgiFrame(base::local_shared_ptr<DxgiDuplicatorController> controller,
                     base::SharedMemoryFactory* factory)
    : shared_memory_factory_(factory), context_(std::move(controller))
{
    LOG(INFO) << "Ctor " << (factory ? "WITH" : "WITHOUT") << " shared memory factory";
}

DxgiFrame::~DxgiFrame()
{
    LOG(INFO) << "Dtor";
    // Unregistering comes first, while the context is still intact: output duplicators hold bare
    // pointers to consumers' regions and would otherwise write through them later.
    if (context_.controller)
        context_.controller->unregister(&context_);
    context_.controller.reset();
    context_.contexts.clear();
    frame_.reset();
}

bool DxgiFrame::prepare(const base::Size& size, int64_t source_id)
{
    if (source_id != source_id_)
    {
        source_id_ = source_id;
        // Set up again by the next capture, as wholly changed.
        context_.controller->unregister(&context_);
        frame_.reset();
    }

    if (!last_size_ || *last_size_ != size)
    {
        last_size_ = size;
        frame_.reset();
    }

    if (!frame_)
    {
        std::unique_ptr<base::Frame> frame;
        if (shared_memory_factory_)
        {
            frame = base::SharedMemoryFrame::create(size, base::PixelFormat::ARGB(),
                                                    shared_memory_factory_);
            if (frame)
                LOG(INFO) << "SharedMemoryFrame created";
        }
        else
        {
            frame = base::FrameAligned::create(size, base::PixelFormat::ARGB());
            if (frame)
                LOG(INFO) << "FrameAligned created";
        }
        if (!frame)
        {
            LOG(WARNING) << "DxgiFrame cannot create a new Frame";
            return false;
        }
        frame->setCapturerType(static_cast<int32_t>(ScreenCapturer::Type::WIN_DXGI));
        // Clears whole rows, padding included. Parts of the desktop that no output covers are not
        // written by a capture and stay 0.
        std::memset(frame->frameData(), 0,
                    static_cast<size_t>(frame->stride()) * static_cast<size_t>(size.height()));
        frame_ = base::SharedFrame::create(std::move(frame));
    }
    return frame_ != nullptr;
}

} // namespace host
