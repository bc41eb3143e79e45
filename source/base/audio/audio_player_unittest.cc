#include "base/audio/audio_player.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace base {
namespace {

// An output that plays nothing by itself: the test pulls the data callback.
class PulledOutput final : public AudioOutput
{
public:
    explicit PulledOutput(const NeedMoreDataCB& callback, bool start_result = true)
        : AudioOutput(callback), start_result_(start_result)
    {}

    bool start() final { return start_result_; }
    bool stop() final { return true; }

    size_t pull(uint8_t* data, size_t size) { return onDataRequest(data, size); }
    void end() { setEnded(); }

private:
    const bool start_result_;
};

class AudioPlayerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        player_ = AudioPlayer::create([this](const AudioOutput::NeedMoreDataCB& callback) {
            auto output = std::make_unique<PulledOutput>(callback);
            output_ = output.get();
            return output;
        });
        ASSERT_TRUE(player_);
    }

    // A PCM packet of |bytes| bytes of 48000 Hz stereo, every byte |value|.
    static std::unique_ptr<proto::AudioPacket> packet(size_t bytes, uint8_t value)
    {
        auto packet = std::make_unique<proto::AudioPacket>();
        packet->set_encoding(proto::AUDIO_ENCODING_RAW);
        packet->set_sampling_rate(proto::AudioPacket::SAMPLING_RATE_48000);
        packet->set_bytes_per_sample(proto::AudioPacket::BYTES_PER_SAMPLE_2);
        packet->set_channels(proto::AudioPacket::CHANNELS_STEREO);
        packet->add_data(std::string(bytes, static_cast<char>(value)));
        return packet;
    }

    // Pulls |size| bytes; answers the bytes given.
    std::string pull(size_t size)
    {
        std::vector<uint8_t> buffer(size, 0xEE);
        const size_t written = output_->pull(buffer.data(), buffer.size());
        EXPECT_LE(written, size);
        // Bytes past the answer are untouched.
        for (size_t i = written; i < size; ++i)
            EXPECT_EQ(buffer[i], 0xEE) << i;
        return std::string(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(written));
    }

    std::unique_ptr<AudioPlayer> player_;
    PulledOutput* output_ = nullptr;
};

TEST_F(AudioPlayerTest, TwentyMillisecondPacketsInTenMillisecondPortions)
{
    player_->addPacket(packet(3840, 1));
    player_->addPacket(packet(3840, 2));
    const std::string expected[] = {std::string(1920, 1), std::string(1920, 1),
                                    std::string(1920, 2), std::string(1920, 2), std::string()};
    for (const std::string& portion : expected)
        EXPECT_EQ(pull(1920), portion);
}

// A short rest of the playing packet comes alone; the packets that arrived meanwhile follow with
// the next request.
TEST_F(AudioPlayerTest, ShortRestThenTheNextPackets)
{
    player_->addPacket(packet(2920, 1));
    EXPECT_EQ(pull(1920), std::string(1920, 1));
    player_->addPacket(packet(1000, 2));
    player_->addPacket(packet(1000, 3));
    EXPECT_EQ(pull(1920), std::string(1000, 1));
    EXPECT_EQ(pull(1920), std::string(1000, 2) + std::string(920, 3));
    EXPECT_EQ(pull(1920), std::string(80, 3));
    EXPECT_EQ(pull(1920), std::string());
}

// Five seconds arrive while the output plays nothing: the newest second is kept.
TEST_F(AudioPlayerTest, QueueKeepsAboutOneSecond)
{
    constexpr size_t kPacketBytes = 3840; // 20 ms
    for (int i = 0; i < 250; ++i)
        player_->addPacket(packet(kPacketBytes, static_cast<uint8_t>(i)));

    std::string played;
    for (std::string portion = pull(4096); !portion.empty(); portion = pull(4096))
        played += portion;
    EXPECT_EQ(played.size(), 50 * kPacketBytes);
    EXPECT_EQ(static_cast<uint8_t>(played.front()), 200);
    EXPECT_EQ(static_cast<uint8_t>(played.back()), 249);
}

// Once the output has ended nothing waits for it any more.
TEST_F(AudioPlayerTest, NothingQueuedAfterTheOutputEnded)
{
    player_->addPacket(packet(3840, 1));
    output_->end();
    player_->addPacket(packet(3840, 2));
    EXPECT_EQ(pull(1920), std::string());
}

TEST(AudioPlayerCreateTest, NoPlayerWithoutAStartedOutput)
{
    EXPECT_FALSE(AudioPlayer::create(
        [](const AudioOutput::NeedMoreDataCB&) { return std::unique_ptr<AudioOutput>(); }));
    EXPECT_FALSE(AudioPlayer::create([](const AudioOutput::NeedMoreDataCB& callback) {
        return std::make_unique<PulledOutput>(callback, /*start_result=*/false);
    }));
}

} // namespace
} // namespace base
