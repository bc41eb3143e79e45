#ifndef BASE_DESKTOP_WIN_MIRROR_HELPER_H
#define BASE_DESKTOP_WIN_MIRROR_HELPER_H

#include "base/desktop/rect.h"
#include "base/desktop/win/gdi_cursor_win.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

class Frame;
class Region;

// Capture through a mirror display driver: the driver draws a copy of the desktop into memory
// that the helper maps and records every changed rectangle in a ring of change records. A helper
// is made for one screen rectangle, attached, loaded and mapped at creation; destroying it undoes
// each of those steps that succeeded. Used on the capture thread only.
class MirrorHelper
{
public:
    virtual ~MirrorHelper();

    // The desktop rectangle mirrored, fixed at creation.
    virtual Rect screenRect() const = 0;

    // Unions every rectangle the driver recorded since the last call into |region|, clamped to
    // the screen (coordinates relative to its top-left).
    virtual void addUpdatedRects(Region* region) = 0;

    // Copies the pixels of |region| from the driver's screen bits into |frame| at the same place.
    virtual void copyRegion(Frame* frame, const Region& region) = 0;

    // The display device whose device string is exactly |description|: its name, and its
    // registry key below HKEY_LOCAL_MACHINE (empty unless the device key starts with
    // "\Registry\Machine\").
    static bool findDisplayDevice(std::wstring_view description, std::wstring* name,
                                  std::wstring* key);

    // Sets the device's "Attach.ToDesktop" to 1 (|attach|) or 0.
    static bool attachToDesktop(const std::wstring& key, bool attach);

    MirrorHelper(const MirrorHelper&) = delete;
    MirrorHelper& operator=(const MirrorHelper&) = delete;

protected:
    struct Names
    {
        const wchar_t* description;
        const char* not_found;
        const char* created;
        // Bytes of driver-private data the display mode declares.
        uint16_t driver_extra;
    };

    MirrorHelper(const Rect& screen_rect, const Names& names);

    // Runs the creation steps (find, attach, load, map); false when one failed, after its log
    // line. The caller then destroys the helper, which undoes the steps that succeeded.
    bool initialize();

    // Applies the display settings of the mirror device: the screen rectangle at 32 bits per
    // pixel, or all zero to detach.
    bool update(bool attach);

    // The driver's change ring read from |next_record_| up to its counter.
    void readChanges(const uint8_t* change_buffer, uint32_t ring_size, uint32_t record_size,
                     Region* region);

    // |screen_bits| hold rows of screen width × 4 bytes.
    void copyFromScreenBits(const uint8_t* screen_bits, Frame* frame, const Region& region) const;

    virtual bool mapMemory() = 0;
    // Subclasses unmap in their destructor, before the base undoes the other steps.
    virtual bool unmapMemory() = 0;

    bool attached_ = false;
    bool loaded_ = false;
    bool mapped_ = false;
    std::wstring device_key_;
    std::wstring device_name_;
    win::HDC dc_ = nullptr;
    const Rect screen_rect_;

private:
    const Names names_;
    uint32_t next_record_ = 0;
};

} // namespace base

#endif // BASE_DESKTOP_WIN_MIRROR_HELPER_H
