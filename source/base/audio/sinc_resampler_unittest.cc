/*
 * Checks the resamplers against a slow double-precision computation of the same kernel math.
 * expectedKernel() rebuilds the kernels, makeSignal() gives a repeatable input, and
 * referenceResample() convolves that input as a whole. The parameterized tests compare kernels and
 * output over several ratios and block sizes, with both convolutions and uneven call sizes, so
 * that block borders and call borders fall in different places. Further tests cover denormal
 * input, rejected block sizes and several channels, each with its own signal so that mixed-up
 * channels would show.
 */
#include "base/audio/sinc_resampler.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "base/audio/audio_bus.h"
#include "base/audio/multi_channel_resampler.h"

namespace base {
namespace {

// Written out here rather than taken from SincResampler, so that a constant changed there fails
// the comparison instead of moving both sides.
constexpr int kTaps = 32;
constexpr int kOffsets = 32;

// The kernels straight from their definition: a Blackman-windowed sinc for each of 33 sub-sample
// offsets, narrowed to 0.9 of the lower rate's band.
std::vector<float> expectedKernel(double io_ratio)
{
    const double scale = (io_ratio > 1 ? 1 / io_ratio : 1) * 0.9;
    std::vector<float> kernel;
    // Offset 32, a whole sample, is included because it is the upper neighbour when blending from
    // offset 31.
    for (int j = 0; j <= kOffsets; ++j)
    {
        const float subsample = static_cast<float>(j) * 0.03125f;
        for (int i = 0; i < kTaps; ++i)
        {
            // The argument is rounded to float as in the resampler, because the kernels are
            // compared within a few units in the last place.
            const float pre_sinc = 3.1415927f * (static_cast<float>(i - 16) - subsample);
            const double x = (i - static_cast<double>(subsample)) / 32;
            const double window = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * x) +
                                  0.08 * std::cos(4 * std::numbers::pi * x);
            // At zero the quotient would be 0 / 0, so its limit is used. This happens at tap 16 of
            // offset 0 and at tap 17 of offset 32.
            const double sinc = pre_sinc == 0 ? scale : std::sin(scale * pre_sinc) / pre_sinc;
            kernel.push_back(static_cast<float>(window * sinc));
        }
    }
    return kernel;
}

// A test signal: two tones and a little deterministic noise, within [-0.9, 0.9].
std::vector<float> makeSignal(size_t frames, int seed)
{
    std::vector<float> signal(frames);
    uint32_t state = 12345u + static_cast<uint32_t>(seed);
    for (size_t n = 0; n < frames; ++n)
    {
        // Unsigned arithmetic wraps by definition, so each run gets the same sequence.
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits give a value in [0, 1), hence noise in [-0.05, 0.05).
        const double noise = (static_cast<double>(state >> 8) / (1 << 24) - 0.5) * 0.1;
        signal[n] = static_cast<float>(0.5 * std::sin(0.031 * (seed + 1) * n) +
                                       0.3 * std::sin(0.2 + 0.0047 * n) + noise);
    }
    return signal;
}

// Output sample after sample, computed in double precision from the input as a whole: output n
// sits at input position n × io_ratio (accumulated as the resampler does), the kernel's 32 taps
// centred on it, blended between the two nearest sub-sample kernels. Inputs before the start are
// silence. The first block of |request_frames| yields |request_frames| - 16 positions, every
// later block |request_frames|.
std::vector<double> referenceResample(const std::vector<float>& input, double io_ratio,
                                      int request_frames, int frames)
{
    const std::vector<float> kernel = expectedKernel(io_ratio);
    std::vector<double> output;
    double position = 0;
    int64_t base = 0;
    int block = request_frames - 16;
    for (int n = 0; n < frames; ++n)
    {
        // Subtracts block by block, as the resampler does, so that the accumulated position is
        // rounded in the same way.
        while (position >= block)
        {
            position -= block;
            base += block;
            block = request_frames;
        }
        const int64_t index = static_cast<int64_t>(position);
        const double offset = (position - static_cast<double>(index)) * kOffsets;
        const int offset_index = static_cast<int>(offset);
        const double factor = offset - offset_index;
        double sum1 = 0;
        double sum2 = 0;
        for (int i = 0; i < kTaps; ++i)
        {
            // Tap 16 lies on the sample at the read position. For output 0, taps 0 to 15 fall
            // before the input and count as 0, like the resampler's zeroed history.
            const int64_t source = base + index + i - 16;
            const double value = source >= 0 && source < static_cast<int64_t>(input.size())
                                     ? input[static_cast<size_t>(source)]
                                     : 0.0;
            sum1 += value * kernel[static_cast<size_t>(offset_index * kTaps + i)];
            // The fraction of the position is below 1, so offset_index is at most 31 and the
            // second kernel at most number 32, the last one.
            sum2 += value * kernel[static_cast<size_t>((offset_index + 1) * kTaps + i)];
        }
        output.push_back((1 - factor) * sum1 + factor * sum2);
        position += io_ratio;
    }
    return output;
}

// Sizes of consecutive Resample calls, repeated: odd ones, one output at a time, and more than a
// block at once.
constexpr int kCallSizes[] = {1, 7, 333, 960, 2, 1500, 61};

// The input size that is certainly enough for |frames| outputs.
size_t inputFramesFor(int frames, double io_ratio, int request_frames)
{
    // Reads come in whole blocks and can run past the samples that the outputs use; the spare
    // blocks cover that.
    return static_cast<size_t>(frames * io_ratio) + 4 * static_cast<size_t>(request_frames) + 64;
}

// One conversion with the sizes that the resampler must report for it. The sizes are plain
// numbers, so they also check how UpdateRegions() derives them.
struct RatioCase
{
    const char* name;
    double io_ratio;
    int request_frames;
    // Block size and chunk size before and after the first block is used up.
    int first_block;
    // The block size divided by the ratio, cut to a whole number: 496 / 0.91875 = 539.9 gives 539,
    // and later 512 / 0.91875 = 557.3 gives 557.
    int first_chunk;
    int later_block;
    int later_chunk;
};

const RatioCase kRatioCases[] = {
    {"From44100To48000", 44100.0 / 48000, 512, 496, 539, 512, 557},
    {"From48000To44100", 48000.0 / 44100, 512, 496, 455, 512, 470},
    {"From16000To48000", 16000.0 / 48000, 512, 496, 1488, 512, 1536},
    {"From48000To48000", 1.0, 512, 496, 496, 512, 512},
    {"From96000To48000", 2.0, 512, 496, 248, 512, 256},
    // Odd block sizes, down to the smallest allowed.
    {"OddBlocksOf49", 44100.0 / 48000, 49, 33, 35, 49, 53},
    {"OddBlocksOf333", 16000.0 / 48000, 333, 317, 951, 333, 999},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RatioCase. Failures then show the case's name instead of the bytes of the struct.
void PrintTo(const RatioCase& c, std::ostream* os)
{
    *os << c.name;
}

class SincResamplerTest : public testing::TestWithParam<RatioCase>
{};

TEST_P(SincResamplerTest, KernelFollowsItsDefinition)
{
    const RatioCase& c = GetParam();
    // The kernels are computed in the constructor and nothing is resampled here, so the empty
    // callback is never called.
    SincResampler resampler(c.io_ratio, c.request_frames, [](int, float*) {});
    const std::vector<float> expected = expectedKernel(c.io_ratio);
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_FLOAT_EQ(resampler.KernelForTesting()[i], expected[i]) << i;

    // The centre tap of the first kernel is the band limit itself: 0.9, or 0.9 / ratio when
    // the rate goes down.
    EXPECT_FLOAT_EQ(resampler.KernelForTesting()[16],
                    static_cast<float>(0.9 * (c.io_ratio > 1 ? 1 / c.io_ratio : 1)));
}

// Feeds the same input through each convolution and compares every output with the reference.
// Since the input is handed out strictly in order, a lost or repeated block would shift everything
// after it.
TEST_P(SincResamplerTest, OutputMatchesTheKernelMathAcrossCallSizes)
{
    const RatioCase& c = GetParam();
    constexpr int kOutputFrames = 6000;
    const std::vector<float> input =
        makeSignal(inputFramesFor(kOutputFrames, c.io_ratio, c.request_frames), 0);
    const std::vector<double> expected =
        referenceResample(input, c.io_ratio, c.request_frames, kOutputFrames);

    for (SincResampler::ConvolveFunction convolve :
         {&SincResampler::ConvolveSse, &SincResampler::ConvolveScalar})
    {
        size_t read_position = 0;
        int reads = 0;
        // The lambda has to return void, because ASSERT_* leaves it with a plain return.
        SincResampler resampler(c.io_ratio, c.request_frames, [&](int frames, float* destination) {
            ASSERT_EQ(frames, c.request_frames);
            ASSERT_LE(read_position + static_cast<size_t>(frames), input.size());
            std::copy_n(input.begin() + static_cast<ptrdiff_t>(read_position), frames, destination);
            read_position += static_cast<size_t>(frames);
            ++reads;
        });
        resampler.SetConvolveFunctionForTesting(convolve);
        EXPECT_EQ(resampler.BlockSize(), c.first_block);
        EXPECT_EQ(resampler.ChunkSize(), c.first_chunk);

        // Nothing is read before the first output is asked for.
        resampler.Resample(0, nullptr);
        EXPECT_EQ(reads, 0);

        std::vector<float> output(kOutputFrames);
        int done = 0;
        for (size_t call = 0; done < kOutputFrames; ++call)
        {
            // One round of the sizes makes 2864 outputs, so 6000 take two rounds, then 1, 7 and a
            // last call cut from 333 to 264.
            const int frames =
                std::min(kCallSizes[call % std::size(kCallSizes)], kOutputFrames - done);
            resampler.Resample(frames, output.data() + done);
            done += frames;
        }
        // Even at a ratio of 1/3 the 6000 outputs use about 2000 inputs, far more than the first
        // block, so the later sizes apply by now.
        EXPECT_EQ(resampler.BlockSize(), c.later_block);
        EXPECT_EQ(resampler.ChunkSize(), c.later_chunk);

        for (int n = 0; n < kOutputFrames; ++n)
        {
            // The tolerance leaves room for the resampler's sums in float, where the reference
            // adds in double.
            ASSERT_NEAR(output[static_cast<size_t>(n)], expected[static_cast<size_t>(n)], 2e-5)
                << "output " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ratios, SincResamplerTest, testing::ValuesIn(kRatioCases),
                         [](const testing::TestParamInfo<RatioCase>& info) {
                             // GoogleTest accepts only unique names of letters, digits and
                             // underscores here, which limits the names in kRatioCases.
                             return std::string(info.param.name);
                         });

// MXCSR without its sticky exception flags, which any computation may set.
unsigned int controlBits(unsigned int mxcsr)
{
    return mxcsr & ~0x3Fu;
}

// The input is below the smallest normal float, about 1.18e-38. With denormals read as zero every
// product is 0, so the outputs can be compared exactly.
TEST(SincResamplerTest, DenormalInputsCountAsSilenceAndTheModeIsRestored)
{
    const unsigned int mode_before = controlBits(_mm_getcsr());
    constexpr float kDenormal = 1e-39f;
    ASSERT_EQ(std::fpclassify(kDenormal), FP_SUBNORMAL);
    bool mode_kept_for_callback = true;
    SincResampler resampler(1.0, 512, [&](int frames, float* destination) {
        // Reads happen between blocks, when the caller's mode must be back. The 2000 outputs take
        // four reads (496 + 3 * 512 = 2032), so reads that follow a convolved block are checked
        // too.
        mode_kept_for_callback = mode_kept_for_callback && controlBits(_mm_getcsr()) == mode_before;
        std::fill_n(destination, frames, kDenormal);
    });
    // Starts at 1, so that an output left unwritten fails the test.
    std::vector<float> output(2000, 1.0f);
    resampler.Resample(2000, output.data());
    for (float value : output)
        ASSERT_EQ(value, 0.0f);
    EXPECT_TRUE(mode_kept_for_callback);
    EXPECT_EQ(controlBits(_mm_getcsr()), mode_before);
}

TEST(SincResamplerDeathTest, BlocksMustHoldMoreThanOneKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With 48 the first block is 48 - 16 = 32 samples, which is not more than the kernel's 32.
    EXPECT_DEATH(SincResampler(1.0, 48, [](int, float*) {}),
                 "Check failed: block_size_ > kKernelSize \\(32 vs\\. 32\\)\\. "
                 "block_size must be greater than kKernelSize!");
    EXPECT_DEATH(SincResampler(1.0, 0, [](int, float*) {}),
                 "Check failed: request_frames_ > 0 \\(0 vs\\. 0\\)");
}

TEST(MultiChannelResamplerTest, EachChannelIsResampledFromItsOwnInput)
{
    constexpr double kRatio = 44100.0 / 48000;
    constexpr int kOutputFrames = 5000;
    // One channel takes the direct path in Resample(); two and three go through the chunk loop.
    for (int channels : {1, 2, 3})
    {
        SCOPED_TRACE(channels);
        std::vector<std::vector<float>> inputs;
        for (int channel = 0; channel < channels; ++channel)
        {
            inputs.push_back(makeSignal(
                inputFramesFor(kOutputFrames, kRatio, MultiChannelResampler::kRequestFrames),
                channel));
        }

        size_t read_position = 0;
        int call_frames = 0;
        MultiChannelResampler resampler(channels, kRatio, [&](int frame_delay, AudioBus* bus) {
            ASSERT_EQ(bus->channels(), channels);
            ASSERT_EQ(bus->frames(), MultiChannelResampler::kRequestFrames);
            // The delay counts the frames this call has produced before the read.
            ASSERT_GE(frame_delay, 0);
            // A read happens only while an output is still missing, so the delay stays below the
            // length of the call.
            ASSERT_LT(frame_delay, call_frames);
            for (int channel = 0; channel < channels; ++channel)
            {
                std::copy_n(inputs[static_cast<size_t>(channel)].begin() +
                                static_cast<ptrdiff_t>(read_position),
                            bus->frames(), bus->channel(channel));
            }
            read_position += static_cast<size_t>(bus->frames());
        });

        std::unique_ptr<AudioBus> output = AudioBus::Create(channels, kOutputFrames);
        // Must hold the largest of kCallSizes, 1500.
        std::unique_ptr<AudioBus> step = AudioBus::Create(channels, 1500);
        int done = 0;
        for (size_t call = 0; done < kOutputFrames; ++call)
        {
            const int frames =
                std::min(kCallSizes[call % std::size(kCallSizes)], kOutputFrames - done);
            // Set before the call, because the callback compares its delay with it during the
            // call.
            call_frames = frames;
            resampler.Resample(frames, step.get());
            for (int channel = 0; channel < channels; ++channel)
                std::copy_n(step->channel(channel), frames, output->channel(channel) + done);
            done += frames;
        }

        for (int channel = 0; channel < channels; ++channel)
        {
            const std::vector<double> expected =
                referenceResample(inputs[static_cast<size_t>(channel)], kRatio,
                                  MultiChannelResampler::kRequestFrames, kOutputFrames);
            for (int n = 0; n < kOutputFrames; ++n)
            {
                ASSERT_NEAR(output->channel(channel)[n], expected[static_cast<size_t>(n)], 2e-5)
                    << "channel " << channel << " output " << n;
            }
        }
    }
}

} // namespace
} // namespace base
