/*
 * Plays back a scripted DXGI setup from one shared State: the test fills adapters, failures and
 * frame queues, and the fakes look their adapter or output up by index during a call, so a changed
 * script reaches objects already handed out. Control runs from factory to adapter to output to
 * duplication, which takes frames off its output's queue. Pixels then reach the caller by a copy
 * into a staging texture that is mapped, or by mapping the desktop image directly. Indices held by
 * live objects must stay valid, so adapters and outputs in use must not be removed from the
 * script.
 */
#include "base/desktop/test/fake_dxgi_backend.h"

#include <cstring>

namespace base::test {

using namespace win;

// Held by shared_ptr in the backend and in the objects that read the script or count, so these
// keep working after the backend itself is destroyed.
struct FakeDxgiBackend::State
{
    std::vector<Adapter> adapters;
    Failures failures;
    Counters counters;
    // Keyed by (adapter, output) rather than by duplication, so a duplication created after a lost
    // one goes on with the frames still queued.
    std::map<std::pair<size_t, size_t>, std::deque<Frame>> frames;
};

namespace {

using State = FakeDxgiBackend::State;

// Size of the image as it lies in memory, before rotation. A desktop_rect of 480 × 640 turned by
// 90 or 270 degrees gives 640 × 480; at 180 degrees the size stays as it is. Images queued for a
// rotated output must have this size.
Size unrotatedSize(const FakeDxgiBackend::Output& output)
{
    const Rect& rect = output.desktop_rect;
    const bool turned = output.rotation == DXGI_MODE_ROTATION_ROTATE90 ||
                        output.rotation == DXGI_MODE_ROTATION_ROTATE270;
    return turned ? Size(rect.height(), rect.width()) : rect.size();
}

// A duplicated desktop image.
class FakeDesktopTexture final : public DxgiResource,
                                 public D3d11Texture2D,
                                 public std::enable_shared_from_this<FakeDesktopTexture>
{
public:
    FakeDesktopTexture(std::shared_ptr<State> state, const Size& size, DXGI_FORMAT format,
                       std::vector<uint8_t> pixels)
        : state_(std::move(state)), size_(size), format_(format), pixels_(std::move(pixels))
    {}

    // Resource and texture are the same object, so the caller's pointer shares ownership through
    // shared_from_this(), which requires that the texture was created by make_shared.
    HRESULT queryTexture(std::shared_ptr<D3d11Texture2D>* texture) override
    {
        if (FAILED(state_->failures.query_texture))
            return state_->failures.query_texture;
        *texture = shared_from_this();
        return S_OK;
    }

    void getDesc(D3D11_TEXTURE2D_DESC* desc) const override
    {
        *desc = D3D11_TEXTURE2D_DESC();
        desc->width = static_cast<uint32_t>(size_.width());
        desc->height = static_cast<uint32_t>(size_.height());
        desc->mip_levels = 1;
        desc->array_size = 1;
        desc->format = format_;
        desc->sample_count = 1;
        desc->bind_flags = 0x8; // a render target, as the desktop image is
    }

    // The desktop image offers no mappable surface, which forces callers through a staging copy
    // unless the output has image_in_system_memory set.
    HRESULT querySurface(std::shared_ptr<DxgiSurface>* /* surface */) override
    {
        return E_NOINTERFACE;
    }

    // Read by the staging copy, and handed out as a raw pointer by mapDesktopSurface(), so the
    // vector must not be resized while mapped.
    std::vector<uint8_t>& pixels() { return pixels_; }

private:
    std::shared_ptr<State> state_;
    const Size size_;
    const DXGI_FORMAT format_;
    std::vector<uint8_t> pixels_;
};

// CPU-readable copy target. It is its own surface, and mapped_ allows one mapping at a time.
class FakeStagingTexture final : public D3d11Texture2D,
                                 public DxgiSurface,
                                 public std::enable_shared_from_this<FakeStagingTexture>
{
public:
    // The buffer takes 4 bytes per pixel whatever the format. Widening to size_t before
    // multiplying keeps a large width × height from wrapping in 32 bits.
    FakeStagingTexture(std::shared_ptr<State> state, const D3D11_TEXTURE2D_DESC& desc)
        : state_(std::move(state)), desc_(desc), pixels_(size_t{desc.width} * desc.height * 4)
    {}

    void getDesc(D3D11_TEXTURE2D_DESC* desc) const override { *desc = desc_; }

    HRESULT querySurface(std::shared_ptr<DxgiSurface>* surface) override
    {
        if (FAILED(state_->failures.query_surface))
            return state_->failures.query_surface;
        *surface = shared_from_this();
        return S_OK;
    }

    HRESULT map(DXGI_MAPPED_RECT* rect, uint32_t flags) override
    {
        // The scripted failure comes before the state checks and leaves mapped_ and the counter
        // alone, so surface_maps counts successful maps.
        if (FAILED(state_->failures.map_surface))
            return state_->failures.map_surface;
        if (mapped_ || !(flags & DXGI_MAP_READ))
            return DXGI_ERROR_INVALID_CALL;
        // Rows are packed without padding: a width of 640 gives a pitch of 2560.
        rect->pitch = static_cast<int32_t>(desc_.width * 4);
        rect->bits = pixels_.data();
        mapped_ = true;
        ++state_->counters.surface_maps;
        return S_OK;
    }

    HRESULT unmap() override
    {
        // Counted before the outcome is known, so surface_unmaps also includes failed calls. After
        // a scripted failure mapped_ stays true, and another map() is refused until an unmap()
        // succeeds.
        ++state_->counters.surface_unmaps;
        if (FAILED(state_->failures.unmap_surface))
            return state_->failures.unmap_surface;
        if (!mapped_)
            return DXGI_ERROR_INVALID_CALL;
        mapped_ = false;
        return S_OK;
    }

    // Copies whole images of equal size; formats are not compared. On a size mismatch the old
    // pixels stay and copies does not rise, which is how a test can tell, since copyResource()
    // returns nothing.
    void copyFrom(FakeDesktopTexture* source)
    {
        D3D11_TEXTURE2D_DESC source_desc;
        source->getDesc(&source_desc);
        if (source_desc.width != desc_.width || source_desc.height != desc_.height)
            return;
        pixels_ = source->pixels();
        // A queued image may be shorter or longer than its size calls for; padding with zeros or
        // trimming keeps the buffer as large as map() promises through its pitch. For 640 × 480
        // that is 1228800 bytes.
        pixels_.resize(size_t{desc_.width} * desc_.height * 4);
        ++state_->counters.copies;
    }

private:
    std::shared_ptr<State> state_;
    const D3D11_TEXTURE2D_DESC desc_;
    std::vector<uint8_t> pixels_;
    bool mapped_ = false;
};

class FakeContext final : public D3d11DeviceContext
{
public:
    // The casts recover the concrete fakes from the interfaces. A copy in another direction, or
    // with a null pointer, does nothing.
    void copyResource(D3d11Texture2D* destination, D3d11Texture2D* source) override
    {
        auto* staging = dynamic_cast<FakeStagingTexture*>(destination);
        auto* desktop = dynamic_cast<FakeDesktopTexture*>(source);
        if (staging && desktop)
            staging->copyFrom(desktop);
    }
};

class FakeDevice final : public D3d11Device
{
public:
    FakeDevice(std::shared_ptr<State> state, size_t adapter)
        : state_(std::move(state)), adapter_(adapter)
    {}

    HRESULT createTexture2D(const D3D11_TEXTURE2D_DESC& desc,
                            std::shared_ptr<D3d11Texture2D>* texture) override
    {
        if (FAILED(state_->failures.create_texture))
            return state_->failures.create_texture;
        // Nothing but non-empty staging textures can be created, which is what copyResource()
        // accepts as a destination.
        if (desc.usage != D3D11_USAGE_STAGING || desc.width == 0 || desc.height == 0)
            return E_INVALIDARG;
        *texture = std::make_shared<FakeStagingTexture>(state_, desc);
        ++state_->counters.textures_created;
        return S_OK;
    }

    HRESULT queryDxgiDevice(std::shared_ptr<DxgiDevice>* device) override
    {
        const HRESULT result = state_->adapters[adapter_].query_dxgi_device_result;
        if (FAILED(result))
            return result;
        *device = std::make_shared<DxgiDevice>();
        return S_OK;
    }

private:
    std::shared_ptr<State> state_;
    const size_t adapter_;
};

// Walks an output's queue under an acquire and release protocol: acquired_ is set by a successful
// acquireNextFrame() and cleared by releaseFrame(), and the frame's shape, rectangles and mapping
// can be had just in between.
class FakeDuplication final : public DxgiOutputDuplication
{
public:
    FakeDuplication(std::shared_ptr<State> state, size_t adapter, size_t output)
        : state_(std::move(state)), key_(adapter, output)
    {}

    void getDesc(DXGI_OUTDUPL_DESC* desc) const override
    {
        const FakeDxgiBackend::Output& output = this->output();
        // The mode as the desktop shows it; only the image lies in the panel's orientation.
        desc->mode_desc.width = static_cast<uint32_t>(output.desktop_rect.width());
        desc->mode_desc.height = static_cast<uint32_t>(output.desktop_rect.height());
        desc->mode_desc.format = output.format;
        desc->rotation = output.rotation;
        desc->desktop_image_in_system_memory = output.image_in_system_memory;
    }

    HRESULT acquireNextFrame(uint32_t /* timeout_ms */, DXGI_OUTDUPL_FRAME_INFO* frame_info,
                             std::shared_ptr<DxgiResource>* resource) override
    {
        *frame_info = DXGI_OUTDUPL_FRAME_INFO();
        // Cleared before the checks, so a failed call leaves the caller no resource from an
        // earlier frame.
        resource->reset();
        if (acquired_)
            return DXGI_ERROR_INVALID_CALL;
        std::deque<FakeDxgiBackend::Frame>& queue = state_->frames[key_];
        // Returns at once instead of waiting, as the timeout is ignored; tests with an empty queue
        // therefore don't slow down.
        if (queue.empty())
            return DXGI_ERROR_WAIT_TIMEOUT;
        // Kept in frame_ because the shape and rectangles are asked for by later calls, after the
        // queue entry is gone.
        frame_ = std::move(queue.front());
        queue.pop_front();
        // A failing frame is used up but not acquired: it needs no releaseFrame(), and the next
        // call moves on to the next queued frame. Queuing an error and then an image thus scripts
        // a single failure followed by recovery.
        if (FAILED(frame_.acquire_result))
            return frame_.acquire_result;

        // A frame without an image still succeeds, with a null resource and with
        // accumulated_frames and last_present_time left at zero.
        if (frame_.image)
        {
            const FakeDxgiBackend::Output& output = this->output();
            frame_info->accumulated_frames = 1;
            // The clock is a plain counter, raised before use so that a time is non-zero when
            // something changed. A first frame with both image and pointer position gets 1 for the
            // present and 2 for the mouse.
            frame_info->last_present_time = ++clock_;
            frame_info->total_metadata_buffer_size =
                static_cast<uint32_t>(frame_.move_rects.size() * sizeof(DXGI_OUTDUPL_MOVE_RECT) +
                                      frame_.dirty_rects.size() * sizeof(Rect));
            // The texture gets its own copy of the pixels. The frame's format, when set, overrides
            // the output's, so a test can deliver a texture that differs from what getDesc()
            // announced.
            desktop_ = std::make_shared<FakeDesktopTexture>(state_, unrotatedSize(output),
                                                            frame_.format.value_or(output.format),
                                                            *frame_.image);
            *resource = desktop_;
        }
        if (frame_.pointer_position)
        {
            frame_info->last_mouse_update_time = ++clock_;
            frame_info->pointer_position = *frame_.pointer_position;
        }
        // Left at zero when the frame carries no shape, which tells the caller there is nothing to
        // fetch.
        if (frame_.pointer_shape)
            frame_info->pointer_shape_buffer_size =
                static_cast<uint32_t>(frame_.pointer_shape->second.size());
        acquired_ = true;
        return S_OK;
    }

    HRESULT getFramePointerShape(uint32_t buffer_size, void* buffer, uint32_t* required_size,
                                 DXGI_OUTDUPL_POINTER_SHAPE_INFO* shape_info) override
    {
        if (!acquired_ || !frame_.pointer_shape)
            return DXGI_ERROR_INVALID_CALL;
        const std::vector<uint8_t>& bytes = frame_.pointer_shape->second;
        *required_size = static_cast<uint32_t>(bytes.size());
        // The needed size is already reported, so the caller can grow its buffer and ask again. A
        // 4096-byte shape with a 1024-byte buffer gives required_size 4096 and
        // DXGI_ERROR_MORE_DATA, with buffer and shape_info untouched.
        if (buffer_size < bytes.size())
            return DXGI_ERROR_MORE_DATA;
        std::memcpy(buffer, bytes.data(), bytes.size());
        *shape_info = frame_.pointer_shape->first;
        return S_OK;
    }

    HRESULT getFrameMoveRects(uint32_t buffer_size, DXGI_OUTDUPL_MOVE_RECT* buffer,
                              uint32_t* required_size) override
    {
        return copyOut(frame_.move_rects, buffer_size, buffer, required_size);
    }

    HRESULT getFrameDirtyRects(uint32_t buffer_size, Rect* buffer, uint32_t* required_size) override
    {
        return copyOut(frame_.dirty_rects, buffer_size, buffer, required_size);
    }

    HRESULT mapDesktopSurface(DXGI_MAPPED_RECT* rect) override
    {
        if (FAILED(state_->failures.map_desktop_surface))
            return state_->failures.map_desktop_surface;
        // Follows the script at the time of the call, so a test can switch the flag after the
        // duplication exists.
        if (!output().image_in_system_memory)
            return DXGI_ERROR_UNSUPPORTED;
        if (!acquired_ || !desktop_)
            return DXGI_ERROR_INVALID_CALL;
        // The pitch follows the unrotated image, not the desktop: an output showing 480 × 640 at
        // 90 degrees has rows of 640 × 4 = 2560 bytes.
        rect->pitch = unrotatedSize(output()).width() * 4;
        rect->bits = desktop_->pixels().data();
        ++state_->counters.desktop_maps;
        return S_OK;
    }

    HRESULT unMapDesktopSurface() override
    {
        // No mapping state is kept here: the call is counted even without a preceding map, and the
        // result is whatever the script holds.
        ++state_->counters.desktop_unmaps;
        return state_->failures.unmap_desktop_surface;
    }

    HRESULT releaseFrame() override
    {
        if (!acquired_)
            return DXGI_ERROR_INVALID_CALL;
        // The frame is let go even when the script makes the call fail, so the next
        // acquireNextFrame() is not refused because of it. The texture lives on if the caller
        // still holds the resource.
        acquired_ = false;
        desktop_.reset();
        ++state_->counters.frames_released;
        return state_->failures.release_frame;
    }

private:
    const FakeDxgiBackend::Output& output() const
    {
        return state_->adapters[key_.first].outputs[key_.second];
    }

    // Sizes are in bytes, not elements. An empty list succeeds with a required size of 0; a buffer
    // that is too small receives nothing but the needed size.
    template <typename T>
    HRESULT copyOut(const std::vector<T>& items, uint32_t buffer_size, T* buffer,
                    uint32_t* required_size)
    {
        if (!acquired_)
            return DXGI_ERROR_INVALID_CALL;
        const size_t bytes = items.size() * sizeof(T);
        *required_size = static_cast<uint32_t>(bytes);
        if (buffer_size < bytes)
            return DXGI_ERROR_MORE_DATA;
        std::copy(items.begin(), items.end(), buffer);
        return S_OK;
    }

    std::shared_ptr<State> state_;
    const std::pair<size_t, size_t> key_;
    FakeDxgiBackend::Frame frame_;
    std::shared_ptr<FakeDesktopTexture> desktop_;
    bool acquired_ = false;
    int64_t clock_ = 0;
};

// Holds indices rather than the description itself, so separately enumerated objects for an output
// act alike.
class FakeOutput final : public DxgiOutput1, public std::enable_shared_from_this<FakeOutput>
{
public:
    FakeOutput(std::shared_ptr<State> state, size_t adapter, size_t output)
        : state_(std::move(state)), adapter_(adapter), output_(output)
    {}

    HRESULT getDesc(DXGI_OUTPUT_DESC* desc) override
    {
        const FakeDxgiBackend::Output& output = this->output();
        if (FAILED(output.get_desc_result))
            return output.get_desc_result;
        desc->device_name = output.name;
        desc->desktop_coordinates = output.desktop_rect;
        desc->attached_to_desktop = output.attached;
        desc->rotation = output.rotation;
        return S_OK;
    }

    HRESULT queryOutput1(std::shared_ptr<DxgiOutput1>* output) override
    {
        if (FAILED(this->output().query_output1_result))
            return this->output().query_output1_result;
        *output = shared_from_this();
        return S_OK;
    }

    // The device is ignored. Duplications of the same output have their own acquired frame but
    // draw from one queue, so a frame taken by one is not seen by the other.
    HRESULT duplicateOutput(D3d11Device* /* device */,
                            std::shared_ptr<DxgiOutputDuplication>* duplication) override
    {
        if (FAILED(output().duplicate_result))
            return output().duplicate_result;
        *duplication = std::make_shared<FakeDuplication>(state_, adapter_, output_);
        return S_OK;
    }

private:
    const FakeDxgiBackend::Output& output() const
    {
        return state_->adapters[adapter_].outputs[output_];
    }

    std::shared_ptr<State> state_;
    const size_t adapter_;
    const size_t output_;
};

class FakeAdapter final : public DxgiAdapter
{
public:
    FakeAdapter(std::shared_ptr<State> state, size_t index)
        : state_(std::move(state)), index_(index)
    {}

    HRESULT getDesc(DXGI_ADAPTER_DESC* desc) override
    {
        desc->description = state_->adapters[index_].description;
        return S_OK;
    }

    HRESULT enumOutputs(uint32_t index, std::shared_ptr<DxgiOutput>* output) override
    {
        // Running past the end gives the code that ends an enumeration loop.
        if (index >= state_->adapters[index_].outputs.size())
            return DXGI_ERROR_NOT_FOUND;
        *output = std::make_shared<FakeOutput>(state_, index_, index);
        return S_OK;
    }

    size_t index() const { return index_; }

private:
    std::shared_ptr<State> state_;
    const size_t index_;
};

class FakeFactory final : public DxgiFactory1
{
public:
    explicit FakeFactory(std::shared_ptr<State> state) : state_(std::move(state)) {}

    HRESULT enumAdapters(uint32_t index, std::shared_ptr<DxgiAdapter>* adapter) override
    {
        if (index >= state_->adapters.size())
            return DXGI_ERROR_NOT_FOUND;
        // Lets an adapter that exists fail to be enumerated, distinct from DXGI_ERROR_NOT_FOUND at
        // the end of the list.
        if (FAILED(state_->adapters[index].enum_result))
            return state_->adapters[index].enum_result;
        *adapter = std::make_shared<FakeAdapter>(state_, index);
        return S_OK;
    }

private:
    std::shared_ptr<State> state_;
};

} // namespace

FakeDxgiBackend::FakeDxgiBackend() : state_(std::make_shared<State>()) {}

FakeDxgiBackend::~FakeDxgiBackend() = default;

std::vector<FakeDxgiBackend::Adapter>& FakeDxgiBackend::adapters()
{
    return state_->adapters;
}

FakeDxgiBackend::Failures& FakeDxgiBackend::failures()
{
    return state_->failures;
}

const FakeDxgiBackend::Counters& FakeDxgiBackend::counters() const
{
    return state_->counters;
}

// The indices are not checked: a frame for an output that does not exist simply waits in its
// queue.
void FakeDxgiBackend::pushFrame(size_t adapter, size_t output, Frame frame)
{
    state_->frames[{adapter, output}].push_back(std::move(frame));
}

// static
std::vector<uint8_t> FakeDxgiBackend::solidImage(const Size& size, uint32_t argb)
{
    std::vector<uint8_t> image(static_cast<size_t>(size.width()) * size.height() * 4);
    // Copies the value in native byte order: on a little-endian machine 0xFF112233 becomes the
    // bytes 33 22 11 FF, the B8G8R8A8 layout.
    for (size_t i = 0; i < image.size(); i += 4)
        std::memcpy(&image[i], &argb, 4);
    return image;
}

HRESULT FakeDxgiBackend::createFactory(std::shared_ptr<DxgiFactory1>* factory)
{
    if (FAILED(state_->failures.create_factory))
        return state_->failures.create_factory;
    *factory = std::make_shared<FakeFactory>(state_);
    return S_OK;
}

HRESULT FakeDxgiBackend::createDevice(DxgiAdapter* adapter, uint32_t /* flags */,
                                      std::shared_ptr<D3d11Device>* device,
                                      D3D_FEATURE_LEVEL* feature_level,
                                      std::shared_ptr<D3d11DeviceContext>* context)
{
    // Gives null for a null adapter or one not made by this backend, and both are refused, as the
    // index is needed to find the description.
    auto* fake = dynamic_cast<FakeAdapter*>(adapter);
    if (!fake)
        return E_INVALIDARG;
    const Adapter& described = state_->adapters[fake->index()];
    if (FAILED(described.create_device_result))
        return described.create_device_result;
    *device = std::make_shared<FakeDevice>(state_, fake->index());
    *context = std::make_shared<FakeContext>();
    *feature_level = described.feature_level;
    return S_OK;
}

} // namespace base::test
