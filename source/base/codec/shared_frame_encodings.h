#ifndef BASE_CODEC_SHARED_FRAME_ENCODINGS_H
#define BASE_CODEC_SHARED_FRAME_ENCODINGS_H

#include "base/desktop/pixel_format.h"
#include "base/desktop/region.h"
#include "base/desktop/size.h"
#include "proto/desktop.pb.h"

#include <cstdint>
#include <string>
#include <vector>

namespace base {

// What the encoders of the viewers of one captured frame made of it, so that an encoder given the
// same pixels and region with the same settings as one before it takes those bytes instead of
// making them again: a packet whose data depends on nothing but these (raw pixels) is the same
// for every such viewer.
//
// A frame is known here by the address of its pixels, which stay the same from one frame to the
// next: the owner makes one of these for each frame it hands its viewers, and destroys it before
// it hands them another. Lives on the thread of the encoders that use it.
class SharedFrameEncodings
{
public:
    // Everything the packet's data depends on.
    struct Key
    {
        proto::VideoEncoding encoding = proto::VIDEO_ENCODING_UNKNOWN;
        PixelFormat format;
        int level = 0;
        const uint8_t* pixels = nullptr;
        int stride = 0;
        Size size;
        Region region;

        bool operator==(const Key& other) const;
    };

    SharedFrameEncodings() = default;

    // The data made for |key| by an encoder before, or null.
    const std::string* find(const Key& key) const;
    // Keeps |data| for the encoders after; a key already kept keeps its first data.
    void add(const Key& key, const std::string& data);

    SharedFrameEncodings(const SharedFrameEncodings&) = delete;
    SharedFrameEncodings& operator=(const SharedFrameEncodings&) = delete;

private:
    struct Entry
    {
        Key key;
        std::string data;
    };
    // One entry per distinct setting and region among the viewers: a handful at most, so a list
    // is searched faster than any map is built.
    std::vector<Entry> entries_;
};

} // namespace base

#endif // BASE_CODEC_SHARED_FRAME_ENCODINGS_H
