/*
 * Answers one question in three ways: whether two 16 x 16 pixel blocks differ in any byte. Each
 * version walks the rows, stops at the first difference and reads exactly 64 bytes per row, so the
 * three are interchangeable behind one function pointer. The stride applies to both images, and
 * neither needs aligned memory.
 */
#include "base/desktop/differ_block.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace base {

uint8_t diffFullBlock_C(const uint8_t* image1, const uint8_t* image2, int bytes_per_row)
{
    for (int y = 0; y < kDifferBlockSize; ++y)
    {
        if (std::memcmp(image1, image2, kDifferBlockRowBytes) != 0)
            return 1;
        image1 += bytes_per_row;
        image2 += bytes_per_row;
    }
    return 0;
}

#if defined(__SSE2__)
uint8_t diffFullBlock_SSE2(const uint8_t* image1, const uint8_t* image2, int bytes_per_row)
{
    const __m128i zero = _mm_setzero_si128();
    // Still zero at the start of each row, since a non-zero value returns at once. One row adds at
    // most 4 * 8 * 255 = 8160 to a 16-bit lane.
    __m128i acc = zero;

    for (int y = 0; y < kDifferBlockSize; ++y)
    {
        const __m128i* row1 = reinterpret_cast<const __m128i*>(image1);
        const __m128i* row2 = reinterpret_cast<const __m128i*>(image2);

        // Sums of absolute byte differences; saturating adds keep a non-zero sum non-zero.
        __m128i sad = _mm_sad_epu8(_mm_loadu_si128(row1), _mm_loadu_si128(row2));
        acc = _mm_adds_epu16(acc, sad);
        sad = _mm_sad_epu8(_mm_loadu_si128(row1 + 1), _mm_loadu_si128(row2 + 1));
        acc = _mm_adds_epu16(acc, sad);
        sad = _mm_sad_epu8(_mm_loadu_si128(row1 + 2), _mm_loadu_si128(row2 + 2));
        acc = _mm_adds_epu16(acc, sad);
        sad = _mm_sad_epu8(_mm_loadu_si128(row1 + 3), _mm_loadu_si128(row2 + 3));
        acc = _mm_adds_epu16(acc, sad);

        // The mask has one bit per byte of the sum; 0xFFFF means that all 16 bytes are zero and
        // the row is equal.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(acc, zero)) != 0xFFFF)
            return 1;

        image1 += bytes_per_row;
        image2 += bytes_per_row;
    }
    return 0;
}

// Built for AVX2 whatever the compiler's default target; the differ calls it only when the
// processor has AVX2.
__attribute__((target("avx2"))) uint8_t diffFullBlock_AVX2(const uint8_t* image1,
                                                           const uint8_t* image2, int bytes_per_row)
{
    for (int y = 0; y < kDifferBlockSize; ++y)
    {
        const __m256i* row1 = reinterpret_cast<const __m256i*>(image1);
        const __m256i* row2 = reinterpret_cast<const __m256i*>(image2);
        // XOR leaves a bit set wherever the rows differ; OR-ing both halves lets one test cover
        // the row's 64 bytes.
        const __m256i left = _mm256_xor_si256(_mm256_loadu_si256(row1), _mm256_loadu_si256(row2));
        const __m256i right =
            _mm256_xor_si256(_mm256_loadu_si256(row1 + 1), _mm256_loadu_si256(row2 + 1));
        const __m256i any = _mm256_or_si256(left, right);
        // testz returns 1 when the AND of its arguments is zero, so with the same value twice it
        // is 0 as soon as one bit differs.
        if (!_mm256_testz_si256(any, any))
            return 1;
        image1 += bytes_per_row;
        image2 += bytes_per_row;
    }
    return 0;
}
#endif

} // namespace base
