/*
 * Builds and keeps the duplicators for the outputs of one graphics adapter. doInitialize() walks
 * the adapter's outputs, skips those that are not part of the desktop and grows desktop_rect_ by
 * each one it starts. The rectangles stay in screen coordinates until the controller, which knows
 * all adapters, calls translateRect() to shift them into its own space. setup() gives a consumer
 * regions whose indexes match duplicators_, so that vector must keep its order while contexts are
 * in use.
 */
#include "host/desktop_agent/win/dxgi_adapter_duplicator.h"

#include "base/logging.h"

#include <utility>

namespace host {

using namespace base::win;

DxgiAdapterDuplicator::DxgiAdapterDuplicator(base::D3dDevice&& device)
    : device_(std::exchange(device, base::D3dDevice()))
{
    LOG(INFO) << "Ctor";
}

// std::exchange leaves the source with an empty device, which is what makes its destructor return
// early.
DxgiAdapterDuplicator::DxgiAdapterDuplicator(DxgiAdapterDuplicator&& other) noexcept
    : device_(std::exchange(other.device_, base::D3dDevice())),
      duplicators_(std::move(other.duplicators_)),
      desktop_rect_(std::exchange(other.desktop_rect_, base::Rect()))
{}

DxgiAdapterDuplicator& DxgiAdapterDuplicator::operator=(DxgiAdapterDuplicator&& other) noexcept
{
    // The old output duplicators go first, while the device they were created on is still held.
    duplicators_ = std::move(other.duplicators_);
    device_ = std::exchange(other.device_, base::D3dDevice());
    desktop_rect_ = std::exchange(other.desktop_rect_, base::Rect());
    return *this;
}

DxgiAdapterDuplicator::~DxgiAdapterDuplicator()
{
    // A moved-from duplicator holds nothing.
    if (!device_.d3dDevice())
        return;
    LOG(INFO) << "Dtor";
    duplicators_.clear();
}

DxgiAdapterDuplicator::InitializeResult DxgiAdapterDuplicator::doInitialize()
{
    // No output count is asked for: the index rises until the adapter answers
    // DXGI_ERROR_NOT_FOUND.
    for (uint32_t i = 0;; ++i)
    {
        std::shared_ptr<DxgiOutput> output;
        const HRESULT result = device_.dxgiAdapter()->enumOutputs(i, &output);
        if (result == DXGI_ERROR_NOT_FOUND)
            break;
        if (result == DXGI_ERROR_NOT_CURRENTLY_AVAILABLE)
        {
            LOG(WARNING) << "IDXGIAdapter::EnumOutputs returns NOT_CURRENTLY_AVAILABLE. This may "
                            "happen when running in session 0";
            break;
        }
        if (FAILED(result) || !output)
        {
            LOG(WARNING) << "IDXGIAdapter::EnumOutputs returns an unexpected result "
                         << comErrorText(result) << " with error code" << result;
            continue;
        }

        DXGI_OUTPUT_DESC desc;
        if (FAILED(output->getDesc(&desc)))
        {
            LOG(WARNING) << "Failed to get output description of device " << i << ", ignore";
            continue;
        }
        const base::Rect& rect = desc.desktop_coordinates;
        if (!desc.attached_to_desktop || rect.isEmpty())
        {
            LOG(ERROR) << (desc.attached_to_desktop ? "Attached" : "Detached") << " output " << i
                       << " (" << rect.top() << ", " << rect.left() << ") - (" << rect.bottom()
                       << ", " << rect.right() << ") is ignored";
            continue;
        }

        std::shared_ptr<DxgiOutput1> output1;
        if (FAILED(output->queryOutput1(&output1)) || !output1)
        {
            LOG(WARNING) << "Failed to convert IDXGIOutput to IDXGIOutput1, this usually means "
                            "the system does not support DirectX 11";
            // Ends the controller's whole initialization, unlike NO_OUTPUT, which makes it skip
            // just this adapter.
            return InitializeResult::CRITICAL_ERROR;
        }

        DxgiOutputDuplicator duplicator(device_, std::move(output1), desc);
        if (!duplicator.initialize())
        {
            LOG(WARNING) << "Failed to initialize DxgiOutputDuplicator on output " << i;
            return InitializeResult::CRITICAL_ERROR;
        }
        // Read before the move below, after which |duplicator| may no longer hold its rectangle.
        desktop_rect_.unionWith(duplicator.desktopRect());
        duplicators_.push_back(std::move(duplicator));
    }

    if (duplicators_.empty())
    {
        LOG(WARNING) << "Cannot initialize any DxgiOutputDuplicator instance";
        return InitializeResult::NO_OUTPUT;
    }
    return InitializeResult::SUCCESS;
}

void DxgiAdapterDuplicator::setup(Context* context)
{
    // Sized before the loop because registerContext() is given element addresses, which a later
    // resize could invalidate.
    context->resize(duplicators_.size());
    for (size_t i = 0; i < duplicators_.size(); ++i)
    {
        // The region is in the output's own coordinates: an output at (1920, 0)-(4480, 1440)
        // starts with (0, 0)-(2560, 1440).
        const base::Rect& rect = duplicators_[i].desktopRect();
        (*context)[i].addRect(base::Rect::makeWH(rect.width(), rect.height()));
        duplicators_[i].registerContext(&(*context)[i]);
    }
}

void DxgiAdapterDuplicator::translateRect(const base::Point& offset)
{
    // For an offset of (-1920, 0) the shift is +1920, which brings the leftmost output to x = 0.
    desktop_rect_.translate(-offset.x(), -offset.y());
    for (DxgiOutputDuplicator& duplicator : duplicators_)
        duplicator.translateRect(offset);
}

} // namespace host
