/*
 * Checks recorded WebM files by reading them back with tools that share no code with the writer:
 * ffprobe for streams and packets, libwebm's parser for the file information, and libavformat with
 * libvpx for the first picture. The fixture hands the writer two clocks that the tests move by
 * hand; the wall clock shows up in the file names and the steady clock in the packet times. A
 * writer finishes its file when it is destroyed, so the tests keep it in an inner block and
 * inspect the folder after that block. The muxer is tested on its own for the calls it must
 * refuse.
 */
#include "base/codec/webm_file_writer.h"

#include "base/codec/webm_file_muxer.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/test/screen_corpus.h"
#include "base/test/test_process.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <opus/opus.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <webm/file_reader.h>
#include <webm/webm_parser.h>

// FFmpeg's headers are plain C and declare no linkage themselves; without this block the names
// would be mangled and the program would not link.
extern "C"
{
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// What ffprobe says of a file, as "streams.stream.0.codec_name" = "vp8" and so on.
using Probe = std::map<std::string, std::string>;

// Runs ffprobe on the file with its output sent to a text file, then turns each "key=value" line
// into a map entry. If the process cannot start, the expectation fails and the map is empty, so a
// later at() on it throws.
Probe probe(const std::string& file, const test::ScratchDir& scratch)
{
    // Counts over the whole test process, so that two probes in one scratch folder do not share an
    // output file.
    static int runs = 0;
    const std::string output = scratch.file("ffprobe-" + std::to_string(++runs) + ".txt");
    auto process = test::TestProcess::start({"ffprobe", "-v", "error", "-show_streams",
                                             "-show_packets", "-show_format", "-of", "flat", file},
                                            output);
    EXPECT_TRUE(process);
    if (!process)
        return {};
    EXPECT_EQ(process->waitForExit(30s), 0) << file;

    Probe result;
    std::ifstream lines(output);
    for (std::string line; std::getline(lines, line);)
    {
        // Only the first "=" separates, so a value may contain more of them. A line
        // streams.stream.0.codec_name="vp8" gives the key streams.stream.0.codec_name and the
        // value vp8.
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string value = line.substr(equals + 1);
        // Strings arrive quoted and numbers bare; stripping the quotes lets the tests compare both
        // alike. The size check keeps a lone quote, which is front and back at once, from counting
        // as a pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        result[line.substr(0, equals)] = value;
    }
    return result;
}

// One packet as ffprobe lists it. The time is in units of the stream's time base, which are
// milliseconds in these files.
struct ProbedPacket
{
    int stream;
    int64_t pts;
    bool key;
};

// Collects the packets in file order, audio and video interleaved. The list is numbered from 0
// without gaps, so the first index that has no stream_index is its end, and an empty probe gives
// an empty vector.
std::vector<ProbedPacket> packetsOf(const Probe& probed)
{
    std::vector<ProbedPacket> packets;
    for (int i = 0;; ++i)
    {
        const std::string prefix = "packets.packet." + std::to_string(i) + ".";
        auto stream = probed.find(prefix + "stream_index");
        if (stream == probed.end())
            break;
        // ffprobe writes the flags as a short string that starts with K for a key frame.
        packets.push_back({std::stoi(stream->second), std::stoll(probed.at(prefix + "pts")),
                           probed.at(prefix + "flags").starts_with("K")});
    }
    return packets;
}

// The writing application of a file, read with libwebm's parser.
std::string writingApplication(const std::string& file)
{
    // The parser calls OnInfo once it has read the whole Info element. Elements without an
    // override here get the default handling of webm::Callback.
    class InfoCallback : public webm::Callback
    {
    public:
        webm::Status OnInfo(const webm::ElementMetadata&, const webm::Info& info) override
        {
            if (info.writing_app.is_present())
                writing_app = info.writing_app.value();
            return webm::Status(webm::Status::kOkCompleted);
        }
        std::string writing_app;
    };

    FILE* handle = std::fopen(file.c_str(), "rb");
    if (!handle)
        return {};
    // The reader takes ownership of the handle and closes it when destroyed, so there is no fclose
    // here.
    webm::FileReader reader(handle);
    InfoCallback callback;
    webm::WebmParser parser;
    parser.Feed(&callback, &reader);
    return callback.writing_app;
}

// A 20 ms Opus frame of a tone, stereo at 48000 Hz.
std::string opusFrame()
{
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    // 20 ms at 48000 Hz is 960 samples for each channel, interleaved. Because of i / 2, both
    // channels get the same sample: elements 0 and 1 hold sample 0, elements 2 and 3 sample 1. A
    // step of 0.13 radians makes a tone of about 993 Hz.
    std::vector<int16_t> pcm(960 * 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(8000 * std::sin(static_cast<double>(i / 2) * 0.13));
    unsigned char out[1500];
    // Opus takes the frame size per channel, hence 960 and not 1920. The result is the number of
    // bytes written, or a negative error, which ends up as an empty string.
    const int size = opus_encode(encoder, pcm.data(), 960, out, sizeof(out));
    opus_encoder_destroy(encoder);
    return size > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(size))
                    : std::string();
}

// Builds one message that carries the same Opus frame the given number of times. Channels, rate
// and encoding only label the message; the payload is 48 kHz stereo Opus whatever they say, so a
// packet the writer drops because of them is dropped for its label.
proto::AudioPacket audioPacket(int frames, int channels = 2, int sampling_rate = 48000,
                               proto::AudioEncoding encoding = proto::AUDIO_ENCODING_OPUS)
{
    proto::AudioPacket packet;
    packet.set_encoding(encoding);
    packet.set_channels(static_cast<proto::AudioPacket::Channels>(channels));
    packet.set_sampling_rate(static_cast<proto::AudioPacket::SamplingRate>(sampling_rate));
    const std::string frame = opusFrame();
    for (int i = 0; i < frames; ++i)
        packet.add_data(frame);
    return packet;
}

// The caller owns the frame. Where a test passes *screenFrame(...) straight to addFrame, the frame
// is gone at the end of that statement.
std::unique_ptr<Frame> screenFrame(const Size& size, int index)
{
    test::ScreenCorpus corpus(size);
    auto frame = FrameSimple::create(size, PixelFormat::ARGB());
    corpus.render(index, frame->frameData(), frame->stride());
    return frame;
}

// Bare names, without descending into subfolders. A set makes the comparison independent of the
// order in which the directory is listed; a missing folder throws.
std::set<std::string> filesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The first video packet of |file| decoded, against |expected|: the PSNR of the colour bytes.
double firstPicturePsnr(const std::string& file, const Frame& expected)
{
    // Starts null so that avformat_open_input allocates the context. The result stays 0 when
    // opening, decoding or the size check fails, which is below the threshold a caller compares
    // with.
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, file.c_str(), nullptr, nullptr) < 0)
        return 0;
    AVPacket* packet = av_packet_alloc();
    double result = 0;
    while (av_read_frame(input, packet) >= 0)
    {
        // Audio may come before the first picture. Each packet read holds a reference that has to
        // be released before the packet is reused.
        if (input->streams[packet->stream_index]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
        {
            av_packet_unref(packet);
            continue;
        }
        // A new decoder has no reference pictures, so this works only if the first video packet is
        // a key frame.
        vpx_codec_ctx_t codec;
        vpx_codec_dec_init(&codec, vpx_codec_vp8_dx(), nullptr, 0);
        vpx_image_t* image = nullptr;
        if (vpx_codec_decode(&codec, packet->data, static_cast<unsigned int>(packet->size), nullptr,
                             0) == VPX_CODEC_OK)
        {
            vpx_codec_iter_t iter = nullptr;
            // The image belongs to the codec context, so the comparison below has to finish before
            // vpx_codec_destroy.
            image = vpx_codec_get_frame(&codec, &iter);
        }
        if (image && static_cast<int>(image->d_w) == expected.size().width() &&
            static_cast<int>(image->d_h) == expected.size().height())
        {
            const Size& size = expected.size();
            std::vector<uint8_t> argb(static_cast<size_t>(size.width()) * size.height() * 4);
            libyuv::I420ToARGB(image->planes[0], image->stride[0], image->planes[1],
                               image->stride[1], image->planes[2], image->stride[2], argb.data(),
                               size.width() * 4, size.width(), size.height());
            double sum = 0;
            size_t count = 0;
            for (int y = 0; y < size.height(); ++y)
            {
                const uint8_t* a = expected.frameDataAtPos(Point(0, y));
                const uint8_t* b = argb.data() + static_cast<size_t>(y) * size.width() * 4;
                for (int x = 0; x < size.width() * 4; ++x)
                {
                    // Byte 3 of each pixel is alpha, which says nothing about the picture;
                    // counting it would raise the result.
                    if (x % 4 == 3)
                        continue;
                    const double d = static_cast<double>(a[x]) - b[x];
                    sum += d * d;
                    ++count;
                }
            }
            // count / sum is the inverse of the mean squared error. A mean of about 206, or 14
            // steps per colour byte, gives 25 dB. Identical pictures would divide by zero and get
            // 99 instead.
            result = sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * count / sum);
        }
        vpx_codec_destroy(&codec);
        av_packet_unref(packet);
        break;
    }
    av_packet_free(&packet);
    avformat_close_input(&input);
    return result;
}

// The fixture owns the time seen by the writer: the clock's functions capture this and read wall_
// and steady_ at each call, so a test moves time by assigning to them. A writer must not outlive
// the fixture.
class WebmFileWriterTest : public ::testing::Test
{
protected:
    // localtime_r need not look at TZ again by itself; tzset makes the C library take up the value
    // that time_zone_ has just set.
    void SetUp() override { tzset(); }

    WebmFileWriter::Clock clock()
    {
        WebmFileWriter::Clock clock;
        clock.wall = [this] { return wall_; };
        clock.steady = [this] { return steady_; };
        return clock;
    }

    // 14:03:09 local time; the test's time zone is UTC.
    static std::chrono::system_clock::time_point timeOfDay(int hour, int minute, int second)
    {
        // The base is a multiple of 86400, so it is a midnight in UTC. For 14:03:09 the sum adds
        // 50400 + 180 + 9 = 50589 seconds.
        return std::chrono::system_clock::from_time_t(1767225600 + hour * 3600 + minute * 60 +
                                                      second);
    }

    test::ScopedEnvironmentVariable time_zone_{"TZ", "UTC"};
    test::ScratchDir scratch_;
    std::chrono::system_clock::time_point wall_ = timeOfDay(14, 3, 9);
    // Starts at one hour instead of zero: a writer that stored the clock's value unchanged would
    // stamp the first frame 3600000 and not 0.
    std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point(1h);
};

TEST_F(WebmFileWriterTest, RecordsFramesAndOpusIntoTimedFiles)
{
    const std::string folder = scratch_.file("recordings/session");
    const Size first_size(96, 64);
    const Size second_size(80, 48);
    std::unique_ptr<Frame> first_picture = screenFrame(first_size, 0);

    {
        // The inner block ends the writer's life before the files are read, since the last file is
        // completed only then.
        WebmFileWriter writer(folder, clock());
        // No file yet: audio before the first frame is not recorded.
        writer.addAudioPacket(audioPacket(2));
        EXPECT_FALSE(std::filesystem::exists(folder));

        for (int i = 0; i < 10; ++i)
        {
            writer.addFrame(i == 0 ? *first_picture : *screenFrame(first_size, i));
            // The 60 ms between frames are split in two so that audio arrives between pictures.
            // Frame i is stamped i * 60 ms, and the audio after frame 2 comes at 2 * 60 + 20 = 140
            // ms.
            steady_ += 20ms;
            if (i == 2)
            {
                writer.addAudioPacket(audioPacket(3));
                // Not recorded: mono, 44100 Hz, not Opus.
                writer.addAudioPacket(audioPacket(1, 1));
                writer.addAudioPacket(audioPacket(1, 2, 44100));
                writer.addAudioPacket(audioPacket(1, 2, 48000, proto::AUDIO_ENCODING_RAW));
            }
            steady_ += 40ms;
        }

        // A size change at 14:05:00 starts a new file whose time starts at 0 again, and
        // another one within the same second takes the next free name.
        wall_ = timeOfDay(14, 5, 0);
        // The first frame of the new size opens 14-05-00.webm, and the second, 60 ms later, stays
        // in it. Going back to the first size opens a third file and does not continue the first
        // one.
        writer.addFrame(*screenFrame(second_size, 0));
        steady_ += 60ms;
        writer.addAudioPacket(audioPacket(1));
        writer.addFrame(*screenFrame(second_size, 1));
        writer.addFrame(*screenFrame(first_size, 0));
    }

    EXPECT_EQ(filesIn(folder),
              (std::set<std::string>{"14-03-09.webm", "14-05-00.webm", "14-05-00-1.webm"}));

    const std::string first = folder + "/14-03-09.webm";
    const Probe probed = probe(first, scratch_);
    EXPECT_EQ(probed.at("streams.stream.0.codec_name"), "vp8");
    EXPECT_EQ(probed.at("streams.stream.0.width"), "96");
    EXPECT_EQ(probed.at("streams.stream.0.height"), "64");
    EXPECT_EQ(probed.at("streams.stream.1.codec_name"), "opus");
    EXPECT_EQ(probed.at("streams.stream.1.sample_rate"), "48000");
    EXPECT_EQ(probed.at("streams.stream.1.channels"), "2");

    const std::vector<ProbedPacket> packets = packetsOf(probed);
    std::vector<int64_t> video_pts;
    std::vector<int64_t> audio_pts;
    // The conditional yields a reference to one of the two vectors, so push_back adds to the
    // vector itself.
    for (const ProbedPacket& packet : packets)
        (packet.stream == 0 ? video_pts : audio_pts).push_back(packet.pts);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.front().stream, 0);
    EXPECT_TRUE(packets.front().key);
    EXPECT_EQ(video_pts, (std::vector<int64_t>{0, 60, 120, 180, 240, 300, 360, 420, 480, 540}));
    // The three frames of the one stereo 48 kHz Opus packet, stamped as they arrived.
    EXPECT_EQ(audio_pts, (std::vector<int64_t>{140, 140, 140}));

    // Written at the end, which needs a file that can be seeked back into.
    ASSERT_TRUE(probed.contains("format.duration"));
    // The last frame starts at 0.54 s. The tolerance leaves room for its own length of 60 ms,
    // whether that is counted or not.
    EXPECT_NEAR(std::stod(probed.at("format.duration")), 0.54, 0.1);
    EXPECT_EQ(writingApplication(first), "WebmFileMuxer");
    EXPECT_GT(firstPicturePsnr(first, *first_picture), 25.0);

    const Probe second = probe(folder + "/14-05-00.webm", scratch_);
    EXPECT_EQ(second.at("streams.stream.0.width"), "80");
    const std::vector<ProbedPacket> second_packets = packetsOf(second);
    // Two pictures and one audio frame. This has to be an ASSERT because the lines below index the
    // vector.
    ASSERT_EQ(second_packets.size(), 3u);
    EXPECT_EQ(second_packets[0].stream, 0);
    EXPECT_EQ(second_packets[0].pts, 0);
    EXPECT_TRUE(second_packets[0].key);
    EXPECT_EQ(second_packets[1].pts, 60);
    EXPECT_EQ(second_packets[2].pts, 60);
    // Picture and audio share the time 60, so either may come first; a sum of 1 means one packet
    // of each stream.
    EXPECT_EQ(second_packets[1].stream + second_packets[2].stream, 1);
}

// Files of earlier recordings at the same time of day are not touched.
TEST_F(WebmFileWriterTest, NeverOverwritesAFile)
{
    const std::string folder = scratch_.path();
    // The plain name and the suffix -1 are both taken, so the writer has to go on to
    // 14-03-09-2.webm.
    std::ofstream(folder + "/14-03-09.webm") << "an older recording";
    std::ofstream(folder + "/14-03-09-1.webm") << "another one";

    {
        WebmFileWriter writer(folder, clock());
        writer.addFrame(*screenFrame(Size(32, 32), 0));
    }

    std::stringstream kept;
    kept << std::ifstream(folder + "/14-03-09.webm").rdbuf();
    EXPECT_EQ(kept.str(), "an older recording");
    EXPECT_EQ(packetsOf(probe(folder + "/14-03-09-2.webm", scratch_)).size(), 1u);
}

TEST_F(WebmFileWriterTest, FolderThatCannotBeMade)
{
    // A regular file where a parent folder would be.
    std::ofstream(scratch_.file("plain")) << "x";
    // The path leads through a regular file, so the folder cannot be created. The calls below must
    // return normally, also after the first failure, and leave nothing behind.
    WebmFileWriter writer(scratch_.file("plain/recordings"), clock());
    writer.addFrame(*screenFrame(Size(32, 32), 0));
    writer.addAudioPacket(audioPacket(1));
    writer.addFrame(*screenFrame(Size(32, 32), 1));
    EXPECT_EQ(filesIn(scratch_.path()), (std::set<std::string>{"plain"}));
}

// The muxer's refusals, each on a fresh muxer with both tracks unless the case says otherwise.
TEST(WebmFileMuxerTest, Refusals)
{
    test::ScratchDir scratch;
    const std::vector<uint8_t> data = {1, 2, 3};

    // The lambdas capture nothing, so they convert to plain function pointers; the muxer and the
    // data therefore come in as arguments. A new case is one more row.
    const struct
    {
        const char* what;
        bool (*run)(WebmFileMuxer* muxer, const std::vector<uint8_t>& data);
    } cases[] = {
        {"a second video track",
         [](WebmFileMuxer* m, const std::vector<uint8_t>&) {
             // The same arguments were accepted during the setup, so only the track that already
             // exists can be the reason for the refusal.
             return m->addVideoTrack(32, 32, "V_VP8");
         }},
        {"a second audio track",
         [](WebmFileMuxer* m, const std::vector<uint8_t>&) { return m->addAudioTrack("A_OPUS"); }},
        {"an empty frame",
         [](WebmFileMuxer* m, const std::vector<uint8_t>&) {
             return m->writeVideoFrame({}, 0ns, true);
         }},
        {"an empty audio frame",
         [](WebmFileMuxer* m, const std::vector<uint8_t>&) { return m->writeAudioFrame({}, 0ns); }},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Opening with "wb" empties the file, so each case starts afresh under the same name.
        FILE* file = std::fopen(scratch.file("muxed.webm").c_str(), "wb");
        ASSERT_TRUE(file);
        {
            // The muxer only borrows the FILE*. It is destroyed before fclose, so that it cannot
            // touch a closed handle.
            WebmFileMuxer muxer;
            ASSERT_TRUE(muxer.init(file));
            ASSERT_TRUE(muxer.addVideoTrack(32, 32, "V_VP8"));
            ASSERT_TRUE(muxer.addAudioTrack("A_OPUS"));
            EXPECT_FALSE(c.run(&muxer, data));
        }
        std::fclose(file);
    }

    FILE* file = std::fopen(scratch.file("tracks.webm").c_str(), "wb");
    ASSERT_TRUE(file);
    {
        // One muxer goes through its states in order: before init, with no tracks, with a video
        // track, after the first frame. The order of these calls is what is tested.
        WebmFileMuxer muxer;
        EXPECT_FALSE(muxer.writeVideoFrame(data, 0ns, true)); // no segment, no track
        ASSERT_TRUE(muxer.init(file));
        EXPECT_FALSE(muxer.addVideoTrack(32, 32, ""));
        // A codec name that Matroska knows but WebM does not allow.
        EXPECT_FALSE(muxer.addVideoTrack(32, 32, "V_THEORA"));
        EXPECT_FALSE(muxer.addAudioTrack(""));
        EXPECT_FALSE(muxer.writeAudioFrame(data, 0ns)); // no audio track
        // The refusals above must not have used up the place of the video track.
        ASSERT_TRUE(muxer.addVideoTrack(32, 32, "V_VP8"));
        EXPECT_TRUE(muxer.writeVideoFrame(data, 0ns, true));
        // Tracks come before the first frame.
        EXPECT_FALSE(muxer.addAudioTrack("A_OPUS"));
        EXPECT_TRUE(muxer.finalize());
    }
    std::fclose(file);
}

} // namespace
} // namespace base
