/*
 * Converts 64-bit file sizes to and from the two forms the clipboard exchange uses, with shifts,
 * so the result does not depend on the machine's byte order.
 */
#include "common/clipboard_file.h"

namespace common {

uint64_t fileSize(const proto::FileDescriptor& descriptor)
{
    // The high half is widened before the shift; 32 bits shifted by 32 would be undefined.
    return (uint64_t{descriptor.file_size_high()} << 32) | descriptor.file_size_low();
}

void setFileSize(uint64_t size, proto::FileDescriptor* descriptor)
{
    descriptor->set_file_size_high(static_cast<uint32_t>(size >> 32));
    descriptor->set_file_size_low(static_cast<uint32_t>(size));
}

std::string fileContentsSizeData(uint64_t size)
{
    std::string data(kFileContentsSizeBytes, '\0');
    for (size_t i = 0; i < kFileContentsSizeBytes; ++i)
        data[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return data;
}

std::optional<uint64_t> parseFileContentsSizeData(std::string_view data)
{
    if (data.size() != kFileContentsSizeBytes)
        return std::nullopt;

    uint64_t size = 0;
    // The cast to uint8_t keeps a byte such as 0xFF from being sign-extended over the higher
    // bytes.
    for (size_t i = 0; i < kFileContentsSizeBytes; ++i)
        size |= uint64_t{static_cast<uint8_t>(data[i])} << (8 * i);
    return size;
}

} // namespace common
