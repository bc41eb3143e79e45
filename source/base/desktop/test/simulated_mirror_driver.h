#ifndef BASE_DESKTOP_TEST_SIMULATED_MIRROR_DRIVER_H
#define BASE_DESKTOP_TEST_SIMULATED_MIRROR_DRIVER_H

#include "base/desktop/rect.h"
#include "base/desktop/size.h"

#include <cstdint>
#include <string>

namespace base::test {

// The driver side of a simulated mirror driver (base/desktop/win/mirror_driver_win.h): registers
// the display device in the key store, makes the driver's memory files for a screen of a given
// size, and writes pixels and change records the way the driver does. Everything it made is
// removed when it goes. Tests set ORVINTA_ROOT to a scratch folder first.
class SimulatedMirrorDriver
{
public:
    enum class Kind
    {
        kDFMirage,
        kMv2,
    };

    struct Options
    {
        // The prefix the device key is registered with; anything but "\Registry\Machine\"
        // leaves the helpers without a key.
        std::wstring key_prefix = L"\\Registry\\Machine\\";
        // MV2 only: which of "c:\video0.dat" and "c:\video1.dat" exist, and their screen
        // sizes (a file for another size has another length).
        bool video0 = false;
        bool video1 = true;
        Size video0_size;
        Size video1_size;
    };

    SimulatedMirrorDriver(Kind kind, const Size& screen_size, const Options& options);
    SimulatedMirrorDriver(Kind kind, const Size& screen_size)
        : SimulatedMirrorDriver(kind, screen_size, Options())
    {}
    ~SimulatedMirrorDriver();

    // The device's key below HKEY_LOCAL_MACHINE.
    std::wstring deviceKey() const;

    // Without driver memory (an MV2 driver without files) the writers do nothing.

    // A record of |rect| at the counter, which then moves on (wrapping at the ring's end).
    void addChange(const Rect& rect);
    void setCounter(uint32_t counter);
    uint32_t counter() const;

    // Fills |rect| of the screen bits with |argb|.
    void fill(const Rect& rect, uint32_t argb);

    SimulatedMirrorDriver(const SimulatedMirrorDriver&) = delete;
    SimulatedMirrorDriver& operator=(const SimulatedMirrorDriver&) = delete;

private:
    struct File
    {
        std::string path;
        uint8_t* data = nullptr;
        size_t size = 0;
    };

    static File makeFile(const std::string& path, size_t size);

    const Kind kind_;
    const Size screen_size_;
    uint32_t ring_size_;
    uint32_t record_size_;
    File changes_;
    File screen_;
    // Offset of the screen bits in |screen_|.
    size_t screen_offset_ = 0;
    File other_;
};

} // namespace base::test

#endif // BASE_DESKTOP_TEST_SIMULATED_MIRROR_DRIVER_H
