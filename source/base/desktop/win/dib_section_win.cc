/*
 * Keeps a bitmap whose pixels lie in shared memory, either a caller's section or a memfd of its
 * own. create checks the header, works out the size and picks the memory; rowBytes and rows then
 * derive the layout from the stored header. The destructor frees only memory that create itself
 * allocated, which own_fd_ marks, so a section's mapping must outlive the bitmaps made on it.
 */
#include "base/desktop/win/dib_section_win.h"

#include "base/ipc/shared_memory_base.h"

#include <sys/mman.h>
#include <unistd.h>

namespace base::win {

uint32_t BitmapInfoWin::mask(int index) const
{
    // A colour entry read as a little-endian 32-bit value.
    const RgbQuadWin& entry = colors[index];
    return static_cast<uint32_t>(entry.blue) | (static_cast<uint32_t>(entry.green) << 8) |
           (static_cast<uint32_t>(entry.red) << 16) | (static_cast<uint32_t>(entry.reserved) << 24);
}

// Splits the value into the bytes that mask() joins: 0x00FF0000 sets red to 0xFF and the other
// three to 0.
void BitmapInfoWin::setMask(int index, uint32_t mask)
{
    RgbQuadWin& entry = colors[index];
    entry.blue = static_cast<uint8_t>(mask);
    entry.green = static_cast<uint8_t>(mask >> 8);
    entry.red = static_cast<uint8_t>(mask >> 16);
    entry.reserved = static_cast<uint8_t>(mask >> 24);
}

DibSectionWin::DibSectionWin(const BitmapInfoWin& info, uint8_t* bits, int memory_fd, size_t offset)
    : info_(info), bits_(bits), memory_fd_(memory_fd), offset_(offset)
{}

DibSectionWin::~DibSectionWin()
{
    // The display lets go of the pages before they go.
    attachment_.reset();
    if (own_fd_ >= 0)
    {
        munmap(bits_, own_size_);
        close(own_fd_);
    }
}

int32_t DibSectionWin::rows() const
{
    // A negative height marks a top-down bitmap, so the sign says nothing about the count: -600
    // gives 600 rows.
    return info_.header.height < 0 ? -info_.header.height : info_.header.height;
}

void DibSectionWin::setAttachment(std::unique_ptr<Attachment> attachment)
{
    attachment_ = std::move(attachment);
}

size_t DibSectionWin::rowBytes() const
{
    // Rows are padded to whole 32-bit words: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
    // words, 12 bytes.
    const size_t bits = static_cast<size_t>(info_.header.width) * info_.header.bit_count;
    return ((bits + 31) / 32) * 4;
}

// static
std::unique_ptr<DibSectionWin> DibSectionWin::create(const BitmapInfoWin& info,
                                                     SharedMemoryBase* section, size_t offset)
{
    const BitmapInfoHeaderWin& header = info.header;
    if (header.size != BitmapInfoWin::kHeaderSize || header.planes != 1 || header.width <= 0 ||
        header.height == 0)
        return nullptr;

    switch (header.bit_count)
    {
        case 1:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32:
            break;
        default:
            return nullptr;
    }

    // Bit fields are accepted only for 16 and 32 bits per pixel; the other depths must be plain
    // RGB.
    if ((header.bit_count == 16 || header.bit_count == 32)
            ? (header.compression != BitmapInfoWin::kRgb &&
               header.compression != BitmapInfoWin::kBitFields)
            : header.compression != BitmapInfoWin::kRgb)
        return nullptr;

    // Widened before the negation, as the most negative 32-bit height has no positive 32-bit
    // counterpart.
    const int64_t rows = header.height < 0 ? -static_cast<int64_t>(header.height) : header.height;
    const int64_t row_bytes =
        ((static_cast<int64_t>(header.width) * header.bit_count + 31) / 32) * 4;
    const int64_t needed = row_bytes * rows;
    // A zero size_image means the computed size; a larger one is kept and a smaller one refused.
    const int64_t image_size = header.size_image ? header.size_image : needed;
    if (image_size < needed)
        return nullptr;

    if (section)
    {
        uint8_t* bits = static_cast<uint8_t*>(section->data());
        if (!bits)
            return nullptr;
        // own_fd_ is not set on this path, so the destructor neither unmaps nor closes the
        // section.
        return std::unique_ptr<DibSectionWin>(
            new DibSectionWin(info, bits + offset, section->handle(), offset));
    }

    // Memory of its own, zero-filled, that the display can map too.
    const size_t size = static_cast<size_t>(image_size);
    const int fd = memfd_create("orvinta-dib-section", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // Starting as MAP_FAILED sends a failed ftruncate down the same cleanup path as a failed mmap.
    void* bits = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0)
        bits = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (bits == MAP_FAILED)
    {
        close(fd);
        return nullptr;
    }
    std::unique_ptr<DibSectionWin> bitmap(
        new DibSectionWin(info, static_cast<uint8_t*>(bits), fd, 0));
    // From here on the destructor unmaps the memory and closes the descriptor.
    bitmap->own_fd_ = fd;
    bitmap->own_size_ = size;
    return bitmap;
}

} // namespace base::win
