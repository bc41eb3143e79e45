#ifndef BASE_DESKTOP_TEST_FAKE_DXGI_BACKEND_H
#define BASE_DESKTOP_TEST_FAKE_DXGI_BACKEND_H

#include "base/desktop/size.h"
#include "base/desktop/win/dxgi_win.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace base::test {

// A scripted DXGI stand-in for what an X server cannot show: several adapters, rotated outputs,
// feature levels, move rectangles, monochrome and masked-colour pointer shapes, lost access and
// failing calls. The test describes the adapters and outputs, installs the backend with
// win::setDxgiBackend, queues frames per output and reads back what was done. Objects made by it
// share its state, so the test may change the script between calls.
class FakeDxgiBackend : public win::DxgiBackendWin
{
public:
    struct Output
    {
        std::wstring name = L"\\\\.\\DISPLAY1";
        Rect desktop_rect = Rect(0, 0, 640, 480);
        bool attached = true;
        win::DXGI_MODE_ROTATION rotation = win::DXGI_MODE_ROTATION_IDENTITY;
        // Of the duplication: the mode has the size of |desktop_rect|, the image that size
        // turned back by |rotation|.
        win::DXGI_FORMAT format = win::DXGI_FORMAT_B8G8R8A8_UNORM;
        bool image_in_system_memory = false;
        win::HRESULT get_desc_result = win::S_OK;
        win::HRESULT query_output1_result = win::S_OK;
        win::HRESULT duplicate_result = win::S_OK;
    };

    struct Adapter
    {
        std::wstring description = L"Fake adapter";
        win::D3D_FEATURE_LEVEL feature_level = win::D3D_FEATURE_LEVEL_11_1;
        win::HRESULT enum_result = win::S_OK;
        win::HRESULT create_device_result = win::S_OK;
        win::HRESULT query_dxgi_device_result = win::S_OK;
        std::vector<Output> outputs;
    };

    // One frame of an output as acquireNextFrame hands it out.
    struct Frame
    {
        win::HRESULT acquire_result = win::S_OK;
        // The duplicated image, rows of width × 4 bytes, in the output's unrotated size; none for
        // a frame that only moved the pointer.
        std::optional<std::vector<uint8_t>> image;
        // Of the image when it differs from the output's (a texture in another format).
        std::optional<win::DXGI_FORMAT> format;
        std::vector<Rect> dirty_rects;
        std::vector<win::DXGI_OUTDUPL_MOVE_RECT> move_rects;
        std::optional<std::pair<win::DXGI_OUTDUPL_POINTER_SHAPE_INFO, std::vector<uint8_t>>>
            pointer_shape;
        std::optional<win::DXGI_OUTDUPL_POINTER_POSITION> pointer_position;
    };

    // Failures of the texture and surface calls, until the test clears them.
    struct Failures
    {
        win::HRESULT create_factory = win::S_OK;
        win::HRESULT query_texture = win::S_OK;
        win::HRESULT create_texture = win::S_OK;
        win::HRESULT query_surface = win::S_OK;
        win::HRESULT map_surface = win::S_OK;
        win::HRESULT unmap_surface = win::S_OK;
        win::HRESULT map_desktop_surface = win::S_OK;
        win::HRESULT unmap_desktop_surface = win::S_OK;
        win::HRESULT release_frame = win::S_OK;
    };

    // What the objects did.
    struct Counters
    {
        int textures_created = 0;
        int copies = 0;
        int surface_maps = 0;
        int surface_unmaps = 0;
        int desktop_maps = 0;
        int desktop_unmaps = 0;
        int frames_released = 0;
    };

    FakeDxgiBackend();
    ~FakeDxgiBackend() override;

    std::vector<Adapter>& adapters();
    Failures& failures();
    const Counters& counters() const;

    // Queues |frame| for output |output| of adapter |adapter|; with an empty queue
    // acquireNextFrame times out.
    void pushFrame(size_t adapter, size_t output, Frame frame);

    // An image of |size| filled with |argb|.
    static std::vector<uint8_t> solidImage(const Size& size, uint32_t argb);

    win::HRESULT createFactory(std::shared_ptr<win::DxgiFactory1>* factory) override;
    win::HRESULT createDevice(win::DxgiAdapter* adapter, uint32_t flags,
                              std::shared_ptr<win::D3d11Device>* device,
                              win::D3D_FEATURE_LEVEL* feature_level,
                              std::shared_ptr<win::D3d11DeviceContext>* context) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace base::test

#endif // BASE_DESKTOP_TEST_FAKE_DXGI_BACKEND_H
