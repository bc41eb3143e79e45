/*
 * Turns a stream of screen frames and Opus packets into a series of WebM files. The video frames
 * drive it: a frame of a new size closes the current file, opens the next one, adds both tracks
 * and is then encoded and written, while audio only joins a file that is already open. Both kinds
 * take their time from one base, which closing a file clears. A non-null muxer_ is the sign that a
 * file is open.
 */
#include "base/codec/webm_file_writer.h"

#include "base/codec/webm_file_muxer.h"
#include "base/codec/webm_video_encoder.h"
#include "base/desktop/frame.h"
#include "base/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <span>
#include <string>
#include <system_error>

namespace base {

namespace {

constexpr char kVideoCodecId[] = "V_VP8";
constexpr char kAudioCodecId[] = "A_OPUS";
// The muxer's audio track is fixed to this rate and channel count and nothing here resamples, so
// packets of another format are dropped.
constexpr int kRecordedSamplingRate = 48000;
constexpr int kRecordedChannels = 2;

// "-1" to "-9999": far more files than one second of one folder ever needs.
constexpr int kMaxNameSuffix = 9999;
// Recordings get the permissions the user's umask gives new files.
constexpr mode_t kFileMode = 0666;

// Fields are padded to two digits, so 9:05:03 gives "09-05-03" and names sort by time of day. That
// is 8 characters and the terminator, well within the buffer.
std::string timeOfDayName(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local = {};
    localtime_r(&seconds, &local);
    char name[16];
    std::snprintf(name, sizeof(name), "%02d-%02d-%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return name;
}

} // namespace

WebmFileWriter::WebmFileWriter(std::string_view path) : WebmFileWriter(path, Clock()) {}

// Touches neither the folder nor the disk; the first frame does that.
WebmFileWriter::WebmFileWriter(std::string_view path, Clock clock)
    : path_(std::string(path)),
      clock_(std::move(clock)),
      video_encoder_(std::make_unique<WebmVideoEncoder>())
{}

// Defined here because the header only declares the muxer and encoder classes, and their
// unique_ptr members need the full types to delete them.
WebmFileWriter::~WebmFileWriter()
{
    close();
}

void WebmFileWriter::addFrame(const Frame& frame)
{
    if (frame.format().bytesPerPixel() != 4)
    {
        LOG(ERROR) << "Unsupported frame format: " << frame.format();
        return;
    }

    if (frame.size() != frame_size_)
    {
        LOG(INFO) << "Frame size changed from " << frame_size_ << " to " << frame.size();
        // Stored before init, which sets up the encoder with it. If init fails, muxer_ stays null
        // and further frames of this size are dropped without a new attempt; the next size change
        // tries again.
        frame_size_ = frame.size();

        close();
        if (!init())
            return;

        if (!muxer_->addVideoTrack(frame_size_.width(), frame_size_.height(), kVideoCodecId))
        {
            LOG(ERROR) << "WebmFileMuxer::addVideoTrack failed";
            return;
        }
        if (!muxer_->addAudioTrack(kAudioCodecId))
        {
            LOG(ERROR) << "WebmFileMuxer::addAudioTrack failed";
            return;
        }
    }

    if (!muxer_)
        return;

    // Taken before encoding, so that the time the encoder needs does not shift the frame against
    // the audio.
    const std::chrono::nanoseconds time = timestamp();

    bool is_key = false;
    if (!video_encoder_->encode(frame, &encoded_frame_, &is_key))
        return;

    muxer_->writeVideoFrame(encoded_frame_, time, is_key);
}

void WebmFileWriter::addAudioPacket(const proto::AudioPacket& packet)
{
    if (packet.encoding() != proto::AUDIO_ENCODING_OPUS || packet.channels() != kRecordedChannels ||
        packet.sampling_rate() != kRecordedSamplingRate)
        return;

    // Audio that arrives before the first video frame has no file to go to and is dropped.
    if (!muxer_ || !muxer_->hasAudioTrack())
        return;

    // Each chunk is stamped with the moment it is handled here, as no time is read from the
    // packet.
    for (const std::string& data : packet.data())
    {
        muxer_->writeAudioFrame(
            std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), timestamp());
    }
}

// The first caller after a file opens, video or audio, sets the base and gets 0. If that is at
// 5.00 s on the steady clock, a packet at 5.02 s gets 20,000,000 ns. A change of the system time
// has no effect on this clock.
std::chrono::nanoseconds WebmFileWriter::timestamp()
{
    const std::chrono::steady_clock::time_point now = clock_.steady();
    if (!time_base_set_)
    {
        time_base_ = now;
        time_base_set_ = true;
        return std::chrono::nanoseconds(0);
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - time_base_);
}

// Tries the plain name first, then "-1", "-2" and so on. Returns null when all names are taken or
// a file cannot be opened; on success the caller owns the stream and must close it.
FILE* WebmFileWriter::createFile(std::chrono::system_clock::time_point time,
                                 std::filesystem::path* file_path)
{
    const std::string name = timeOfDayName(time);
    for (int suffix = 0; suffix <= kMaxNameSuffix; ++suffix)
    {
        *file_path =
            path_ / (suffix ? name + "-" + std::to_string(suffix) + ".webm" : name + ".webm");
        // Never over an existing file: a size change within one second, or the same time of day
        // on another day, finds its name taken.
        const int fd =
            ::open(file_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
        if (fd >= 0)
        {
            LOG(INFO) << "New video file: " << file_path->string();
            // On success the stream owns the descriptor and fclose closes both; on failure it has
            // to be closed by hand.
            FILE* file = ::fdopen(fd, "wb");
            if (!file)
                ::close(fd);
            return file;
        }
        // Only a taken name is worth another try. Other errors, such as a folder without write
        // permission, would meet the next name as well.
        if (errno != EEXIST)
            break;
    }
    return nullptr;
}

bool WebmFileWriter::init()
{
    std::error_code error;
    // The error_code overload reports a missing path as false instead of throwing.
    if (std::filesystem::is_directory(path_, error))
    {
        LOG(INFO) << "Path '" << path_.string() << "' exists";
    }
    else
    {
        LOG(INFO) << "Path '" << path_.string() << "' does not exists yet";
        std::filesystem::create_directories(path_, error);
        if (error || !std::filesystem::is_directory(path_))
        {
            LOG(WARNING) << "Unable to create path: "
                         << (error ? error.message() : std::string("not a folder"));
            return false;
        }
        LOG(INFO) << "Path created successfully";
    }

    std::filesystem::path file_path;
    file_ = createFile(clock_.wall(), &file_path);
    if (!file_)
    {
        LOG(ERROR) << "Could not open file for writing";
        return false;
    }

    muxer_ = std::make_unique<WebmFileMuxer>();
    if (!muxer_->init(file_))
    {
        LOG(ERROR) << "WebmFileMuxer::init failed";
        close();
        return false;
    }

    // The encoder object outlives the files and is set up again for each one with the new frame
    // size.
    if (!video_encoder_->init(frame_size_))
    {
        LOG(ERROR) << "WebmVideoEncoder::init failed";
        close();
        return false;
    }

    return true;
}

// May be called at any time, even twice, as each part is skipped when it is already gone. The
// muxer goes first because finalize still writes and seeks in file_; closing the stream before it
// would leave the muxer with a dead FILE. frame_size_ is kept, so only a frame of another size
// opens a new file.
void WebmFileWriter::close()
{
    time_base_set_ = false;

    if (muxer_)
    {
        if (muxer_->isInitialized() && !muxer_->finalize())
            LOG(ERROR) << "WebmFileMuxer::finalize failed";
        muxer_.reset();
    }

    if (file_)
    {
        fclose(file_);
        file_ = nullptr;
    }
}

} // namespace base
