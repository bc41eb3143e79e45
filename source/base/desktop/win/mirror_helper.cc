/*
 * Attaches a mirror display driver to the desktop and turns its change records and screen bits
 * into regions and frame pixels. Creation runs find, attach, load and map in that order, and flags
 * set after the later steps tell the destructor what to undo. A subclass supplies the driver's
 * names and ring dimensions and sets the two memory pointers. From then on addUpdatedRects() walks
 * the ring from where the previous call stopped, and copyRegion() takes the pixels of a region out
 * of the screen bits.
 */
#include "base/desktop/win/mirror_helper.h"

#include "base/desktop/frame.h"
#include "base/desktop/region.h"
#include "base/desktop/win/display_devices_win.h"
#include "base/desktop/win/gdi_win.h"
#include "base/desktop/win/mirror_driver_win.h"
#include "base/logging.h"
#include "base/win/registry.h"

#include <algorithm>
#include <cstring>

namespace base {

using namespace win;

namespace {

constexpr wchar_t kMachinePrefix[] = L"\\Registry\\Machine\\";
constexpr wchar_t kAttachToDesktop[] = L"Attach.ToDesktop";
constexpr uint32_t kAttachFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_POSITION;
constexpr uint32_t kAttachBitsPerPixel = 32;
// Where the rectangle lies in a change record: left, top, right, bottom.
constexpr size_t kRecordRectOffset = 4;

// Goes through memcpy because the ring is raw bytes, with no alignment promised for the values in
// it.
int32_t readInt32(const uint8_t* bytes)
{
    int32_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

} // namespace

MirrorHelper::MirrorHelper(const Rect& screen_rect, const Names& names)
    : screen_rect_(screen_rect), names_(names)
{}

MirrorHelper::~MirrorHelper()
{
    // The subclass has unmapped the memory by now.
    if (attached_)
        attachToDesktop(device_key_, false);
    // Runs after "Attach.ToDesktop" was cleared, so the zeroed mode is applied to a device already
    // marked as detached.
    if (loaded_)
        update(false);
    // closeMapping() nulls the pointer, so a context it deleted is not deleted twice; one left
    // open by a mapping that stopped halfway is released here.
    if (dc_)
        deleteDC(dc_);
}

// static
bool MirrorHelper::findDisplayDevice(std::wstring_view description, std::wstring* name,
                                     std::wstring* key)
{
    DisplayDeviceWin device;
    for (uint32_t index = 0;; ++index)
    {
        if (!enumDisplayDevicesW(index, &device))
            return false;
        // The first match in enumeration order wins when several devices share a description.
        if (device.device_string == description)
            break;
    }
    *name = device.device_name;
    key->clear();
    const std::wstring_view prefix(kMachinePrefix);
    // "\Registry\Machine\SYSTEM\X" gives "SYSTEM\X". Any other root leaves |key| empty, yet the
    // function still returns true, so callers cannot take true as proof of a key.
    if (device.device_key.size() > prefix.size() - 1 &&
        device.device_key.compare(0, prefix.size(), prefix) == 0)
    {
        *key = device.device_key.substr(prefix.size());
    }
    return true;
}

// static
bool MirrorHelper::attachToDesktop(const std::wstring& key, bool attach)
{
    RegistryKey device_key;
    // KEY_WOW64_64KEY selects the 64-bit registry view even for a 32-bit process.
    int32_t result = device_key.open(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS | KEY_WOW64_64KEY);
    if (result != 0)
    {
        LOG(WARNING) << "Unable to open registry key for device: "
                     << systemErrorText(static_cast<uint32_t>(result));
        return false;
    }
    if (attach)
    {
        uint32_t value = 0;
        // Only a warning: the value is written below whatever it was before.
        if (device_key.readValueDW(kAttachToDesktop, &value) == 0 && value != 0)
            LOG(WARNING) << "Mirror driver is already attached by another application";
    }
    result = device_key.writeValue(kAttachToDesktop, attach ? 1u : 0u);
    if (result != 0)
    {
        LOG(WARNING) << "Unable to set value for registry key: "
                     << systemErrorText(static_cast<uint32_t>(result));
        return false;
    }
    return true;
}

bool MirrorHelper::initialize()
{
    if (!findDisplayDevice(names_.description, &device_name_, &device_key_))
    {
        LOG(WARNING) << names_.not_found;
        return false;
    }
    if (!attachToDesktop(device_key_, true))
    {
        LOG(WARNING) << "Could not attach mirror driver to desktop";
        return false;
    }
    // Each flag is set right after its step succeeds, so an early return leaves the destructor
    // with an exact record of what to undo.
    attached_ = true;
    if (!update(true))
    {
        LOG(WARNING) << "Could not load mirror driver";
        return false;
    }
    loaded_ = true;
    // Mapping has to follow update(), because the simulated DFMirage driver sizes the screen bits
    // by the resolution that update() stored.
    if (!mapMemory())
    {
        LOG(WARNING) << "Could not map memory for mirror driver";
        return false;
    }
    mapped_ = true;
    LOG(INFO) << names_.created << screen_rect_;
    return true;
}

bool MirrorHelper::update(bool attach)
{
    DevModeWin mode;
    mode.driver_extra = names_.driver_extra;
    // The fields are flagged for detaching too, so the zeros left in |mode| count as values to
    // apply and not as absent ones.
    mode.fields = kAttachFields;
    if (attach)
    {
        mode.position = screen_rect_.topLeft();
        mode.pels_width = static_cast<uint32_t>(screen_rect_.width());
        mode.pels_height = static_cast<uint32_t>(screen_rect_.height());
        mode.bits_per_pel = kAttachBitsPerPixel;
    }
    // The copy inside the mode is cut to its fixed length; the call below still gets the full
    // name.
    mode.device_name = device_name_.substr(0, DevModeWin::kDeviceNameLength);
    const int32_t result = changeDisplaySettingsExW(device_name_, &mode, CDS_UPDATEREGISTRY);
    // Failure codes are negative; a positive result such as DISP_CHANGE_RESTART counts as success.
    if (result < 0)
    {
        LOG(WARNING) << "ChangeDisplaySettingsExW failed: " << result;
        return false;
    }
    return true;
}

bool MirrorHelper::openDeviceContext()
{
    dc_ = createDCW(device_name_);
    if (!dc_)
    {
        PLOG(WARNING) << "CreateDCW failed";
        return false;
    }
    return true;
}

// Call it only after the memory is unmapped: the unmap escape needs both the two addresses and the
// open context, and all three are dropped here.
void MirrorHelper::closeMapping()
{
    changes_buffer_ = nullptr;
    screen_bits_ = nullptr;
    deleteDC(dc_);
    dc_ = nullptr;
    mapped_ = false;
}

Rect MirrorHelper::screenRect() const
{
    return screen_rect_;
}

void MirrorHelper::addUpdatedRects(Region* region)
{
    const uint32_t ring_size = names_.ring_size;
    const uint32_t record_size = names_.record_size;
    const int32_t width = screen_rect_.width();
    const int32_t height = screen_rect_.height();
    // The driver writes on; its counter is read once per call.
    const uint32_t counter =
        __atomic_load_n(reinterpret_cast<const uint32_t*>(changes_buffer_), __ATOMIC_ACQUIRE);
    if (counter >= ring_size)
    {
        // Walking to a counter outside the ring would never end.
        LOG(WARNING) << "Mirror driver change counter " << counter << " outside its ring of "
                     << ring_size;
        // |next_record_| is kept, so reading resumes at the same record once the counter is back
        // in range.
        return;
    }

    const uint8_t* records = changes_buffer_ + sizeof(uint32_t);
    // The counter names the slot after the newest record, so equality means there is nothing new.
    // With a ring of 20000, a start at 19998 and a counter of 5, the walk visits 19998, 19999 and
    // 0 to 4.
    for (uint32_t i = next_record_; i != counter; i = (i + 1) % ring_size)
    {
        const uint8_t* rect = records + size_t{i} * record_size + kRecordRectOffset;
        const int32_t left = std::max(readInt32(rect), 0);
        const int32_t top = std::max(readInt32(rect + 4), 0);
        const int32_t right = std::min(readInt32(rect + 8), width);
        const int32_t bottom = std::min(readInt32(rect + 12), height);
        // Clamping turns a rectangle wholly off the screen inside out: on a 1920 pixel wide
        // screen, left 5000 and right 6000 become 5000 and 1920, and the record is dropped.
        if (left < right && top < bottom)
            region->addRect(Rect(left, top, right, bottom));
    }
    next_record_ = counter;
}

void MirrorHelper::copyRegion(Frame* frame, const Region& region)
{
    // The region may come from anywhere: nothing outside the screen or the frame is touched.
    Rect bounds = Rect::makeSize(screen_rect_.size());
    bounds.intersectWith(Rect::makeSize(frame->size()));
    const size_t bytes_per_pixel = frame->format().bytesPerPixel();
    // The screen bits have no padding between rows: a 1920 pixel wide screen has rows of 7680
    // bytes. The frame may use another stride, hence the copy row by row.
    const size_t source_stride = static_cast<size_t>(screen_rect_.width()) * 4;
    for (Region::Iterator it(region); !it.isAtEnd(); it.advance())
    {
        Rect rect = it.rect();
        rect.intersectWith(bounds);
        if (rect.isEmpty())
            continue;
        const size_t row_bytes = static_cast<size_t>(rect.width()) * bytes_per_pixel;
        for (int32_t y = rect.top(); y < rect.bottom(); ++y)
        {
            std::memcpy(frame->frameDataAtPos(Point(rect.left(), y)),
                        screen_bits_ + static_cast<size_t>(y) * source_stride +
                            static_cast<size_t>(rect.left()) * 4,
                        row_bytes);
        }
    }
}

} // namespace base
