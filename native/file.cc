#include "native/file.h"

#include "native/directory.h"

#include <openssl/evp.h>

#include <memory>

namespace native::files {

namespace {

// Files are hashed through a buffer of this size.
constexpr size_t kDigestBufferSize = 64 * 1024;

std::string toHex(const unsigned char* bytes, unsigned int length)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i)
    {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0F];
    }
    return hex;
}

} // namespace

File::File(const Path& path) : path_(path), platform_(path.fullPath()) {}

File::File(const std::string& path) : File(Path(path)) {}

bool File::createRecursive()
{
    if (!Directory(path_.parent()).createRecursive())
        return false;
    return create();
}

Md5::Md5() : context_(EVP_MD_CTX_new())
{
    failed_ = !context_ || EVP_DigestInit_ex(context_, EVP_md5(), nullptr) != 1;
}

Md5::~Md5()
{
    EVP_MD_CTX_free(context_);
}

void Md5::add(std::span<const uint8_t> bytes)
{
    if (!failed_ && !bytes.empty())
        failed_ = EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1;
}

std::string Md5::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed_ || EVP_DigestFinal_ex(context_, digest, &length) != 1)
        return std::string();
    failed_ = true;
    return toHex(digest, length);
}

std::string File::md5()
{
    Md5 digest;
    // Reading at offsets from 0 starts from the beginning every time without a seek.
    if (platform_.opened())
    {
        // One buffer per thread: hashing every file of an installation must not allocate and
        // clear 64 KiB for each of them.
        thread_local const std::unique_ptr<uint8_t[]> buffer =
            std::make_unique_for_overwrite<uint8_t[]>(kDigestBufferSize);
        uint64_t offset = 0;
        for (;;)
        {
            const size_t read = platform_.readAt({buffer.get(), kDigestBufferSize}, offset);
            if (read == 0)
                break;
            digest.add({buffer.get(), read});
            offset += read;
        }
        // The digest of a part of the file would pass for the file's own.
        if (platform_.readFailed())
            return {};
    }
    return digest.hex();
}

} // namespace native::files
