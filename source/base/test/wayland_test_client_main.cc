// The tests' Wayland client: one fullscreen window that draws the numbered pictures of
// wayland_test_picture.h and writes every input event it gets, one per line, to its log, so that
// a test predicts what the screen shows and reads what reached the application, in order.
//
//   wayland_test_client [--log FILE] [--commands FIFO] [--interval-ms N]
//
// Commands, one per line (on stdin without --commands):
//   next          draw the next picture
//   draw N        draw picture N
//   show N PATH   draw picture N's marker cells over the pixels in PATH (the window's size in
//                 XRGB8888 rows, top first), read when the command comes; "next" and "draw" go
//                 back to the numbered pictures
//   copy TEXT     offer TEXT as the clipboard's text (the rest of the line, escaped as logged)
//   copy-as MIME[,MIME...] TEXT   offer TEXT under these MIME types alone ("text/uri-list" for
//                 files; with a text type too, as a file manager offers copied files)
//   paste [MIME]  read the clipboard's MIME (its text when none is named)
//   trickle MS    from now on the clipboard's text is written to a reader one byte each MS
//                 milliseconds (0: at once), as a program that sends its data slowly
//   quit          end
// With --interval-ms the picture also moves on by itself every N milliseconds.
//
// Log lines (words split by one space; text escaped: \\ \n \r \t):
//   ready                          the globals are bound
//   configure W H                  the window's size, once it is fixed
//   drawn N                        picture N is on the screen (its frame callback came)
//   pointer-enter X Y | pointer-leave | motion X Y     surface coordinates, two decimals
//   button CODE pressed|released   evdev button code
//   axis-discrete AXIS STEPS | axis AXIS VALUE        AXIS 0 vertical, 1 horizontal
//   keyboard-enter | keyboard-leave
//   key CODE pressed|released      evdev key code
//   modifiers DEPRESSED LATCHED LOCKED GROUP          masks in hexadecimal
//   selection none | selection MIME...                the clipboard's offer changed
//   copied TEXT | copy-cancelled | paste TEXT | paste-none
//   error TEXT

#include "xdg-shell-client-protocol.h"

#include <wayland-client.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/descriptor_io.h"
#include "base/test/wayland_test_picture.h"

namespace {

namespace picture = base::test::wayland_picture;

// The size drawn until the compositor says which it wants (it may leave that to the client).
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;
// The seat's version with discrete axis steps and without the high-resolution wheel events
// (version 8), which replace them.
constexpr uint32_t kSeatVersion = 7;
constexpr uint32_t kDataDeviceManagerVersion = 3;
constexpr uint32_t kCompositorVersion = 4;
constexpr uint32_t kWmBaseVersion = 2;
constexpr char kTextMime[] = "text/plain;charset=utf-8";
constexpr char kPlainMime[] = "text/plain";
// The pictures that may be in the compositor's hands at once, plus the one being drawn.
constexpr int kBuffers = 3;

FILE* g_log = stdout;

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(g_log, format, args);
    va_end(args);
    std::fputc('\n', g_log);
    std::fflush(g_log);
}

using base::test::escapeLine;
using base::test::unescapeLine;

struct Buffer
{
    wl_buffer* buffer = nullptr;
    uint32_t* pixels = nullptr;
    size_t size = 0;
    bool busy = false;
    // The picture this buffer holds, or -1.
    int64_t number = -1;
};

struct Client
{
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm_base = nullptr;
    wl_seat* seat = nullptr;
    wl_pointer* pointer = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_data_device_manager* data_device_manager = nullptr;
    wl_data_device* data_device = nullptr;

    wl_surface* surface = nullptr;
    xdg_surface* window = nullptr;
    xdg_toplevel* toplevel = nullptr;

    int width = 0;
    int height = 0;
    int pending_width = 0;
    int pending_height = 0;
    bool configured = false;
    bool closed = false;

    Buffer buffers[kBuffers];
    // The number shown on screen once the frame callback comes, and the next to draw.
    uint32_t number = 0;
    bool draw_wanted = true;
    // The pixels "show" read, drawn under the marker instead of picture n's page; empty when the
    // numbered pictures are drawn.
    std::vector<uint32_t> shown;
    int shown_width = 0;
    int shown_height = 0;
    wl_callback* frame_callback = nullptr;
    uint32_t frame_number = 0;

    // The latest input serial: a clipboard offer needs one.
    uint32_t serial = 0;

    wl_data_offer* offer = nullptr;
    std::vector<std::string> offer_mimes;
    wl_data_offer* selection = nullptr;
    wl_data_source* source = nullptr;
    std::string source_text;
    // The pause after each byte of the clipboard's text written; 0: no pause.
    int trickle_ms = 0;
};

Client g;

// --- buffers and drawing -------------------------------------------------------------------

void bufferRelease(void* data, wl_buffer*)
{
    static_cast<Buffer*>(data)->busy = false;
}

const wl_buffer_listener kBufferListener = {bufferRelease};

void destroyBuffer(Buffer* buffer)
{
    if (buffer->buffer)
        wl_buffer_destroy(buffer->buffer);
    if (buffer->pixels)
        munmap(buffer->pixels, buffer->size);
    *buffer = Buffer();
}

bool makeBuffer(Buffer* buffer, int width, int height)
{
    const size_t stride = static_cast<size_t>(width) * 4;
    const size_t size = stride * static_cast<size_t>(height);
    const int fd = memfd_create("wayland-test-client", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
    {
        logLine("error shared memory: %s", std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED)
    {
        logLine("error mmap: %s", std::strerror(errno));
        close(fd);
        return false;
    }
    wl_shm_pool* pool = wl_shm_create_pool(g.shm, fd, static_cast<int32_t>(size));
    buffer->buffer = wl_shm_pool_create_buffer(pool, 0, width, height, static_cast<int32_t>(stride),
                                               WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    buffer->pixels = static_cast<uint32_t*>(pixels);
    buffer->size = size;
    buffer->number = -1;
    wl_buffer_add_listener(buffer->buffer, &kBufferListener, buffer);
    return true;
}

Buffer* freeBuffer()
{
    for (Buffer& buffer : g.buffers)
    {
        if (!buffer.busy)
        {
            if (!buffer.buffer && !makeBuffer(&buffer, g.width, g.height))
                return nullptr;
            return &buffer;
        }
    }
    return nullptr;
}

void frameDone(void* data, wl_callback* callback, uint32_t);
const wl_callback_listener kFrameListener = {frameDone};

void frameDone(void*, wl_callback* callback, uint32_t)
{
    wl_callback_destroy(callback);
    g.frame_callback = nullptr;
    logLine("drawn %u", g.frame_number);
}

// Draws picture g.number when one is wanted and the previous one is on screen.
void drawIfWanted()
{
    if (!g.configured || !g.draw_wanted || g.frame_callback)
        return;
    Buffer* buffer = freeBuffer();
    if (!buffer)
        return;
    const uint32_t number = g.number;
    const bool show = !g.shown.empty() && g.shown_width == g.width && g.shown_height == g.height;
    if (!g.shown.empty() && !show)
    {
        logLine("error show: the pixels are %dx%d, the window %dx%d", g.shown_width, g.shown_height,
                g.width, g.height);
        g.shown.clear();
    }
    if (show)
        std::memcpy(buffer->pixels, g.shown.data(), g.shown.size() * sizeof(uint32_t));
    for (int y = 0; y < g.height; ++y)
    {
        uint32_t* row = buffer->pixels + static_cast<size_t>(y) * static_cast<size_t>(g.width);
        for (int x = 0; x < g.width; ++x)
        {
            // Under "show" only the marker cells are the numbered picture's.
            if (show && !picture::inMarker(x, y))
                break;
            row[x] = picture::pixelAt(number, x, y, g.width, g.height);
        }
    }
    buffer->number = number;
    buffer->busy = true;
    g.draw_wanted = false;

    wl_surface_attach(g.surface, buffer->buffer, 0, 0);
    wl_surface_damage_buffer(g.surface, 0, 0, g.width, g.height);
    g.frame_callback = wl_surface_frame(g.surface);
    g.frame_number = number;
    wl_callback_add_listener(g.frame_callback, &kFrameListener, nullptr);
    wl_surface_commit(g.surface);
}

void resize(int width, int height)
{
    if (width == g.width && height == g.height)
        return;
    for (Buffer& buffer : g.buffers)
    {
        // A buffer the compositor still holds is dropped; the compositor keeps its own reference.
        destroyBuffer(&buffer);
    }
    g.width = width;
    g.height = height;
    g.draw_wanted = true;
}

// --- the window ------------------------------------------------------------------------------

void wmBasePing(void*, xdg_wm_base* wm_base, uint32_t serial)
{
    xdg_wm_base_pong(wm_base, serial);
}
const xdg_wm_base_listener kWmBaseListener = {wmBasePing};

void surfaceConfigure(void*, xdg_surface* window, uint32_t serial)
{
    xdg_surface_ack_configure(window, serial);
    const int width = g.pending_width > 0 ? g.pending_width : kDefaultWidth;
    const int height = g.pending_height > 0 ? g.pending_height : kDefaultHeight;
    if (!g.configured || width != g.width || height != g.height)
    {
        resize(width, height);
        logLine("configure %d %d", width, height);
    }
    g.configured = true;
    g.draw_wanted = true;
}
const xdg_surface_listener kSurfaceListener = {surfaceConfigure};

void toplevelConfigure(void*, xdg_toplevel*, int32_t width, int32_t height, wl_array*)
{
    g.pending_width = width;
    g.pending_height = height;
}
void toplevelClose(void*, xdg_toplevel*)
{
    g.closed = true;
}
void toplevelConfigureBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void toplevelWmCapabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevelListener = {toplevelConfigure, toplevelClose,
                                                 toplevelConfigureBounds, toplevelWmCapabilities};

// --- input -----------------------------------------------------------------------------------

double fixed(wl_fixed_t value)
{
    return wl_fixed_to_double(value);
}

void pointerEnter(void*, wl_pointer*, uint32_t serial, wl_surface*, wl_fixed_t x, wl_fixed_t y)
{
    g.serial = serial;
    logLine("pointer-enter %.2f %.2f", fixed(x), fixed(y));
}
void pointerLeave(void*, wl_pointer*, uint32_t, wl_surface*)
{
    logLine("pointer-leave");
}
void pointerMotion(void*, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y)
{
    logLine("motion %.2f %.2f", fixed(x), fixed(y));
}
void pointerButton(void*, wl_pointer*, uint32_t serial, uint32_t, uint32_t button, uint32_t state)
{
    g.serial = serial;
    logLine("button %u %s", button,
            state == WL_POINTER_BUTTON_STATE_PRESSED ? "pressed" : "released");
}
void pointerAxis(void*, wl_pointer*, uint32_t, uint32_t axis, wl_fixed_t value)
{
    logLine("axis %u %.2f", axis, fixed(value));
}
void pointerFrame(void*, wl_pointer*) {}
void pointerAxisSource(void*, wl_pointer*, uint32_t) {}
void pointerAxisStop(void*, wl_pointer*, uint32_t, uint32_t) {}
void pointerAxisDiscrete(void*, wl_pointer*, uint32_t axis, int32_t discrete)
{
    logLine("axis-discrete %u %d", axis, discrete);
}
// Not sent at the seat's version bound.
void pointerAxisValue120(void*, wl_pointer*, uint32_t, int32_t) {}
const wl_pointer_listener kPointerListener = {
    pointerEnter, pointerLeave,      pointerMotion,   pointerButton,       pointerAxis,
    pointerFrame, pointerAxisSource, pointerAxisStop, pointerAxisDiscrete, pointerAxisValue120};

void keyboardKeymap(void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t)
{
    close(fd);
}
void keyboardEnter(void*, wl_keyboard*, uint32_t serial, wl_surface*, wl_array*)
{
    g.serial = serial;
    logLine("keyboard-enter");
}
void keyboardLeave(void*, wl_keyboard*, uint32_t, wl_surface*)
{
    logLine("keyboard-leave");
}
void keyboardKey(void*, wl_keyboard*, uint32_t serial, uint32_t, uint32_t key, uint32_t state)
{
    g.serial = serial;
    logLine("key %u %s", key, state == WL_KEYBOARD_KEY_STATE_PRESSED ? "pressed" : "released");
}
void keyboardModifiers(void*, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched,
                       uint32_t locked, uint32_t group)
{
    logLine("modifiers %x %x %x %x", depressed, latched, locked, group);
}
void keyboardRepeatInfo(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboardListener = {keyboardKeymap,    keyboardEnter,
                                                keyboardLeave,     keyboardKey,
                                                keyboardModifiers, keyboardRepeatInfo};

void seatCapabilities(void*, wl_seat* seat, uint32_t capabilities)
{
    const bool has_pointer = capabilities & WL_SEAT_CAPABILITY_POINTER;
    const bool has_keyboard = capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
    if (has_pointer && !g.pointer)
    {
        g.pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(g.pointer, &kPointerListener, nullptr);
    }
    else if (!has_pointer && g.pointer)
    {
        wl_pointer_release(g.pointer);
        g.pointer = nullptr;
    }
    if (has_keyboard && !g.keyboard)
    {
        g.keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(g.keyboard, &kKeyboardListener, nullptr);
    }
    else if (!has_keyboard && g.keyboard)
    {
        wl_keyboard_release(g.keyboard);
        g.keyboard = nullptr;
    }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {seatCapabilities, seatName};

// --- clipboard -------------------------------------------------------------------------------

void offerOffer(void*, wl_data_offer* offer, const char* mime)
{
    if (offer == g.offer)
        g.offer_mimes.emplace_back(mime);
}
void offerSourceActions(void*, wl_data_offer*, uint32_t) {}
void offerAction(void*, wl_data_offer*, uint32_t) {}
const wl_data_offer_listener kOfferListener = {offerOffer, offerSourceActions, offerAction};

void deviceDataOffer(void*, wl_data_device*, wl_data_offer* offer)
{
    g.offer = offer;
    g.offer_mimes.clear();
    wl_data_offer_add_listener(offer, &kOfferListener, nullptr);
}
void deviceEnter(void*, wl_data_device*, uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t,
                 wl_data_offer* offer)
{
    // Drag and drop is not used; the offer is dropped.
    if (offer)
        wl_data_offer_destroy(offer);
    if (offer == g.offer)
        g.offer = nullptr;
}
void deviceLeave(void*, wl_data_device*) {}
void deviceMotion(void*, wl_data_device*, uint32_t, wl_fixed_t, wl_fixed_t) {}
void deviceDrop(void*, wl_data_device*) {}
void deviceSelection(void*, wl_data_device*, wl_data_offer* offer)
{
    if (g.selection && g.selection != offer)
        wl_data_offer_destroy(g.selection);
    g.selection = offer;
    if (!offer)
    {
        logLine("selection none");
        return;
    }
    std::string mimes;
    if (offer == g.offer)
    {
        for (const std::string& mime : g.offer_mimes)
            mimes += " " + mime;
    }
    logLine("selection%s", mimes.empty() ? " none" : mimes.c_str());
}
const wl_data_device_listener kDataDeviceListener = {deviceDataOffer, deviceEnter, deviceLeave,
                                                     deviceMotion,    deviceDrop,  deviceSelection};

void sourceTarget(void*, wl_data_source*, const char*) {}
void sourceSend(void*, wl_data_source*, const char*, int32_t fd)
{
    const std::string& text = g.source_text;
    size_t written = 0;
    // The reader is another process; a blocking write that it drains is fine for a test client.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    while (written < text.size())
    {
        const size_t step = g.trickle_ms > 0 ? 1 : text.size() - written;
        const ssize_t done = write(fd, text.data() + written, step);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
        {
            logLine("error clipboard write: %s", std::strerror(errno));
            break;
        }
        written += static_cast<size_t>(done);
        if (g.trickle_ms > 0)
            usleep(static_cast<useconds_t>(g.trickle_ms) * 1000);
    }
    close(fd);
}
void sourceCancelled(void*, wl_data_source* source)
{
    wl_data_source_destroy(source);
    if (source == g.source)
        g.source = nullptr;
    logLine("copy-cancelled");
}
void sourceDndDropPerformed(void*, wl_data_source*) {}
void sourceDndFinished(void*, wl_data_source*) {}
void sourceAction(void*, wl_data_source*, uint32_t) {}
const wl_data_source_listener kSourceListener = {sourceTarget,      sourceSend,
                                                 sourceCancelled,   sourceDndDropPerformed,
                                                 sourceDndFinished, sourceAction};

void copy(const std::vector<std::string>& mimes, const std::string& text)
{
    if (!g.data_device)
    {
        logLine("error no data device");
        return;
    }
    if (g.source)
        wl_data_source_destroy(g.source);
    g.source = wl_data_device_manager_create_data_source(g.data_device_manager);
    g.source_text = text;
    wl_data_source_add_listener(g.source, &kSourceListener, nullptr);
    for (const std::string& mime : mimes)
        wl_data_source_offer(g.source, mime.c_str());
    wl_data_device_set_selection(g.data_device, g.source, g.serial);
    wl_display_roundtrip(g.display);
    logLine("copied %s", escapeLine(text).c_str());
}

void paste(const std::string& mime)
{
    // The compositor would ask this client itself for its own offer while it waits for the answer.
    if (g.source)
    {
        logLine("paste %s", escapeLine(g.source_text).c_str());
        return;
    }
    const bool has_text =
        g.selection && g.selection == g.offer &&
        std::find(g.offer_mimes.begin(), g.offer_mimes.end(), mime) != g.offer_mimes.end();
    if (!has_text)
    {
        logLine("paste-none");
        return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        logLine("error pipe: %s", std::strerror(errno));
        return;
    }
    wl_data_offer_receive(g.selection, mime.c_str(), fds[1]);
    close(fds[1]);
    wl_display_flush(g.display);
    std::string text;
    char chunk[4096];
    for (;;)
    {
        // The owner is another client or the compositor itself, which answer without this
        // client's help.
        const ssize_t got = read(fds[0], chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fds[0]);
    logLine("paste %s", escapeLine(text).c_str());
}

// --- globals ---------------------------------------------------------------------------------

void registryGlobal(void*, wl_registry* registry, uint32_t name, const char* interface,
                    uint32_t version)
{
    const std::string which = interface;
    if (which == wl_compositor_interface.name)
    {
        g.compositor = static_cast<wl_compositor*>(wl_registry_bind(
            registry, name, &wl_compositor_interface, std::min(version, kCompositorVersion)));
    }
    else if (which == wl_shm_interface.name)
    {
        g.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    }
    else if (which == xdg_wm_base_interface.name)
    {
        g.wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(
            registry, name, &xdg_wm_base_interface, std::min(version, kWmBaseVersion)));
        xdg_wm_base_add_listener(g.wm_base, &kWmBaseListener, nullptr);
    }
    else if (which == wl_seat_interface.name && !g.seat)
    {
        g.seat = static_cast<wl_seat*>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, kSeatVersion)));
        wl_seat_add_listener(g.seat, &kSeatListener, nullptr);
    }
    else if (which == wl_data_device_manager_interface.name)
    {
        g.data_device_manager = static_cast<wl_data_device_manager*>(
            wl_registry_bind(registry, name, &wl_data_device_manager_interface,
                             std::min(version, kDataDeviceManagerVersion)));
    }
}
void registryGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {registryGlobal, registryGlobalRemove};

// --- commands --------------------------------------------------------------------------------

void nextPicture()
{
    g.number += 1;
    g.shown.clear();
    g.draw_wanted = true;
}

// Reads the pixels of the window's size from |path| to show under picture |number|'s marker; a
// file of another size, or one that cannot be read, is logged and leaves the picture as it is.
void showPicture(uint32_t number, const std::string& path)
{
    const size_t want = static_cast<size_t>(g.width) * static_cast<size_t>(g.height);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        logLine("error show %s: %s", escapeLine(path).c_str(), std::strerror(errno));
        return;
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<size_t>(status.st_size) != want * sizeof(uint32_t))
    {
        logLine("error show %s: not %zu bytes of pixels for a %dx%d window",
                escapeLine(path).c_str(), want * sizeof(uint32_t), g.width, g.height);
        close(fd);
        return;
    }
    std::vector<uint32_t> pixels(want);
    // A file that ends early fails with errno untouched.
    errno = 0;
    const bool complete = base::readDescriptorAt(fd, reinterpret_cast<char*>(pixels.data()),
                                                 want * sizeof(uint32_t), 0);
    const int read_error = errno;
    close(fd);
    if (!complete)
    {
        logLine("error show %s: %s", escapeLine(path).c_str(),
                read_error != 0 ? std::strerror(read_error) : "the file shrank");
        return;
    }
    g.shown = std::move(pixels);
    g.shown_width = g.width;
    g.shown_height = g.height;
    g.number = number;
    g.draw_wanted = true;
}

// Runs one command line; false on "quit".
bool runCommand(const std::string& line)
{
    const size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (word == "next")
    {
        nextPicture();
    }
    else if (word == "draw")
    {
        g.number = static_cast<uint32_t>(std::strtoul(rest.c_str(), nullptr, 10));
        g.shown.clear();
        g.draw_wanted = true;
    }
    else if (word == "show")
    {
        const size_t space_after_number = rest.find(' ');
        if (space_after_number == std::string::npos)
            logLine("error show needs a number and a path");
        else
            showPicture(static_cast<uint32_t>(std::strtoul(rest.c_str(), nullptr, 10)),
                        rest.substr(space_after_number + 1));
    }
    else if (word == "copy")
    {
        copy({kTextMime, kPlainMime}, unescapeLine(rest));
    }
    else if (word == "trickle")
    {
        g.trickle_ms = static_cast<int>(std::strtol(rest.c_str(), nullptr, 10));
    }
    else if (word == "copy-as")
    {
        const size_t space_after_mime = rest.find(' ');
        const std::string text = space_after_mime == std::string::npos
                                     ? std::string()
                                     : rest.substr(space_after_mime + 1);
        std::vector<std::string> mimes;
        std::string_view list = std::string_view(rest).substr(0, space_after_mime);
        for (size_t comma = list.find(','); !list.empty(); comma = list.find(','))
        {
            mimes.emplace_back(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
        copy(mimes, unescapeLine(text));
    }
    else if (word == "paste")
    {
        paste(rest.empty() ? kTextMime : rest);
    }
    else if (word == "quit")
    {
        return false;
    }
    else if (!word.empty())
    {
        logLine("error unknown command %s", escapeLine(line).c_str());
    }
    return true;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: wayland_test_client [--log FILE] [--commands FIFO] [--interval-ms N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const char* log_path = nullptr;
    const char* commands_path = nullptr;
    long interval_ms = 0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        if (arg == "--log")
            log_path = argv[++i];
        else if (arg == "--commands")
            commands_path = argv[++i];
        else if (arg == "--interval-ms")
            interval_ms = std::strtol(argv[++i], nullptr, 10);
        else
            return usage();
    }
    if (log_path)
    {
        g_log = std::fopen(log_path, "a");
        if (!g_log)
        {
            std::fprintf(stderr, "cannot open %s: %s\n", log_path, std::strerror(errno));
            return 1;
        }
    }
    // Opened for writing too, so that the client never sees the end of the commands when the
    // test closes its end between two commands.
    const int commands = commands_path ? open(commands_path, O_RDWR | O_CLOEXEC) : STDIN_FILENO;
    if (commands < 0)
    {
        logLine("error commands %s: %s", commands_path, std::strerror(errno));
        return 1;
    }

    g.display = wl_display_connect(nullptr);
    if (!g.display)
    {
        logLine("error no Wayland display: %s", std::strerror(errno));
        return 1;
    }
    g.registry = wl_display_get_registry(g.display);
    wl_registry_add_listener(g.registry, &kRegistryListener, nullptr);
    wl_display_roundtrip(g.display);
    if (!g.compositor || !g.shm || !g.wm_base)
    {
        logLine("error the compositor lacks wl_compositor, wl_shm or xdg_wm_base");
        return 1;
    }
    if (g.seat && g.data_device_manager)
    {
        g.data_device = wl_data_device_manager_get_data_device(g.data_device_manager, g.seat);
        wl_data_device_add_listener(g.data_device, &kDataDeviceListener, nullptr);
    }

    g.surface = wl_compositor_create_surface(g.compositor);
    g.window = xdg_wm_base_get_xdg_surface(g.wm_base, g.surface);
    xdg_surface_add_listener(g.window, &kSurfaceListener, nullptr);
    g.toplevel = xdg_surface_get_toplevel(g.window);
    xdg_toplevel_add_listener(g.toplevel, &kToplevelListener, nullptr);
    xdg_toplevel_set_title(g.toplevel, "wayland_test_client");
    xdg_toplevel_set_fullscreen(g.toplevel, nullptr);
    wl_surface_commit(g.surface);
    wl_display_roundtrip(g.display);
    logLine("ready");

    int timer = -1;
    if (interval_ms > 0)
    {
        timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        itimerspec spec = {};
        spec.it_interval.tv_sec = interval_ms / 1000;
        spec.it_interval.tv_nsec = (interval_ms % 1000) * 1000000;
        spec.it_value = spec.it_interval;
        timerfd_settime(timer, 0, &spec, nullptr);
    }

    std::string pending_commands;
    bool running = true;
    while (running && !g.closed)
    {
        drawIfWanted();
        while (wl_display_prepare_read(g.display) != 0)
            wl_display_dispatch_pending(g.display);
        wl_display_flush(g.display);

        pollfd fds[3] = {
            {wl_display_get_fd(g.display), POLLIN, 0}, {commands, POLLIN, 0}, {timer, POLLIN, 0}};
        const int count = timer >= 0 ? 3 : 2;
        if (poll(fds, count, -1) < 0 && errno != EINTR)
        {
            wl_display_cancel_read(g.display);
            break;
        }
        if (fds[0].revents & POLLIN)
        {
            if (wl_display_read_events(g.display) != 0)
                break;
        }
        else
        {
            wl_display_cancel_read(g.display);
        }
        if (wl_display_dispatch_pending(g.display) < 0)
            break;

        if (fds[2].revents & POLLIN)
        {
            uint64_t expirations = 0;
            if (read(timer, &expirations, sizeof(expirations)) > 0)
                nextPicture();
        }
        if (fds[1].revents & (POLLIN | POLLHUP))
        {
            char chunk[4096];
            const ssize_t got = read(commands, chunk, sizeof(chunk));
            if (got <= 0)
                break;
            pending_commands.append(chunk, static_cast<size_t>(got));
            for (size_t end; running && (end = pending_commands.find('\n')) != std::string::npos;)
            {
                const std::string line = pending_commands.substr(0, end);
                pending_commands.erase(0, end + 1);
                running = runCommand(line);
            }
        }
    }
    if (wl_display_get_error(g.display) != 0)
        logLine("error the connection broke: %s", std::strerror(wl_display_get_error(g.display)));
    wl_display_disconnect(g.display);
    return 0;
}
