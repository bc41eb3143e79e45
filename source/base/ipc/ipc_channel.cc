#include "base/ipc/ipc_channel.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/coroutine_error.h"
#include "base/ipc/ipc_channel_proxy.h"
#include "base/ipc/win/named_pipe_win.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_asio.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/task_runner.h"

namespace base {

namespace {

namespace asio = boost::asio;

// How long connect() waits for room in a busy server's queue before each new attempt.
constexpr int kConnectTimeoutMs = 5000;

// One read takes up to this much and every complete frame in it is delivered from it. A larger
// frame is read into its own buffer, which grows to at most twice the bytes that have arrived
// (or this much), so a length prefix alone commits no memory for a body that may never come.
constexpr size_t kReadChunkSize = 64 * 1024;

constexpr size_t kHeaderSize = 4;

// One gathered write takes at most this many messages (a header and a body each, 64 vectors in
// one system call) and, unless the first message alone is larger, this many bytes, so that a
// burst of large messages does not hold the writer for long.
constexpr size_t kMaxBurstMessages = 32;
constexpr size_t kMaxBurstBytes = size_t{1024} * 1024;

constexpr uint32_t kInvalidSessionId = 0xFFFFFFFF;

[[noreturn]] void throwMessageSize()
{
    throw boost::system::system_error(
        boost::system::errc::make_error_code(boost::system::errc::message_size));
}

} // namespace

struct IpcChannel::Pipe
{
    explicit Pipe(asio::io_context& io_context) : socket(io_context) {}

    static asio::awaitable<void> doRead(std::shared_ptr<Pipe> self);
    static asio::awaitable<void> doWrite(std::shared_ptr<Pipe> self);

    asio::local::stream_protocol::socket socket;

    // Writes all of |vectors| (|count| of them), waiting while the socket is full.
    static asio::awaitable<void> writeVectors(std::shared_ptr<Pipe> self, iovec* vectors,
                                              size_t count);

    // The burst being written, its frame headers and the vectors of the gathered write; kept
    // between bursts so that their storage is reused.
    std::vector<ByteArray> in_flight;
    std::array<std::array<uint8_t, kHeaderSize>, kMaxBurstMessages> headers;
    std::array<iovec, 2 * kMaxBurstMessages> vectors;

    // Null once the channel is destroyed.
    IpcChannel* channel = nullptr;
};

// static
asio::awaitable<void> IpcChannel::Pipe::doRead(std::shared_ptr<Pipe> self)
{
    // Every complete frame that one read brings is delivered before the next read. The bytes
    // [begin, end) of |chunk| have arrived and are not delivered yet.
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[kReadChunkSize]);
    size_t begin = 0;
    size_t end = 0;
    for (;;)
    {
        while (end - begin >= kHeaderSize)
        {
            IpcChannel* channel = self->channel;
            const uint8_t* header = chunk.get() + begin;
            const uint32_t size = uint32_t{header[0]} | (uint32_t{header[1]} << 8) |
                                  (uint32_t{header[2]} << 16) | (uint32_t{header[3]} << 24);
            if (size == 0 || size > kMaxMessageSize)
                throwMessageSize();
            channel->read_size_ = size;

            const size_t available = end - begin - kHeaderSize;
            ByteArray& buffer = channel->read_buffer_;
            if (available >= size)
            {
                buffer.assign(header + kHeaderSize, header + kHeaderSize + size);
                begin += kHeaderSize + size;
            }
            else if (size + kHeaderSize > kReadChunkSize)
            {
                // A frame larger than the chunk is read straight into the read buffer, each read
                // taking whatever the socket holds. The buffer grows only as the body arrives:
                // to twice the bytes that are in, or one chunk. What an earlier frame left of
                // it is reused as it stands: growing it fills the new bytes with zeros, a second
                // pass over a large frame's memory.
                buffer.resize(std::max(std::min<size_t>(buffer.size(), size), available));
                if (available > 0)
                    std::memcpy(buffer.data(), header + kHeaderSize, available);
                begin = end = 0;
                for (size_t offset = available; offset < size;)
                {
                    const size_t room = std::min<size_t>(
                        size, std::max({2 * offset, kReadChunkSize, buffer.size()}));
                    if (buffer.size() < room)
                        buffer.resize(room);
                    offset += co_await self->socket.async_read_some(
                        asio::buffer(buffer.data() + offset, room - offset), asio::use_awaitable);

                    channel = self->channel;
                    if (!channel || !channel->is_connected_)
                        co_return;
                }
            }
            else
            {
                break;
            }

            channel->onMessageReceived();
            channel = self->channel;
            if (!channel || !channel->is_connected_)
                co_return;
        }

        // The part of a frame that has arrived moves to the front, so the rest fits behind it.
        if (begin > 0)
        {
            std::memmove(chunk.get(), chunk.get() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        end += co_await self->socket.async_read_some(
            asio::buffer(chunk.get() + end, kReadChunkSize - end), asio::use_awaitable);

        // A read that completed just before disconnect() must not reach a listener that
        // detached itself by disconnecting.
        IpcChannel* channel = self->channel;
        if (!channel || !channel->is_connected_)
            co_return;
    }
}

// static
asio::awaitable<void> IpcChannel::Pipe::writeVectors(std::shared_ptr<Pipe> self, iovec* vectors,
                                                     size_t count)
{
    // The burst goes to the kernel in one call where the socket has room for it. Asio's own
    // gathered write hands over at most 16 buffers per call here, 8 messages.
    while (count > 0)
    {
        msghdr header{};
        header.msg_iov = vectors;
        header.msg_iovlen = count;
        // The descriptor is read anew for every call: once the channel closed the socket it is
        // -1, never a number that a later file may have been given.
        const ssize_t written =
            ::sendmsg(self->socket.native_handle(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0)
        {
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error != EAGAIN && error != EWOULDBLOCK)
            {
                throw boost::system::system_error(
                    boost::system::error_code(error, boost::system::system_category()));
            }
            // Single-threaded loop: the socket's next "writable" is reported after this wait
            // is queued.
            co_await self->socket.async_wait(asio::socket_base::wait_write, asio::use_awaitable);
            continue;
        }

        size_t left = static_cast<size_t>(written);
        while (count > 0 && left >= vectors->iov_len)
        {
            left -= vectors->iov_len;
            ++vectors;
            --count;
        }
        if (count > 0)
        {
            vectors->iov_base = static_cast<uint8_t*>(vectors->iov_base) + left;
            vectors->iov_len -= left;
        }
    }
}

// static
asio::awaitable<void> IpcChannel::Pipe::doWrite(std::shared_ptr<Pipe> self)
{
    for (;;)
    {
        // Each burst waits for the loop's next turn: the messages that the running handler
        // sends after the one that started the writer go out with it.
        co_await asio::post(self->socket.get_executor(), asio::use_awaitable);

        IpcChannel* channel = self->channel;
        if (!channel)
            co_return;
        if (channel->write_queue_.empty() && !channel->reloadWriteQueue())
        {
            channel->is_writing_ = false;
            co_return;
        }

        // The queued burst goes out in one gathered write, bounded in messages (two buffers
        // each) and in bytes; its messages leave the queue's count now and are freed once
        // written.
        self->in_flight.clear();
        size_t burst_bytes = 0;
        while (!channel->write_queue_.empty() && self->in_flight.size() < kMaxBurstMessages)
        {
            ByteArray& message = channel->write_queue_.front();
            // The full size is checked: cutting it to 32 bits first could turn an oversize
            // message into a short, valid-looking frame.
            if (message.empty() || message.size() > kMaxMessageSize)
                throwMessageSize();
            if (!self->in_flight.empty() && burst_bytes + message.size() > kMaxBurstBytes)
                break;
            burst_bytes += message.size() + kHeaderSize;
            channel->write_queue_bytes_ -= message.size();
            self->in_flight.push_back(std::move(message));
            channel->write_queue_.pop();
        }

        for (size_t i = 0; i < self->in_flight.size(); ++i)
        {
            ByteArray& message = self->in_flight[i];
            const auto size = static_cast<uint32_t>(message.size());
            self->headers[i] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                                static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
            self->vectors[2 * i] = {self->headers[i].data(), kHeaderSize};
            self->vectors[2 * i + 1] = {message.data(), message.size()};
        }
        channel->write_size_ = static_cast<uint32_t>(burst_bytes);

        co_await writeVectors(self, self->vectors.data(), 2 * self->in_flight.size());
        self->in_flight.clear();

        // Nothing queued meanwhile: the writer ends now instead of taking another turn of the
        // loop only to find the queue empty. The next send starts a new writer, which waits for
        // its turn as this one did.
        channel = self->channel;
        if (!channel)
            co_return;
        if (channel->write_queue_.empty() && !channel->reloadWriteQueue())
        {
            channel->is_writing_ = false;
            co_return;
        }
    }
}

namespace {

MessageLoop& currentLoop()
{
    MessageLoop* loop = MessageLoop::current();
    CHECK(loop) << "A channel needs a TYPE_ASIO loop on its thread";
    return *loop;
}

} // namespace

IpcChannel::IpcChannel(MessageLoop& loop)
    : io_context_(loop.pumpAsio()->ioContext()),
      pipe_(std::make_shared<Pipe>(io_context_)),
      proxy_(new IpcChannelProxy(loop.taskRunner(), this, kMaxQueuedBytes))
{
    pipe_->channel = this;
    LOG(INFO) << "Ctor";
}

IpcChannel::IpcChannel() : IpcChannel(currentLoop()) {}

IpcChannel::IpcChannel(const std::wstring& channel_name, int connected_socket)
    : IpcChannel(currentLoop())
{
    channel_name_ = channel_name;

    boost::system::error_code error_code;
    pipe_->socket.assign(asio::local::stream_protocol(), connected_socket, error_code);
    if (error_code)
    {
        LOG(ERROR) << "Failed to attach the pipe: " << error_code.message();
        ::close(connected_socket);
        return;
    }
    is_connected_ = true;

    clientProcessIdImpl();
    clientSessionIdImpl();
}

IpcChannel::~IpcChannel()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor: " << utf8FromWide(channel_name_);
    proxy_->willDestroyCurrentChannel();
    disconnect(FROM_HERE);
    pipe_->channel = nullptr;
}

void IpcChannel::setListener(Listener* listener)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Listener changed (channel=" << utf8FromWide(channel_name_) << ")("
              << (listener ? "1" : "0") << ")";
    listener_ = listener;
}

bool IpcChannel::connect(const std::wstring& channel_id, uint32_t server_user_id)
{
    server_user_id_ = server_user_id;
    const bool connected = connect(channel_id);
    server_user_id_.reset();
    return connected;
}

bool IpcChannel::connect(const std::wstring& channel_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (channel_id.empty())
    {
        LOG(ERROR) << "Empty channel id";
        return false;
    }

    channel_name_ = std::wstring(win::kPipeNamePrefix) + channel_id;

    std::optional<std::string> path = win::pipeSocketPath(channel_name_);
    if (!path)
        return false;

    int fd = win::connectSocket(*path, kConnectTimeoutMs);
    if (fd < 0)
    {
        const uint32_t error = lastSystemErrorCode();
        if (error == EAGAIN)
        {
            LOG(WARNING) << "WaitNamedPipeW failed (channel_name=" << utf8FromWide(channel_name_)
                         << "): " << systemErrorText(error);
        }
        else
        {
            LOG(WARNING) << "Failed to connect to the named pipe: " << utf8FromWide(channel_name_)
                         << " with an error: " << systemErrorText(error);
        }
        // The caller's reason for its user: a pipe that is not there is ENOENT, not whatever a
        // later call leaves.
        setSystemError(error);
        return false;
    }

    boost::system::error_code error_code;
    pipe_->socket.assign(asio::local::stream_protocol(), fd, error_code);
    if (error_code)
    {
        LOG(ERROR) << "Failed to attach the pipe: " << error_code.message();
        ::close(fd);
        return false;
    }

    if (!serverProcessIdImpl())
    {
        pipe_->socket.close(error_code);
        return false;
    }
    serverSessionIdImpl();

    is_connected_ = true;
    return true;
}

void IpcChannel::resume()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!is_connected_ || !is_reader_idle_)
        return;
    is_reader_idle_ = false;

    asio::co_spawn(io_context_, Pipe::doRead(pipe_), [pipe = pipe_](std::exception_ptr error) {
        if (pipe->channel)
            pipe->channel->onErrorOccurred("doRead", error);
    });
}

void IpcChannel::send(ByteArray&& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (write_queue_bytes_ + buffer.size() > kMaxQueuedBytes)
    {
        onWriteQueueFull();
        return;
    }

    write_queue_bytes_ += buffer.size();
    write_queue_.emplace(std::move(buffer));
    startWrite();
}

bool IpcChannel::reloadWriteQueue()
{
    // The proxy keeps its own queue within the same limit.
    size_t bytes = 0;
    if (!proxy_->reloadWriteQueue(&write_queue_, &bytes))
        return false;
    write_queue_bytes_ = bytes;
    return true;
}

void IpcChannel::onSendsPending()
{
    if (reloadWriteQueue())
        startWrite();
}

void IpcChannel::onWriteQueueFull()
{
    if (write_queue_full_)
        return;
    write_queue_full_ = true;

    LOG(WARNING) << "The peer of " << utf8FromWide(channel_name_)
                 << " does not read: " << write_queue_bytes_
                 << " bytes are queued for it; disconnecting";
    // Reported from the loop, not from inside the sender's call, which may belong to the
    // listener.
    asio::post(io_context_, [pipe = pipe_]() {
        if (pipe->channel)
        {
            pipe->channel->onErrorOccurred(
                "send",
                std::make_exception_ptr(boost::system::system_error(
                    boost::system::errc::make_error_code(boost::system::errc::no_buffer_space))));
        }
    });
}

void IpcChannel::startWrite()
{
    // One writer at a time; a running writer takes whatever is queued when its burst is out.
    if (is_writing_)
        return;
    is_writing_ = true;
    asio::co_spawn(io_context_, Pipe::doWrite(pipe_), [pipe = pipe_](std::exception_ptr error) {
        if (pipe->channel)
            pipe->channel->onErrorOccurred("doWrite", error);
    });
}

void IpcChannel::disconnect(const Location& location)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!is_connected_)
        return;

    LOG(INFO) << "Disconnect " << utf8FromWide(channel_name_) << "(from : " << location.toString()
              << ") ";
    is_connected_ = false;

    boost::system::error_code ignored;
    pipe_->socket.close(ignored);
}

uint32_t IpcChannel::peerProcessId() const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return peer_process_id_;
}

uint32_t IpcChannel::peerSessionId() const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return peer_session_id_;
}

uint32_t IpcChannel::peerUserId() const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return peer_user_id_;
}

const std::wstring& IpcChannel::channelName() const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return channel_name_;
}

bool IpcChannel::isConnected() const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return is_connected_;
}

void IpcChannel::onMessageReceived()
{
    // Reset before the call: the listener may destroy the channel from inside it.
    read_size_ = 0;
    if (listener_)
        listener_->onIpcMessageReceived(read_buffer_);
    else
        LOG(WARNING) << "No listener";
}

void IpcChannel::onErrorOccurred(const char* coroutine_name, std::exception_ptr exception)
{
    std::optional<CoroutineError> error = coroutineError(exception);
    if (!error || !is_connected_)
        return;

    // A peer that ended (closed, crashed or was killed) is the listener's to judge; only other
    // errors say something is wrong with the channel itself.
    const boost::system::error_code& code = error->code;
    const bool peer_ended =
        error->kind == CoroutineError::SYSTEM_ERROR &&
        (code == boost::asio::error::eof || code == boost::asio::error::connection_reset ||
         code == boost::asio::error::broken_pipe);
    if (peer_ended)
    {
        LOG(INFO) << "IPC channel " << utf8FromWide(channel_name_)
                  << " ended by its peer: " << error->text << ", location: " << coroutine_name;
    }
    else
    {
        LOG(WARNING) << "Error in IPC channel " << utf8FromWide(channel_name_)
                     << "': " << error->text << ", location: " << coroutine_name << ")";
    }
    disconnect(FROM_HERE);

    if (listener_)
    {
        Listener* listener = listener_;
        listener_ = nullptr;
        listener->onIpcDisconnected();
    }
}

void IpcChannel::clientProcessIdImpl()
{
    win::PeerCredentials credentials;
    if (!win::peerCredentials(pipe_->socket.native_handle(), &credentials))
    {
        PLOG(WARNING) << "GetNamedPipeClientProcessId failed";
        peer_process_id_ = 0;
        return;
    }
    peer_process_id_ = static_cast<uint32_t>(credentials.pid);
    peer_user_id_ = static_cast<uint32_t>(credentials.uid);
}

void IpcChannel::clientSessionIdImpl()
{
    if (!win::processSessionId(static_cast<pid_t>(peer_process_id_), &peer_session_id_))
    {
        PLOG(WARNING) << "GetNamedPipeClientSessionId failed";
        peer_session_id_ = kInvalidSessionId;
    }
}

bool IpcChannel::serverProcessIdImpl()
{
    win::PeerCredentials credentials;
    if (!win::peerCredentials(pipe_->socket.native_handle(), &credentials))
    {
        // Without the server's identity there is no telling who would receive our messages.
        PLOG(ERROR) << "GetNamedPipeServerProcessId failed";
        peer_process_id_ = 0;
        return false;
    }

    // A service pipe is served by root, any other pipe by our own user, unless the caller named
    // the user who serves it.
    const bool allowed = server_user_id_ ? credentials.uid == *server_user_id_
                                         : credentials.uid == 0 || credentials.uid == ::geteuid();
    if (!allowed)
    {
        LOG(ERROR) << "Refused the named pipe " << utf8FromWide(channel_name_)
                   << ": its server runs as another user (uid=" << credentials.uid << ")";
        return false;
    }

    peer_process_id_ = static_cast<uint32_t>(credentials.pid);
    peer_user_id_ = static_cast<uint32_t>(credentials.uid);
    return true;
}

void IpcChannel::serverSessionIdImpl()
{
    if (!win::processSessionId(static_cast<pid_t>(peer_process_id_), &peer_session_id_))
    {
        PLOG(WARNING) << "GetNamedPipeServerSessionId failed";
        peer_session_id_ = kInvalidSessionId;
    }
}

} // namespace base
