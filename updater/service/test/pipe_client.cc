/*
 * A blocking test client for the updater's pipe, which here is a Unix stream socket. frame() lays
 * a message out in little-endian order as an 8-byte length, a 4-byte code, an 8-byte text size and
 * the text, and receive() takes the code and the size from the same places. The constructor opens
 * fd_, and sending and receiving share that one descriptor until close() sets it to -1.
 */
#include "updater/service/test/pipe_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace updater::service::test {

namespace {

// Low byte first: 300 in 8 bytes is 2C 01 and six zeros.
void putLittleEndian(uint64_t value, size_t size, std::vector<uint8_t>* out)
{
    for (size_t i = 0; i < size; ++i)
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t getLittleEndian(const uint8_t* data, size_t size)
{
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value |= static_cast<uint64_t>(data[i]) << (8 * i);
    return value;
}

} // namespace

PipeClient::PipeClient(const std::string& path)
{
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and its last path byte is not written, so the path stays
    // terminated; a longer one is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd_ >= 0 &&
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(fd_);
        fd_ = -1;
    }
}

PipeClient::~PipeClient()
{
    close();
}

void PipeClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second call, such as the destructor's after an explicit close, do nothing.
    fd_ = -1;
}

// static
std::vector<uint8_t> PipeClient::frame(int32_t code, const std::string& json)
{
    std::vector<uint8_t> bytes;
    // The length counts what follows it, 4 bytes of code, 8 of size and the text: 17 for a text of
    // 5 bytes, in a frame of 25.
    putLittleEndian(12 + json.size(), 8, &bytes);
    putLittleEndian(static_cast<uint32_t>(code), 4, &bytes);
    putLittleEndian(json.size(), 8, &bytes);
    bytes.insert(bytes.end(), json.begin(), json.end());
    return bytes;
}

bool PipeClient::sendBytes(const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // test program.
        const ssize_t written = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

bool PipeClient::send(int32_t code, const std::string& json, size_t piece)
{
    const std::vector<uint8_t> bytes = frame(code, json);
    if (piece == 0)
        return sendBytes(bytes);
    // A frame of 25 bytes with a piece of 10 goes out as 10, 10 and 5.
    for (size_t at = 0; at < bytes.size(); at += piece)
    {
        const size_t end = std::min(bytes.size(), at + piece);
        if (!sendBytes(std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(at),
                                            bytes.begin() + static_cast<ptrdiff_t>(end))))
            return false;
    }
    return true;
}

bool PipeClient::readExact(uint8_t* data, size_t size, int timeout_ms)
{
    size_t done = 0;
    while (done < size)
    {
        pollfd entry{fd_, POLLIN, 0};
        // The timeout starts anew with each wait, so slow but steady data can take longer in
        // total.
        const int ready = ::poll(&entry, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t got = ::recv(fd_, data + done, size - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

std::optional<PipeClient::Frame> PipeClient::receive(int timeout_ms)
{
    uint8_t header[20];
    if (fd_ < 0 || !readExact(header, sizeof(header), timeout_ms))
        return std::nullopt;
    Frame frame;
    frame.code = static_cast<int32_t>(getLittleEndian(header + 8, 4));
    const uint64_t size = getLittleEndian(header + 12, 8);
    frame.text.resize(size);
    if (size > 0 && !readExact(reinterpret_cast<uint8_t*>(frame.text.data()), size, timeout_ms))
        return std::nullopt;
    frame.size = sizeof(header) + size;
    return frame;
}

bool PipeClient::waitForEnd(int timeout_ms)
{
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0)
        return false;
    uint8_t byte;
    // Peeking leaves the byte in place. An unread frame makes the answer false, so the caller has
    // to receive what was sent first.
    const ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK);
    // A service that closes before reading all that was sent resets the connection instead.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

} // namespace updater::service::test
