// What a viewer asks for in its configuration and input: a pixel format, a scale factor and
// coordinates under it. A format that passes the check converts pictures both ways without
// touching a byte outside them; a factor that passes scales a picture; coordinate mapping never
// overflows.

#include "base/codec/desktop_util.h"
#include "base/codec/pixel_translator.h"
#include "base/codec/scale_reducer.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/pixel_format.h"
#include "fuzz_util.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// A picture of |width| x |height| pixels of |format| with rows |stride| bytes apart, filled
// from the input.
std::vector<uint8_t> picture(FuzzedDataProvider& input, int stride, int height)
{
    std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(static_cast<size_t>(stride) * height);
    bytes.resize(static_cast<size_t>(stride) * height, 0x5A);
    return bytes;
}

void translateBothWays(FuzzedDataProvider& input, const base::PixelFormat& format)
{
    const base::PixelFormat argb = base::PixelFormat::ARGB();
    auto to_format = base::PixelTranslator::create(argb, format);
    auto to_argb = base::PixelTranslator::create(format, argb);
    if (!format.isValid())
    {
        fuzz::expect(!to_format && !to_argb);
        return;
    }
    fuzz::expect(to_format && to_argb);

    // Exactly sized buffers, so that any stray byte is out of bounds.
    const int width = input.ConsumeIntegralInRange(1, 17);
    const int height = input.ConsumeIntegralInRange(1, 9);
    const int argb_stride = width * argb.bytesPerPixel();
    const int format_stride = width * format.bytesPerPixel();
    std::vector<uint8_t> source = picture(input, argb_stride, height);
    std::vector<uint8_t> translated(static_cast<size_t>(format_stride) * height);
    std::vector<uint8_t> back(static_cast<size_t>(argb_stride) * height);
    to_format->translate(source.data(), argb_stride, translated.data(), format_stride, width,
                         height);
    to_argb->translate(translated.data(), format_stride, back.data(), argb_stride, width, height);
}

void scale(FuzzedDataProvider& input)
{
    const int32_t factor = input.ConsumeIntegral<int32_t>();
    const int width = input.ConsumeIntegralInRange(1, 64);
    const int height = input.ConsumeIntegralInRange(1, 64);
    auto frame = base::FrameSimple::create(base::Size(width, height), base::PixelFormat::ARGB());
    fuzz::expect(frame != nullptr);
    frame->updatedRegion()->addRect(
        base::Rect(input.ConsumeIntegralInRange(-8, 72), input.ConsumeIntegralInRange(-8, 72),
                   input.ConsumeIntegralInRange(-8, 72), input.ConsumeIntegralInRange(-8, 72)));

    base::ScaleReducer reducer;
    const base::Frame* scaled = reducer.scaleFrame(frame.get(), factor);
    fuzz::expect((scaled != nullptr) == base::ScaleReducer::isValidScaleFactor(factor));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);

    proto::PixelFormat requested;
    requested.set_bits_per_pixel(input.ConsumeIntegral<uint32_t>());
    requested.set_red_max(input.ConsumeIntegral<uint32_t>());
    requested.set_green_max(input.ConsumeIntegral<uint32_t>());
    requested.set_blue_max(input.ConsumeIntegral<uint32_t>());
    requested.set_red_shift(input.ConsumeIntegral<uint32_t>());
    requested.set_green_shift(input.ConsumeIntegral<uint32_t>());
    requested.set_blue_shift(input.ConsumeIntegral<uint32_t>());
    if (input.ConsumeBool())
    {
        // Mostly small values, the ones real formats use.
        requested.set_bits_per_pixel(8u << input.ConsumeIntegralInRange(0, 2));
        requested.set_red_max(input.ConsumeIntegralInRange(0, 0x1FF));
        requested.set_green_max(input.ConsumeIntegralInRange(0, 0x1FF));
        requested.set_blue_max(input.ConsumeIntegralInRange(0, 0x1FF));
        requested.set_red_shift(input.ConsumeIntegralInRange(0, 33));
        requested.set_green_shift(input.ConsumeIntegralInRange(0, 33));
        requested.set_blue_shift(input.ConsumeIntegralInRange(0, 33));
    }

    if (base::isValidPixelFormat(requested))
    {
        // A checked format fits the host's fields without losing a bit.
        fuzz::expect(requested.red_max() <= 0xFFFF && requested.red_shift() < 32);
        const base::PixelFormat format(static_cast<uint8_t>(requested.bits_per_pixel()),
                                       static_cast<uint16_t>(requested.red_max()),
                                       static_cast<uint16_t>(requested.green_max()),
                                       static_cast<uint16_t>(requested.blue_max()),
                                       static_cast<uint8_t>(requested.red_shift()),
                                       static_cast<uint8_t>(requested.green_shift()),
                                       static_cast<uint8_t>(requested.blue_shift()));
        fuzz::expect(base::bytesPerPixel(requested) == format.bytesPerPixel());
        translateBothWays(input, format);
    }

    const int32_t value = input.ConsumeIntegral<int32_t>();
    const int32_t factor = input.ConsumeIntegral<int32_t>();
    base::viewerToScreenCoordinate(value, factor);
    base::screenToViewerCoordinate(value, factor);

    scale(input);
    return 0;
}
