// The pipe's frame reader on whatever the other process writes: the bytes arrive through a real
// socket into a server-side channel. Every message delivered has a size inside the frame limits,
// and a channel whose peer breaks the framing reports its end once.

#include "base/ipc/ipc_channel.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_asio.h"
#include "fuzz_util.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>

namespace {

class Listener : public base::IpcChannel::Listener
{
public:
    void onIpcDisconnected() override { ++disconnects; }

    void onIpcMessageReceived(const base::ByteArray& buffer) override
    {
        fuzz::expect(!buffer.empty() && buffer.size() <= base::kMaxMessageSize);
        ++messages;
    }

    int disconnects = 0;
    int messages = 0;
};

base::MessageLoop* g_loop = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLogging();
    g_loop = new base::MessageLoop(base::MessageLoop::TYPE_ASIO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fds[2];
    fuzz::expect(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);

    // The writer's side: everything at once, then the end of the stream. Inputs are far smaller
    // than the socket's buffer.
    size_t written = 0;
    while (written < size)
    {
        const ssize_t result = ::write(fds[1], data + written, size - written);
        fuzz::expect(result > 0);
        written += static_cast<size_t>(result);
    }
    ::shutdown(fds[1], SHUT_WR);

    Listener listener;
    {
        base::IpcChannel channel(L"fuzz", fds[0]);
        channel.setListener(&listener);
        channel.resume();

        // The reader ends at the end of the stream at the latest.
        boost::asio::io_context& io_context = g_loop->pumpAsio()->ioContext();
        io_context.restart();
        while (listener.disconnects == 0 && io_context.run_one() > 0)
        {}
    }
    ::close(fds[1]);

    fuzz::expect(listener.disconnects == 1);
    return 0;
}
