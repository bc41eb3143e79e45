#ifndef NATIVE_FILE_PLATFORM_H
#define NATIVE_FILE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace native {

// A file by its full path and, between open() and close(), a descriptor on it. Movable, not
// copyable; the descriptor is closed on destruction. Every operation on an empty path fails.
class FilePlatform
{
public:
    explicit FilePlatform(std::string path);
    ~FilePlatform();

    FilePlatform(FilePlatform&& other) noexcept;
    FilePlatform& operator=(FilePlatform&& other) noexcept;

    const std::string& path() const { return path_; }

    // Opens the file by |mode|: "r" reads, else "w" writes, else both; "+" creates the file or
    // empties an existing one, otherwise the file must exist. Other letters ("t", "b") mean
    // nothing. "w" writes from the start of an existing file and keeps what lies beyond the
    // bytes written. A folder is never opened. True when the file is open.
    bool open(const std::string& mode);
    bool opened() const { return fd_ >= 0; }

    // Creates the file, or empties an existing one, and closes it at once. Answers true when the
    // file could NOT be created: callers read the result as a failure flag.
    bool create();

    // One read of up to |buffer|'s size; the number of bytes read, 0 at the end and on failure.
    // readFailed() tells the two apart.
    size_t read(std::span<uint8_t> buffer);

    // Writes every byte in order, in pieces of at most 64 KiB. False when any byte could not
    // be written (a full disk, a file not open for writing); what was written before stays.
    bool write(std::span<const uint8_t> bytes);

    // One read of up to |buffer|'s size from |offset|, leaving the position alone; the number of
    // bytes read, 0 at the end and on failure.
    size_t readAt(std::span<uint8_t> buffer, uint64_t offset);
    // True once a read() or readAt() since the file was opened failed (errno says why): a 0 that
    // ended a loop of reads was then an error, not the end of the file.
    bool readFailed() const { return read_failed_; }

    // Moves the file to |target|, replacing an existing file there. Works within one file system.
    bool rename(const std::string& target);
    bool remove();
    void close();

private:
    std::string path_;
    int fd_ = -1;
    bool read_failed_ = false;

    FilePlatform(const FilePlatform&) = delete;
    FilePlatform& operator=(const FilePlatform&) = delete;
};

} // namespace native

#endif // NATIVE_FILE_PLATFORM_H
