#ifndef BASE_DESKTOP_WIN_DIB_SECTION_WIN_H
#define BASE_DESKTOP_WIN_DIB_SECTION_WIN_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace base {

class SharedMemoryBase;

namespace win {

// Our own description of a device-independent bitmap: the header of a bitmap info block
// followed by 256 colour entries, which hold the three channel masks instead of a palette when
// the compression is kBitFields.
struct BitmapInfoHeaderWin
{
    uint32_t size = 0;
    int32_t width = 0;
    // Negative: rows run top-down.
    int32_t height = 0;
    uint16_t planes = 0;
    uint16_t bit_count = 0;
    uint32_t compression = 0;
    uint32_t size_image = 0;
    int32_t x_pels_per_meter = 0;
    int32_t y_pels_per_meter = 0;
    uint32_t clr_used = 0;
    uint32_t clr_important = 0;
};

struct RgbQuadWin
{
    uint8_t blue = 0;
    uint8_t green = 0;
    uint8_t red = 0;
    uint8_t reserved = 0;
};

struct BitmapInfoWin
{
    static constexpr uint32_t kHeaderSize = 40;
    static constexpr uint32_t kRgb = 0;
    static constexpr uint32_t kBitFields = 3;

    BitmapInfoHeaderWin header;
    RgbQuadWin colors[256];

    // The channel mask in colour entry |index| (0 red, 1 green, 2 blue) of a kBitFields bitmap.
    uint32_t mask(int index) const;
    void setMask(int index, uint32_t mask);
};

// Stand-in for a DIB section: a bitmap whose pixel rows lie either in memory of its own
// (zero-filled, a memfd) or at an offset inside a shared-memory block; either way in a shared
// memory object that the display can map and write directly (gdi_win.h). The bitmap is released
// when the object dies; a block it lies in is not owned.
class DibSectionWin
{
public:
    // What the screen copies into the bitmap keep on it (which picture it holds); released
    // before the bitmap's memory.
    class Attachment
    {
    public:
        virtual ~Attachment() = default;
    };

    ~DibSectionWin();

    // Null when the description is unusable (no width or height, an unknown bit count, an image
    // size smaller than its rows) or memory cannot be had. |section| must hold at least
    // |offset| + size_image bytes.
    static std::unique_ptr<DibSectionWin> create(const BitmapInfoWin& info,
                                                 SharedMemoryBase* section, size_t offset);

    uint8_t* bits() const { return bits_; }
    const BitmapInfoWin& info() const { return info_; }
    // Bytes from one row to the next, as the bitmap lays them out (rounded up to 4 bytes).
    size_t rowBytes() const;
    // Rows of the picture.
    int32_t rows() const;

    // The shared memory object the rows lie in, mapped whole at mappingBase(), and where in it
    // the rows start.
    int memoryFd() const { return memory_fd_; }
    uint8_t* mappingBase() const { return bits_ - offset_; }
    size_t offset() const { return offset_; }

    Attachment* attachment() const { return attachment_.get(); }
    void setAttachment(std::unique_ptr<Attachment> attachment);

    DibSectionWin(const DibSectionWin&) = delete;
    DibSectionWin& operator=(const DibSectionWin&) = delete;

private:
    DibSectionWin(const BitmapInfoWin& info, uint8_t* bits, int memory_fd, size_t offset);

    BitmapInfoWin info_;
    uint8_t* bits_;
    int memory_fd_;
    size_t offset_;
    // The memfd and its mapping, when the memory is the bitmap's own.
    int own_fd_ = -1;
    size_t own_size_ = 0;
    std::unique_ptr<Attachment> attachment_;
};

} // namespace win
} // namespace base

#endif // BASE_DESKTOP_WIN_DIB_SECTION_WIN_H
