/*
 * Reads pixels of an X drawable into memory shared with the server, so that they do not travel
 * through the socket. The memory is either a System V segment made by create() or a caller's
 * mapping that attach() passes by descriptor; both put an XImage header over it and register it
 * with the server. After that get() fills the whole image, and getArea() refreshes one rectangle
 * by way of a scratch room behind the pixels. The destructor uses the connection again to detach,
 * so the connection must outlive the image.
 */
#include "base/x11/shm_image.h"

#include "base/logging.h"
#include "base/x11/connection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <xcb/shm.h>

#include <cstdlib>
#include <cstring>

namespace base::x11 {

// The XImage made by XShmCreateImage keeps a pointer to this info. It therefore lives on the heap,
// where its address stays the same while ownership moves into the ShmImage.
struct ShmImage::Segment
{
    XShmSegmentInfo info = {};
};

// static
std::unique_ptr<ShmImage> ShmImage::create(Connection* connection, const Size& size, Reads reads)
{
    if (!connection->shm().present || connection->isBroken())
    {
        LOG(WARNING) << "MIT-SHM is not available on " << connection->displayName();
        return nullptr;
    }
    if (size.isEmpty())
    {
        LOG(WARNING) << "Empty image size " << size;
        return nullptr;
    }

    ::Display* display = connection->display();
    auto segment_holder = std::make_unique<Segment>();
    // The data pointer stays null for now: the segment's size depends on the row length that Xlib
    // computes here.
    XImage* image = createImage(connection, size, segment_holder.get(), nullptr);
    if (!image)
        return nullptr;
    // From here on the result owns the header and the segment record, so the early returns below
    // leave the cleanup to the destructor.
    std::unique_ptr<ShmImage> result(
        new ShmImage(connection, size, image, std::move(segment_holder)));
    result->owns_memory_ = true;

    const size_t image_bytes =
        static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height);
    // Room for areas doubles the segment: 200x100 pixels at 4 bytes take 80000 bytes, so 160000
    // are allocated and the scratch room starts at byte 80000.
    const size_t bytes = reads == Reads::kWholeAndAreas ? 2 * image_bytes : image_bytes;
    XShmSegmentInfo& segment = result->segment_->info;
    segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment.shmid < 0)
    {
        PLOG(WARNING) << "shmget failed for " << bytes << " bytes";
        return nullptr;
    }
    void* address = shmat(segment.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1))
    {
        PLOG(WARNING) << "shmat failed";
        shmctl(segment.shmid, IPC_RMID, nullptr);
        segment.shmid = -1;
        return nullptr;
    }
    segment.shmaddr = static_cast<char*>(address);
    segment.readOnly = False;
    image->data = segment.shmaddr;
    result->data_ = reinterpret_cast<uint8_t*>(segment.shmaddr);
    result->stride_ = image->bytes_per_line;
    if (reads == Reads::kWholeAndAreas)
        result->scratch_ = result->data_ + image_bytes;

    // An older error would make the sync() below report a failure that is not the attach's.
    connection->takeError();
    // XShmAttach only queues the request. The sync() shows whether the server accepted it, and
    // must come before the id is removed, since the server finds the segment by that id.
    const bool attached = XShmAttach(display, &segment) && connection->sync();
    // Once both sides have it mapped the segment can lose its id: it goes when the last mapping
    // does, even if this process dies.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    const int error = connection->takeError();
    if (!attached)
    {
        LOG(WARNING) << "XShmAttach failed: " << connection->errorText(error);
        // With attached_ still unset the destructor sends no detach, but it does unmap the
        // segment.
        return nullptr;
    }
    result->attached_ = true;
    return result;
}

// static
std::unique_ptr<ShmImage> ShmImage::attach(Connection* connection, const Size& size, int fd,
                                           uint8_t* mapping, size_t offset)
{
    const Connection::Extension& shm = connection->shm();
    // Passing a descriptor needs MIT-SHM 1.2, so 1.1 is refused here although create() would
    // accept it.
    if (!shm.present || (shm.major_version == 1 && shm.minor_version < 2) ||
        shm.major_version < 1 || connection->isBroken())
    {
        LOG(WARNING) << "MIT-SHM with descriptors is not available on "
                     << connection->displayName();
        return nullptr;
    }
    if (size.isEmpty() || fd < 0 || !mapping)
    {
        LOG(WARNING) << "Nothing to attach for " << size;
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0)
    {
        PLOG(WARNING) << "fstat failed";
        return nullptr;
    }

    auto segment_holder = std::make_unique<Segment>();
    XShmSegmentInfo& segment = segment_holder->info;
    segment.shmaddr = reinterpret_cast<char*>(mapping);
    segment.readOnly = False;
    // The segment starts at the mapping and the pixels start offset bytes later. XShmGetImage
    // sends the difference of the two pointers, which makes the server write at that offset.
    XImage* image = createImage(connection, size, segment_holder.get(), segment.shmaddr + offset);
    if (!image)
        return nullptr;
    std::unique_ptr<ShmImage> result(
        new ShmImage(connection, size, image, std::move(segment_holder)));

    // Checked before the server ever writes: the image must lie inside the object.
    const uint64_t needed =
        static_cast<uint64_t>(offset) +
        static_cast<uint64_t>(image->bytes_per_line) * static_cast<uint64_t>(image->height);
    // An image of 64x32 pixels at 4 bytes and offset 4096 needs 4096 + 256 * 32 = 12288 bytes;
    // with offset 4097 an object of 12288 bytes is refused. The sign is tested first because the
    // cast would turn a negative size into a huge one.
    if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) < needed)
    {
        LOG(WARNING) << "Shared memory of " << info.st_size << " bytes is too small for " << size
                     << " at offset " << offset;
        return nullptr;
    }

    // The server takes (and closes) a descriptor of its own.
    const int server_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (server_fd < 0)
    {
        PLOG(WARNING) << "fcntl(F_DUPFD_CLOEXEC) failed";
        return nullptr;
    }
    xcb_connection_t* xcb = XGetXCBConnection(connection->display());
    segment.shmseg = xcb_generate_id(xcb);
    // The check waits for the server's answer and returns an error here instead of passing it to
    // Xlib's error handler, so takeError() is not involved. A lost connection can give no error
    // object, hence the second test below.
    xcb_generic_error_t* error = xcb_request_check(
        xcb, xcb_shm_attach_fd_checked(xcb, static_cast<uint32_t>(segment.shmseg), server_fd, 0));
    if (error || xcb_connection_has_error(xcb))
    {
        LOG(WARNING) << "ShmAttachFd failed: "
                     << connection->errorText(error ? error->error_code : 0);
        free(error);
        return nullptr;
    }
    // The mapping remains the caller's and owns_memory_ is not set here. It must stay mapped for
    // as long as the pixels are used.
    result->data_ = mapping + offset;
    result->stride_ = image->bytes_per_line;
    result->attached_ = true;
    return result;
}

// static
XImage* ShmImage::createImage(Connection* connection, const Size& size, Segment* segment,
                              char* data)
{
    ::Display* display = connection->display();
    const int screen = connection->screenNumber();
    // The default visual and depth are those of the screen, and the server refuses a read from a
    // drawable whose depth differs.
    XImage* image = XShmCreateImage(
        display, DefaultVisual(display, screen),
        static_cast<unsigned int>(DefaultDepth(display, screen)), ZPixmap, data, &segment->info,
        static_cast<unsigned int>(size.width()), static_cast<unsigned int>(size.height()));
    if (!image)
        LOG(WARNING) << "XShmCreateImage failed for " << size;
    return image;
}

ShmImage::ShmImage(Connection* connection, const Size& size, XImage* image,
                   std::unique_ptr<Segment> segment)
    : connection_(connection), size_(size), image_(image), segment_(std::move(segment))
{
    // Marks that there is no System V segment; create() replaces it, attach() leaves it.
    segment_->info.shmid = -1;
}

ShmImage::~ShmImage()
{
    if (attached_)
    {
        XShmDetach(connection_->display(), &segment_->info);
        // Waits until the server has let go of the memory before it is unmapped below.
        connection_->sync();
        connection_->takeError();
    }
    // The pixels belong to the segment or to the caller, so the header gives up its pointer before
    // it is destroyed.
    image_->data = nullptr;
    XDestroyImage(image_);
    if (owns_memory_ && segment_->info.shmaddr)
        shmdt(segment_->info.shmaddr);
}

bool ShmImage::get(const Point& origin, XId drawable)
{
    if (!connection_->checkAlive())
        return false;
    if (!drawable)
        drawable = connection_->rootWindow();
    const bool ok =
        XShmGetImage(connection_->display(), drawable, image_, origin.x(), origin.y(), AllPlanes);
    // A refused read leaves an X error behind; the answer already says it.
    const int error = connection_->takeError();
    return ok && error == 0 && !connection_->isBroken();
}

// The area is in image coordinates, and origin is where the image's corner lies on the drawable.
// With origin (100, 50), an area at (10, 5) is read from (110, 55) and stored at (10, 5) of the
// image.
bool ShmImage::getArea(const Point& origin, const Rect& area, XId drawable)
{
    // Only create() with kWholeAndAreas sets scratch_. An area inside the image also fits the
    // scratch room, which is as large as the image.
    if (!scratch_ || area.isEmpty() || !Rect::makeSize(size_).containsRect(area))
        return false;
    if (!connection_->checkAlive())
        return false;
    if (!drawable)
        drawable = connection_->rootWindow();

    // A second image header over the scratch room: the server writes the area's rows packed.
    ::Display* display = connection_->display();
    const int screen = connection_->screenNumber();
    XImage* part = XShmCreateImage(display, DefaultVisual(display, screen),
                                   static_cast<unsigned int>(DefaultDepth(display, screen)),
                                   ZPixmap, reinterpret_cast<char*>(scratch_), &segment_->info,
                                   static_cast<unsigned int>(area.width()),
                                   static_cast<unsigned int>(area.height()));
    if (!part)
        return false;
    const bool ok = XShmGetImage(display, drawable, part, origin.x() + area.left(),
                                 origin.y() + area.top(), AllPlanes);
    const int error = connection_->takeError();
    // The pixels are copied only after a good read, so a failed one leaves the image as it was.
    if (ok && error == 0 && !connection_->isBroken())
    {
        const size_t bytes_per_pixel = static_cast<size_t>(image_->bits_per_pixel / 8);
        const size_t row_bytes = static_cast<size_t>(area.width()) * bytes_per_pixel;
        // The two row lengths differ: for an area 20 wide at (10, 5) in an image 200 wide at 4
        // bytes a pixel, scratch rows are 80 bytes apart and image rows 800, and the first row
        // lands at byte 5 * 800 + 40 = 4040.
        for (int32_t y = 0; y < area.height(); ++y)
        {
            std::memcpy(data_ + static_cast<size_t>(area.top() + y) * stride_ +
                            static_cast<size_t>(area.left()) * bytes_per_pixel,
                        scratch_ + static_cast<size_t>(y) * part->bytes_per_line, row_bytes);
        }
    }
    // The scratch room is part of the segment and serves the next call.
    part->data = nullptr;
    XDestroyImage(part);
    return ok && error == 0 && !connection_->isBroken();
}

// Tests for 32-bit pixels stored low byte first, where 0x123456 lies in memory as 56 34 12. The
// fourth byte is not covered by the masks, so its value is left open.
bool ShmImage::isArgb() const
{
    return image_->bits_per_pixel == 32 && image_->byte_order == LSBFirst &&
           image_->red_mask == 0xFF0000 && image_->green_mask == 0xFF00 &&
           image_->blue_mask == 0xFF;
}

} // namespace base::x11
