/*
 * Obtains the change buffer and screen bits of the DFMirage driver for a screen rectangle. The
 * base class's createHelper does the creation, while this class supplies the driver's names and
 * sizes and the escapes that map and unmap the memory. Both escapes carry the buffer address first
 * and the screen bits second, through the context in dc_, which mapMemory opens and unmapMemory
 * deletes.
 */
#include "base/desktop/win/dfmirage_helper.h"

#include "base/desktop/win/gdi_win.h"
#include "base/desktop/win/mirror_driver_win.h"
#include "base/logging.h"

#include <cstring>

namespace base {

using namespace win;

namespace {

// The driver's private data after the display mode.
constexpr uint16_t kDriverExtra = 8;
// The escapes hand two addresses back and forth.
constexpr int kEscapeDataSize = 16;

} // namespace

DFMirageHelper::DFMirageHelper(const Rect& screen_rect)
    : MirrorHelper(screen_rect, {L"Mirage Driver", "Could not find dfmirage mirror driver",
                                 "DFMirage helper created with rect: ", kDriverExtra,
                                 kDfMirageRingSize, kDfMirageRecordSize})
{}

DFMirageHelper::~DFMirageHelper()
{
    // Done here because the base destructor could no longer reach this class's unmapMemory.
    if (mapped_)
        unmapMemory();
}

// static
std::unique_ptr<DFMirageHelper> DFMirageHelper::create(const Rect& screen_rect)
{
    return createHelper<DFMirageHelper>(screen_rect);
}

bool DFMirageHelper::mapMemory()
{
    if (!openDeviceContext())
        return false;
    uint8_t pointers[kEscapeDataSize] = {};
    const int result = extEscape(dc_, kDfMirageEscapeMap, 0, nullptr, kEscapeDataSize, pointers);
    // A result below 1 counts as failure and leaves both pointer members as they were.
    if (result < 1)
    {
        LOG(WARNING) << "ExtEscape failed: " << result;
        return false;
    }
    std::memcpy(&changes_buffer_, pointers, sizeof(changes_buffer_));
    std::memcpy(&screen_bits_, pointers + sizeof(changes_buffer_), sizeof(screen_bits_));
    return true;
}

bool DFMirageHelper::unmapMemory()
{
    uint8_t pointers[kEscapeDataSize] = {};
    std::memcpy(pointers, &changes_buffer_, sizeof(changes_buffer_));
    std::memcpy(pointers + sizeof(changes_buffer_), &screen_bits_, sizeof(screen_bits_));
    // The escape needs the open context, so it comes before deleteDC. Its failure is only logged:
    // the pointers and the context are dropped either way, and the result is true.
    const int result = extEscape(dc_, kDfMirageEscapeUnmap, kEscapeDataSize, pointers, 0, nullptr);
    if (result < 1)
        LOG(WARNING) << "ExtEscape failed: " << result;
    changes_buffer_ = nullptr;
    screen_bits_ = nullptr;
    deleteDC(dc_);
    dc_ = nullptr;
    mapped_ = false;
    return true;
}

} // namespace base
