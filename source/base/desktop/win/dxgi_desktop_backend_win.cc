/*
 * Answers the DXGI and Direct3D 11 calls of desktop duplication from a DesktopBackend's monitors
 * and frame sources, with every picture in ordinary memory. Control runs from createDxgiFactory1
 * to a factory, its one adapter and that adapter's outputs; d3d11CreateDevice makes a device on
 * the adapter, and duplicateOutput brings device and output together. A duplication, its desktop
 * images and the staging textures copied from them share one DuplicationPictures, so they show the
 * same Frame, which the next acquire changes in place. The order for a frame is acquireNextFrame,
 * copyResource, map, read, unmap, releaseFrame.
 */
#include "base/desktop/win/dxgi_desktop_backend_win.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/frame_aligned.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/pixel_format.h"
#include "base/desktop/region.h"
#include "base/strings/unicode.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace base::win {

namespace {

// How often a duplication asked to wait for a frame looks at its source again: sources read when
// asked tell of no change by themselves. The capturer asks without waiting; only tests wait.
constexpr std::chrono::milliseconds kWaitPollInterval{2};

// Counts 100-nanosecond units on the steady clock, so 1 ms is 10,000. The values order frames and
// measure intervals but are no time of day.
int64_t now100ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           100;
}

// Describes a plain texture: one mip level, one array slice, no multisampling. The casts expect a
// size that is not negative.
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

// The pictures of one duplication: its source and the picture it holds, kept up to date with
// what changed, which the duplication's desktop images copy from.
struct DuplicationPictures
{
    // Set by BackendDuplication::create and not null once a duplication exists. Staging textures
    // ask it too, to learn whether it has ended.
    std::unique_ptr<FrameSource> source;
    // Allocated once at the output's size and then updated in place; its updatedRegion is where
    // acquireNextFrame looks for what changed.
    std::unique_ptr<Frame> picture;
};

// One duplicated desktop image: the duplication's pictures as of the frame.
class BackendDesktopImage final : public DxgiResource,
                                  public D3d11Texture2D,
                                  public std::enable_shared_from_this<BackendDesktopImage>
{
public:
    BackendDesktopImage(std::shared_ptr<DuplicationPictures> pictures, DXGI_FORMAT format)
        : pictures_(std::move(pictures)), format_(format)
    {}

    // Resource and texture are one object, so this hands out another reference to it.
    // shared_from_this needs a shared_ptr to own the object already, which make_shared in
    // acquireNextFrame sees to.
    HRESULT queryTexture(std::shared_ptr<D3d11Texture2D>* texture) override
    {
        *texture = shared_from_this();
        return S_OK;
    }

    void getDesc(D3D11_TEXTURE2D_DESC* desc) const override
    {
        *desc = textureDesc(pictures_->picture->size(), format_, D3D11_USAGE_DEFAULT, 0);
    }

    HRESULT querySurface(std::shared_ptr<DxgiSurface>* surface) override
    {
        // The desktop image lives on the "GPU": only a staging copy can be mapped.
        surface->reset();
        return E_NOINTERFACE;
    }

    // Borrowed, for a look during a call; whoever keeps the pictures takes sharedPictures()
    // instead.
    DuplicationPictures* pictures() const { return pictures_.get(); }
    const std::shared_ptr<DuplicationPictures>& sharedPictures() const { return pictures_; }

private:
    // Shared ownership lets an image outlive its duplication.
    const std::shared_ptr<DuplicationPictures> pictures_;
    const DXGI_FORMAT format_;
};

// A texture the CPU reads. Copying a desktop image into it makes it show the duplication's picture
// itself, which stays as it is until the duplication's next frame: DXGI's consumers map and read
// a staging copy before they acquire the next frame, so no copy is made. Before its first copy it
// shows a frame of its own.
class BackendStagingTexture final : public D3d11Texture2D,
                                    public DxgiSurface,
                                    public std::enable_shared_from_this<BackendStagingTexture>
{
public:
    // |frame| must not be null: map shows it until the first copy, and copyFrom compares sizes
    // with it for as long as the texture lives.
    BackendStagingTexture(const D3D11_TEXTURE2D_DESC& desc, std::unique_ptr<Frame> frame)
        : desc_(desc), frame_(std::move(frame))
    {}

    void getDesc(D3D11_TEXTURE2D_DESC* desc) const override { *desc = desc_; }

    HRESULT querySurface(std::shared_ptr<DxgiSurface>* surface) override
    {
        *surface = shared_from_this();
        return S_OK;
    }

    // Hands out the address of the shown frame's own memory. The order of the checks decides the
    // error: already mapped, then not asked for reading, then a copy that failed. A failed call
    // leaves the texture unmapped, so no unmap is owed.
    HRESULT map(DXGI_MAPPED_RECT* rect, uint32_t flags) override
    {
        if (mapped_)
            return DXGI_ERROR_INVALID_CALL;
        if (!(flags & DXGI_MAP_READ))
            return E_INVALIDARG;
        if (!copy_complete_)
            return DXGI_ERROR_DEVICE_REMOVED;
        const Frame& shown = pictures_ ? *pictures_->picture : *frame_;
        // Taken from the frame that is shown: the texture's own frame and the duplication's
        // picture are separate allocations, and rows have to be stepped by the stride of the one
        // handed out.
        rect->pitch = shown.stride();
        rect->bits = shown.frameData();
        mapped_ = true;
        return S_OK;
    }

    // Ends the mapping and nothing else: mapping again without a copy in between shows the same
    // frame.
    HRESULT unmap() override
    {
        if (!mapped_)
            return DXGI_ERROR_INVALID_CALL;
        mapped_ = false;
        return S_OK;
    }

    // Makes the texture show |source|'s picture. A source that ended since the frame was
    // acquired (the server gone) gives no copy: mapping the texture then fails, as mapping does
    // on a lost device, so no picture is made of what the screen no longer shows.
    void copyFrom(const BackendDesktopImage& source)
    {
        // A mismatch leaves the texture as it was, copy_complete_ included. Copying a 960 × 1080
        // image into a 1920 × 1080 texture does nothing, and a map afterwards shows the former
        // content.
        if (source.pictures()->picture->size() != frame_->size())
            return;
        copy_complete_ = !source.pictures()->source->ended();
        // After a failed copy pictures_ may still hold those of an earlier one, but map refuses
        // before it looks at them.
        if (copy_complete_)
            pictures_ = source.sharedPictures();
    }

private:
    const D3D11_TEXTURE2D_DESC desc_;
    // Kept after the first copy too, for the size that copyFrom compares with.
    std::unique_ptr<Frame> frame_;
    // The duplication's pictures after a copy.
    std::shared_ptr<DuplicationPictures> pictures_;
    bool mapped_ = false;
    // False after a copy whose source had ended, until a copy succeeds.
    bool copy_complete_ = true;
};

// Keeps no state. copyResource returns nothing, so how a copy went is remembered in the staging
// texture and comes out when that is mapped.
class BackendDeviceContext final : public D3d11DeviceContext
{
public:
    void copyResource(D3d11Texture2D* destination, D3d11Texture2D* source) override
    {
        // A null pointer or a texture of another class gives null here. The casts also fix the
        // direction: from a desktop image into a staging texture.
        auto* staging = dynamic_cast<BackendStagingTexture*>(destination);
        auto* image = dynamic_cast<BackendDesktopImage*>(source);
        // Direct3D ignores a copy between textures that do not match; so do we.
        if (staging && image)
            staging->copyFrom(*image);
    }
};

// Makes the staging textures and carries the backend it was made for, by which duplicateOutput
// tells whether device and output belong together.
class BackendDevice final : public D3d11Device
{
public:
    explicit BackendDevice(std::shared_ptr<DesktopBackend> backend) : backend_(std::move(backend))
    {}

    HRESULT createTexture2D(const D3D11_TEXTURE2D_DESC& desc,
                            std::shared_ptr<D3d11Texture2D>* texture) override
    {
        // Cleared first, so that the caller finds null after each failure below.
        texture->reset();
        // These casts come before the range check: a width above INT32_MAX may turn negative here,
        // but the check below refuses it before the size is used.
        const Size size(static_cast<int32_t>(desc.width), static_cast<int32_t>(desc.height));
        // Accepts just what a desktop image can be copied into: a staging texture the CPU may
        // read, 32-bit BGRA, one level, one slice. A width or height of 0 is refused as empty.
        if (desc.usage != D3D11_USAGE_STAGING || !(desc.cpu_access_flags & D3D11_CPU_ACCESS_READ) ||
            desc.format != DXGI_FORMAT_B8G8R8A8_UNORM || desc.mip_levels != 1 ||
            desc.array_size != 1 || size.isEmpty() || desc.width > INT32_MAX ||
            desc.height > INT32_MAX)
        {
            return E_INVALIDARG;
        }
        // A 32-bit ARGB pixel on a little-endian machine lies in memory as blue, green, red,
        // alpha, the order that B8G8R8A8 names. Null becomes an error code for the caller.
        std::unique_ptr<Frame> frame = FrameAligned::tryCreate(size, PixelFormat::ARGB());
        if (!frame)
            return E_OUTOFMEMORY;
        *texture = std::make_shared<BackendStagingTexture>(desc, std::move(frame));
        return S_OK;
    }

    HRESULT queryDxgiDevice(std::shared_ptr<DxgiDevice>* device) override
    {
        *device = std::make_shared<DxgiDevice>();
        return S_OK;
    }

    // For comparing by address with an output's backend.
    const DesktopBackend* backend() const { return backend_.get(); }

private:
    std::shared_ptr<DesktopBackend> backend_;
};

// Turns a source that is asked for updates into DXGI's frames. acquireNextFrame and releaseFrame
// alternate, and the getters of the pointer shape, move and dirty rectangles answer only between
// the two. An acquire that fails or times out holds no frame, so nothing has to be released after
// it.
class BackendDuplication final : public DxgiOutputDuplication
{
public:
    // Null when the backend gives no frames of |monitor_id| over |output_rect| (the monitors
    // changed since the output was listed).
    static std::unique_ptr<BackendDuplication> create(DesktopBackend* backend, int64_t monitor_id,
                                                      const Rect& output_rect)
    {
        auto pictures = std::make_shared<DuplicationPictures>();
        pictures->source = backend->createFrameSource(monitor_id);
        // Position counts as well as size: a monitor that moved from x 0 to x 960 is refused
        // although its pixels would still fit, since the caller would place them wrongly.
        if (!pictures->source || pictures->source->rect() != output_rect)
            return nullptr;
        pictures->picture = FrameAligned::tryCreate(output_rect.size(), PixelFormat::ARGB());
        if (!pictures->picture)
            return nullptr;
        // The constructor is private, out of make_unique's reach, so that a duplication exists
        // only with a source and a picture.
        return std::unique_ptr<BackendDuplication>(new BackendDuplication(std::move(pictures)));
    }

    void getDesc(DXGI_OUTDUPL_DESC* desc) const override
    {
        const Size& size = pictures_->picture->size();
        desc->mode_desc.width = static_cast<uint32_t>(size.width());
        desc->mode_desc.height = static_cast<uint32_t>(size.height());
        desc->mode_desc.format = DXGI_FORMAT_B8G8R8A8_UNORM;
        desc->rotation = DXGI_MODE_ROTATION_IDENTITY;
        // Sends the caller by way of a staging texture, in keeping with mapDesktopSurface's
        // answer.
        desc->desktop_image_in_system_memory = false;
    }

    // Asks the source until there is something to tell, the source ends or |timeout_ms| runs out.
    // It asks at least once, so a timeout of 0 is a plain poll. Image and pointer are told apart:
    // a frame with pointer news alone returns S_OK with a null |resource| and no dirty rectangles.
    HRESULT acquireNextFrame(uint32_t timeout_ms, DXGI_OUTDUPL_FRAME_INFO* frame_info,
                             std::shared_ptr<DxgiResource>* resource) override
    {
        *frame_info = DXGI_OUTDUPL_FRAME_INFO();
        resource->reset();
        // Another update would change the picture under the frame still held. |frame_info| and
        // |resource| are cleared even then.
        if (acquired_)
            return DXGI_ERROR_INVALID_CALL;

        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Points into the picture, so it shows the outcome of each updateFrame below without being
        // fetched again.
        Region* changed = pictures_->picture->updatedRegion();
        for (;;)
        {
            const FrameSource::Result result =
                pictures_->source->updateFrame(pictures_->picture.get());
            // These two are final: the caller has to duplicate the output again. A result that is
            // neither of them nor CAPTURED goes on to the deadline check and the source is asked
            // again.
            if (result == FrameSource::Result::PERMANENT_ERROR ||
                result == FrameSource::Result::STOPPED)
            {
                return DXGI_ERROR_ACCESS_LOST;
            }
            if (result == FrameSource::Result::CAPTURED)
            {
                // A source that tells nothing of its changes changed everywhere.
                if (!pictures_->source->reportsChanges())
                    *changed = Region(Rect::makeSize(pictures_->picture->size()));
                // Taken after each capture, even one without changed pixels, as the pointer alone
                // can make a frame.
                takePointer();
                if (!changed->isEmpty() || pointer_moved_ || shape_pending_)
                    break;
            }
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                return DXGI_ERROR_WAIT_TIMEOUT;
            // The sleep is cut to the time left: with 1 ms to go it asks for 1 ms instead of 2,
            // and the source is then looked at once more before the timeout is returned.
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(left, kWaitPollInterval));
        }

        // One reading for both times below, so an image and a pointer update of the same frame
        // carry equal times.
        const int64_t now = now100ns();
        // The rectangles are copied out, so that getFrameDirtyRects answers for this frame from a
        // list of its own.
        frame_dirty_.clear();
        for (Region::Iterator it(*changed); !it.isAtEnd(); it.advance())
            frame_dirty_.push_back(it.rect());
        if (!frame_dirty_.empty())
        {
            // Stays 1 however much was drawn since the last frame: no count of presents is kept.
            frame_info->accumulated_frames = 1;
            frame_info->last_present_time = now;
            // In bytes. There are no move rectangles to add, so dividing by sizeof(Rect) gives the
            // number of dirty ones.
            frame_info->total_metadata_buffer_size =
                static_cast<uint32_t>(frame_dirty_.size() * sizeof(Rect));
            *resource =
                std::make_shared<BackendDesktopImage>(pictures_, DXGI_FORMAT_B8G8R8A8_UNORM);
        }
        if (pointer_moved_ || shape_pending_)
            frame_info->last_mouse_update_time = now;
        frame_info->pointer_position.visible = pointer_.has_value();
        if (pointer_)
        {
            // The source gives the hotspot, DXGI wants the shape's top left corner: a pointer at
            // (100, 200) with the hotspot (2, 3) is told as (98, 197). Near the output's edge the
            // result can be negative: (1, 1) gives (-1, -2).
            frame_info->pointer_position.position = Point(pointer_->x() - shape_info_.hot_spot.x(),
                                                          pointer_->y() - shape_info_.hot_spot.y());
        }
        if (shape_pending_)
            frame_info->pointer_shape_buffer_size = static_cast<uint32_t>(shape_.size());
        // Cleared only here, once the news is in |frame_info|, so that the next frame does not
        // tell it again.
        pointer_moved_ = false;
        shape_pending_ = false;
        acquired_ = true;
        return S_OK;
    }

    // Gives the shape last taken, even if an earlier frame brought it. When the buffer is too
    // small only |required_size| is written, so the caller can enlarge it and ask again; an 8 × 8
    // shape needs 8 * 8 * 4 = 256 bytes.
    HRESULT getFramePointerShape(uint32_t buffer_size, void* buffer, uint32_t* required_size,
                                 DXGI_OUTDUPL_POINTER_SHAPE_INFO* shape_info) override
    {
        if (!acquired_)
            return DXGI_ERROR_INVALID_CALL;
        *required_size = static_cast<uint32_t>(shape_.size());
        if (buffer_size < shape_.size())
            return DXGI_ERROR_MORE_DATA;
        // An empty vector's data() may be null, which memcpy does not allow even for a length of
        // 0.
        if (!shape_.empty())
            std::memcpy(buffer, shape_.data(), shape_.size());
        *shape_info = shape_info_;
        return S_OK;
    }

    // Succeeds with a size of 0, so a caller that asks for moves before dirty rectangles needs no
    // special case.
    HRESULT getFrameMoveRects(uint32_t /* buffer_size */, DXGI_OUTDUPL_MOVE_RECT* /* buffer */,
                              uint32_t* required_size) override
    {
        if (!acquired_)
            return DXGI_ERROR_INVALID_CALL;
        *required_size = 0;
        return S_OK;
    }

    // Both sizes are in bytes although |buffer| holds Rects: three rectangles need 3 *
    // sizeof(Rect). A frame with pointer news alone has none and succeeds with 0.
    HRESULT getFrameDirtyRects(uint32_t buffer_size, Rect* buffer, uint32_t* required_size) override
    {
        if (!acquired_)
            return DXGI_ERROR_INVALID_CALL;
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

    HRESULT releaseFrame() override
    {
        if (!acquired_)
            return DXGI_ERROR_INVALID_CALL;
        // The picture is left alone, so a staging texture copied from it goes on showing it until
        // the next acquire.
        acquired_ = false;
        frame_dirty_.clear();
        // A source that ended says so at the next acquire.
        return S_OK;
    }

private:
    explicit BackendDuplication(std::shared_ptr<DuplicationPictures> pictures)
        : pictures_(std::move(pictures))
    {}

    // Takes the pointer's position and a new shape from the source after a capture.
    void takePointer()
    {
        std::optional<Point> pointer = pictures_->source->cursorPosition();
        // Comparing the optionals makes entering and leaving the output count as moves too:
        // nothing against (5, 5) differs, nothing against nothing does not.
        pointer_moved_ |= pointer != pointer_;
        pointer_ = pointer;
        // Null brings no new shape: the last one stays with its hotspot, from which later
        // positions are still worked out.
        const MouseCursor* cursor = pictures_->source->cursorShape();
        if (!cursor)
            return;
        const Size& size = cursor->size();
        shape_.assign(cursor->constImage().begin(), cursor->constImage().end());
        shape_info_.type = DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR;
        shape_info_.width = static_cast<uint32_t>(size.width());
        shape_info_.height = static_cast<uint32_t>(size.height());
        // Four bytes a pixel and no gap between rows: a shape 8 wide has a pitch of 32.
        shape_info_.pitch = shape_info_.width * 4;
        shape_info_.hot_spot = cursor->hotSpot();
        shape_pending_ = true;
    }

    const std::shared_ptr<DuplicationPictures> pictures_;

    bool acquired_ = false;
    // The rectangles of the frame now held, in the output's coordinates; empty while none is held.
    std::vector<Rect> frame_dirty_;

    bool shape_pending_ = false;
    std::vector<uint8_t> shape_;
    DXGI_OUTDUPL_POINTER_SHAPE_INFO shape_info_;
    // The pointer's hotspot in the output's coordinates; nothing while it is off the output.
    std::optional<Point> pointer_;
    bool pointer_moved_ = false;
};

// A snapshot of one monitor from the moment enumOutputs listed it. Later changes do not reach
// desc_; they come out in duplicateOutput, where create compares the rectangle with the source's.
class BackendOutput final : public DxgiOutput1, public std::enable_shared_from_this<BackendOutput>
{
public:
    BackendOutput(std::shared_ptr<DesktopBackend> backend, const DesktopMonitor& monitor)
        : backend_(std::move(backend)), monitor_id_(monitor.id)
    {
        desc_.device_name = wideFromUtf8(monitor.name);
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
        auto* our_device = dynamic_cast<BackendDevice*>(device);
        // Backends are compared by address, so a device of another backend object is refused. A
        // null |device| fails the cast and gets the same answer.
        if (!our_device || our_device->backend() != backend_.get())
            return E_INVALIDARG;
        std::unique_ptr<BackendDuplication> made =
            BackendDuplication::create(backend_.get(), monitor_id_, desc_.desktop_coordinates);
        // Stands for a monitor that changed as well as for a picture that could not be allocated;
        // create does not tell them apart.
        if (!made)
            return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
        *duplication = std::move(made);
        return S_OK;
    }

private:
    std::shared_ptr<DesktopBackend> backend_;
    const int64_t monitor_id_;
    DXGI_OUTPUT_DESC desc_;
};

// Stands for the whole desktop. It keeps no list of outputs: each enumOutputs asks the layout, so
// an index counts in the monitors of that moment.
class BackendAdapter final : public DxgiAdapter
{
public:
    BackendAdapter(std::shared_ptr<DesktopBackend> backend, std::shared_ptr<MonitorLayout> layout)
        : backend_(std::move(backend)), layout_(std::move(layout))
    {}

    HRESULT getDesc(DXGI_ADAPTER_DESC* desc) override
    {
        desc->description = wideFromUtf8(std::string("the ") + desktopKindName(backend_->kind()) +
                                         " desktop's screen");
        return S_OK;
    }

    HRESULT enumOutputs(uint32_t index, std::shared_ptr<DxgiOutput>* output) override
    {
        output->reset();
        std::optional<std::vector<DesktopMonitor>> monitors = layout_->monitors();
        // A desktop that cannot be asked is told apart from an index past the last monitor, which
        // is the normal end of an enumeration.
        if (!monitors)
            return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
        if (index >= monitors->size())
            return DXGI_ERROR_NOT_FOUND;
        *output = std::make_shared<BackendOutput>(backend_, (*monitors)[index]);
        return S_OK;
    }

    // Whether the desktop can still be asked.
    bool reachable() { return layout_->monitors().has_value(); }

    const std::shared_ptr<DesktopBackend>& backend() const { return backend_; }

private:
    std::shared_ptr<DesktopBackend> backend_;
    std::shared_ptr<MonitorLayout> layout_;
};

// Lists one adapter, at index 0. Each adapter shares ownership of the backend and the layout, so
// it stays usable after the factory is gone.
class BackendFactory final : public DxgiFactory1
{
public:
    BackendFactory(std::shared_ptr<DesktopBackend> backend, std::shared_ptr<MonitorLayout> layout)
        : backend_(std::move(backend)), layout_(std::move(layout))
    {}

    HRESULT enumAdapters(uint32_t index, std::shared_ptr<DxgiAdapter>* adapter) override
    {
        adapter->reset();
        if (index > 0)
            return DXGI_ERROR_NOT_FOUND;
        *adapter = std::make_shared<BackendAdapter>(backend_, layout_);
        return S_OK;
    }

private:
    std::shared_ptr<DesktopBackend> backend_;
    // The adapters' too: one connection to the desktop for the factory and what it lists.
    std::shared_ptr<MonitorLayout> layout_;
};

} // namespace

// Only keeps the name: a display that cannot be reached comes out as an error of createFactory.
DxgiDesktopBackendWin::DxgiDesktopBackendWin(std::string display_name)
    : display_name_(std::move(display_name))
{}

HRESULT DxgiDesktopBackendWin::createFactory(std::shared_ptr<DxgiFactory1>* factory)
{
    // A display named by the program is an X server's, as the name says.
    std::shared_ptr<DesktopBackend> backend =
        display_name_.empty()
            ? DesktopBackend::forProcess()
            : DesktopBackend::forSession({.display = display_name_, .session_type = "x11"});
    std::shared_ptr<MonitorLayout> layout = backend->createMonitorLayout();
    // Refused here already, as every output would have to come from the layout.
    if (!layout)
        return E_FAIL;
    *factory = std::make_shared<BackendFactory>(std::move(backend), std::move(layout));
    return S_OK;
}

// Gives the device the adapter's own backend, without which duplicateOutput would refuse it.
// |flags| have no effect, and the feature level is the same for each device.
HRESULT DxgiDesktopBackendWin::createDevice(DxgiAdapter* adapter, uint32_t /* flags */,
                                            std::shared_ptr<D3d11Device>* device,
                                            D3D_FEATURE_LEVEL* feature_level,
                                            std::shared_ptr<D3d11DeviceContext>* context)
{
    auto* our_adapter = dynamic_cast<BackendAdapter*>(adapter);
    if (!our_adapter)
        return E_INVALIDARG;
    // An adapter may have been kept since an earlier enumeration, so the desktop is asked once
    // more before a device is made on it.
    if (!our_adapter->reachable())
        return DXGI_ERROR_DEVICE_REMOVED;
    *device = std::make_shared<BackendDevice>(our_adapter->backend());
    *context = std::make_shared<BackendDeviceContext>();
    *feature_level = D3D_FEATURE_LEVEL_11_1;
    return S_OK;
}

// The entry points of dxgi_win.h go to the process's backend, by default one of this kind.

namespace {

// Guards the pointer g_backend, not the calls made on the backend.
std::mutex g_backend_lock;
// Null until a backend is set or first needed.
std::shared_ptr<DxgiBackendWin> g_backend;

// Returns a reference of its own, so a backend that setDxgiBackend replaces in the middle of a
// call lives until that call is done.
std::shared_ptr<DxgiBackendWin> processBackend()
{
    std::lock_guard lock(g_backend_lock);
    if (!g_backend)
        g_backend = std::make_shared<DxgiDesktopBackendWin>(std::string());
    return g_backend;
}

} // namespace

// Null brings back the default, made anew at the next use. Factories, adapters and devices handed
// out before keep working on the backend they came from.
void setDxgiBackend(std::shared_ptr<DxgiBackendWin> backend)
{
    std::lock_guard lock(g_backend_lock);
    g_backend = std::move(backend);
}

HRESULT createDxgiFactory1(std::shared_ptr<DxgiFactory1>* factory)
{
    factory->reset();
    return processBackend()->createFactory(factory);
}

HRESULT d3d11CreateDevice(DxgiAdapter* adapter, uint32_t driver_type, uint32_t flags,
                          uint32_t sdk_version, std::shared_ptr<D3d11Device>* device,
                          D3D_FEATURE_LEVEL* feature_level,
                          std::shared_ptr<D3d11DeviceContext>* context)
{
    // Cleared before the arguments are checked, so a refused call leaves no older device or
    // context behind.
    device->reset();
    context->reset();
    // Only devices on a given adapter are made: the driver type then has to be "unknown".
    if (!adapter || driver_type != D3D_DRIVER_TYPE_UNKNOWN || sdk_version != D3D11_SDK_VERSION)
        return E_INVALIDARG;
    // Whether |adapter| is one of its own is for the backend to find out.
    return processBackend()->createDevice(adapter, flags, device, feature_level, context);
}

} // namespace base::win
