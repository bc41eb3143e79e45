#ifndef BASE_DESKTOP_WIN_DXGI_WIN_H
#define BASE_DESKTOP_WIN_DXGI_WIN_H

#include "base/desktop/point.h"
#include "base/desktop/rect.h"
#include "base/win/com_result.h"
#include "base/win/com_security.h"

#include <cstdint>
#include <memory>
#include <string>

// Our stand-in for the parts of DXGI and Direct3D 11 that desktop duplication uses: the factory,
// adapters and outputs, the device with its immediate context, textures, surfaces and the output
// duplication. The objects are plain abstract classes held by shared pointers (a copy of the
// pointer is a COM reference); the calls answer HRESULT codes with the values Windows gives them.
// A process-wide backend makes the objects: by default one over the session's desktop backend
// (base/desktop/win/dxgi_desktop_backend_win.h), a fake one in tests for what a desktop cannot show
// (rotation, masked-colour pointers, lost access, several adapters). Every object is used on the
// thread that made its factory or device.
namespace base::win {

inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<HRESULT>(0x887A0001);
inline constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002);
inline constexpr HRESULT DXGI_ERROR_MORE_DATA = static_cast<HRESULT>(0x887A0003);
inline constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004);
inline constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = static_cast<HRESULT>(0x887A0005);
inline constexpr HRESULT DXGI_ERROR_NOT_CURRENTLY_AVAILABLE = static_cast<HRESULT>(0x887A0022);
inline constexpr HRESULT DXGI_ERROR_ACCESS_LOST = static_cast<HRESULT>(0x887A0026);
inline constexpr HRESULT DXGI_ERROR_WAIT_TIMEOUT = static_cast<HRESULT>(0x887A0027);

// comErrorText(HRESULT) of base/win/com_security.h gives the message text of a result.

enum DXGI_FORMAT : uint32_t
{
    DXGI_FORMAT_UNKNOWN = 0,
    DXGI_FORMAT_R16G16B16A16_FLOAT = 10,
    DXGI_FORMAT_B8G8R8A8_UNORM = 87,
};

enum DXGI_MODE_ROTATION : uint32_t
{
    DXGI_MODE_ROTATION_UNSPECIFIED = 0,
    DXGI_MODE_ROTATION_IDENTITY = 1,
    DXGI_MODE_ROTATION_ROTATE90 = 2,
    DXGI_MODE_ROTATION_ROTATE180 = 3,
    DXGI_MODE_ROTATION_ROTATE270 = 4,
};

enum D3D_FEATURE_LEVEL : uint32_t
{
    D3D_FEATURE_LEVEL_1_0_CORE = 0x1000,
    D3D_FEATURE_LEVEL_9_1 = 0x9100,
    D3D_FEATURE_LEVEL_9_2 = 0x9200,
    D3D_FEATURE_LEVEL_9_3 = 0x9300,
    D3D_FEATURE_LEVEL_10_0 = 0xA000,
    D3D_FEATURE_LEVEL_10_1 = 0xA100,
    D3D_FEATURE_LEVEL_11_0 = 0xB000,
    D3D_FEATURE_LEVEL_11_1 = 0xB100,
    D3D_FEATURE_LEVEL_12_0 = 0xC000,
    D3D_FEATURE_LEVEL_12_1 = 0xC100,
};

inline constexpr uint32_t D3D_DRIVER_TYPE_UNKNOWN = 0;
inline constexpr uint32_t D3D11_CREATE_DEVICE_SINGLETHREADED = 0x1;
inline constexpr uint32_t D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;
inline constexpr uint32_t D3D11_SDK_VERSION = 7;

inline constexpr uint32_t D3D11_USAGE_DEFAULT = 0;
inline constexpr uint32_t D3D11_USAGE_STAGING = 3;
inline constexpr uint32_t D3D11_CPU_ACCESS_READ = 0x20000;
inline constexpr uint32_t DXGI_MAP_READ = 1;

inline constexpr uint32_t DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME = 1;
inline constexpr uint32_t DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR = 2;
inline constexpr uint32_t DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR = 4;

struct DXGI_ADAPTER_DESC
{
    std::wstring description;
};

struct DXGI_OUTPUT_DESC
{
    std::wstring device_name;
    // In desktop coordinates: where the output shows the desktop.
    Rect desktop_coordinates;
    bool attached_to_desktop = false;
    DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_UNSPECIFIED;
};

struct DXGI_MODE_DESC
{
    uint32_t width = 0;
    uint32_t height = 0;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
};

struct DXGI_OUTDUPL_DESC
{
    DXGI_MODE_DESC mode_desc;
    DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_UNSPECIFIED;
    // The duplicated image lies in memory the CPU reads directly (mapDesktopSurface works).
    bool desktop_image_in_system_memory = false;
};

struct DXGI_OUTDUPL_POINTER_POSITION
{
    // Top-left of the pointer shape, relative to the output's top-left.
    Point position;
    bool visible = false;
};

struct DXGI_OUTDUPL_FRAME_INFO
{
    // Times in 100 ns units; 0 when the desktop image or the pointer did not change.
    int64_t last_present_time = 0;
    int64_t last_mouse_update_time = 0;
    uint32_t accumulated_frames = 0;
    bool rects_coalesced = false;
    bool protected_content_masked_out = false;
    DXGI_OUTDUPL_POINTER_POSITION pointer_position;
    // Bytes of move and dirty rectangles of this frame; 0 when there are none.
    uint32_t total_metadata_buffer_size = 0;
    // Bytes of a new pointer shape; 0 when the shape did not change.
    uint32_t pointer_shape_buffer_size = 0;
};

struct DXGI_OUTDUPL_POINTER_SHAPE_INFO
{
    uint32_t type = 0;
    uint32_t width = 0;
    // Of a monochrome shape: twice the cursor's height (AND plane above the XOR plane).
    uint32_t height = 0;
    uint32_t pitch = 0;
    Point hot_spot;
};

// 24 bytes per move rectangle and 16 per dirty rectangle, as the buffers count them.
struct DXGI_OUTDUPL_MOVE_RECT
{
    Point source_point;
    Rect destination_rect;
};
static_assert(sizeof(DXGI_OUTDUPL_MOVE_RECT) == 24);
static_assert(sizeof(Rect) == 16);

struct DXGI_MAPPED_RECT
{
    int32_t pitch = 0;
    uint8_t* bits = nullptr;
};

struct D3D11_TEXTURE2D_DESC
{
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t mip_levels = 0;
    uint32_t array_size = 0;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    uint32_t sample_count = 0;
    uint32_t sample_quality = 0;
    uint32_t usage = D3D11_USAGE_DEFAULT;
    uint32_t bind_flags = 0;
    uint32_t cpu_access_flags = 0;
    uint32_t misc_flags = 0;

    bool operator==(const D3D11_TEXTURE2D_DESC& other) const = default;
};

class DxgiSurface
{
public:
    virtual ~DxgiSurface() = default;
    virtual HRESULT map(DXGI_MAPPED_RECT* rect, uint32_t flags) = 0;
    virtual HRESULT unmap() = 0;
};

class D3d11Texture2D
{
public:
    virtual ~D3d11Texture2D() = default;
    virtual void getDesc(D3D11_TEXTURE2D_DESC* desc) const = 0;
    // The texture as a surface the CPU can map: only staging textures have one.
    virtual HRESULT querySurface(std::shared_ptr<DxgiSurface>* surface) = 0;
};

// A duplicated desktop image as handed out by acquireNextFrame.
class DxgiResource
{
public:
    virtual ~DxgiResource() = default;
    virtual HRESULT queryTexture(std::shared_ptr<D3d11Texture2D>* texture) = 0;
};

class D3d11DeviceContext
{
public:
    virtual ~D3d11DeviceContext() = default;
    // Copies the whole of |source| into |destination|, which has the same size and format.
    virtual void copyResource(D3d11Texture2D* destination, D3d11Texture2D* source) = 0;
};

class DxgiDevice
{
public:
    virtual ~DxgiDevice() = default;
};

class D3d11Device
{
public:
    virtual ~D3d11Device() = default;
    virtual HRESULT createTexture2D(const D3D11_TEXTURE2D_DESC& desc,
                                    std::shared_ptr<D3d11Texture2D>* texture) = 0;
    virtual HRESULT queryDxgiDevice(std::shared_ptr<DxgiDevice>* device) = 0;
};

// The desktop duplication of one output. At most one frame is acquired at a time; the frame's
// rectangles, pointer shape and desktop surface are read between acquireNextFrame and
// releaseFrame.
class DxgiOutputDuplication
{
public:
    virtual ~DxgiOutputDuplication() = default;
    virtual void getDesc(DXGI_OUTDUPL_DESC* desc) const = 0;
    virtual HRESULT acquireNextFrame(uint32_t timeout_ms, DXGI_OUTDUPL_FRAME_INFO* frame_info,
                                     std::shared_ptr<DxgiResource>* resource) = 0;
    // DXGI_ERROR_MORE_DATA with |required_size| set when |buffer_size| is too small.
    virtual HRESULT getFramePointerShape(uint32_t buffer_size, void* buffer,
                                         uint32_t* required_size,
                                         DXGI_OUTDUPL_POINTER_SHAPE_INFO* shape_info) = 0;
    virtual HRESULT getFrameMoveRects(uint32_t buffer_size, DXGI_OUTDUPL_MOVE_RECT* buffer,
                                      uint32_t* required_size) = 0;
    virtual HRESULT getFrameDirtyRects(uint32_t buffer_size, Rect* buffer,
                                       uint32_t* required_size) = 0;
    virtual HRESULT mapDesktopSurface(DXGI_MAPPED_RECT* rect) = 0;
    virtual HRESULT unMapDesktopSurface() = 0;
    virtual HRESULT releaseFrame() = 0;
};

class DxgiOutput1;

class DxgiOutput
{
public:
    virtual ~DxgiOutput() = default;
    virtual HRESULT getDesc(DXGI_OUTPUT_DESC* desc) = 0;
    // The output as the interface that duplicates it; fails where duplication is not supported.
    virtual HRESULT queryOutput1(std::shared_ptr<DxgiOutput1>* output) = 0;
};

class DxgiOutput1 : public DxgiOutput
{
public:
    virtual HRESULT duplicateOutput(D3d11Device* device,
                                    std::shared_ptr<DxgiOutputDuplication>* duplication) = 0;
};

class DxgiAdapter
{
public:
    virtual ~DxgiAdapter() = default;
    virtual HRESULT getDesc(DXGI_ADAPTER_DESC* desc) = 0;
    // DXGI_ERROR_NOT_FOUND past the last output.
    virtual HRESULT enumOutputs(uint32_t index, std::shared_ptr<DxgiOutput>* output) = 0;
};

class DxgiFactory1
{
public:
    virtual ~DxgiFactory1() = default;
    // DXGI_ERROR_NOT_FOUND past the last adapter.
    virtual HRESULT enumAdapters(uint32_t index, std::shared_ptr<DxgiAdapter>* adapter) = 0;
};

// What stands behind the two entry points below.
class DxgiBackendWin
{
public:
    virtual ~DxgiBackendWin() = default;
    virtual HRESULT createFactory(std::shared_ptr<DxgiFactory1>* factory) = 0;
    // |adapter| is one of this backend's adapters.
    virtual HRESULT createDevice(DxgiAdapter* adapter, uint32_t flags,
                                 std::shared_ptr<D3d11Device>* device,
                                 D3D_FEATURE_LEVEL* feature_level,
                                 std::shared_ptr<D3d11DeviceContext>* context) = 0;
};

// The entry points below are defined with the default backend (dxgi_desktop_backend_win.cc).

// Installs the backend of this process; null goes back to the default, over the process's
// desktop backend. For tests and for a process that must name its display; set it before any
// object is made.
void setDxgiBackend(std::shared_ptr<DxgiBackendWin> backend);

HRESULT createDxgiFactory1(std::shared_ptr<DxgiFactory1>* factory);

HRESULT d3d11CreateDevice(DxgiAdapter* adapter, uint32_t driver_type, uint32_t flags,
                          uint32_t sdk_version, std::shared_ptr<D3d11Device>* device,
                          D3D_FEATURE_LEVEL* feature_level,
                          std::shared_ptr<D3d11DeviceContext>* context);

} // namespace base::win

#endif // BASE_DESKTOP_WIN_DXGI_WIN_H
