#ifndef BASE_IPC_IPC_CHANNEL_H
#define BASE_IPC_IPC_CHANNEL_H

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/location.h"
#include "base/memory/byte_array.h"
#include "base/threading/channel_proxy_delegate.h"
#include "base/threading/incoming_queue.h"
#include "base/threading/thread_checker.h"

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace base {

class IpcChannelProxy;
class MessageLoop;

// One end of a local pipe connection between two processes of the system. Carries serialized
// messages in both directions, each framed by a 4-byte little-endian length (1 byte to 16 MiB).
//
// A channel lives on the thread that constructed it, whose loop must be a TYPE_ASIO loop; every
// call and every listener notification happens there. Other threads send through
// channelProxy(). The owner holds the channel alone and destroys it on its thread.
class IpcChannel final : public ChannelProxyDelegate
{
public:
    class Listener
    {
    public:
        // The connection ended (peer gone, broken pipe or a framing violation). Reported at most
        // once, never after the owner's own disconnect(); the listener is detached beforehand,
        // so the channel may be destroyed (through deleteSoon) from inside this call.
        virtual void onIpcDisconnected() = 0;

        // |buffer| is the channel's read buffer and is valid only during the call. The owner may
        // destroy the channel from inside this call; |buffer| goes with it.
        virtual void onIpcMessageReceived(const ByteArray& buffer) = 0;

        virtual ~Listener() = default;
    };

    // Client side: not connected until connect().
    IpcChannel();

    // Server side: takes over the descriptor of a socket that a client has just connected to.
    IpcChannel(const std::wstring& channel_name, int connected_socket);

    ~IpcChannel();

    // The listener must outlive the channel or be detached (setListener(nullptr) or disconnect())
    // before it is destroyed.
    void setListener(Listener* listener);

    // Connects to the pipe "\\.\pipe\orvinta.<channel_id>". The server must run as root or as
    // this process's user. Blocks for at most 5 s per attempt while the server is busy.
    bool connect(const std::wstring& channel_id);
    // As above for a pipe that user |server_user_id| serves (an agent of the user's session):
    // a server of any other user is refused.
    bool connect(const std::wstring& channel_id, uint32_t server_user_id);

    // Starts reading, once. Call it right after setListener().
    void resume();

    // Queues one serialized message. A message of 0 bytes or above 16 MiB ends the channel, and
    // so does a peer that leaves more than kMaxQueuedBytes unread (the message is dropped).
    void send(ByteArray&& buffer);

    // Bytes that may wait for the peer in the channel's queue, and as many in its proxy's.
    static constexpr size_t kMaxQueuedBytes = 64 * 1024 * 1024;

    // Closes the pipe without telling the listener.
    void disconnect(const Location& location);

    // Any thread.
    std::shared_ptr<IpcChannelProxy> channelProxy() const { return proxy_; }

    uint32_t peerProcessId() const;
    uint32_t peerSessionId() const;

    // The user of the process at the other end, as the kernel recorded it when the connection
    // was made; 0xFFFFFFFF when unknown. Blocks of shared memory the peer announces must belong
    // to this user (SharedMemory::open).
    uint32_t peerUserId() const;

    const std::wstring& channelName() const;
    bool isConnected() const;

private:
    friend class IpcServer;
    struct Pipe;
    using WriteQueue = IncomingQueue<ByteArray>::Queue;

    // Both public constructors come here with the loop of the constructing thread.
    explicit IpcChannel(MessageLoop& loop);

    void startWrite();
    // Moves the messages of other threads into the write queue when it is empty; answers whether
    // anything was moved.
    bool reloadWriteQueue();

    // ChannelProxyDelegate.
    void onSendsPending() final;
    // The peer leaves too much unread: ends the channel from the loop.
    void onWriteQueueFull() final;
    void onMessageReceived();
    void onErrorOccurred(const char* coroutine_name, std::exception_ptr exception);

    void clientProcessIdImpl();
    void clientSessionIdImpl();
    bool serverProcessIdImpl();
    void serverSessionIdImpl();

    boost::asio::io_context& io_context_;
    // Shared with the running coroutines; its back pointer to the channel is cleared by the
    // destructor, so a coroutine that resumes after that touches nothing of the channel.
    std::shared_ptr<Pipe> pipe_;
    std::shared_ptr<IpcChannelProxy> proxy_;
    std::wstring channel_name_;
    Listener* listener_ = nullptr;

    WriteQueue write_queue_;
    size_t write_queue_bytes_ = 0;
    bool write_queue_full_ = false;
    uint32_t write_size_ = 0;
    uint32_t read_size_ = 0;
    ByteArray read_buffer_;

    uint32_t peer_process_id_ = 0;
    uint32_t peer_session_id_ = 0xFFFFFFFF;
    // The user the server must run as; unset: root or this process's user.
    std::optional<uint32_t> server_user_id_;
    uint32_t peer_user_id_ = 0xFFFFFFFF;

    bool is_reader_idle_ = true;
    // A writer coroutine runs. It stays set after a failed write, so nothing is written after
    // the error.
    bool is_writing_ = false;
    bool is_connected_ = false;

    // A server-side channel's place among its server's clients, freed with the channel.
    std::shared_ptr<void> server_slot_;

    [[no_unique_address]] ThreadChecker thread_checker_;

    IpcChannel(const IpcChannel&) = delete;
    IpcChannel& operator=(const IpcChannel&) = delete;
};

} // namespace base

#endif // BASE_IPC_IPC_CHANNEL_H
