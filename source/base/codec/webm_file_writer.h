#ifndef BASE_CODEC_WEBM_FILE_WRITER_H
#define BASE_CODEC_WEBM_FILE_WRITER_H

#include "base/desktop/size.h"
#include "proto/desktop.pb.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace base {

class Frame;
class WebmFileMuxer;
class WebmVideoEncoder;

// Records a desktop session into WebM files in one folder: the frames it is given, encoded as
// VP8, and the host's Opus packets as they came (48000 Hz stereo only). Each file is named by the
// local time of day at which it starts ("HH-MM-SS.webm", "HH-MM-SS-1.webm" and so on when that
// name is taken; no file is ever overwritten), and a new file starts whenever the frame size
// changes. Timestamps of each file start at 0. Used on one thread.
class WebmFileWriter
{
public:
    // Where the time comes from: the wall clock names the files, the steady clock stamps the
    // frames.
    struct Clock
    {
        std::function<std::chrono::system_clock::time_point()> wall = [] {
            return std::chrono::system_clock::now();
        };
        std::function<std::chrono::steady_clock::time_point()> steady = [] {
            return std::chrono::steady_clock::now();
        };
    };

    // |path| is the folder, UTF-8; it is made with its parents when the first file starts.
    explicit WebmFileWriter(std::string_view path);
    WebmFileWriter(std::string_view path, Clock clock);
    ~WebmFileWriter();

    // |frame|: 32 bits per pixel.
    void addFrame(const Frame& frame);
    // A received packet, still encoded.
    void addAudioPacket(const proto::AudioPacket& packet);

    WebmFileWriter(const WebmFileWriter&) = delete;
    WebmFileWriter& operator=(const WebmFileWriter&) = delete;

private:
    // Opens the next file; false after a log line.
    bool init();
    void close();
    // Nanoseconds since the file's first frame or audio packet.
    std::chrono::nanoseconds timestamp();
    // Creates the next free name of the folder for a file started at |time| and opens it.
    FILE* createFile(std::chrono::system_clock::time_point time, std::filesystem::path* file_path);

    Size frame_size_;
    std::filesystem::path path_;
    Clock clock_;
    FILE* file_ = nullptr;
    std::unique_ptr<WebmFileMuxer> muxer_;
    std::unique_ptr<WebmVideoEncoder> video_encoder_;
    bool time_base_set_ = false;
    std::chrono::steady_clock::time_point time_base_;
    std::vector<uint8_t> encoded_frame_;
};

} // namespace base

#endif // BASE_CODEC_WEBM_FILE_WRITER_H
