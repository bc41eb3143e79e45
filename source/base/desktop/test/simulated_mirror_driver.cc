/*
 * Plays the driver's side of screen mirroring: the constructor writes the registry values that
 * name a display device and maps the files that hold the screen bits and a ring of changed
 * rectangles. After that fill() paints pixels, and addChange() publishes a rectangle by moving the
 * counter kept in the first four bytes of the change file. Call fill() first, so that a reader who
 * sees the new counter also sees the pixels.
 */
#include "base/desktop/test/simulated_mirror_driver.h"

#include "base/desktop/win/mirror_driver_win.h"
#include "base/desktop/win/mv2_helper.h"
#include "base/logging.h"
#include "base/win/registry.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace base::test {

namespace {

constexpr wchar_t kDeviceKey[] =
    L"System\\CurrentControlSet\\Control\\Video\\{4F52564E-5441-4D49-5252-4F5244525652}\\0000";

size_t mv2FileSize(const Size& size)
{
    return base::Mv2Helper::kScreenBitsOffset +
           static_cast<size_t>(size.width()) * static_cast<size_t>(size.height()) * 4;
}

} // namespace

SimulatedMirrorDriver::SimulatedMirrorDriver(Kind kind, const Size& screen_size,
                                             const Options& options)
    : kind_(kind), screen_size_(screen_size)
{
    using namespace win;
    RegistryKey video_map;
    CHECK_EQ(video_map.create(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\VIDEO", KEY_ALL_ACCESS),
             0);
    CHECK_EQ(video_map.writeValue(L"\\Device\\Video0", options.key_prefix + kDeviceKey), 0);
    RegistryKey device;
    CHECK_EQ(device.create(HKEY_LOCAL_MACHINE, kDeviceKey, KEY_ALL_ACCESS), 0);
    CHECK_EQ(
        device.writeValue(L"Device Description",
                          kind == Kind::kDFMirage ? L"Mirage Driver" : L"mv video hook driver2"),
        0);

    std::filesystem::create_directories(mirrorDriverFolder());
    const size_t screen_bytes =
        static_cast<size_t>(screen_size.width()) * static_cast<size_t>(screen_size.height()) * 4;
    if (kind == Kind::kDFMirage)
    {
        ring_size_ = kDfMirageRingSize;
        record_size_ = kDfMirageRecordSize;
        changes_ =
            makeFile(mirrorDriverFolder() + "/" + kDfMirageChangesFile, kDfMirageChangeBufferSize);
        screen_ = makeFile(mirrorDriverFolder() + "/" + kDfMirageScreenFile, screen_bytes);
        return;
    }

    ring_size_ = Mv2Helper::kRingSize;
    record_size_ = Mv2Helper::kRecordSize;
    const Size video0_size = options.video0_size.isEmpty() ? screen_size : options.video0_size;
    const Size video1_size = options.video1_size.isEmpty() ? screen_size : options.video1_size;
    File video0;
    File video1;
    if (options.video0)
        video0 = makeFile(mirrorDriverFilePath(L"c:\\video0.dat"), mv2FileSize(video0_size));
    if (options.video1)
        video1 = makeFile(mirrorDriverFilePath(L"c:\\video1.dat"), mv2FileSize(video1_size));
    // The driver writes the file of the screen's size; with both of that size, the second.
    const bool second = options.video1 && (video1_size == screen_size || !options.video0);
    // With the default options only video1 exists, so |second| is true and other_ stays an empty
    // File. If both exist and only video0 has the screen's size, video0 is taken. With neither,
    // changes_.data is null and the writers return early.
    changes_ = second ? video1 : video0;
    other_ = second ? video0 : video1;
    // Copies the pointer, not the mapping: for MV2 both members name one mapping, which the
    // destructor must unmap only through changes_.
    screen_ = changes_;
    screen_offset_ = Mv2Helper::kScreenBitsOffset;
}

SimulatedMirrorDriver::~SimulatedMirrorDriver()
{
    for (File* file : {&changes_, &other_})
    {
        if (file->data)
            munmap(file->data, file->size);
    }
    if (kind_ == Kind::kDFMirage && screen_.data)
        munmap(screen_.data, screen_.size);
}

// static
SimulatedMirrorDriver::File SimulatedMirrorDriver::makeFile(const std::string& path, size_t size)
{
    File file;
    file.path = path;
    file.size = size;
    // O_TRUNC drops old contents and ftruncate() then extends the file with zeros, so the counter
    // starts at 0.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    CHECK(fd >= 0);
    CHECK_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(data != MAP_FAILED);
    close(fd);
    file.data = static_cast<uint8_t*>(data);
    return file;
}

std::wstring SimulatedMirrorDriver::deviceKey() const
{
    return kDeviceKey;
}

void SimulatedMirrorDriver::addChange(const Rect& rect)
{
    if (!changes_.data)
        return;
    const uint32_t index = counter();
    // Records follow the four-byte counter, and the edges start four bytes into a record: those of
    // record 2 are at byte 8 + 2 * record_size_.
    uint8_t* record = changes_.data + 4 + size_t{index} * record_size_;
    const int32_t edges[4] = {rect.left(), rect.top(), rect.right(), rect.bottom()};
    std::memcpy(record + 4, edges, sizeof(edges));
    // The counter names the slot to write next, so it moves only once the record is complete; from
    // ring_size_ - 1 it returns to 0.
    setCounter((index + 1) % ring_size_);
}

void SimulatedMirrorDriver::setCounter(uint32_t counter)
{
    if (!changes_.data)
        return;
    // Pairs with an acquire load: whoever reads the new value also sees what was written before
    // it. The value is stored as given and addChange() indexes with it, so it must be below
    // ring_size_.
    __atomic_store_n(reinterpret_cast<uint32_t*>(changes_.data), counter, __ATOMIC_RELEASE);
}

uint32_t SimulatedMirrorDriver::counter() const
{
    if (!changes_.data)
        return 0;
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(changes_.data), __ATOMIC_ACQUIRE);
}

void SimulatedMirrorDriver::fill(const Rect& rect, uint32_t argb)
{
    if (!screen_.data)
        return;
    Rect area = rect;
    area.intersectWith(Rect::makeSize(screen_size_));
    uint8_t* bits = screen_.data + screen_offset_;
    for (int32_t y = area.top(); y < area.bottom(); ++y)
    {
        for (int32_t x = area.left(); x < area.right(); ++x)
        {
            // Rows have no padding: on a screen 1920 wide, pixel (2, 1) lies (1 * 1920 + 2) * 4 =
            // 7688 bytes into the bits.
            std::memcpy(bits + (static_cast<size_t>(y) * screen_size_.width() + x) * 4, &argb, 4);
        }
    }
}

} // namespace base::test
