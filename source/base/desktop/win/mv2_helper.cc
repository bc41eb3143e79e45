/*
 * Attaches to a mirror driver through a shared file: picks one of two candidates by size, maps it
 * read-only and points the change buffer and screen bits into that one view. mapMemory() opens the
 * device context first, then both files, and keeps the chosen descriptor only until the mapping is
 * made. unmapMemory() releases the view and the device context, and the destructor runs it if
 * still mapped.
 */
#include "base/desktop/win/mv2_helper.h"

#include "base/desktop/win/gdi_win.h"
#include "base/desktop/win/mirror_driver_win.h"
#include "base/logging.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

using namespace win;

namespace {

constexpr const wchar_t* kDriverFiles[] = {L"c:\\video0.dat", L"c:\\video1.dat"};

struct DriverFile
{
    int fd = -1;
    size_t size = 0;
};

// Gives fd -1 for an empty path, a failed open or anything but a regular file; otherwise the
// caller must close fd.
DriverFile openDriverFile(const wchar_t* windows_path)
{
    DriverFile file;
    const std::string path = mirrorDriverFilePath(windows_path);
    if (path.empty())
        return file;
    file.fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat info;
    if (file.fd >= 0 && (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)))
    {
        close(file.fd);
        file.fd = -1;
    }
    if (file.fd >= 0)
        file.size = static_cast<size_t>(info.st_size);
    return file;
}

} // namespace

Mv2Helper::Mv2Helper(const Rect& screen_rect)
    : MirrorHelper(screen_rect, {L"mv video hook driver2", "Could not find mv2 mirror driver",
                                 "MV2 helper created with rect: ", 0, kRingSize, kRecordSize})
{}

Mv2Helper::~Mv2Helper()
{
    // A virtual call from the base destructor would no longer reach this class's override, so the
    // unmapping is done here.
    if (mapped_)
        unmapMemory();
}

// static
std::unique_ptr<Mv2Helper> Mv2Helper::create(const Rect& screen_rect)
{
    return createHelper<Mv2Helper>(screen_rect);
}

bool Mv2Helper::mapMemory()
{
    if (!openDeviceContext())
        return false;

    // For a 1920 x 1080 screen: 8294400 bytes of pixels plus the offset 56004 gives 8350404.
    const size_t expected =
        static_cast<size_t>(screen_rect_.height()) * static_cast<size_t>(screen_rect_.width()) * 4 +
        kScreenBitsOffset;
    DriverFile files[2] = {openDriverFile(kDriverFiles[0]), openDriverFile(kDriverFiles[1])};
    int chosen = -1;
    // With both files present only an exact size is accepted; the second wins if both match.
    if (files[0].fd >= 0 && files[1].fd >= 0)
    {
        if (files[1].size == expected)
            chosen = 1;
        else if (files[0].size == expected)
            chosen = 0;
    }
    else if (files[0].fd >= 0 || files[1].fd >= 0)
    {
        const int only = files[0].fd >= 0 ? 0 : 1;
        // A lone file too small for the screen would be read past its end.
        if (files[only].size >= expected)
            chosen = only;
    }
    for (int i = 0; i < 2; ++i)
    {
        if (i != chosen && files[i].fd >= 0)
            close(files[i].fd);
    }
    if (chosen < 0)
    {
        LOG(WARNING) << "Unable to open file";
        return false;
    }

    void* view = mmap(nullptr, files[chosen].size, PROT_READ, MAP_SHARED, files[chosen].fd, 0);
    // close() may overwrite errno, which the log below reports.
    const int map_error = errno;
    // The mapping stays valid without its descriptor.
    close(files[chosen].fd);
    if (view == MAP_FAILED)
    {
        errno = map_error;
        PLOG(WARNING) << "MapViewOfFile failed";
        return false;
    }
    view_ = static_cast<uint8_t*>(view);
    view_size_ = files[chosen].size;
    changes_buffer_ = view_;
    screen_bits_ = view_ + kScreenBitsOffset;
    return true;
}

bool Mv2Helper::unmapMemory()
{
    if (view_)
        munmap(view_, view_size_);
    view_ = nullptr;
    view_size_ = 0;
    changes_buffer_ = nullptr;
    screen_bits_ = nullptr;
    deleteDC(dc_);
    dc_ = nullptr;
    mapped_ = false;
    return true;
}

} // namespace base
