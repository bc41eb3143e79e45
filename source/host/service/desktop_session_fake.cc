#include "host/service/desktop_session_fake.h"

#include "base/desktop/frame_simple.h"
#include "base/logging.h"
#include "base/task_runner.h"
#include "host/shared/screen_capturer.h"

#include <cstring>

namespace host {

namespace {

constexpr base::Size kFrameSize(800, 600);

} // namespace

// Delivers the one black frame while started, one per interval. The follow-up it posts holds a
// share of it, so it outlives the placeholder until that has run.
// No thread check of its own: only the session, which checks its thread, calls it, and its
// follow-up frames run on that same thread's runner.
class DesktopSessionFake::FrameGenerator
    : public base::enable_local_shared_from_this<FrameGenerator>
{
public:
    FrameGenerator(std::shared_ptr<base::TaskRunner> task_runner,
                   std::chrono::milliseconds frame_interval);
    ~FrameGenerator();

    void start(Delegate* delegate);
    void stop();
    // A frame now, unless one is due anyway.
    void generateFrame();

private:
    void deliverFrame();
    void onFrameDue();

    Delegate* delegate_ = nullptr;
    std::shared_ptr<base::TaskRunner> task_runner_;
    std::unique_ptr<base::Frame> frame_;
    const std::chrono::milliseconds frame_interval_;
    // A follow-up is posted and has not run yet.
    bool frame_due_ = false;
};

DesktopSessionFake::FrameGenerator::FrameGenerator(std::shared_ptr<base::TaskRunner> task_runner,
                                                   std::chrono::milliseconds frame_interval)
    : task_runner_(std::move(task_runner)),
      frame_(base::FrameSimple::create(kFrameSize, base::PixelFormat::ARGB())),
      frame_interval_(frame_interval)
{
    LOG(INFO) << "Ctor";
    if (!frame_)
    {
        LOG(ERROR) << "Frame not created";
        return;
    }

    std::memset(frame_->frameData(), 0,
                static_cast<size_t>(frame_->stride()) * static_cast<size_t>(kFrameSize.height()));
    frame_->setCapturerType(static_cast<int32_t>(ScreenCapturer::Type::FAKE));
}

DesktopSessionFake::FrameGenerator::~FrameGenerator()
{
    LOG(INFO) << "Dtor";
}

void DesktopSessionFake::FrameGenerator::start(Delegate* delegate)
{
    LOG(INFO) << "Start frame generator";
    delegate_ = delegate;
    generateFrame();
}

void DesktopSessionFake::FrameGenerator::stop()
{
    LOG(INFO) << "Stop frame generator";
    delegate_ = nullptr;
}

void DesktopSessionFake::FrameGenerator::generateFrame()
{
    if (!frame_)
    {
        LOG(ERROR) << "No frame generated";
        return;
    }

    if (!delegate_ || frame_due_)
        return;

    deliverFrame();
}

void DesktopSessionFake::FrameGenerator::deliverFrame()
{
    // Posted first, so that a capture request made from inside the delegate finds the frame
    // due and does not recurse.
    frame_due_ = true;
    task_runner_->postDelayedTask([self = shared_from_this()]() { self->onFrameDue(); },
                                  frame_interval_);

    base::Region* region = frame_->updatedRegion();
    region->clear();
    region->addRect(base::Rect::makeSize(kFrameSize));
    delegate_->onScreenCaptured(frame_.get(), nullptr);
}

void DesktopSessionFake::FrameGenerator::onFrameDue()
{
    frame_due_ = false;
    if (delegate_)
        deliverFrame();
}

DesktopSessionFake::DesktopSessionFake(std::shared_ptr<base::TaskRunner> task_runner,
                                       Delegate* delegate, std::chrono::milliseconds frame_interval)
    : frame_generator_(
          base::make_local_shared<FrameGenerator>(std::move(task_runner), frame_interval)),
      delegate_(delegate)
{
    LOG(INFO) << "Ctor";
}

DesktopSessionFake::~DesktopSessionFake()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    frame_generator_->stop();
}

void DesktopSessionFake::start()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Start called for fake session";
    if (!delegate_)
    {
        LOG(WARNING) << "Invalid delegate";
        return;
    }
    delegate_->onDesktopSessionStarted();
}

void DesktopSessionFake::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Stop called for fake session";
    delegate_ = nullptr;
    frame_generator_->stop();
}

void DesktopSessionFake::control(proto::internal::DesktopControl::Action action)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "CONTROL with action: " << proto::internal::DesktopControl::Action_Name(action);
    switch (action)
    {
        case proto::internal::DesktopControl::DISABLE:
            frame_generator_->stop();
            break;
        case proto::internal::DesktopControl::ENABLE:
            frame_generator_->start(delegate_);
            break;
        default:
            break;
    }
}

void DesktopSessionFake::configure(const Config& /* config */) {}

void DesktopSessionFake::selectScreen(const proto::Screen& /* screen */) {}

void DesktopSessionFake::captureScreen()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    frame_generator_->generateFrame();
}

void DesktopSessionFake::injectKeyEvent(const proto::KeyEvent& /* event */) {}

void DesktopSessionFake::injectMouseEvent(const proto::MouseEvent& /* event */) {}

void DesktopSessionFake::injectHotkeyEvent(const proto::HotkeyEvent& /* event */) {}

void DesktopSessionFake::injectDragEvent(const proto::DragEvent& /* event */) {}

void DesktopSessionFake::injectInputStateEvent(const proto::InputStateEvent& /* event */) {}

} // namespace host
