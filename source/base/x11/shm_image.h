#ifndef BASE_X11_SHM_IMAGE_H
#define BASE_X11_SHM_IMAGE_H

#include "base/desktop/point.h"
#include "base/desktop/rect.h"
#include "base/desktop/size.h"

#include "base/x11/connection.h"

#include <cstdint>
#include <memory>

struct _XImage;

namespace base::x11 {

// An image of the screen's pixel format whose pixels lie in shared memory that the X server
// writes directly (MIT-SHM): the fast way to read screen pixels. The connection must outlive the
// image.
class ShmImage
{
public:
    enum class Reads
    {
        kWhole,
        // getArea() works too: the segment holds scratch room of the image's size.
        kWholeAndAreas,
    };

    // Null after a log line when the server has no MIT-SHM, the memory cannot be had or the
    // server cannot attach it (a server on another machine).
    static std::unique_ptr<ShmImage> create(Connection* connection, const Size& size,
                                            Reads reads = Reads::kWhole);

    // An image over memory the caller already has: the shared memory object |fd| (a POSIX
    // shared-memory block or a memfd), mapped whole at |mapping|, whose pixels start |offset|
    // bytes in, so that the server writes the caller's pixels directly (MIT-SHM 1.2 passes the
    // descriptor). Rows are packed at the screen's pixel size. Null after a log line when the
    // server cannot take descriptors or the object is too small for the image. The caller keeps
    // the mapping until the image is gone; the server keeps its own.
    static std::unique_ptr<ShmImage> attach(Connection* connection, const Size& size, int fd,
                                            uint8_t* mapping, size_t offset);
    ~ShmImage();

    // Reads the pixels of the image's size whose top-left is |origin| in |drawable| (0: the root
    // window). False when the server refuses, as it does when the area reaches outside the
    // drawable, or the connection is broken.
    bool get(const Point& origin, XId drawable = 0);

    // Reads only |area| (in image coordinates, inside the image) of the same picture: the pixels
    // at |origin| + |area| of |drawable| land at |area| of the image, the rest stays as it was.
    // The server writes them to the scratch room, from where they are copied into place.
    bool getArea(const Point& origin, const Rect& area, XId drawable = 0);

    uint8_t* data() const { return data_; }
    int stride() const { return stride_; }
    const Size& size() const { return size_; }

    // True when a pixel is 4 bytes, little-endian, with red, green and blue at bits 16, 8 and 0:
    // the layout of the system's ARGB frames.
    bool isArgb() const;

    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

private:
    struct Segment;

    ShmImage(Connection* connection, const Size& size, ::_XImage* image,
             std::unique_ptr<Segment> segment);

    // An image header of |size| over |data|, which must lie in the segment.
    static ::_XImage* createImage(Connection* connection, const Size& size, Segment* segment,
                                  char* data);

    Connection* connection_;
    Size size_;
    ::_XImage* image_;
    // Xlib keeps a pointer to it in the image, so it has a fixed place.
    std::unique_ptr<Segment> segment_;
    uint8_t* data_ = nullptr;
    uint8_t* scratch_ = nullptr;
    int stride_ = 0;
    bool attached_ = false;
    // The segment's memory is this object's own (System V), detached when it goes.
    bool owns_memory_ = false;
};

} // namespace base::x11

#endif // BASE_X11_SHM_IMAGE_H
