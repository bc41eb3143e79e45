/*
 * Checks the enumeration and initialization of Direct3D devices against a fake DXGI backend. A
 * test describes adapters and outputs, or injects error codes, through backend_, then calls
 * D3dDevice and compares the result and the captured log. The fixture installs the backend before
 * a test and removes it afterwards; adapters have to be configured before the enumDevices call
 * that is to see them. The feature level names are tested without the fixture, as they need no
 * backend.
 */
#include "base/desktop/win/d3d_device.h"

#include "base/desktop/test/fake_dxgi_backend.h"
#include "base/test/log_capture.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace win;
using Backend = test::FakeDxgiBackend;

class D3dDeviceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        backend_ = std::make_shared<Backend>();
        setDxgiBackend(backend_);
    }
    // Without this the fake would stay installed for whatever runs next.
    void TearDown() override { setDxgiBackend(nullptr); }

    // Outputs are numbered in list order: {false, true} makes output 0 detached and output 1
    // attached. Everything else keeps the fake's defaults.
    static Backend::Adapter adapter(std::vector<bool> attached_outputs)
    {
        Backend::Adapter adapter;
        for (bool attached : attached_outputs)
        {
            Backend::Output output;
            output.attached = attached;
            adapter.outputs.push_back(output);
        }
        return adapter;
    }

    // Shared with the installed backend, so changes made through it after SetUp reach the code
    // under test.
    std::shared_ptr<Backend> backend_;
};

TEST_F(D3dDeviceTest, OneDevicePerAdapterThatDrivesTheDesktop)
{
    // Adapter 0 drives nothing attached, adapter 1 fails to enumerate, adapters 2 and 3 each
    // drive an attached output (3 only its second one).
    backend_->adapters() = {adapter({false}), adapter({true}), adapter({true}),
                            adapter({false, true})};
    backend_->adapters()[1].enum_result = E_FAIL;
    backend_->adapters()[2].description = L"second";

    test::LogCapture log;
    const std::vector<D3dDevice> devices = D3dDevice::enumDevices();
    // Adapter 0 is unused and adapter 1 skipped, which leaves 2 and 3; devices[0] is therefore
    // adapter #2, the one described as "second".
    ASSERT_EQ(devices.size(), 2u);
    for (const D3dDevice& device : devices)
    {
        EXPECT_TRUE(device.d3dDevice());
        EXPECT_TRUE(device.context());
        EXPECT_TRUE(device.dxgiDevice());
        EXPECT_TRUE(device.dxgiAdapter());
    }
    DXGI_ADAPTER_DESC desc;
    ASSERT_EQ(devices[0].dxgiAdapter()->getDesc(&desc), S_OK);
    EXPECT_EQ(desc.description, L"second");

    EXPECT_TRUE(log.contains("Output 0 not attached to desktop for adapter #0"));
    EXPECT_TRUE(log.contains("Adapter #0 not used"));
    EXPECT_TRUE(log.contains("IDXGIFactory1::EnumAdapters returns an unexpected error"));
    // The level is the fake's default, as this test sets none.
    EXPECT_TRUE(
        log.contains("Adapter #2: 'second' (DirectX feature level: "
                     "'D3D_FEATURE_LEVEL_11_1')"));
    EXPECT_TRUE(log.contains("Adapter #3 is initialized"));
    EXPECT_TRUE(log.contains("No more devices"));

    // A copy shares the objects.
    const D3dDevice copy = devices[0];
    EXPECT_EQ(copy.d3dDevice(), devices[0].d3dDevice());
}

TEST_F(D3dDeviceTest, AnAdapterThatCannotBeInitializedEmptiesTheList)
{
    // Each row makes initialize fail at a different check: the level, the creation, the DXGI
    // query. The code -2147467259 is E_FAIL (0x80004005) as a signed 32-bit number.
    const struct
    {
        const char* name;
        D3D_FEATURE_LEVEL level;
        HRESULT create_result;
        HRESULT query_result;
        const char* logged;
    } cases[] = {
        {"level 10.1", D3D_FEATURE_LEVEL_10_1, S_OK, S_OK,
         "D3D11CreateDevice returns an instance without DirectX 11 support, level "
         "D3D_FEATURE_LEVEL_10_1. Following initialization may fail"},
        {"no device", D3D_FEATURE_LEVEL_11_0, E_FAIL, S_OK,
         "D3D11CreateDeivce returns error Unspecified error with code -2147467259"},
        {"no DXGI device", D3D_FEATURE_LEVEL_11_0, S_OK, E_NOINTERFACE,
         "ID3D11Device is not an implementation of IDXGIDevice"},
    };
    for (const auto& c : cases)
    {
        // A good adapter first: it does not survive the bad one after it.
        backend_->adapters() = {adapter({true}), adapter({true})};
        // Only the second adapter is spoiled; the new list assigned above also clears the settings
        // of the previous case.
        backend_->adapters()[1].feature_level = c.level;
        backend_->adapters()[1].create_device_result = c.create_result;
        backend_->adapters()[1].query_dxgi_device_result = c.query_result;

        test::LogCapture log;
        EXPECT_TRUE(D3dDevice::enumDevices().empty()) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.text();
        EXPECT_TRUE(log.contains("Unable to initialize adapter #1")) << c.name;
    }
}

TEST_F(D3dDeviceTest, NoFactoryOrNoAdapter)
{
    test::LogCapture log;
    // The enumeration ends before it asks for adapters, so none are set up.
    backend_->failures().create_factory = E_OUTOFMEMORY;
    EXPECT_TRUE(D3dDevice::enumDevices().empty());
    EXPECT_TRUE(log.contains("Cannot create IDXGIFactory1. Error code -2147024882 Not enough"));

    D3dDevice device;
    EXPECT_FALSE(device.initialize(0, nullptr));
    EXPECT_TRUE(log.contains("An empty IDXGIAdapter instance has been received"));
}

TEST(FeatureLevelNameTest, NamesKnownLevelsAndNumbersOthers)
{
    EXPECT_EQ(featureLevelName(D3D_FEATURE_LEVEL_9_3), "D3D_FEATURE_LEVEL_9_3");
    EXPECT_EQ(featureLevelName(D3D_FEATURE_LEVEL_12_1), "D3D_FEATURE_LEVEL_12_1");
    // 0xB200 lies between 11.1 (0xB100) and 12.0 (0xC000) and has no enumerator: 11 × 4096 + 2 ×
    // 256 = 45568.
    EXPECT_EQ(featureLevelName(static_cast<D3D_FEATURE_LEVEL>(0xB200)), "45568");
}

} // namespace
} // namespace base
