#ifndef BASE_DESKTOP_WIN_MIRROR_HELPER_H
#define BASE_DESKTOP_WIN_MIRROR_HELPER_H

#include "base/desktop/rect.h"
#include "base/desktop/win/gdi_cursor_win.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class Frame;
class Region;

// Capture through a mirror display driver: the driver draws a copy of the desktop into memory
// that the helper maps and records every changed rectangle in a ring of change records. A helper
// is made for one screen rectangle, attached, loaded and mapped at creation; destroying it undoes
// each of those steps that succeeded. Used on the capture thread only.
//
// Inert on Linux: it finds only the simulated driver of mirror_driver_win.h, which has no devices
// unless a test registers them; no production path reaches a driver. It stays because the capture
// design keeps the mirror-driver capturer as the Windows 7 path beside DXGI and GDI.
class MirrorHelper
{
public:
    virtual ~MirrorHelper();

    // The desktop rectangle mirrored, fixed at creation.
    virtual Rect screenRect() const;

    // Unions every rectangle the driver recorded since the last call into |region|, clamped to
    // the screen (coordinates relative to its top-left).
    virtual void addUpdatedRects(Region* region);

    // Copies the pixels of |region| from the driver's screen bits into |frame| at the same place.
    virtual void copyRegion(Frame* frame, const Region& region);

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
        // The driver's ring of change records.
        uint32_t ring_size;
        uint32_t record_size;
    };

    MirrorHelper(const Rect& screen_rect, const Names& names);

    // A helper of kind |T| after the creation steps (find, attach, load, map); null when one
    // failed, after its log line: the half-built helper is destroyed, which undoes the steps
    // that succeeded.
    template <typename T>
    static std::unique_ptr<T> createHelper(const Rect& screen_rect)
    {
        std::unique_ptr<T> helper(new T(screen_rect));
        if (!helper->initialize())
            return nullptr;
        return helper;
    }

    // Applies the display settings of the mirror device: the screen rectangle at 32 bits per
    // pixel, or all zero to detach.
    bool update(bool attach);

    // Opens |dc_| on the mirror device, the first step of mapping; false after its log line.
    bool openDeviceContext();

    // Sets |changes_buffer_| and |screen_bits_| (rows of screen width × 4 bytes).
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
    const uint8_t* changes_buffer_ = nullptr;
    const uint8_t* screen_bits_ = nullptr;

private:
    bool initialize();

    const Names names_;
    uint32_t next_record_ = 0;
};

} // namespace base

#endif // BASE_DESKTOP_WIN_MIRROR_HELPER_H
