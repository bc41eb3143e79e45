/*
 * Searches the kept entries one by one, and uses that same search to keep duplicates out on
 * insert.
 */
#include "base/codec/shared_frame_encodings.h"

namespace base {

bool SharedFrameEncodings::Key::operator==(const Key& other) const
{
    // The region is compared last, only when every cheaper field already matches.
    return encoding == other.encoding && format == other.format && level == other.level &&
           pixels == other.pixels && stride == other.stride && size == other.size &&
           region.equals(other.region);
}

const std::string* SharedFrameEncodings::find(const Key& key) const
{
    for (const Entry& entry : entries_)
    {
        // The returned pointer leads into |entries_|, so a later add() that grows the vector
        // invalidates it.
        if (entry.key == key)
            return &entry.data;
    }
    return nullptr;
}

void SharedFrameEncodings::add(const Key& key, const std::string& data)
{
    if (!find(key))
        entries_.push_back({key, data});
}

} // namespace base
