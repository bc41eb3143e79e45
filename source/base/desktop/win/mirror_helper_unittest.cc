/*
 * Runs the mirror helpers against a simulated driver, covering creation and its undoing, the
 * change ring, pixel copies, registry keys and failed mappings. The fixture points ORVINTA_ROOT at
 * a scratch directory. A test that needs a device constructs the driver first, since a helper
 * looks for it during creation, then alters the driver's memory and checks the effect through the
 * helper, the device's key or the captured log. What both drivers share is a suite parameterized
 * by driver kind; what only one of them does has a test of its own.
 */
#include "base/desktop/win/mirror_helper.h"

#include "base/desktop/frame_simple.h"
#include "base/desktop/region.h"
#include "base/desktop/test/simulated_mirror_driver.h"
#include "base/desktop/win/dfmirage_helper.h"
#include "base/desktop/win/mirror_driver_win.h"
#include "base/desktop/win/mv2_helper.h"
#include "base/test/log_capture.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/win/registry.h"

#include <gtest/gtest.h>

#include <cstring>

namespace base {
namespace {

using Driver = test::SimulatedMirrorDriver;

const Size kScreen(1920, 1080);

// Returns the base type so that the shared tests can treat both kinds alike; null means that
// creation failed.
std::unique_ptr<MirrorHelper> createHelper(Driver::Kind kind, const Rect& rect)
{
    if (kind == Driver::Kind::kDFMirage)
        return DFMirageHelper::create(rect);
    return Mv2Helper::create(rect);
}

uint32_t mirroredPixelAt(const Frame& frame, int x, int y)
{
    uint32_t pixel = 0;
    // Copies exactly 4 bytes, so the frame must have a 4-byte pixel format, like the ARGB frames
    // made in these tests.
    std::memcpy(&pixel, frame.frameDataAtPos(Point(x, y)), 4);
    return pixel;
}

class MirrorDriverTest : public testing::Test
{
protected:
    // A value of the device's key; -1 when it cannot be read.
    int64_t deviceValue(const std::wstring& key, const wchar_t* name)
    {
        win::RegistryKey device;
        uint32_t value = 0;
        if (device.open(win::HKEY_LOCAL_MACHINE, key, win::KEY_READ) != 0 ||
            device.readValueDW(name, &value) != 0)
        {
            return -1;
        }
        // The wider return type keeps a stored 0xFFFFFFFF (4294967295) distinct from the -1 that
        // reports a failed read.
        return value;
    }

    // Must be declared before |root_|, whose initializer uses its path. Destruction runs in
    // reverse, so the variable goes before the directory does.
    test::ScratchDir scratch_;
    test::ScopedEnvironmentVariable root_{"ORVINTA_ROOT", scratch_.path()};
};

// The behaviour both drivers share.
class MirrorHelperTest : public MirrorDriverTest, public testing::WithParamInterface<Driver::Kind>
{};

TEST_F(MirrorDriverTest, AbsentDriverIsReportedAbsent)
{
    // No driver is constructed in this test, so there is no device for either helper to find.
    test::LogCapture log;
    EXPECT_FALSE(DFMirageHelper::create(Rect::makeSize(kScreen)));
    EXPECT_FALSE(Mv2Helper::create(Rect::makeSize(kScreen)));
    EXPECT_TRUE(log.contains("Could not find dfmirage mirror driver"));
    EXPECT_TRUE(log.contains("Could not find mv2 mirror driver"));
    std::wstring name;
    std::wstring key;
    EXPECT_FALSE(MirrorHelper::findDisplayDevice(L"Mirage Driver", &name, &key));
}

TEST_P(MirrorHelperTest, AttachesMapsAndUndoesItAll)
{
    Driver driver(GetParam(), kScreen);
    const std::wstring key = driver.deviceKey();
    // An origin away from (0, 0) tells the two coordinate systems apart: the position goes into
    // the device's key, while changes and pixels below stay relative to the screen's own corner.
    // The right and bottom edges are 100 + 1920 = 2020 and 50 + 1080 = 1130, as the log line
    // prints them.
    const Rect screen = Rect::makeXYWH(100, 50, 1920, 1080);

    test::LogCapture log;
    std::unique_ptr<MirrorHelper> helper = createHelper(GetParam(), screen);
    ASSERT_TRUE(helper) << log.text();
    EXPECT_EQ(helper->screenRect(), screen);
    EXPECT_TRUE(log.contains(GetParam() == Driver::Kind::kDFMirage
                                 ? "DFMirage helper created with rect: Rect(100 50 2020 1130)"
                                 : "MV2 helper created with rect: Rect(100 50 2020 1130)"));
    EXPECT_EQ(deviceValue(key, L"Attach.ToDesktop"), 1);
    EXPECT_EQ(deviceValue(key, L"Attach.RelativeX"), 100);
    EXPECT_EQ(deviceValue(key, L"Attach.RelativeY"), 50);
    EXPECT_EQ(deviceValue(key, L"DefaultSettings.XResolution"), 1920);
    EXPECT_EQ(deviceValue(key, L"DefaultSettings.YResolution"), 1080);
    EXPECT_EQ(deviceValue(key, L"DefaultSettings.BitsPerPel"), 32);

    // Changes reach the region clamped to the screen, each once.
    driver.addChange(Rect(-10, -10, 20, 20));
    driver.addChange(Rect(1900, 1070, 2000, 1200));
    driver.addChange(Rect(5000, 5000, 6000, 6000));
    Region region;
    helper->addUpdatedRects(&region);
    Region expected;
    // The first change loses its negative part, the second is cut at 1920 and 1080, and the third
    // lies wholly outside and adds nothing.
    expected.addRect(Rect(0, 0, 20, 20));
    expected.addRect(Rect(1900, 1070, 1920, 1080));
    EXPECT_TRUE(region.equals(expected));
    // The first call moved the helper's read position up to the driver's counter, so a second call
    // has no record left to visit.
    Region again;
    helper->addUpdatedRects(&again);
    EXPECT_TRUE(again.isEmpty());

    // Pixels of the region are copied to the same place; the rest of the frame is untouched,
    // and a region reaching outside the screen is cut to it.
    driver.fill(Rect(0, 0, 1920, 1080), 0xFF0000FF);
    // Painted over the first fill, so that the two changed rectangles carry different colours and
    // a copy from the wrong place shows up.
    driver.fill(Rect(1900, 1070, 1920, 1080), 0xFF00FF00);
    std::unique_ptr<FrameSimple> frame = FrameSimple::create(kScreen, PixelFormat::ARGB());
    ASSERT_TRUE(frame);
    // Zero differs from both fill colours, so a pixel that still reads 0 was not copied.
    std::memset(frame->frameData(), 0, static_cast<size_t>(frame->stride()) * kScreen.height());
    // Reaches far past the right edge; only columns 1910 to 1919 of it exist on the screen.
    region.addRect(Rect(1910, 0, 4000, 10));
    helper->copyRegion(frame.get(), region);
    EXPECT_EQ(mirroredPixelAt(*frame, 0, 0), 0xFF0000FFu);
    EXPECT_EQ(mirroredPixelAt(*frame, 19, 19), 0xFF0000FFu);
    // Right and bottom edges are exclusive: column 20 is the first one outside the rectangle that
    // ends at 20, just as column 1899 below lies one left of the rectangle that starts at 1900.
    EXPECT_EQ(mirroredPixelAt(*frame, 20, 19), 0u);
    EXPECT_EQ(mirroredPixelAt(*frame, 1919, 1079), 0xFF00FF00u);
    EXPECT_EQ(mirroredPixelAt(*frame, 1899, 1079), 0u);
    EXPECT_EQ(mirroredPixelAt(*frame, 1919, 9), 0xFF0000FFu);

    helper.reset();
    // Detaching writes zeros and does not delete the values, so these reads give 0 and not the -1
    // of a missing value.
    EXPECT_EQ(deviceValue(key, L"Attach.ToDesktop"), 0);
    EXPECT_EQ(deviceValue(key, L"DefaultSettings.XResolution"), 0);
    EXPECT_EQ(deviceValue(key, L"Attach.RelativeX"), 0);
}

TEST_P(MirrorHelperTest, ChangeRingWrapsAndABadCounterIsIgnored)
{
    Driver driver(GetParam(), kScreen);
    std::unique_ptr<MirrorHelper> helper = createHelper(GetParam(), Rect::makeSize(kScreen));
    ASSERT_TRUE(helper);
    const uint32_t ring =
        GetParam() == Driver::Kind::kDFMirage ? win::kDfMirageRingSize : Mv2Helper::kRingSize;

    // Bring the helper to the record two before the end of the ring.
    driver.setCounter(ring - 2);
    Region region;
    // This call walks records 0 to ring - 3, in which the test has recorded no change, so the
    // region stays empty while the read position moves on.
    helper->addUpdatedRects(&region);
    EXPECT_TRUE(region.isEmpty());

    // Records ring - 2, ring - 1, 0 to 4.
    Region expected;
    // The rectangles are 10 by 5 and lie 20 and 10 apart, so none covers another and a skipped
    // record would leave a visible hole in the region.
    for (int i = 0; i < 7; ++i)
    {
        const Rect rect = Rect::makeXYWH(i * 20, i * 10, 10, 5);
        driver.addChange(rect);
        expected.addRect(rect);
    }
    // (ring - 2 + 7) modulo ring is 5, whichever size the ring has.
    EXPECT_EQ(driver.counter(), 5u);
    helper->addUpdatedRects(&region);
    EXPECT_TRUE(region.equals(expected));

    // A counter outside the ring (a driver gone wrong) is logged, not walked to.
    test::LogCapture log;
    // Equal to 5 modulo the ring, but the helper refuses the counter instead of reducing it.
    driver.setCounter(ring + 5);
    region.clear();
    helper->addUpdatedRects(&region);
    EXPECT_TRUE(region.isEmpty());
    EXPECT_TRUE(log.contains("outside its ring"));
    // The helper's read position is still 5 after the refused counter, so the next change lands in
    // record 5 and is the only one read.
    driver.setCounter(5);
    driver.addChange(Rect(1, 1, 2, 2));
    helper->addUpdatedRects(&region);
    EXPECT_TRUE(region.equals(Region(Rect(1, 1, 2, 2))));
}

TEST_P(MirrorHelperTest, AttachedByAnotherApplicationStillAttaches)
{
    Driver driver(GetParam(), kScreen);
    win::RegistryKey device;
    ASSERT_EQ(device.open(win::HKEY_LOCAL_MACHINE, driver.deviceKey(), win::KEY_ALL_ACCESS), 0);
    // Puts the key in the state that another attached application would leave behind.
    ASSERT_EQ(device.writeValue(L"Attach.ToDesktop", 1u), 0);

    test::LogCapture log;
    // The temporary helper is destroyed at the end of this statement; the warning looked for below
    // was logged while it was being created.
    EXPECT_TRUE(createHelper(GetParam(), Rect::makeSize(kScreen)));
    EXPECT_TRUE(log.contains("Mirror driver is already attached by another application"));
}

TEST_P(MirrorHelperTest, DeviceKeyWithoutTheMachinePrefixStaysEmpty)
{
    Driver::Options options;
    // Any root other than "Machine" would do, since findDisplayDevice() strips that one prefix
    // only.
    options.key_prefix = L"\\Registry\\User\\";
    Driver driver(GetParam(), kScreen, options);

    std::wstring name;
    // Starts non-empty to prove that the call clears the key and does not merely leave it
    // untouched.
    std::wstring key = L"unchanged";
    const wchar_t* description =
        GetParam() == Driver::Kind::kDFMirage ? L"Mirage Driver" : L"mv video hook driver2";
    ASSERT_TRUE(MirrorHelper::findDisplayDevice(description, &name, &key));
    EXPECT_EQ(name, L"\\\\.\\DISPLAY1");
    EXPECT_TRUE(key.empty());

    // The helper then marks the top of HKEY_LOCAL_MACHINE instead of the device's key, as it
    // would on Windows, and still gets the driver.
    EXPECT_TRUE(createHelper(GetParam(), Rect::makeSize(kScreen)));
    // The helper is gone by now, so 0 shows that the value was written at the top and then cleared
    // again, while -1 on the device's own key shows that it was never written there. The display
    // settings did reach that key, as the simulated driver accepts any root name.
    EXPECT_EQ(deviceValue(L"", L"Attach.ToDesktop"), 0);
    EXPECT_EQ(deviceValue(driver.deviceKey(), L"Attach.ToDesktop"), -1);
}

INSTANTIATE_TEST_SUITE_P(Drivers, MirrorHelperTest,
                         testing::Values(Driver::Kind::kDFMirage, Driver::Kind::kMv2),
                         [](const testing::TestParamInfo<Driver::Kind>& info) {
                             // The text becomes part of the test name, where googletest expects
                             // letters, digits and underscores only.
                             return info.param == Driver::Kind::kDFMirage ? "DFMirage" : "Mv2";
                         });

TEST_F(MirrorDriverTest, Mv2MapsTheFileOfTheScreenSize)
{
    // Smaller than the screen: 800 x 600 pixels take 1920000 bytes at 4 bytes each, against
    // 8294400 for 1920 x 1080, so a file of this size cannot serve the helper.
    const Size other(800, 600);
    const struct
    {
        const char* name;
        bool video0;
        Size video0_size;
        bool video1;
        Size video1_size;
        bool created;
    } cases[] = {
        {"both, the second of the screen size", true, other, true, kScreen, true},
        {"both, the first of the screen size", true, kScreen, true, other, true},
        {"both of the screen size", true, kScreen, true, kScreen, true},
        {"both of another size", true, other, true, other, false},
        {"only the first", true, kScreen, false, {}, true},
        {"only one, too small", false, {}, true, other, false},
        {"none", false, {}, false, {}, false},
    };
    for (const auto& c : cases)
    {
        // Every case gets its own directory and variable in place of the fixture's, so the files
        // of one case cannot satisfy the next.
        test::ScratchDir scratch;
        test::ScopedEnvironmentVariable root("ORVINTA_ROOT", scratch.path());
        Driver::Options options;
        options.video0 = c.video0;
        options.video0_size = c.video0_size;
        options.video1 = c.video1;
        options.video1_size = c.video1_size;
        Driver driver(Driver::Kind::kMv2, kScreen, options);
        // The driver draws into the file of the screen's size (the second when both are).
        driver.fill(Rect(0, 0, 1, 1), 0xFFABCDEF);
        // Recorded before the helper exists and still reported below, because a new helper starts
        // reading at record 0.
        driver.addChange(Rect(0, 0, 1, 1));

        test::LogCapture log;
        std::unique_ptr<Mv2Helper> helper = Mv2Helper::create(Rect::makeSize(kScreen));
        EXPECT_EQ(helper != nullptr, c.created) << c.name;
        if (!helper)
        {
            EXPECT_TRUE(log.contains("Unable to open file")) << c.name;
            EXPECT_TRUE(log.contains("Could not map memory for mirror driver")) << c.name;
            // The failed creation undid the attach and the settings.
            EXPECT_EQ(deviceValue(driver.deviceKey(), L"Attach.ToDesktop"), 0) << c.name;
            EXPECT_EQ(deviceValue(driver.deviceKey(), L"DefaultSettings.XResolution"), 0) << c.name;
            continue;
        }
        Region region;
        helper->addUpdatedRects(&region);
        EXPECT_TRUE(region.equals(Region(Rect(0, 0, 1, 1)))) << c.name;
        std::unique_ptr<FrameSimple> frame = FrameSimple::create(kScreen, PixelFormat::ARGB());
        helper->copyRegion(frame.get(), region);
        // The colour was drawn into one file only, so finding it here proves that the helper
        // mapped that same file.
        EXPECT_EQ(mirroredPixelAt(*frame, 0, 0), 0xFFABCDEFu) << c.name;
    }
}

TEST_F(MirrorDriverTest, DFMirageWithoutDriverMemoryFailsToMap)
{
    // Screen bits for 640 x 480 take 1228800 bytes, while the mode applied during creation calls
    // for 8294400, so the map escape answers -1.
    Driver driver(Driver::Kind::kDFMirage, Size(640, 480));
    // The mode asks for more screen bits than the driver's memory holds.
    test::LogCapture log;
    EXPECT_FALSE(DFMirageHelper::create(Rect::makeSize(kScreen)));
    EXPECT_TRUE(log.contains("ExtEscape failed: -1"));
    EXPECT_TRUE(log.contains("Could not map memory for mirror driver"));
    // Attaching had succeeded before the mapping failed, so the 0 comes from the half-built helper
    // being destroyed.
    EXPECT_EQ(deviceValue(driver.deviceKey(), L"Attach.ToDesktop"), 0);
}

} // namespace
} // namespace base
