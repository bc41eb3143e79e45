// The clipboard text codec on what a peer sends: any mime type and data. Whatever decodes stays
// within the text limit and survives a second trip through the codec unchanged.

#include "common/text_clipboard.h"
#include "fuzz_util.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    // The first byte picks the mime type; the rest is the event's data.
    proto::TextOnlyClipboardEvent event;
    switch (data[0] % 3)
    {
        case 0:
            event.set_mime_type(std::string(common::kMimeTypeTextUtf8));
            break;
        case 1:
            event.set_mime_type(std::string(common::kMimeTypeTextUtf8Zstd));
            break;
        default:
            event.set_mime_type("text/plain");
            break;
    }
    event.set_data(reinterpret_cast<const char*>(data + 1), size - 1);

    std::optional<std::string> text = common::decodeTextClipboardEvent(event);
    if (!text)
        return 0;
    fuzz::expect(text->size() <= common::kMaxClipboardTextSize);

    proto::TextOnlyClipboardEvent again;
    fuzz::expect(common::encodeTextClipboardEvent(*text, &again));
    std::optional<std::string> round_trip = common::decodeTextClipboardEvent(again);
    fuzz::expect(round_trip && *round_trip == *text);
    return 0;
}
