/*
 * Converts packed RGB pixels between formats of 1, 2 and 4 bytes. create() checks both formats,
 * then picks the template instance by target size and source size, so the pixel loops work on
 * fixed types. Sources of 1 or 2 bytes look up the whole pixel in one table. Sources of 4 bytes
 * use a table per channel, or plain masks and shifts when the channel maxima are equal. The
 * constructors build the tables, and translate() only reads them, so it keeps no state between
 * calls.
 */
#include "base/codec/pixel_translator.h"

#include "base/logging.h"

#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base {

namespace {

// Pixels are read and written through memcpy: rows of 16-bit and 32-bit pixels need not be
// aligned in the buffers they come from.
template <typename T>
T loadPixel(const uint8_t* ptr)
{
    T value;
    std::memcpy(&value, ptr, sizeof(T));
    return value;
}

// The cast keeps the low bits of |value|, so whatever a 32-bit table entry holds above the width
// of T is dropped for 8-bit and 16-bit targets.
template <typename T>
void storePixel(uint8_t* ptr, uint32_t value)
{
    const T narrowed = static_cast<T>(value);
    std::memcpy(ptr, &narrowed, sizeof(T));
}

// 8- or 16-bit source: one table entry per source pixel value.
template <typename SourceT, typename TargetT>
class PixelTranslatorFrom8_16bppT final : public PixelTranslator
{
public:
    // The table has 256 or 65536 entries, one for every value SourceT can hold, so translate() can
    // index it with any pixel without a bounds check. The source maxima are divisors below and
    // must not be zero, which create() ensures through isValid().
    PixelTranslatorFrom8_16bppT(const PixelFormat& source_format, const PixelFormat& target_format)
        : source_format_(source_format),
          target_format_(target_format),
          table_(size_t{1} << (sizeof(SourceT) * 8))
    {
        // The masks select each channel in place. Source bits outside them are ignored, so pixels
        // that differ only in such bits get the same entry.
        const uint32_t source_red_mask = static_cast<uint32_t>(source_format.redMax())
                                         << source_format.redShift();
        const uint32_t source_green_mask = static_cast<uint32_t>(source_format.greenMax())
                                           << source_format.greenShift();
        const uint32_t source_blue_mask = static_cast<uint32_t>(source_format.blueMax())
                                          << source_format.blueShift();

        for (uint32_t i = 0; i < table_.size(); ++i)
        {
            // Multiplying before dividing keeps the precision, and the quotient is rounded down: a
            // 5-bit 16 becomes 16 × 255 / 31 = 131 in 8 bits. Even 65535 × 65535 = 4294836225 fits
            // in 32 bits. makeTable() rounds to nearest instead and would give 132.
            const uint32_t red = ((i & source_red_mask) >> source_format.redShift()) *
                                 target_format.redMax() / source_format.redMax();
            const uint32_t green = ((i & source_green_mask) >> source_format.greenShift()) *
                                   target_format.greenMax() / source_format.greenMax();
            const uint32_t blue = ((i & source_blue_mask) >> source_format.blueShift()) *
                                  target_format.blueMax() / source_format.blueMax();

            // The constant sets the top byte of a 32-bit result; for narrower targets storePixel()
            // cuts it off.
            table_[i] = (red << target_format.redShift()) | (green << target_format.greenShift()) |
                        (blue << target_format.blueShift()) | 0xFF000000u;
        }
    }

    void translate(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                   int height) override
    {
        const uint32_t* table = table_.data();
        for (int y = 0; y < height; ++y)
        {
            // Rows are walked with separate pointers, so that the stride is added to the start of
            // the row and any padding after |width| pixels is skipped.
            const uint8_t* s = src;
            uint8_t* d = dst;
            for (int x = 0; x < width; ++x)
            {
                storePixel<TargetT>(d, table[loadPixel<SourceT>(s)]);
                s += sizeof(SourceT);
                d += sizeof(TargetT);
            }
            src += src_stride;
            dst += dst_stride;
        }
    }

private:
    const PixelFormat source_format_;
    const PixelFormat target_format_;
    std::vector<uint32_t> table_;
};

// 32-bit source: one table per channel, indexed by the channel value.
template <typename TargetT>
class PixelTranslatorT final : public PixelTranslator
{
public:
    PixelTranslatorT(const PixelFormat& source_format, const PixelFormat& target_format)
        : source_format_(source_format),
          target_format_(target_format),
          red_table_(
              makeTable(source_format.redMax(), target_format.redMax(), target_format.redShift())),
          green_table_(makeTable(source_format.greenMax(), target_format.greenMax(),
                                 target_format.greenShift())),
          blue_table_(makeTable(source_format.blueMax(), target_format.blueMax(),
                                target_format.blueShift())),
          same_maxima_(source_format.redMax() == target_format.redMax() &&
                       source_format.greenMax() == target_format.greenMax() &&
                       source_format.blueMax() == target_format.blueMax()),
          same_layout_(same_maxima_ && source_format.redShift() == target_format.redShift() &&
                       source_format.greenShift() == target_format.greenShift() &&
                       source_format.blueShift() == target_format.blueShift())
    {}

    void translate(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                   int height) override
    {
        // The narrowest condition comes first: the same layout implies the same maxima, so testing
        // same_maxima_ first would leave the mask path unused. All three paths give the same
        // pixels where their conditions hold; they differ only in the work per pixel.
        if (same_layout_)
            translateByMask(src, src_stride, dst, dst_stride, width, height);
        else if (same_maxima_)
            translateByShifts(src, src_stride, dst, dst_stride, width, height);
        else
            translateByTables(src, src_stride, dst, dst_stride, width, height);
    }

private:
    void translateByTables(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride,
                           int width, int height) const
    {
        const uint32_t* red = red_table_.data();
        const uint32_t* green = green_table_.data();
        const uint32_t* blue = blue_table_.data();
        const uint32_t red_shift = source_format_.redShift();
        const uint32_t green_shift = source_format_.greenShift();
        const uint32_t blue_shift = source_format_.blueShift();
        const uint32_t red_max = source_format_.redMax();
        const uint32_t green_max = source_format_.greenMax();
        const uint32_t blue_max = source_format_.blueMax();

        for (int y = 0; y < height; ++y)
        {
            const uint8_t* s = src;
            uint8_t* d = dst;
            for (int x = 0; x < width; ++x)
            {
                // Masking with the channel maximum keeps each index within its table of maximum +
                // 1 entries. The entries are already shifted into place, so OR joins them. From
                // 8-bit channels at 16, 8 and 0 to RGB 565, 0x00FF8000 gives red 31 << 11 and
                // green 32 << 5, together 0xFC00.
                const uint32_t pixel = loadPixel<uint32_t>(s);
                storePixel<TargetT>(d, red[(pixel >> red_shift) & red_max] |
                                           green[(pixel >> green_shift) & green_max] |
                                           blue[(pixel >> blue_shift) & blue_max]);
                s += sizeof(uint32_t);
                d += sizeof(TargetT);
            }
            src += src_stride;
            dst += dst_stride;
        }
    }

    // With equal maxima and shifts the translation keeps the colour bits where they are and
    // clears the others.
    void translateByMask(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride,
                         int width, int height) const
    {
        // For 8-bit channels at shifts 16, 8 and 0 the mask is 0x00FFFFFF, so the top byte is
        // written as zero.
        const uint32_t mask =
            (static_cast<uint32_t>(source_format_.redMax()) << source_format_.redShift()) |
            (static_cast<uint32_t>(source_format_.greenMax()) << source_format_.greenShift()) |
            (static_cast<uint32_t>(source_format_.blueMax()) << source_format_.blueShift());

        for (int y = 0; y < height; ++y)
        {
            int x = 0;
#if defined(__SSE2__)
            // Four source pixels fill one vector, and only with a 4-byte target do the results
            // fill one too. Narrower targets take the scalar loop for the whole row.
            if constexpr (sizeof(TargetT) == 4)
            {
                const __m128i vmask = _mm_set1_epi32(static_cast<int>(mask));
                // The condition stops before a vector would reach past the row. With a width of 10
                // it handles pixels 0 to 7 and leaves 8 and 9 to the loop below. The loads and
                // stores are the unaligned kind because rows may start at any address.
                for (; x + 4 <= width; x += 4)
                {
                    const __m128i p =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x * 4));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x * 4),
                                     _mm_and_si128(p, vmask));
                }
            }
#endif
            // |x| carries on from the vector loop; without SSE2 it starts at 0 and covers the
            // whole row.
            for (; x < width; ++x)
            {
                storePixel<TargetT>(dst + x * sizeof(TargetT),
                                    loadPixel<uint32_t>(src + x * sizeof(uint32_t)) & mask);
            }
            src += src_stride;
            dst += dst_stride;
        }
    }

    // With equal maxima every table entry is the channel value moved to the target shift, so the
    // tables can be skipped; the result is the same and the loop vectorizes.
    void translateByShifts(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride,
                           int width, int height) const
    {
        const uint32_t red_shift = source_format_.redShift();
        const uint32_t green_shift = source_format_.greenShift();
        const uint32_t blue_shift = source_format_.blueShift();
        const uint32_t red_max = source_format_.redMax();
        const uint32_t green_max = source_format_.greenMax();
        const uint32_t blue_max = source_format_.blueMax();
        const uint32_t red_target = target_format_.redShift();
        const uint32_t green_target = target_format_.greenShift();
        const uint32_t blue_target = target_format_.blueShift();

        for (int y = 0; y < height; ++y)
        {
            const uint8_t* s = src;
            uint8_t* d = dst;
            int x = 0;
#if defined(__SSE2__)
            if constexpr (sizeof(TargetT) == 4)
            {
                // The shift counts are known only at run time, so they go into registers:
                // _mm_srl_epi32 and _mm_sll_epi32 apply one count to all four pixels. The maxima
                // are copied into every lane instead, since they are used in a lane-by-lane AND.
                const __m128i rs = _mm_cvtsi32_si128(static_cast<int>(red_shift));
                const __m128i gs = _mm_cvtsi32_si128(static_cast<int>(green_shift));
                const __m128i bs = _mm_cvtsi32_si128(static_cast<int>(blue_shift));
                const __m128i rt = _mm_cvtsi32_si128(static_cast<int>(red_target));
                const __m128i gt = _mm_cvtsi32_si128(static_cast<int>(green_target));
                const __m128i bt = _mm_cvtsi32_si128(static_cast<int>(blue_target));
                const __m128i rm = _mm_set1_epi32(static_cast<int>(red_max));
                const __m128i gm = _mm_set1_epi32(static_cast<int>(green_max));
                const __m128i bm = _mm_set1_epi32(static_cast<int>(blue_max));
                for (; x + 4 <= width; x += 4)
                {
                    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x * 4));
                    // Each channel is moved down to bit 0, masked, then moved up to its target
                    // place. Red 0xAA at shift 16 going to shift 0 turns 0x00AA0000 into
                    // 0x000000AA.
                    const __m128i r = _mm_sll_epi32(_mm_and_si128(_mm_srl_epi32(p, rs), rm), rt);
                    const __m128i g = _mm_sll_epi32(_mm_and_si128(_mm_srl_epi32(p, gs), gm), gt);
                    const __m128i b = _mm_sll_epi32(_mm_and_si128(_mm_srl_epi32(p, bs), bm), bt);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 4),
                                     _mm_or_si128(_mm_or_si128(r, g), b));
                }
            }
#endif
            for (; x < width; ++x)
            {
                const uint32_t pixel = loadPixel<uint32_t>(s + x * sizeof(uint32_t));
                // This has to stay the same formula as the vector code above, or a pixel's colour
                // would depend on its position in the row.
                const uint32_t value = (((pixel >> red_shift) & red_max) << red_target) |
                                       (((pixel >> green_shift) & green_max) << green_target) |
                                       (((pixel >> blue_shift) & blue_max) << blue_target);
                storePixel<TargetT>(d + x * sizeof(TargetT), value);
            }
            src += src_stride;
            dst += dst_stride;
        }
    }

    // Maps each channel value to the nearest target value, already shifted. Adding half the
    // divisor does the rounding: from 255 to 31, 128 gives (3968 + 127) / 255 = 16. Zero stays
    // zero and the source maximum becomes the target maximum. With equal maxima the added half
    // never reaches the next value, so v maps to itself, which is what lets translate() skip the
    // tables.
    static std::vector<uint32_t> makeTable(uint32_t source_max, uint32_t target_max,
                                           uint32_t target_shift)
    {
        std::vector<uint32_t> table(source_max + 1);
        for (uint32_t v = 0; v <= source_max; ++v)
            table[v] = ((v * target_max + source_max / 2) / source_max) << target_shift;
        return table;
    }

    const PixelFormat source_format_;
    const PixelFormat target_format_;
    std::vector<uint32_t> red_table_;
    std::vector<uint32_t> green_table_;
    std::vector<uint32_t> blue_table_;
    // Members are initialized in order of declaration, and same_layout_ is computed from
    // same_maxima_, so this one has to stay first.
    const bool same_maxima_;
    const bool same_layout_;
};

// Second half of the selection: the target type is already fixed, and the source size picks the
// class. 1-byte and 2-byte sources share the single-table class; a table over every 32-bit value
// would be far too large, so those have their own.
template <typename TargetT>
std::unique_ptr<PixelTranslator> createForTarget(const PixelFormat& source,
                                                 const PixelFormat& target)
{
    switch (source.bytesPerPixel())
    {
        case 1:
            return std::make_unique<PixelTranslatorFrom8_16bppT<uint8_t, TargetT>>(source, target);
        case 2:
            return std::make_unique<PixelTranslatorFrom8_16bppT<uint16_t, TargetT>>(source, target);
        case 4:
            return std::make_unique<PixelTranslatorT<TargetT>>(source, target);
        default:
            return nullptr;
    }
}

} // namespace

// static
std::unique_ptr<PixelTranslator> PixelTranslator::create(const PixelFormat& source_format,
                                                         const PixelFormat& target_format)
{
    // This must come before any translator is constructed, because the constructors divide by the
    // source maxima and have no way to report a bad format.
    if (!source_format.isValid() || !target_format.isValid())
    {
        LOG(WARNING) << "Unsupported pixel translation: " << source_format << " to "
                     << target_format;
        return nullptr;
    }

    // Turns the run-time pixel size into a template argument, so the size is not tested again for
    // each pixel.
    switch (target_format.bytesPerPixel())
    {
        case 1:
            return createForTarget<uint8_t>(source_format, target_format);
        case 2:
            return createForTarget<uint16_t>(source_format, target_format);
        case 4:
            return createForTarget<uint32_t>(source_format, target_format);
        default:
            return nullptr;
    }
}

} // namespace base
