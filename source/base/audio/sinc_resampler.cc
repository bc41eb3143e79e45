#include "base/audio/sinc_resampler.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "base/logging.h"

namespace base {

namespace {

constexpr size_t kBufferAlignment = 16;

// The kernel is narrowed below the Nyquist rate of the lower of the two rates, which keeps
// aliasing out at the cost of a little treble.
constexpr double kSincScaleFactor = 0.9;

// pi as the single-precision constant that the sinc's argument is computed with.
constexpr float kPiFloat = 3.1415927f;

// MXCSR bits: flush denormal results to zero, treat denormal inputs as zero. Decaying tails of
// sound reach denormals, which are many times slower to compute with.
constexpr unsigned int kFlushToZeroBits = 0x8040;

float* allocateFloats(int count)
{
    return static_cast<float*>(
        alignedAlloc(sizeof(float) * static_cast<size_t>(count), kBufferAlignment));
}

// Sets flush-to-zero and denormals-are-zero for its lifetime.
class ScopedFlushDenormals
{
public:
    ScopedFlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZeroBits); }
    ~ScopedFlushDenormals() { _mm_setcsr(saved_); }

private:
    const unsigned int saved_;
};

// Writes output samples while the read position stays inside the loaded block, at most |frames|;
// answers how many it wrote. |input| is where convolution starts (position 0).
template <typename Convolve>
int convolveBlock(Convolve convolve, const float* kernel, const float* input, double io_ratio,
                  int block_size, double* source_position, int frames, float* destination)
{
    ScopedFlushDenormals flush_denormals;
    constexpr int kKernelSize = SincResampler::kKernelSize;
    double position = *source_position;
    int written = 0;
    while (written < frames && position < block_size)
    {
        const int source_index = static_cast<int>(position);
        const double offset =
            (position - source_index) * static_cast<double>(SincResampler::kKernelOffsetCount);
        const int offset_index = static_cast<int>(offset);
        const double kernel_interpolation_factor = offset - offset_index;

        const float* k1 = kernel + offset_index * kKernelSize;
        const float* k2 = k1 + kKernelSize;
        destination[written++] =
            convolve(input + source_index, k1, k2, kernel_interpolation_factor);
        position += io_ratio;
    }
    *source_position = position;
    return written;
}

} // namespace

SincResampler::SincResampler(double io_ratio, int request_frames, ReadCallback read_callback)
    : io_ratio_(io_ratio),
      read_callback_(std::move(read_callback)),
      request_frames_(request_frames),
      input_buffer_size_(request_frames + kKernelSize),
      kernel_storage_(allocateFloats(kKernelStorageSize)),
      input_buffer_(allocateFloats(input_buffer_size_ > 0 ? input_buffer_size_ : 1)),
      r1_(input_buffer_.get()),
      r2_(input_buffer_.get() + kKernelSize / 2),
      convolve_(&SincResampler::ConvolveSse)
{
    CHECK_GT(request_frames_, 0);

    std::memset(input_buffer_.get(), 0, sizeof(float) * static_cast<size_t>(input_buffer_size_));
    UpdateRegions(false);
    CHECK_GT(block_size_, kKernelSize) << "block_size must be greater than kKernelSize!";

    InitializeKernel();
}

SincResampler::~SincResampler() = default;

void SincResampler::UpdateRegions(bool second_load)
{
    r0_ = input_buffer_.get() + (second_load ? kKernelSize : kKernelSize / 2);
    r3_ = r0_ + request_frames_ - kKernelSize;
    r4_ = r0_ + request_frames_ - kKernelSize / 2;
    block_size_ = static_cast<int>(r4_ - r2_);
    chunk_size_ = static_cast<int>(block_size_ / io_ratio_);

    CHECK_EQ(r1_, input_buffer_.get());
    CHECK_EQ(r2_ - r1_, r4_ - r3_);
    CHECK_LT(r2_, r3_);
}

void SincResampler::InitializeKernel()
{
    const double sinc_scale_factor = (io_ratio_ > 1.0 ? 1.0 / io_ratio_ : 1.0) * kSincScaleFactor;

    for (int offset_index = 0; offset_index <= kKernelOffsetCount; ++offset_index)
    {
        const float subsample_offset =
            static_cast<float>(offset_index) / static_cast<float>(kKernelOffsetCount);

        for (int i = 0; i < kKernelSize; ++i)
        {
            const float pre_sinc =
                kPiFloat * (static_cast<float>(i - kKernelSize / 2) - subsample_offset);

            // Blackman window over the kernel, shifted by the sub-sample offset.
            const double x = (static_cast<double>(i) - subsample_offset) / kKernelSize;
            const double window = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * x) +
                                  0.08 * std::cos(4.0 * std::numbers::pi * x);

            const double sinc = pre_sinc == 0.0f
                                    ? sinc_scale_factor
                                    : std::sin(sinc_scale_factor * pre_sinc) / pre_sinc;
            kernel_storage_[offset_index * kKernelSize + i] = static_cast<float>(window * sinc);
        }
    }
}

void SincResampler::Resample(int frames, float* destination)
{
    int remaining_frames = frames;

    if (!primed_)
    {
        if (remaining_frames <= 0)
            return;
        read_callback_(request_frames_, r0_);
        primed_ = true;
    }

    while (remaining_frames > 0)
    {
        // The SIMD convolution is called directly, so that it is inlined into the loop.
        const int written =
            convolve_ == &SincResampler::ConvolveSse
                ? convolveBlock([](const float* input, const float* k1, const float* k2,
                                   double factor) { return ConvolveSse(input, k1, k2, factor); },
                                kernel_storage_.get(), r1_, io_ratio_, block_size_,
                                &source_position_, remaining_frames, destination)
                : convolveBlock(convolve_, kernel_storage_.get(), r1_, io_ratio_, block_size_,
                                &source_position_, remaining_frames, destination);
        destination += written;
        remaining_frames -= written;
        if (remaining_frames == 0)
            return;

        source_position_ -= block_size_;

        // The tail of this block is the history that the next block's first outputs convolve.
        std::memcpy(r1_, r3_, sizeof(float) * kKernelSize);

        if (r0_ == r2_)
            UpdateRegions(true);

        read_callback_(request_frames_, r0_);
    }
}

// static
float SincResampler::ConvolveScalar(const float* input, const float* k1, const float* k2,
                                    double kernel_interpolation_factor)
{
    float sum1 = 0;
    float sum2 = 0;
    for (int i = 0; i < kKernelSize; ++i)
    {
        sum1 += input[i] * k1[i];
        sum2 += input[i] * k2[i];
    }
    return static_cast<float>(1.0 - kernel_interpolation_factor) * sum1 +
           static_cast<float>(kernel_interpolation_factor) * sum2;
}

// static
float SincResampler::ConvolveSse(const float* input, const float* k1, const float* k2,
                                 double kernel_interpolation_factor)
{
    // Two sums per kernel, over alternate groups of four taps, so that consecutive additions do
    // not wait for each other.
    __m128 m_sums1a = _mm_setzero_ps();
    __m128 m_sums1b = _mm_setzero_ps();
    __m128 m_sums2a = _mm_setzero_ps();
    __m128 m_sums2b = _mm_setzero_ps();

    for (int i = 0; i < kKernelSize; i += 8)
    {
        const __m128 m_input_a = _mm_loadu_ps(input + i);
        const __m128 m_input_b = _mm_loadu_ps(input + i + 4);
        m_sums1a = _mm_add_ps(m_sums1a, _mm_mul_ps(m_input_a, _mm_load_ps(k1 + i)));
        m_sums1b = _mm_add_ps(m_sums1b, _mm_mul_ps(m_input_b, _mm_load_ps(k1 + i + 4)));
        m_sums2a = _mm_add_ps(m_sums2a, _mm_mul_ps(m_input_a, _mm_load_ps(k2 + i)));
        m_sums2b = _mm_add_ps(m_sums2b, _mm_mul_ps(m_input_b, _mm_load_ps(k2 + i + 4)));
    }
    __m128 m_sums1 = _mm_add_ps(m_sums1a, m_sums1b);
    __m128 m_sums2 = _mm_add_ps(m_sums2a, m_sums2b);

    // Blend the two kernels' sums in all four lanes, then add the lanes up.
    m_sums1 =
        _mm_mul_ps(m_sums1, _mm_set_ps1(static_cast<float>(1.0 - kernel_interpolation_factor)));
    m_sums2 = _mm_mul_ps(m_sums2, _mm_set_ps1(static_cast<float>(kernel_interpolation_factor)));
    m_sums1 = _mm_add_ps(m_sums1, m_sums2);

    m_sums2 = _mm_add_ps(_mm_movehl_ps(m_sums1, m_sums1), m_sums1);
    m_sums2 = _mm_add_ss(m_sums2, _mm_shuffle_ps(m_sums2, m_sums2, 1));
    return _mm_cvtss_f32(m_sums2);
}

} // namespace base
