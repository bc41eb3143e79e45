#ifndef BASE_CODEC_WEBM_FILE_MUXER_H
#define BASE_CODEC_WEBM_FILE_MUXER_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVStream;

namespace base {

// Writes a WebM file with one video and one audio track into an open file, through libavformat.
// The file is written through a seekable I/O context of our own, so that finalize can go back
// and write the cues, the duration and the seek head. Timestamps are in nanoseconds from the
// start of the file. Used on one thread.
class WebmFileMuxer
{
public:
    WebmFileMuxer();
    ~WebmFileMuxer();

    // Starts a segment in |file|, which the caller keeps open until the muxer is gone. The muxer
    // makes the stream unbuffered; pass it before anything is written through it.
    bool init(FILE* file);
    bool isInitialized() const { return initialized_; }
    bool hasVideoTrack() const { return video_track_ != nullptr; }
    bool hasAudioTrack() const { return audio_track_ != nullptr; }

    // Codec ids as Matroska names them: "V_VP8", "V_VP9", "A_OPUS". The audio track is 48000 Hz
    // stereo. Tracks are added before the first frame.
    bool addVideoTrack(int width, int height, std::string_view codec_id);
    bool addAudioTrack(std::string_view codec_id);

    bool writeVideoFrame(std::span<const uint8_t> frame, std::chrono::nanoseconds timestamp,
                         bool is_key);
    bool writeAudioFrame(std::span<const uint8_t> frame, std::chrono::nanoseconds timestamp);

    // Writes what is pending, the cues, the duration and the seek head.
    bool finalize();

    WebmFileMuxer(const WebmFileMuxer&) = delete;
    WebmFileMuxer& operator=(const WebmFileMuxer&) = delete;

private:
    bool writeFrame(AVStream* track, std::span<const uint8_t> frame,
                    std::chrono::nanoseconds timestamp, bool is_key);
    // The header goes out with the first frame, once the tracks are known.
    bool writeHeader();

    static int writeFile(void* opaque, uint8_t* data, int size);
    static int64_t seekFile(void* opaque, int64_t offset, int whence);

    FILE* file_ = nullptr;
    AVFormatContext* context_ = nullptr;
    AVIOContext* io_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVStream* video_track_ = nullptr;
    AVStream* audio_track_ = nullptr;
    bool initialized_ = false;
    bool header_written_ = false;
    bool write_failed_ = false;
};

} // namespace base

#endif // BASE_CODEC_WEBM_FILE_MUXER_H
