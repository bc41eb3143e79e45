#ifndef NATIVE_FILE_H
#define NATIVE_FILE_H

#include "native/abstract_file.h"
#include "native/file_platform.h"
#include "native/path.h"

#include <cstdint>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace native::files {

// An MD5 digest fed piece by piece, for bytes that pass by anyway (a copy) and need not be read
// again to be checked. One object per digest, used on one thread.
class Md5
{
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void add(std::span<const uint8_t> bytes);
    // The digest of everything added, as 32 lower-case hexadecimal digits; empty when the digest
    // could not be made. Call once.
    std::string hex();

private:
    evp_md_ctx_st* context_;
    bool failed_ = false;
};

// A file by its path, with the operations the updater and the launcher need. Building one touches
// nothing on disk. Movable, not copyable: it may hold the file open.
class File final : public AbstractFile
{
public:
    explicit File(const Path& path);
    explicit File(const std::string& path);

    File(File&&) noexcept = default;
    File& operator=(File&&) noexcept = default;

    const Path& path() const { return path_; }
    FilePlatform& platform() { return platform_; }

    bool opened() const override { return platform_.opened(); }
    void close() override { platform_.close(); }
    // Answers true when the file could NOT be created (see FilePlatform::create).
    bool create() override { return platform_.create(); }
    // Creates the missing folders above the file, then the file. False when a folder could not
    // be made; otherwise the failure flag of create().
    bool createRecursive() override;
    // Opens the file for reading.
    bool open() override { return open("rb"); }
    bool open(const std::string& mode) { return platform_.open(mode); }
    bool remove() override { return platform_.remove(); }

    bool rename(const Path& target) { return platform_.rename(target.fullPath()); }

    // The MD5 digest of the whole file as 32 lower-case hexadecimal digits, read from the start
    // through the open descriptor (the digest of no bytes when the file is not open). Neither
    // opens nor closes the file, nor moves its position. Empty when a read fails.
    std::string md5();

private:
    Path path_;
    FilePlatform platform_;
};

} // namespace native::files

#endif // NATIVE_FILE_H
