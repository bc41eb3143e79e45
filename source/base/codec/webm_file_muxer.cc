/*
 * Muxes already encoded video and audio frames into WebM by handing them to libavformat, whose
 * output comes back through two callbacks that write and seek in the caller's FILE. The order of
 * calls is init, then the tracks, then frames, then finalize once. The first accepted frame makes
 * the header go out, and from then on no track can be added. Both kinds of frame share one path
 * and one reused packet, which is why the class is not for concurrent use. A muxer serves a single
 * file, as nothing returns it to its starting state.
 */
#include "base/codec/webm_file_muxer.h"

#include "base/logging.h"

// The FFmpeg headers are plain C without linkage guards of their own; without this block the
// linker would look for C++ names.
extern "C"
{
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <sys/stat.h>

namespace base {

namespace {

constexpr char kWritingApplication[] = "WebmFileMuxer";
// libavformat takes the segment's writing application from this metadata entry.
constexpr char kWritingApplicationKey[] = "encoding_tool";

constexpr int kAudioSampleRate = 48000;
constexpr int kAudioChannels = 2;

// Writes of this size reach the file: a recording writes a few hundred KB per second, and
// smaller pieces cost a system call each (libavformat's own file output writes 256 KiB too).
constexpr int kIoBufferSize = 256 * 1024;

constexpr AVRational kNanoseconds = {1, 1000000000};
// Matroska's default timestamp scale: milliseconds.
constexpr AVRational kMilliseconds = {1, 1000};

// An unknown id maps to AV_CODEC_ID_NONE, which both add methods treat as a refusal. The
// comparison is exact, so case matters.
AVCodecID codecFromId(std::string_view codec_id)
{
    if (codec_id == "V_VP8")
        return AV_CODEC_ID_VP8;
    if (codec_id == "V_VP9")
        return AV_CODEC_ID_VP9;
    if (codec_id == "A_OPUS")
        return AV_CODEC_ID_OPUS;
    if (codec_id == "A_VORBIS")
        return AV_CODEC_ID_VORBIS;
    return AV_CODEC_ID_NONE;
}

std::string errorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}

} // namespace

WebmFileMuxer::WebmFileMuxer() = default;

// Frees in dependency order and copes with an init that stopped halfway, since members not yet
// made are null. The streams go with the context, so the track pointers need no freeing. Neither
// the trailer is written nor the FILE closed here: finalize and the caller do that.
WebmFileMuxer::~WebmFileMuxer()
{
    av_packet_free(&packet_);
    if (context_)
        avformat_free_context(context_);
    if (io_)
    {
        // The buffer is freed through the I/O context because libavformat may have replaced the
        // one init allocated, and avio_context_free leaves it alone.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
}

// static
int WebmFileMuxer::writeFile(void* opaque, uint8_t* data, int size)
{
    // A short write counts as a failure. The negative result is also remembered in the I/O
    // context's error field, which finalize checks.
    WebmFileMuxer* self = static_cast<WebmFileMuxer*>(opaque);
    if (fwrite(data, 1, static_cast<size_t>(size), self->file_) != static_cast<size_t>(size))
    {
        PLOG(ERROR) << "fwrite failed";
        return AVERROR(EIO);
    }
    return size;
}

// static
int64_t WebmFileMuxer::seekFile(void* opaque, int64_t offset, int whence)
{
    WebmFileMuxer* self = static_cast<WebmFileMuxer*>(opaque);
    // With AVSEEK_SIZE libavformat asks for the file's size and the position must not move. The
    // flush comes first so that fstat also counts bytes a stream with a buffer still holds.
    if (whence & AVSEEK_SIZE)
    {
        if (fflush(self->file_) != 0)
            return AVERROR(errno);
        struct stat info;
        if (fstat(fileno(self->file_), &info) != 0)
            return AVERROR(errno);
        return info.st_size;
    }
    // AVSEEK_FORCE is only a hint bit that fseeko does not know, so it is masked off to leave a
    // plain SEEK_ value.
    if (fseeko(self->file_, offset, whence & ~AVSEEK_FORCE) != 0)
        return AVERROR(errno);
    return ftello(self->file_);
}

bool WebmFileMuxer::init(FILE* file)
{
    if (initialized_ || !file)
    {
        LOG(ERROR) << "Cannot Init Segment";
        return false;
    }
    file_ = file;
    // The I/O context already gathers writes of kIoBufferSize; stdio's own buffer in between
    // would split each into a 4 KiB piece and the rest, so the file is written unbuffered. A
    // stream already written to keeps its buffer (setvbuf refuses then), which costs only speed.
    std::setvbuf(file_, nullptr, _IONBF, 0);

    int result = avformat_alloc_output_context2(&context_, nullptr, "webm", nullptr);
    if (result < 0 || !context_)
    {
        LOG(ERROR) << "Cannot Init Segment: " << errorText(result);
        return false;
    }

    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (buffer)
    {
        // The callbacks get this object back as their opaque pointer, so it must stay at its
        // address while the I/O context lives. The 1 opens the context for writing, and there is
        // no read callback.
        io_ = avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &WebmFileMuxer::writeFile,
                                 &WebmFileMuxer::seekFile);
        // Until the I/O context exists nothing else owns the buffer, so it is freed here;
        // afterwards the destructor reaches it through io_.
        if (!io_)
            av_free(buffer);
    }
    packet_ = av_packet_alloc();
    if (!io_ || !packet_ ||
        av_dict_set(&context_->metadata, kWritingApplicationKey, kWritingApplication, 0) < 0)
    {
        LOG(ERROR) << "Cannot Init Segment";
        return false;
    }
    io_->seekable = AVIO_SEEKABLE_NORMAL;
    context_->pb = io_;
    // Tells libavformat that the I/O context is supplied from outside, so closing it is left to
    // the destructor.
    context_->flags |= AVFMT_FLAG_CUSTOM_IO;

    initialized_ = true;
    return true;
}

bool WebmFileMuxer::addVideoTrack(int width, int height, std::string_view codec_id)
{
    if (video_track_)
    {
        LOG(ERROR) << "Cannot add video track: it already exists";
        return false;
    }
    if (codec_id.empty())
    {
        LOG(ERROR) << "Cannot AddVideoTrack with empty codec_id";
        return false;
    }

    // Unknown codec, bad size, missing init and a header already written all leave the track null
    // and end in the same error below. The stream list is fixed once the header is out.
    const AVCodecID codec = codecFromId(codec_id);
    AVStream* track = nullptr;
    if (initialized_ && !header_written_ && codec != AV_CODEC_ID_NONE && width > 0 && height > 0)
        track = avformat_new_stream(context_, nullptr);
    if (!track)
    {
        LOG(ERROR) << "Cannot AddVideoTrack on segment";
        return false;
    }
    track->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    track->codecpar->codec_id = codec;
    track->codecpar->width = width;
    track->codecpar->height = height;
    // Only a wish: avformat_write_header may choose another time base, so writeFrame reads the
    // stream's value for each frame.
    track->time_base = kMilliseconds;
    video_track_ = track;
    return true;
}

bool WebmFileMuxer::addAudioTrack(std::string_view codec_id)
{
    if (audio_track_)
    {
        LOG(ERROR) << "Cannot add audio track: it already exists";
        return false;
    }
    if (codec_id.empty())
    {
        LOG(ERROR) << "Cannot AddAudioTrack with empty codec_id";
        return false;
    }

    const AVCodecID codec = codecFromId(codec_id);
    AVStream* track = nullptr;
    if (initialized_ && !header_written_ && codec != AV_CODEC_ID_NONE)
        track = avformat_new_stream(context_, nullptr);
    if (!track)
    {
        LOG(ERROR) << "Cannot AddAudioTrack on segment";
        return false;
    }
    track->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    track->codecpar->codec_id = codec;
    track->codecpar->sample_rate = kAudioSampleRate;
    av_channel_layout_default(&track->codecpar->ch_layout, kAudioChannels);
    track->time_base = kMilliseconds;
    audio_track_ = track;
    return true;
}

// Runs its work once: later calls return the first outcome. A failure is latched in write_failed_,
// so every later frame and finalize fail too instead of trying again on a half-written file.
// Callers make sure that init has succeeded, as context_ is used unchecked.
bool WebmFileMuxer::writeHeader()
{
    if (header_written_)
        return true;
    if (write_failed_)
        return false;
    const int result = avformat_write_header(context_, nullptr);
    if (result < 0)
    {
        LOG(ERROR) << "avformat_write_header failed: " << errorText(result);
        write_failed_ = true;
        return false;
    }
    header_written_ = true;
    return true;
}

bool WebmFileMuxer::writeFrame(AVStream* track, std::span<const uint8_t> frame,
                               std::chrono::nanoseconds timestamp, bool is_key)
{
    // The header comes last in this test, so a rejected frame does not trigger it. The size limit
    // is there because the packet holds its size as an int.
    if (frame.empty() || frame.size() > INT32_MAX || timestamp.count() < 0 || !writeHeader())
        return false;

    // Not reference-counted: libavformat copies what it keeps for interleaving.
    packet_->data = const_cast<uint8_t*>(frame.data());
    packet_->size = static_cast<int>(frame.size());
    packet_->stream_index = track->index;
    // Rounds to the nearest tick: with a millisecond time base 1,234,567,890 ns becomes 1235.
    packet_->pts = av_rescale_q(timestamp.count(), kNanoseconds, track->time_base);
    // Frames are taken to arrive in display order, so decoding and presentation times are equal.
    // Within a track they must not go backwards, or libavformat refuses the packet.
    packet_->dts = packet_->pts;
    packet_->flags = is_key ? AV_PKT_FLAG_KEY : 0;

    // The packet comes back blank, even after an error, so all its fields are set anew for each
    // frame. A frame may be held until the other track catches up, so success does not mean that
    // it is in the file.
    const int result = av_interleaved_write_frame(context_, packet_);
    if (result < 0)
    {
        LOG(ERROR) << "av_interleaved_write_frame failed: " << errorText(result);
        return false;
    }
    return true;
}

bool WebmFileMuxer::writeVideoFrame(std::span<const uint8_t> frame,
                                    std::chrono::nanoseconds timestamp, bool is_key)
{
    if (!video_track_)
    {
        LOG(ERROR) << "Cannot WriteVideoFrame without a video track";
        return false;
    }
    if (!writeFrame(video_track_, frame, timestamp, is_key))
    {
        LOG(ERROR) << "AddGenericFrame failed";
        return false;
    }
    return true;
}

bool WebmFileMuxer::writeAudioFrame(std::span<const uint8_t> frame,
                                    std::chrono::nanoseconds timestamp)
{
    if (!audio_track_)
    {
        LOG(ERROR) << "Cannot WriteAudioFrame without an audio track";
        return false;
    }
    if (!writeFrame(audio_track_, frame, timestamp, false))
    {
        LOG(ERROR) << "AddFrame failed";
        return false;
    }
    return true;
}

bool WebmFileMuxer::finalize()
{
    // Writing the header here covers a file whose tracks never got a frame, as the trailer needs
    // one before it.
    if (!initialized_ || !writeHeader())
    {
        LOG(ERROR) << "libwebm mkvmuxer Finalize failed";
        return false;
    }
    const int result = av_write_trailer(context_);
    // The error field also catches a write that failed in writeFile earlier on, even if the
    // trailer itself reports success.
    if (result < 0 || io_->error < 0)
    {
        LOG(ERROR) << "libwebm mkvmuxer Finalize failed";
        return false;
    }
    return true;
}

} // namespace base
