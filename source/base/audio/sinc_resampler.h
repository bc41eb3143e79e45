#ifndef BASE_AUDIO_SINC_RESAMPLER_H
#define BASE_AUDIO_SINC_RESAMPLER_H

#include <cstdint>
#include <functional>
#include <memory>

#include "base/memory/aligned_memory.h"

namespace base {

// Converts one channel of audio from one rate to another with a windowed-sinc kernel. Input is
// pulled through a callback in blocks of a fixed size; each output sample is the linear blend of
// two 32-tap convolutions with the precomputed kernels of its two nearest sub-sample offsets.
// Keeps its history between calls. Not thread-safe: one thread uses it.
class SincResampler
{
public:
    static constexpr int kKernelSize = 32;
    // Sub-sample positions between two input samples that have their own kernel.
    static constexpr int kKernelOffsetCount = 32;
    static constexpr int kKernelStorageSize = kKernelSize * (kKernelOffsetCount + 1);

    // Must write exactly |frames| samples to |destination|.
    using ReadCallback = std::function<void(int frames, float* destination)>;
    // One output sample from the 32 samples at |input| and two neighbouring kernels.
    using ConvolveFunction = float (*)(const float* input, const float* k1, const float* k2,
                                       double kernel_interpolation_factor);

    // |io_ratio| is the input rate divided by the output rate; |request_frames| the block size
    // of every read (more than 48, so that a block holds more than one kernel).
    SincResampler(double io_ratio, int request_frames, ReadCallback read_callback);
    ~SincResampler();

    // Writes |frames| output samples.
    void Resample(int frames, float* destination);

    // Output samples that one block of input yields.
    int ChunkSize() const { return chunk_size_; }
    int BlockSize() const { return block_size_; }
    const float* KernelForTesting() const { return kernel_storage_.get(); }

    // The convolutions: plain C++ and SSE, four taps at a time. |k1| and |k2| are 16-byte
    // aligned; |input| need not be.
    static float ConvolveScalar(const float* input, const float* k1, const float* k2,
                                double kernel_interpolation_factor);
    static float ConvolveSse(const float* input, const float* k1, const float* k2,
                             double kernel_interpolation_factor);
    // The scalar version, to compare both in tests and benchmarks.
    void SetConvolveFunctionForTesting(ConvolveFunction function) { convolve_ = function; }

private:
    void InitializeKernel();
    void UpdateRegions(bool second_load);

    const double io_ratio_;
    double source_position_ = 0;
    bool primed_ = false;
    const ReadCallback read_callback_;
    const int request_frames_;
    int block_size_ = 0;
    int chunk_size_ = 0;
    const int input_buffer_size_;

    std::unique_ptr<float[], AlignedFreeDeleter> kernel_storage_;
    std::unique_ptr<float[], AlignedFreeDeleter> input_buffer_;

    // Regions of input_buffer_: r0_ receives the next block; r1_ is where convolution starts;
    // the samples at r3_ (kKernelSize of them) become the history at r1_ after each block;
    // r2_ and r4_ bound the usable source positions.
    float* r0_ = nullptr;
    float* const r1_;
    float* const r2_;
    float* r3_ = nullptr;
    float* r4_ = nullptr;

    ConvolveFunction convolve_;

    SincResampler(const SincResampler&) = delete;
    SincResampler& operator=(const SincResampler&) = delete;
};

} // namespace base

#endif // BASE_AUDIO_SINC_RESAMPLER_H
