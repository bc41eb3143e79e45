#include "base/wayland/pipewire_stream.h"

#include "base/logging.h"
#include "base/steady_time.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/props.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace base::wayland {

namespace {

// Pictures wider or higher than this are refused (a frame's sides are 16-bit).
constexpr int32_t kMaxSide = 32767;
constexpr int kBytesPerPixel = 4;
// Buffers the compositor may keep in flight: enough that it never waits for us. We hold three
// at most (the picture taken last, for the copies of the captures that find no newer one, and
// two waiting), and the compositor paints into a fourth.
constexpr int kMinBuffers = 4;
constexpr int kDefaultBuffers = 8;
constexpr int kMaxBuffers = 32;
// Room for the format and parameter objects built at the start.
constexpr size_t kPodBufferSize = 1024;
// Damage rectangles offered room for in each buffer: an editor's change is a few; a compositor
// with more to tell fills the room, and a full list counts as no damage told.
constexpr int kDamageRects = 16;

// The pixel layouts taken, in the order of preference: the first two are the frame's own.
constexpr spa_video_format kFormats[] = {
    SPA_VIDEO_FORMAT_BGRx,
    SPA_VIDEO_FORMAT_BGRA,
    SPA_VIDEO_FORMAT_xRGB,
    SPA_VIDEO_FORMAT_ARGB,
};

// |*newer| overtakes |older|: its damage, told against |older|, grows by |older|'s own.
void joinDamage(const PipeWireStream::Picture& older, PipeWireStream::Picture* newer)
{
    newer->damage_known = newer->damage_known && older.damage_known;
    if (newer->damage_known)
        newer->damage.addRegion(older.damage);
}

void initPipeWireOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Copies |height| rows of |width| pixels in |format| to (B, G, R, x) rows |target_stride| bytes
// apart.
void copyPicture(const uint8_t* source, int32_t source_stride, uint32_t format, int32_t width,
                 int32_t height, uint8_t* target, int32_t target_stride)
{
    const size_t row_bytes = static_cast<size_t>(width) * kBytesPerPixel;
    for (int32_t y = 0; y < height; ++y)
    {
        const uint8_t* in = source + static_cast<ptrdiff_t>(source_stride) * y;
        uint8_t* out = target + static_cast<ptrdiff_t>(target_stride) * y;
        if (format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA)
        {
            std::memcpy(out, in, row_bytes);
            continue;
        }
        // (x, R, G, B) in memory is the frame's (B, G, R, x) backwards.
        for (int32_t x = 0; x < width; ++x)
        {
            uint32_t pixel;
            const ptrdiff_t offset = static_cast<ptrdiff_t>(x) * kBytesPerPixel;
            std::memcpy(&pixel, in + offset, sizeof(pixel));
            pixel = __builtin_bswap32(pixel);
            std::memcpy(out + offset, &pixel, sizeof(pixel));
        }
    }
}

// The byte positions of blue, green, red and alpha in a pointer image's 4-byte pixels; false
// for a layout that is not taken.
bool cursorLayout(uint32_t format, int order[4])
{
    struct Layout
    {
        uint32_t format;
        int order[4];
    };
    static constexpr Layout kLayouts[] = {
        {SPA_VIDEO_FORMAT_BGRA, {0, 1, 2, 3}},
        {SPA_VIDEO_FORMAT_RGBA, {2, 1, 0, 3}},
        {SPA_VIDEO_FORMAT_ARGB, {3, 2, 1, 0}},
        {SPA_VIDEO_FORMAT_ABGR, {1, 2, 3, 0}},
    };
    for (const Layout& layout : kLayouts)
    {
        if (layout.format == format)
        {
            std::copy(std::begin(layout.order), std::end(layout.order), order);
            return true;
        }
    }
    return false;
}

} // namespace

// PipeWire's side of the stream: made and destroyed on the owner's thread, its callbacks on the
// thread loop's thread. Between the start and the destruction, its PipeWire objects are touched
// only on that thread or under the loop's lock.
class PipeWireStream::Loop
{
public:
    Loop(PipeWireStream* owner, const Options& options) : owner_(owner), options_(options) {}

    ~Loop()
    {
        if (loop_)
            pw_thread_loop_stop(loop_);
        if (stream_)
            pw_stream_destroy(stream_);
        if (registry_)
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        if (core_)
            pw_core_disconnect(core_);
        if (context_)
            pw_context_destroy(context_);
        if (loop_)
            pw_thread_loop_destroy(loop_);
    }

    bool start()
    {
        initPipeWireOnce();
        loop_ = pw_thread_loop_new("orvinta-screen-cast", nullptr);
        if (!loop_)
            return fail("no PipeWire thread loop");
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (!context_)
            return fail("no PipeWire context");
        if (pw_thread_loop_start(loop_) < 0)
            return fail("the PipeWire thread did not start");

        pw_thread_loop_lock(loop_);
        const bool connected = connect();
        pw_thread_loop_unlock(loop_);
        return connected;
    }

private:
    bool fail(const char* what)
    {
        LOG(ERROR) << "Screen-cast stream of node " << options_.node_id << ": " << what;
        return false;
    }

public:
    // Whether PipeWire answers a round trip on the stream's connection within |timeout|: false
    // once the daemon went away (the connection broke), whatever runs in its place since. Called
    // on the owner's thread.
    bool serverAnswers(std::chrono::milliseconds timeout)
    {
        if (!loop_ || !core_)
            return false;
        pw_thread_loop_lock(loop_);
        bool answered = false;
        if (!connection_lost_)
        {
            sync_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);
            sync_done_ = false;
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (sync_seq_ >= 0 && !sync_done_ && !connection_lost_)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    break;
                // Seconds at most, rounded up: a thread loop waits in whole seconds.
                pw_thread_loop_timed_wait(loop_, static_cast<int>((left.count() + 999) / 1000));
            }
            answered = sync_done_ && !connection_lost_;
        }
        pw_thread_loop_unlock(loop_);
        return answered;
    }

private:
    // Under the loop's lock.
    bool connect()
    {
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_)
            return fail("PipeWire cannot be reached");
        static const pw_core_events kCoreEvents = [] {
            pw_core_events events = {};
            events.version = PW_VERSION_CORE_EVENTS;
            events.done = &Loop::onCoreDone;
            events.error = &Loop::onCoreError;
            return events;
        }();
        pw_core_add_listener(core_, &core_listener_, &kCoreEvents, this);

        // A stream whose node goes away is only paused: the node's removal tells the end.
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        if (!registry_)
            return fail("no PipeWire registry");
        static const pw_registry_events kRegistryEvents = [] {
            pw_registry_events events = {};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global_remove = &Loop::onGlobalRemove;
            return events;
        }();
        pw_registry_add_listener(registry_, &registry_listener_, &kRegistryEvents, this);

        stream_ = pw_stream_new(core_, "orvinta-screen-cast",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (!stream_)
            return fail("no PipeWire stream");
        static const pw_stream_events kStreamEvents = [] {
            pw_stream_events events = {};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = &Loop::onStateChanged;
            events.param_changed = &Loop::onParamChanged;
            events.process = &Loop::onProcess;
            events.remove_buffer = &Loop::onRemoveBuffer;
            return events;
        }();
        pw_stream_add_listener(stream_, &stream_listener_, &kStreamEvents, this);

        uint8_t buffer[kPodBufferSize];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_rectangle default_size = SPA_RECTANGLE(1280, 720);
        const spa_rectangle min_size = SPA_RECTANGLE(1, 1);
        const spa_rectangle max_size = SPA_RECTANGLE(kMaxSide, kMaxSide);
        const spa_fraction no_rate = SPA_FRACTION(0, 1);
        const spa_fraction max_rate =
            SPA_FRACTION(static_cast<uint32_t>(std::max(options_.max_framerate, 1)), 1);
        const spa_fraction min_rate = SPA_FRACTION(1, 1);

        spa_pod_frame frame;
        spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_frame choice;
        spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Enum, 0);
        // An enumeration repeats its default first.
        spa_pod_builder_id(&builder, kFormats[0]);
        for (spa_video_format format : kFormats)
            spa_pod_builder_id(&builder, format);
        spa_pod_builder_pop(&builder, &choice);
        spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_size,
                            SPA_POD_CHOICE_RANGE_Rectangle(&default_size, &min_size, &max_size),
                            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&no_rate),
                            SPA_FORMAT_VIDEO_maxFramerate,
                            SPA_POD_CHOICE_RANGE_Fraction(&max_rate, &min_rate, &max_rate), 0);
        const spa_pod* params[] = {
            static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame)),
        };

        const int result = pw_stream_connect(
            stream_, PW_DIRECTION_INPUT, options_.node_id,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
            params, 1);
        if (result < 0)
            return fail(spa_strerror(result));
        return true;
    }

    void setState(State state, const std::string& text)
    {
        std::lock_guard lock(owner_->lock_);
        // The first end is the one to tell; what follows it is its echo.
        if (owner_->state_ == State::kEnded || owner_->state_ == State::kFailed)
            return;
        if (state == State::kEnded || state == State::kFailed)
            LOG(INFO) << "Screen-cast stream of node " << options_.node_id << " ended: " << text;
        owner_->state_ = state;
        owner_->error_text_ = text;
    }

    static void onCoreDone(void* data, uint32_t id, int seq)
    {
        auto* self = static_cast<Loop*>(data);
        if (id == PW_ID_CORE && seq == self->sync_seq_)
        {
            self->sync_done_ = true;
            pw_thread_loop_signal(self->loop_, false);
        }
    }

    static void onCoreError(void* data, uint32_t id, int /* seq */, int result, const char* message)
    {
        auto* self = static_cast<Loop*>(data);
        if (id != PW_ID_CORE)
            return;
        // A broken connection is the daemon's end, not the stream's.
        if (result == -EPIPE)
        {
            self->connection_lost_ = true;
            pw_thread_loop_signal(self->loop_, false);
        }
        self->setState(State::kFailed, std::string("PipeWire: ") + (message ? message : "") + " (" +
                                           spa_strerror(result) + ")");
    }

    static void onGlobalRemove(void* data, uint32_t id)
    {
        auto* self = static_cast<Loop*>(data);
        if (id == self->options_.node_id)
            self->setState(State::kEnded, "the compositor removed the stream");
    }

    static void onStateChanged(void* data, pw_stream_state /* old */, pw_stream_state state,
                               const char* error)
    {
        auto* self = static_cast<Loop*>(data);
        switch (state)
        {
            case PW_STREAM_STATE_ERROR:
                self->setState(State::kEnded, error ? error : "the stream failed");
                break;
            case PW_STREAM_STATE_UNCONNECTED:
                self->setState(State::kEnded, "the stream was disconnected");
                break;
            case PW_STREAM_STATE_STREAMING:
                self->setState(State::kStreaming, std::string());
                break;
            default:
                break;
        }
    }

    static void onParamChanged(void* data, uint32_t id, const spa_pod* param)
    {
        auto* self = static_cast<Loop*>(data);
        if (id != SPA_PARAM_Format || !param)
            return;
        spa_video_info_raw info = {};
        if (spa_format_video_raw_parse(param, &info) < 0)
        {
            self->setState(State::kFailed, "the compositor's picture format cannot be read");
            return;
        }
        if (std::find(std::begin(kFormats), std::end(kFormats), info.format) ==
                std::end(kFormats) ||
            info.size.width == 0 || info.size.height == 0 || info.size.width > kMaxSide ||
            info.size.height > kMaxSide)
        {
            self->setState(State::kFailed, "the compositor chose a picture format not offered");
            return;
        }
        self->format_ = info.format;
        self->size_ =
            Size(static_cast<int32_t>(info.size.width), static_cast<int32_t>(info.size.height));

        const int32_t stride = self->size_.width() * kBytesPerPixel;
        const int32_t cursor_room = std::clamp(self->options_.cursor_room, 1, 1024);
        const int32_t cursor_meta_size =
            static_cast<int32_t>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) +
                                 static_cast<size_t>(cursor_room) * cursor_room * kBytesPerPixel);

        // A new format: the next picture's damage says nothing of the pictures before.
        self->skipped_damage_known_ = false;

        uint8_t buffer[kPodBufferSize];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod* params[4];
        // Shared memory only: a DMA-BUF would need the GPU to read.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(kDefaultBuffers, kMinBuffers, kMaxBuffers),
            SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(stride * self->size_.height()), SPA_PARAM_BUFFERS_stride,
            SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        params[1] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(cursor_meta_size,
                                     static_cast<int32_t>(sizeof(spa_meta_cursor)),
                                     cursor_meta_size)));
        params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(
                static_cast<int32_t>(sizeof(spa_meta_region) * kDamageRects),
                static_cast<int32_t>(sizeof(spa_meta_region)),
                static_cast<int32_t>(sizeof(spa_meta_region) * kDamageRects))));
        pw_stream_update_params(self->stream_, params, 4);
    }

    static void onProcess(void* data)
    {
        auto* self = static_cast<Loop*>(data);
        // A buffer that holds a picture stays out until its picture is taken and a newer one is
        // taken after it, or until a newer one overtakes it; the others go straight back.
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_))
        {
            self->readCursor(buffer->buffer);
            if (!self->holdPicture(buffer))
                pw_stream_queue_buffer(self->stream_, buffer);
        }
    }

    static void onRemoveBuffer(void* data, pw_buffer* buffer)
    {
        auto* self = static_cast<Loop*>(data);
        if (self->taken_.buffer == buffer)
            self->taken_ = Held();
        for (int i = self->waiting_count_ - 1; i >= 0; --i)
        {
            if (self->waiting_[i].buffer != buffer)
                continue;
            for (int j = i; j + 1 < self->waiting_count_; ++j)
                std::swap(self->waiting_[j], self->waiting_[j + 1]);
            self->waiting_[--self->waiting_count_] = Held();
        }
        // The next picture's damage says nothing of the one gone.
        self->skipped_damage_known_ = false;
    }

    // Holds the buffer's picture for the owner; false for a buffer without one.
    bool holdPicture(pw_buffer* pw_buffer)
    {
        spa_buffer* buffer = pw_buffer->buffer;
        if (buffer->n_datas < 1)
            return false;
        const spa_data& block = buffer->datas[0];
        if (block.type == SPA_DATA_DmaBuf)
        {
            setState(State::kFailed, "the compositor sends DMA-BUF buffers, which are not taken");
            return false;
        }
        const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
        // A buffer that carries only the pointer has an empty chunk.
        if (!block.data || !block.chunk || block.chunk->size == 0)
            return false;
        if ((block.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) ||
            (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)))
        {
            skipped_damage_known_ = false;
            return false;
        }
        const int32_t width = size_.width();
        const int32_t height = size_.height();
        const int64_t row_bytes = int64_t{width} * kBytesPerPixel;
        const int64_t stride = block.chunk->stride > 0 ? block.chunk->stride : row_bytes;
        const int64_t needed = int64_t{block.chunk->offset} + stride * (height - 1) + row_bytes;
        if (width <= 0 || height <= 0 || stride < row_bytes || needed > int64_t{block.maxsize})
        {
            LOG(WARNING) << "Screen-cast buffer too small for a " << width << "x" << height
                         << " picture; dropped";
            skipped_damage_known_ = false;
            return false;
        }
        Held held;
        held.buffer = pw_buffer;
        held.pixels = static_cast<const uint8_t*>(block.data) + block.chunk->offset;
        held.stride = static_cast<int32_t>(stride);
        held.format = format_;
        held.picture.size = size_;
        held.picture.time_us = steadyMicroseconds();
        held.picture.damage_known =
            readDamage(buffer, &held.picture.damage) && skipped_damage_known_;
        skipped_damage_known_ = true;

        std::lock_guard lock(owner_->lock_);
        held.picture.sequence = ++owner_->picture_count_;
        // The oldest waiting picture stays; the new one joins it as the newest, or overtakes
        // the newest when two wait.
        if (waiting_count_ == 2)
        {
            joinDamage(waiting_[1].picture, &held.picture);
            pw_stream_queue_buffer(stream_, waiting_[1].buffer);
            waiting_[1] = std::move(held);
        }
        else
        {
            waiting_[waiting_count_++] = std::move(held);
        }
        if (owner_->on_picture_)
            owner_->on_picture_();
        return true;
    }

public:
    // Takes the next picture for the owner (see takePicture()): holds it as the one taken, gives
    // the one taken before back. Called on the owner's thread.
    bool takeNext(PipeWireStream::Picture* picture, int64_t overtake_after_us)
    {
        pw_thread_loop_lock(loop_);
        const bool taken = waiting_count_ > 0;
        if (taken)
        {
            if (waiting_count_ == 2 &&
                steadyMicroseconds() - waiting_[0].picture.time_us > overtake_after_us)
            {
                joinDamage(waiting_[0].picture, &waiting_[1].picture);
                pw_stream_queue_buffer(stream_, waiting_[0].buffer);
                waiting_[0] = std::move(waiting_[1]);
                waiting_[1] = Held();
                --waiting_count_;
            }
            if (taken_.buffer)
                pw_stream_queue_buffer(stream_, taken_.buffer);
            taken_ = std::move(waiting_[0]);
            waiting_[0] = std::move(waiting_[1]);
            waiting_[1] = Held();
            --waiting_count_;
            picture->size = taken_.picture.size;
            picture->time_us = taken_.picture.time_us;
            picture->sequence = taken_.picture.sequence;
            picture->damage_known = taken_.picture.damage_known;
            picture->damage.copyFrom(taken_.picture.damage);
        }
        pw_thread_loop_unlock(loop_);
        return taken;
    }

    // Copies the picture taken last into |target|; false when it is gone. Called on the owner's
    // thread.
    bool copyTaken(uint8_t* target, int32_t target_stride)
    {
        pw_thread_loop_lock(loop_);
        const bool held = taken_.buffer != nullptr;
        if (held)
        {
            copyPicture(taken_.pixels, taken_.stride, taken_.format, taken_.picture.size.width(),
                        taken_.picture.size.height(), target, target_stride);
        }
        pw_thread_loop_unlock(loop_);
        return held;
    }

private:
    // The buffer's damage within the picture into |*damage|; false when the compositor told
    // none, or more than the room offered.
    bool readDamage(spa_buffer* buffer, Region* damage) const
    {
        damage->clear();
        const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
        if (!meta)
            return false;
        const Rect picture = Rect::makeSize(size_);
        const spa_meta_region* entry;
        spa_meta_for_each(entry, meta)
        {
            // An empty entry ends the list.
            if (!spa_meta_region_is_valid(entry))
                return !damage->isEmpty();
            const spa_region& region = entry->region;
            Rect rect = Rect::makeXYWH(
                region.position.x, region.position.y,
                static_cast<int32_t>(std::min<uint32_t>(region.size.width, kMaxSide)),
                static_cast<int32_t>(std::min<uint32_t>(region.size.height, kMaxSide)));
            rect.intersectWith(picture);
            damage->addRect(rect);
        }
        // The room was full: the list may have been cut short.
        return false;
    }

    void readCursor(spa_buffer* buffer)
    {
        const auto* meta = static_cast<const spa_meta_cursor*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        if (!meta || !spa_meta_cursor_is_valid(meta))
            return;
        const spa_meta* region = spa_buffer_find_meta(buffer, SPA_META_Cursor);
        std::vector<uint8_t> image;
        Size size;
        bool new_shape = false;
        if (meta->bitmap_offset >= sizeof(spa_meta_cursor) &&
            uint64_t{meta->bitmap_offset} + sizeof(spa_meta_bitmap) <= region->size)
        {
            const auto* bitmap = reinterpret_cast<const spa_meta_bitmap*>(
                reinterpret_cast<const uint8_t*>(meta) + meta->bitmap_offset);
            new_shape = true;
            int order[4];
            const int64_t width = bitmap->size.width;
            const int64_t height = bitmap->size.height;
            const int64_t stride = bitmap->stride > 0 ? bitmap->stride : width * kBytesPerPixel;
            const int64_t end = int64_t{meta->bitmap_offset} + bitmap->offset +
                                stride * (height - 1) + width * kBytesPerPixel;
            if (width > 0 && height > 0 && stride >= width * kBytesPerPixel &&
                end <= int64_t{region->size} && cursorLayout(bitmap->format, order))
            {
                const uint8_t* pixels = reinterpret_cast<const uint8_t*>(bitmap) + bitmap->offset;
                image.resize(static_cast<size_t>(width * height * kBytesPerPixel));
                for (int64_t y = 0; y < height; ++y)
                {
                    const uint8_t* in = pixels + stride * y;
                    uint8_t* out = image.data() + y * width * kBytesPerPixel;
                    for (int64_t x = 0; x < width; ++x)
                    {
                        for (int channel = 0; channel < 4; ++channel)
                            out[x * 4 + channel] = in[x * 4 + order[channel]];
                    }
                }
                size = Size(static_cast<int32_t>(width), static_cast<int32_t>(height));
            }
        }

        std::lock_guard lock(owner_->lock_);
        Cursor& cursor = owner_->cursor_;
        if (new_shape)
        {
            cursor.image = std::move(image);
            cursor.size = size;
            cursor.hotspot = Point(meta->hotspot.x, meta->hotspot.y);
            ++cursor.shape_serial;
            shape_known_ = true;
        }
        // An empty image is the compositor's way of hiding the pointer. A position before any
        // image is a shown pointer whose shape was sent before this consumer joined.
        const bool visible = !shape_known_ || !cursor.image.empty();
        const Point position(meta->position.x, meta->position.y);
        if (visible != cursor.visible || position != cursor.position)
        {
            cursor.visible = visible;
            cursor.position = position;
            ++cursor.position_serial;
        }
    }

    PipeWireStream* const owner_;
    const Options options_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook core_listener_ = {};
    spa_hook registry_listener_ = {};
    spa_hook stream_listener_ = {};

    // The thread loop's own.
    uint32_t format_ = SPA_VIDEO_FORMAT_UNKNOWN;
    Size size_;
    // A picture in the compositor's buffer, held until given back.
    struct Held
    {
        pw_buffer* buffer = nullptr;
        const uint8_t* pixels = nullptr;
        int32_t stride = 0;
        uint32_t format = SPA_VIDEO_FORMAT_UNKNOWN;
        // All but the pixels.
        Picture picture;
    };
    // Under the loop's lock. The pictures not taken yet, oldest first, and the one taken last.
    Held waiting_[2];
    int waiting_count_ = 0;
    Held taken_;
    // False after a picture that could not be read and before the first: the next picture's
    // damage says nothing of the one before.
    bool skipped_damage_known_ = false;
    bool shape_known_ = false;
    // The round trip of serverAnswers(), under the loop's lock.
    int sync_seq_ = -1;
    bool sync_done_ = false;
    bool connection_lost_ = false;
};

PipeWireStream::PipeWireStream() = default;

// static
std::unique_ptr<PipeWireStream> PipeWireStream::start(const Options& options)
{
    std::unique_ptr<PipeWireStream> stream(new PipeWireStream());
    stream->overtake_after_us_ =
        std::chrono::duration_cast<std::chrono::microseconds>(options.overtake_after).count();
    stream->loop_ = std::make_unique<Loop>(stream.get(), options);
    if (!stream->loop_->start())
        return nullptr;
    return stream;
}

PipeWireStream::~PipeWireStream()
{
    loop_.reset();
}

bool PipeWireStream::takePicture(Picture* picture)
{
    if (!takeNext(picture))
        return false;
    const int32_t row_bytes = picture->size.width() * kBytesPerPixel;
    picture->pixels.resize(static_cast<size_t>(row_bytes) *
                           static_cast<size_t>(picture->size.height()));
    return copyTaken(picture->pixels.data(), row_bytes);
}

bool PipeWireStream::takeNext(Picture* picture)
{
    return loop_->takeNext(picture, overtake_after_us_);
}

bool PipeWireStream::copyTaken(uint8_t* target, int32_t stride) const
{
    return loop_->copyTaken(target, stride);
}

void PipeWireStream::watchPictures(std::function<void()> on_picture)
{
    std::lock_guard lock(lock_);
    on_picture_ = std::move(on_picture);
}

PipeWireStream::Cursor PipeWireStream::cursor() const
{
    std::lock_guard lock(lock_);
    return cursor_;
}

PipeWireStream::State PipeWireStream::state() const
{
    std::lock_guard lock(lock_);
    return state_;
}

std::string PipeWireStream::errorText() const
{
    std::lock_guard lock(lock_);
    return error_text_;
}

bool PipeWireStream::serverAnswers(std::chrono::milliseconds timeout) const
{
    return loop_->serverAnswers(timeout);
}

uint64_t PipeWireStream::pictureCount() const
{
    std::lock_guard lock(lock_);
    return picture_count_;
}

} // namespace base::wayland
