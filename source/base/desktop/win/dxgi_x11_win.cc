/*
 * Presents an X display through DXGI and Direct3D 11 style interfaces, so that screen frames are
 * fetched by acquire, copy, map, unmap and release. The backend opens one connection for a
 * factory, whose adapter enumerates monitors as outputs, and another for a device. An output
 * checks that the device belongs to its display, then makes a duplication, which waits for changes
 * and hands out images that hold no pixels, just a frame identity and the changed areas. Copying
 * such an image into a staging texture is what reads the screen, and the identity decides whether
 * a partial read is enough.
 */
#include "base/desktop/win/dxgi_x11_win.h"

#include "base/desktop/x11/screen_changes.h"
#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/x11/connection.h"
#include "base/x11/monitors.h"
#include "base/x11/shm_image.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

namespace base::win {

namespace {

// Starts at 1 because a staging texture uses duplication id 0 for "holds no known frame". Atomic,
// so duplications made on different threads still get distinct ids.
std::atomic<uint64_t> g_next_duplication_id{1};

// Steady time in units of 100 ns: 1 ms is 1,000,000 ns and gives 10,000. The clock's epoch is
// arbitrary, so differences between two values are meaningful, not a value by itself.
int64_t now100ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           100;
}

struct Monitor
{
    std::wstring name;
    Rect rect;
};

// The outputs: the X server's monitors in its order.
std::vector<Monitor> outputMonitors(x11::Connection* connection)
{
    std::vector<Monitor> monitors;
    for (const x11::Monitor& monitor : x11::queryMonitors(connection))
        monitors.push_back({wideFromUtf8(monitor.name), monitor.rect});
    return monitors;
}

D3D11_TEXTURE2D_DESC textureDesc(const Size& size, DXGI_FORMAT format, uint32_t usage,
                                 uint32_t cpu_access_flags)
{
    D3D11_TEXTURE2D_DESC desc;
    desc.width = static_cast<uint32_t>(size.width());
    desc.height = static_cast<uint32_t>(size.height());
    desc.mip_levels = 1;
    desc.array_size = 1;
    desc.format = format;
    desc.sample_count = 1;
    desc.sample_quality = 0;
    desc.usage = usage;
    desc.cpu_access_flags = cpu_access_flags;
    return desc;
}

// One duplicated desktop image: which frame of which duplication it is and what changed in it.
class X11DesktopImage final : public DxgiResource,
                              public D3d11Texture2D,
                              public std::enable_shared_from_this<X11DesktopImage>
{
public:
    // The dirty rectangles are the image's own copy, so an image still held after releaseFrame
    // keeps its list when the duplication clears its own.
    X11DesktopImage(uint64_t duplication_id, uint64_t serial, const Rect& output_rect,
                    DXGI_FORMAT format, std::vector<Rect> dirty_rects)
        : duplication_id_(duplication_id),
          serial_(serial),
          output_rect_(output_rect),
          format_(format),
          dirty_rects_(std::move(dirty_rects))
    {}

    // The resource and the texture are one object under two interfaces. shared_from_this needs the
    // image to be owned by a shared_ptr, which acquireNextFrame ensures with make_shared.
    HRESULT queryTexture(std::shared_ptr<D3d11Texture2D>* texture) override
    {
        *texture = shared_from_this();
        return S_OK;
    }

    void getDesc(D3D11_TEXTURE2D_DESC* desc) const override
    {
        *desc = textureDesc(output_rect_.size(), format_, D3D11_USAGE_DEFAULT, 0);
    }

    HRESULT querySurface(std::shared_ptr<DxgiSurface>* surface) override
    {
        // The desktop image lives on the "GPU": only a staging copy can be mapped.
        surface->reset();
        return E_NOINTERFACE;
    }

    uint64_t duplicationId() const { return duplication_id_; }
    uint64_t serial() const { return serial_; }
    const Rect& outputRect() const { return output_rect_; }
    const std::vector<Rect>& dirtyRects() const { return dirty_rects_; }

private:
    const uint64_t duplication_id_;
    const uint64_t serial_;
    const Rect output_rect_;
    const DXGI_FORMAT format_;
    const std::vector<Rect> dirty_rects_;
};

// A texture the CPU reads: an MIT-SHM image on the device's connection.
class X11StagingTexture final : public D3d11Texture2D,
                                public DxgiSurface,
                                public std::enable_shared_from_this<X11StagingTexture>
{
public:
    X11StagingTexture(std::shared_ptr<x11::Connection> connection, const D3D11_TEXTURE2D_DESC& desc,
                      std::unique_ptr<x11::ShmImage> image)
        : connection_(std::move(connection)), desc_(desc), image_(std::move(image))
    {}

    ~X11StagingTexture() override
    {
        // The image must go before the connection it was attached on.
        image_.reset();
    }

    void getDesc(D3D11_TEXTURE2D_DESC* desc) const override { *desc = desc_; }

    HRESULT querySurface(std::shared_ptr<DxgiSurface>* surface) override
    {
        *surface = shared_from_this();
        return S_OK;
    }

    // The pointer handed out refers to the image's own memory, not to a copy. One mapping at a
    // time: a second map without unmap is an invalid call. A failed map leaves mapped_ false, so
    // it must not be paired with an unmap.
    HRESULT map(DXGI_MAPPED_RECT* rect, uint32_t flags) override
    {
        if (mapped_)
            return DXGI_ERROR_INVALID_CALL;
        if (!(flags & DXGI_MAP_READ))
            return E_INVALIDARG;
        if (!copy_complete_)
            return DXGI_ERROR_DEVICE_REMOVED;
        rect->pitch = image_->stride();
        rect->bits = image_->data();
        mapped_ = true;
        return S_OK;
    }

    HRESULT unmap() override
    {
        if (!mapped_)
            return DXGI_ERROR_INVALID_CALL;
        mapped_ = false;
        return S_OK;
    }

    // Brings the image up to |source|: after a copy of the previous frame of the same
    // duplication only the frame's changed areas are read, otherwise all of it. A read that
    // fails (the server gone) leaves the image partly old, where the frame's dirty rectangles no
    // longer tell what differs from the copy before: mapping it then fails, as mapping does on a
    // lost device, so no picture is made of it.
    void copyFrom(const X11DesktopImage& source)
    {
        if (source.outputRect().size() != image_->size())
            return;
        // The dirty rectangles describe the step from the preceding serial. With frame 4 held,
        // frame 5 of the same duplication needs just its changed areas; frame 6 needs a whole
        // read, since the areas of frame 5 were missed. Copying frame 5 a second time also reads
        // everything.
        const bool follows =
            synced_duplication_ == source.duplicationId() && synced_serial_ + 1 == source.serial();
        // Forgotten before the read, so that a failed read leaves no frame to build on and the
        // next copy reads the whole image.
        synced_duplication_ = 0;
        const Point origin = source.outputRect().topLeft();
        copy_complete_ = follows ? x11::readChangedRects(image_.get(), origin, source.dirtyRects())
                                 : image_->get(origin);
        if (copy_complete_)
        {
            // Recorded after a successful read, which makes this frame the base for the next
            // partial one.
            synced_duplication_ = source.duplicationId();
            synced_serial_ = source.serial();
        }
    }

private:
    std::shared_ptr<x11::Connection> connection_;
    const D3D11_TEXTURE2D_DESC desc_;
    std::unique_ptr<x11::ShmImage> image_;
    bool mapped_ = false;
    // False after a copy whose read failed, until a copy succeeds.
    bool copy_complete_ = true;
    uint64_t synced_duplication_ = 0;
    uint64_t synced_serial_ = 0;
};

// Keeps no state: the casts find out whether both textures are of this backend's kinds, and a null
// or foreign texture makes the copy a no-op. The copy is done when the call returns, so the
// staging texture can be mapped right after it.
class X11DeviceContext final : public D3d11DeviceContext
{
public:
    void copyResource(D3d11Texture2D* destination, D3d11Texture2D* source) override
    {
        auto* staging = dynamic_cast<X11StagingTexture*>(destination);
        auto* image = dynamic_cast<X11DesktopImage*>(source);
        // Direct3D ignores a copy between textures that do not match; so do we.
        if (staging && image)
            staging->copyFrom(*image);
    }
};

class X11Device final : public D3d11Device
{
public:
    explicit X11Device(std::shared_ptr<x11::Connection> connection)
        : connection_(std::move(connection))
    {}

    HRESULT createTexture2D(const D3D11_TEXTURE2D_DESC& desc,
                            std::shared_ptr<D3d11Texture2D>* texture) override
    {
        // Cleared first, so that the failure returns below leave the caller with a null texture.
        texture->reset();
        const Size size(static_cast<int32_t>(desc.width), static_cast<int32_t>(desc.height));
        // Accepts just what a staging image can be: CPU-readable, 32-bit BGRA, one mip level, one
        // slice, not empty. The INT32_MAX limits matter because Size holds signed values, and a
        // larger width would not survive the cast above.
        if (desc.usage != D3D11_USAGE_STAGING || !(desc.cpu_access_flags & D3D11_CPU_ACCESS_READ) ||
            desc.format != DXGI_FORMAT_B8G8R8A8_UNORM || desc.mip_levels != 1 ||
            desc.array_size != 1 || size.isEmpty() || desc.width > INT32_MAX ||
            desc.height > INT32_MAX)
        {
            return E_INVALIDARG;
        }
        // A failure is told apart by the connection's state: a broken one means the device is
        // gone, otherwise the image could not be had. The texture shares ownership of the
        // connection and may therefore outlive the device.
        std::unique_ptr<x11::ShmImage> image =
            x11::ShmImage::create(connection_.get(), size, x11::ShmImage::Reads::kWholeAndAreas);
        if (!image)
            return connection_->isBroken() ? DXGI_ERROR_DEVICE_REMOVED : E_OUTOFMEMORY;
        *texture = std::make_shared<X11StagingTexture>(connection_, desc, std::move(image));
        return S_OK;
    }

    HRESULT queryDxgiDevice(std::shared_ptr<DxgiDevice>* device) override
    {
        *device = std::make_shared<DxgiDevice>();
        return S_OK;
    }

    const std::string& displayName() const { return connection_->displayName(); }

private:
    std::shared_ptr<x11::Connection> connection_;
};

// One frame is out at a time: acquireNextFrame sets acquired_, the getters for shape, move and
// dirty rectangles demand it, and releaseFrame clears it. Pointer news is gathered in
// pointer_moved_ and shape_pending_ until a frame reports it.
class X11Duplication final : public DxgiOutputDuplication
{
public:
    // Null when the display cannot be opened or lacks DAMAGE or XFIXES.
    static std::unique_ptr<X11Duplication> create(const std::string& display_name,
                                                  const Rect& output_rect)
    {
        std::unique_ptr<x11::ScreenChanges> changes =
            x11::ScreenChanges::create(display_name, output_rect);
        if (!changes)
            return nullptr;
        // Plain new, because make_unique cannot reach the private constructor.
        return std::unique_ptr<X11Duplication>(new X11Duplication(std::move(changes)));
    }

    void getDesc(DXGI_OUTDUPL_DESC* desc) const override
    {
        const Rect& output_rect = changes_->area();
        desc->mode_desc.width = static_cast<uint32_t>(output_rect.width());
        desc->mode_desc.height = static_cast<uint32_t>(output_rect.height());
        desc->mode_desc.format = format_;
        desc->rotation = DXGI_MODE_ROTATION_IDENTITY;
        desc->desktop_image_in_system_memory = false;
    }

    HRESULT acquireNextFrame(uint32_t timeout_ms, DXGI_OUTDUPL_FRAME_INFO* frame_info,
                             std::shared_ptr<DxgiResource>* resource) override
    {
        *frame_info = DXGI_OUTDUPL_FRAME_INFO();
        // Reset ahead of the acquired_ test, so even a refused call leaves no stale resource with
        // the caller.
        resource->reset();
        if (acquired_)
            return DXGI_ERROR_INVALID_CALL;

        // Fixed once for the whole call: wake-ups that bring nothing to report do not extend the
        // timeout.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Changes are collected before the clock is looked at, so a timeout of 0 still polls once.
        // A lost screen is tested ahead of changed areas, because no frame should be built from
        // it.
        for (;;)
        {
            changes_->collect();
            if (changes_->lost())
                return DXGI_ERROR_ACCESS_LOST;
            if (changes_->hasChangedRects())
                break;
            pointer_moved_ |= changes_->takePointerMoved();
            shape_pending_ |= takeShape();
            if (pointer_moved_ || shape_pending_)
                break;
            // The cast drops fractions: with 0.6 ms left the count is 0 and the call times out
            // instead of waiting for zero milliseconds.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return DXGI_ERROR_WAIT_TIMEOUT;
            // Why the wait ended does not matter, since the next round collects and tests
            // everything again.
            changes_->wait(left);
        }
        // Leaving the loop on changed areas skips the pointer checks, so they are made here to put
        // pointer news into the same frame. The |= keeps what the loop may have taken already, and
        // unlike || it runs takeShape even when the flag is set.
        pointer_moved_ |= changes_->takePointerMoved();
        shape_pending_ |= takeShape();

        const Rect& output_rect = changes_->area();
        const int64_t now = now100ns();
        frame_dirty_ = changes_->takeChangedRects();
        // A frame with pointer news alone has no image and does not advance serial_. The next
        // image therefore still directly follows the last one, and a staging texture can go on
        // with partial reads.
        if (!frame_dirty_.empty())
        {
            frame_info->accumulated_frames = 1;
            frame_info->last_present_time = now;
            // In bytes, not rectangles, and equal to what getFrameDirtyRects will require; move
            // rectangles add nothing.
            frame_info->total_metadata_buffer_size =
                static_cast<uint32_t>(frame_dirty_.size() * sizeof(Rect));
            *resource = std::make_shared<X11DesktopImage>(id_, ++serial_, output_rect, format_,
                                                          frame_dirty_);
        }
        if (pointer_moved_ || shape_pending_)
            frame_info->last_mouse_update_time = now;
        const Point& pointer = changes_->pointer();
        frame_info->pointer_position.visible = output_rect.contains(pointer.x(), pointer.y());
        // The top left corner of the shape relative to the output, not the hot spot. With the
        // pointer at (1930, 50), hot spot (4, 4) and an output starting at (1920, 0), this is (6,
        // 46). It goes negative close to the left or top edge: x = 1921 gives -3.
        frame_info->pointer_position.position =
            Point(pointer.x() - shape_info_.hot_spot.x() - output_rect.left(),
                  pointer.y() - shape_info_.hot_spot.y() - output_rect.top());
        // Set for a new shape alone, which tells the caller when fetching it is worthwhile.
        if (shape_pending_)
            frame_info->pointer_shape_buffer_size = static_cast<uint32_t>(shape_.size());
        // Cleared once the frame has reported them; the early returns above do not reach this
        // point.
        pointer_moved_ = false;
        shape_pending_ = false;
        acquired_ = true;
        return S_OK;
    }

    // The required size is stored before the buffer is checked, so a caller can ask with a small
    // buffer, get DXGI_ERROR_MORE_DATA and retry with the right size. It serves the last shape
    // taken, even if this frame brought no new one.
    HRESULT getFramePointerShape(uint32_t buffer_size, void* buffer, uint32_t* required_size,
                                 DXGI_OUTDUPL_POINTER_SHAPE_INFO* shape_info) override
    {
        if (!acquired_)
            return DXGI_ERROR_INVALID_CALL;
        *required_size = static_cast<uint32_t>(shape_.size());
        if (buffer_size < shape_.size())
            return DXGI_ERROR_MORE_DATA;
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!shape_.empty())
            std::memcpy(buffer, shape_.data(), shape_.size());
        *shape_info = shape_info_;
        return S_OK;
    }

    // Needs an acquired frame like the other getters, then reports zero bytes: moved content
    // appears among the dirty rectangles instead.
    HRESULT getFrameMoveRects(uint32_t /* buffer_size */, DXGI_OUTDUPL_MOVE_RECT* /* buffer */,
                              uint32_t* required_size) override
    {
        if (!acquired_)
            return DXGI_ERROR_INVALID_CALL;
        *required_size = 0;
        return S_OK;
    }

    HRESULT getFrameDirtyRects(uint32_t buffer_size, Rect* buffer, uint32_t* required_size) override
    {
        if (!acquired_)
            return DXGI_ERROR_INVALID_CALL;
        // Both sizes are in bytes, so the caller divides by sizeof(Rect) to get the number of
        // rectangles. A frame with pointer news alone needs 0 bytes.
        const size_t bytes = frame_dirty_.size() * sizeof(Rect);
        *required_size = static_cast<uint32_t>(bytes);
        if (buffer_size < bytes)
            return DXGI_ERROR_MORE_DATA;
        std::copy(frame_dirty_.begin(), frame_dirty_.end(), buffer);
        return S_OK;
    }

    HRESULT mapDesktopSurface(DXGI_MAPPED_RECT* /* rect */) override
    {
        return DXGI_ERROR_UNSUPPORTED;
    }

    HRESULT unMapDesktopSurface() override { return DXGI_ERROR_UNSUPPORTED; }

    // The frame is given back even when the result is DXGI_ERROR_ACCESS_LOST, so the caller must
    // not release it again.
    HRESULT releaseFrame() override
    {
        if (!acquired_)
            return DXGI_ERROR_INVALID_CALL;
        acquired_ = false;
        frame_dirty_.clear();
        return changes_->lost() ? DXGI_ERROR_ACCESS_LOST : S_OK;
    }

private:
    explicit X11Duplication(std::unique_ptr<x11::ScreenChanges> changes)
        : changes_(std::move(changes)),
          id_(g_next_duplication_id++),
          format_(x11::ScreenChanges::hasArgbPixels(changes_->connection())
                      ? DXGI_FORMAT_B8G8R8A8_UNORM
                      : DXGI_FORMAT_UNKNOWN)
    {}

    // Takes a new pointer shape into the duplication's own copy; whether there was one.
    bool takeShape()
    {
        if (!changes_->takeShapeChanged())
            return false;
        shape_ = changes_->shape();
        const Size& size = changes_->shapeSize();
        shape_info_.type = DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR;
        shape_info_.width = static_cast<uint32_t>(size.width());
        shape_info_.height = static_cast<uint32_t>(size.height());
        // Four bytes per pixel with no row padding: a shape 24 pixels wide has a pitch of 96.
        shape_info_.pitch = shape_info_.width * 4;
        // Kept after the shape was reported, because later frames still subtract it to place the
        // pointer.
        shape_info_.hot_spot = changes_->shapeHotspot();
        return true;
    }

    std::unique_ptr<x11::ScreenChanges> changes_;
    const uint64_t id_;
    // DXGI_FORMAT_UNKNOWN when the screen's pixels are not laid out as ARGB; getDesc and the
    // images both pass it on.
    const DXGI_FORMAT format_;

    bool acquired_ = false;
    // Serial of the latest image. It is raised before use, so the first image has serial 1.
    uint64_t serial_ = 0;
    std::vector<Rect> frame_dirty_;

    bool shape_pending_ = false;
    std::vector<uint8_t> shape_;
    DXGI_OUTDUPL_POINTER_SHAPE_INFO shape_info_;
    bool pointer_moved_ = false;
};

// A snapshot of one monitor taken at enumeration. Later layout changes do not reach it, and
// duplicateOutput uses the stored rectangle, so outputs have to be enumerated again after such a
// change.
class X11Output final : public DxgiOutput1, public std::enable_shared_from_this<X11Output>
{
public:
    X11Output(std::string display_name, const Monitor& monitor)
        : display_name_(std::move(display_name))
    {
        desc_.device_name = monitor.name;
        desc_.desktop_coordinates = monitor.rect;
        desc_.attached_to_desktop = true;
        desc_.rotation = DXGI_MODE_ROTATION_IDENTITY;
    }

    HRESULT getDesc(DXGI_OUTPUT_DESC* desc) override
    {
        *desc = desc_;
        return S_OK;
    }

    HRESULT queryOutput1(std::shared_ptr<DxgiOutput1>* output) override
    {
        *output = shared_from_this();
        return S_OK;
    }

    HRESULT duplicateOutput(D3d11Device* device,
                            std::shared_ptr<DxgiOutputDuplication>* duplication) override
    {
        duplication->reset();
        auto* x11_device = dynamic_cast<X11Device*>(device);
        // The rectangle has a meaning on this output's display alone, so a device of another
        // backend or another display is refused.
        if (!x11_device || x11_device->displayName() != display_name_)
            return E_INVALIDARG;
        std::unique_ptr<X11Duplication> made =
            X11Duplication::create(display_name_, desc_.desktop_coordinates);
        if (!made)
            return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
        *duplication = std::move(made);
        return S_OK;
    }

private:
    std::string display_name_;
    DXGI_OUTPUT_DESC desc_;
};

class X11Adapter final : public DxgiAdapter
{
public:
    explicit X11Adapter(std::shared_ptr<x11::Connection> connection)
        : connection_(std::move(connection))
    {}

    HRESULT getDesc(DXGI_ADAPTER_DESC* desc) override
    {
        // ServerVendor returns a string that belongs to Xlib; it is copied here and must not be
        // freed.
        desc->description = wideFromUtf8(std::string(ServerVendor(connection_->display())) + " (" +
                                         connection_->displayName() + ")");
        return S_OK;
    }

    HRESULT enumOutputs(uint32_t index, std::shared_ptr<DxgiOutput>* output) override
    {
        output->reset();
        // Tested first, so that a dead connection is not mistaken for the end of the list, which
        // is DXGI_ERROR_NOT_FOUND.
        if (connection_->isBroken())
            return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
        // Queried anew for each call, so an index can mean another monitor if the layout changes
        // during enumeration.
        const std::vector<Monitor> monitors = outputMonitors(connection_.get());
        if (index >= monitors.size())
            return DXGI_ERROR_NOT_FOUND;
        *output = std::make_shared<X11Output>(connection_->displayName(), monitors[index]);
        return S_OK;
    }

    const std::shared_ptr<x11::Connection>& connection() const { return connection_; }

private:
    std::shared_ptr<x11::Connection> connection_;
};

class X11Factory final : public DxgiFactory1
{
public:
    explicit X11Factory(std::shared_ptr<x11::Connection> connection)
        : connection_(std::move(connection))
    {}

    // Index 0 is the one adapter, and DXGI_ERROR_NOT_FOUND from 1 on ends a caller's loop. Each
    // call makes a new adapter object over the same shared connection.
    HRESULT enumAdapters(uint32_t index, std::shared_ptr<DxgiAdapter>* adapter) override
    {
        adapter->reset();
        if (index > 0)
            return DXGI_ERROR_NOT_FOUND;
        *adapter = std::make_shared<X11Adapter>(connection_);
        return S_OK;
    }

private:
    std::shared_ptr<x11::Connection> connection_;
};

} // namespace

DxgiX11BackendWin::DxgiX11BackendWin(std::string display_name)
    : display_name_(std::move(display_name))
{}

// When the display cannot be opened, |factory| is left as it was.
HRESULT DxgiX11BackendWin::createFactory(std::shared_ptr<DxgiFactory1>* factory)
{
    std::shared_ptr<x11::Connection> connection = x11::Connection::open(display_name_);
    if (!connection)
        return E_FAIL;
    *factory = std::make_shared<X11Factory>(std::move(connection));
    return S_OK;
}

// The three results are written together at the end, so a failure leaves them untouched. The
// device is opened under the adapter's display name, which duplicateOutput later compares with the
// output's.
HRESULT DxgiX11BackendWin::createDevice(DxgiAdapter* adapter, uint32_t /* flags */,
                                        std::shared_ptr<D3d11Device>* device,
                                        D3D_FEATURE_LEVEL* feature_level,
                                        std::shared_ptr<D3d11DeviceContext>* context)
{
    auto* x11_adapter = dynamic_cast<X11Adapter*>(adapter);
    if (!x11_adapter)
        return E_INVALIDARG;
    if (x11_adapter->connection()->isBroken())
        return DXGI_ERROR_DEVICE_REMOVED;
    // The device reads through a connection of its own: its MIT-SHM images must not depend on
    // the factory staying alive.
    std::shared_ptr<x11::Connection> connection =
        x11::Connection::open(x11_adapter->connection()->displayName());
    if (!connection)
        return DXGI_ERROR_DEVICE_REMOVED;
    *device = std::make_shared<X11Device>(std::move(connection));
    *context = std::make_shared<X11DeviceContext>();
    *feature_level = D3D_FEATURE_LEVEL_11_1;
    return S_OK;
}

} // namespace base::win
