/*
 * Builds a whole PNG in memory from a BGRA frame and writes it to disk in one call. writePng
 * reorders the pixels into filtered RGB rows, deflates them with zlib, and wraps the header, the
 * data and an empty end mark in chunks through putChunk, which relies on putBigEndian for its
 * numbers. The file is opened after everything else has succeeded, so an empty frame or a failed
 * compression leaves an existing file untouched.
 */
#include "apps/test/png_file.h"

#include "base/logging.h"

#include <zlib.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace apps::test {

namespace {

void putBigEndian(std::vector<uint8_t>* out, uint32_t value)
{
    // Most significant byte first, as PNG wants: 640 (0x280) becomes 00 00 02 80. The shift has to
    // be signed, or the loop would not end.
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<uint8_t>(value >> shift));
}

// A chunk: length, type, data and the CRC of type and data.
void putChunk(std::vector<uint8_t>* out, const char* type, const std::vector<uint8_t>& data)
{
    putBigEndian(out, static_cast<uint32_t>(data.size()));
    const size_t type_at = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), data.begin(), data.end());
    // The CRC leaves out the length, so it starts at the type. For IEND it covers those four
    // letters alone.
    const uLong crc = crc32(0, out->data() + type_at, static_cast<uInt>(out->size() - type_at));
    putBigEndian(out, static_cast<uint32_t>(crc));
}

} // namespace

bool writePng(const LiveSession::Frame& frame, const std::string& path)
{
    if (!frame.data || frame.size.isEmpty())
    {
        LOG(ERROR) << "No frame to write to " << path;
        return false;
    }
    const int width = frame.size.width();
    const int height = frame.size.height();

    // Each row: filter type 0, then red, green and blue of every pixel (the frame is BGRA).
    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>(height) * (1 + static_cast<size_t>(width) * 3));
    for (int y = 0; y < height; ++y)
    {
        raw.push_back(0);
        // Rows are found by stride, which may be larger than width * 4.
        const uint8_t* row = frame.data + static_cast<ptrdiff_t>(y) * frame.stride;
        for (int x = 0; x < width; ++x)
        {
            const uint8_t* pixel = row + static_cast<ptrdiff_t>(x) * 4;
            raw.push_back(pixel[2]);
            raw.push_back(pixel[1]);
            raw.push_back(pixel[0]);
        }
    }
    // The worst case for this input; compress2 then replaces it with the real size, to which the
    // buffer is cut.
    uLongf deflated_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> deflated(deflated_size);
    if (compress2(deflated.data(), &deflated_size, raw.data(), static_cast<uLong>(raw.size()),
                  Z_BEST_SPEED) != Z_OK)
    {
        LOG(ERROR) << "The frame cannot be compressed for " << path;
        return false;
    }
    deflated.resize(deflated_size);

    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> header;
    putBigEndian(&header, static_cast<uint32_t>(width));
    putBigEndian(&header, static_cast<uint32_t>(height));
    // 8 bits per sample, colour type 2 (RGB), deflate, adaptive filtering, no interlace.
    header.insert(header.end(), {8, 2, 0, 0, 0});
    putChunk(&file, "IHDR", header);
    putChunk(&file, "IDAT", deflated);
    putChunk(&file, "IEND", {});

    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!out || std::fwrite(file.data(), 1, file.size(), out.get()) != file.size())
    {
        LOG(ERROR) << "Cannot write " << path;
        return false;
    }
    return true;
}

} // namespace apps::test
