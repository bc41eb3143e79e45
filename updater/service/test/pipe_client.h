#ifndef UPDATER_SERVICE_TEST_PIPE_CLIENT_H
#define UPDATER_SERVICE_TEST_PIPE_CLIENT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace updater::service::test {

// The desktop application's end of the updater's pipe, for tests and benchmarks: writes frames
// (whole, in pieces, or any bytes) and reads the service's frames.
class PipeClient
{
public:
    struct Frame
    {
        int32_t code = 0;
        std::string text;
        size_t size = 0; // bytes on the wire
    };

    // Connects to |path|; connected() tells whether it worked.
    explicit PipeClient(const std::string& path);
    ~PipeClient();

    bool connected() const { return fd_ >= 0; }

    // A frame of |code| with |json|, written at once or |piece| bytes at a time.
    bool send(int32_t code, const std::string& json, size_t piece = 0);
    bool sendBytes(const std::vector<uint8_t>& bytes);

    // The next frame; nothing at the end of the connection or after |timeout_ms|.
    std::optional<Frame> receive(int timeout_ms = 60000);
    // True when the service ended the connection (nothing more arrives).
    bool waitForEnd(int timeout_ms = 60000);

    void close();

    static std::vector<uint8_t> frame(int32_t code, const std::string& json);

private:
    bool readExact(uint8_t* data, size_t size, int timeout_ms);

    int fd_ = -1;
};

} // namespace updater::service::test

#endif // UPDATER_SERVICE_TEST_PIPE_CLIENT_H
