#ifndef BASE_DESKTOP_DIFFER_BLOCK_H
#define BASE_DESKTOP_DIFFER_BLOCK_H

#include <cstdint>

namespace base {

// Side of the square blocks that the differ compares, in pixels.
constexpr int kDifferBlockSize = 16;
// Bytes of one block row: 16 pixels of 4 bytes.
constexpr int kDifferBlockRowBytes = kDifferBlockSize * 4;

// Compares one 16 × 16 block of 4-byte pixels starting at |image1| and |image2|, rows
// |bytes_per_row| apart; returns 1 when any byte differs, else 0.
using DiffFullBlockFunction = uint8_t (*)(const uint8_t* image1, const uint8_t* image2,
                                          int bytes_per_row);

uint8_t diffFullBlock_C(const uint8_t* image1, const uint8_t* image2, int bytes_per_row);

#if defined(__SSE2__)
uint8_t diffFullBlock_SSE2(const uint8_t* image1, const uint8_t* image2, int bytes_per_row);
// Two 32-byte compares per row; only for processors with AVX2.
uint8_t diffFullBlock_AVX2(const uint8_t* image1, const uint8_t* image2, int bytes_per_row);
#endif

} // namespace base

#endif // BASE_DESKTOP_DIFFER_BLOCK_H
