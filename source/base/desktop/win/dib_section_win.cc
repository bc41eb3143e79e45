#include "base/desktop/win/dib_section_win.h"

#include "base/ipc/shared_memory_base.h"

#include <new>

namespace base::win {

uint32_t BitmapInfoWin::mask(int index) const
{
    // A colour entry read as a little-endian 32-bit value.
    const RgbQuadWin& entry = colors[index];
    return static_cast<uint32_t>(entry.blue) | (static_cast<uint32_t>(entry.green) << 8) |
           (static_cast<uint32_t>(entry.red) << 16) | (static_cast<uint32_t>(entry.reserved) << 24);
}

void BitmapInfoWin::setMask(int index, uint32_t mask)
{
    RgbQuadWin& entry = colors[index];
    entry.blue = static_cast<uint8_t>(mask);
    entry.green = static_cast<uint8_t>(mask >> 8);
    entry.red = static_cast<uint8_t>(mask >> 16);
    entry.reserved = static_cast<uint8_t>(mask >> 24);
}

DibSectionWin::DibSectionWin(const BitmapInfoWin& info, uint8_t* bits,
                             std::unique_ptr<uint8_t[]> own_bits)
    : info_(info), bits_(bits), own_bits_(std::move(own_bits))
{}

DibSectionWin::~DibSectionWin() = default;

size_t DibSectionWin::rowBytes() const
{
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

    if ((header.bit_count == 16 || header.bit_count == 32)
            ? (header.compression != BitmapInfoWin::kRgb &&
               header.compression != BitmapInfoWin::kBitFields)
            : header.compression != BitmapInfoWin::kRgb)
        return nullptr;

    const int64_t rows = header.height < 0 ? -static_cast<int64_t>(header.height) : header.height;
    const int64_t row_bytes =
        ((static_cast<int64_t>(header.width) * header.bit_count + 31) / 32) * 4;
    const int64_t needed = row_bytes * rows;
    const int64_t image_size = header.size_image ? header.size_image : needed;
    if (image_size < needed)
        return nullptr;

    if (section)
    {
        uint8_t* bits = static_cast<uint8_t*>(section->data());
        if (!bits)
            return nullptr;
        return std::unique_ptr<DibSectionWin>(new DibSectionWin(info, bits + offset, nullptr));
    }

    std::unique_ptr<uint8_t[]> own_bits(new (std::nothrow)
                                            uint8_t[static_cast<size_t>(image_size)]());
    if (!own_bits)
        return nullptr;
    uint8_t* bits = own_bits.get();
    return std::unique_ptr<DibSectionWin>(new DibSectionWin(info, bits, std::move(own_bits)));
}

} // namespace base::win
