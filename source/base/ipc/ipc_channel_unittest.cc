#include "base/ipc/ipc_channel.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <thread>

#include "base/ipc/ipc_channel_proxy.h"
#include "base/ipc/ipc_server.h"
#include "base/ipc/test/child_process.h"
#include "base/ipc/test/ipc_test_listeners.h"
#include "base/ipc/test/ipc_test_util.h"
#include "base/ipc/win/named_pipe_win.h"
#include "base/test/test_loop.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_asio.h"
#include "base/strings/unicode.h"
#include "base/task_runner.h"

namespace base {

namespace {

using namespace std::chrono_literals;

uint8_t patternByte(size_t index)
{
    return static_cast<uint8_t>(index * 7 + 13);
}

ByteArray patternMessage(size_t size)
{
    ByteArray message(size);
    for (size_t i = 0; i < size; ++i)
        message[i] = patternByte(i);
    return message;
}

// Resident memory of this process.
size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t total_pages = 0;
    size_t resident_pages = 0;
    statm >> total_pages >> resident_pages;
    return resident_pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

class IpcChannelTest : public testing::Test
{
protected:
    // Starts a server on a fresh id and a helper client in |mode|; answers the server side of
    // that connection, with |listener_| attached and reading.
    std::unique_ptr<IpcChannel> acceptHelper(const std::vector<std::string>& mode_args)
    {
        id_ = IpcServer::createUniqueId();
        if (!server_.start(id_, &delegate_))
            return nullptr;

        std::vector<std::string> argv = {test::helperPath(), mode_args[0], utf8FromWide(id_)};
        argv.insert(argv.end(), mode_args.begin() + 1, mode_args.end());
        if (!helper_.start(argv))
            return nullptr;

        if (!test::runLoopUntil([&]() { return !delegate_.channels.empty(); }))
            return nullptr;
        std::unique_ptr<IpcChannel> channel = std::move(delegate_.channels.front());
        delegate_.channels.clear();
        channel->setListener(&listener_);
        channel->resume();
        return channel;
    }

    test::ScopedIpcDirectory ipc_directory_;
    MessageLoop loop_{MessageLoop::TYPE_ASIO};
    test::CollectingDelegate delegate_;
    IpcServer server_;
    test::ChildProcess helper_;
    test::RecordingIpcListener listener_;
    std::wstring id_;
};

// The frame limits as the peer process writes them: the largest body is delivered, anything
// outside 1..16 MiB ends the channel with exactly one report.
TEST_F(IpcChannelTest, FrameLengthLimitsFromPeer)
{
    struct Case
    {
        uint32_t length;
        size_t body_bytes;
        bool delivered;
    } cases[] = {
        {kMaxMessageSize, kMaxMessageSize, true},
        {kMaxMessageSize + 1, 64, false},
        {0, 64, false},
        {1, 1, true},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "length " << c.length);
        IpcServer server;
        test::CollectingDelegate delegate;
        test::ChildProcess helper;
        test::RecordingIpcListener listener;
        std::wstring id = IpcServer::createUniqueId();
        ASSERT_TRUE(server.start(id, &delegate));
        ASSERT_TRUE(helper.start({test::helperPath(), "raw", utf8FromWide(id),
                                  std::to_string(c.length), std::to_string(c.body_bytes)}));
        ASSERT_TRUE(test::runLoopUntil([&]() { return !delegate.channels.empty(); }));
        IpcChannel* channel = delegate.channels.front().get();
        channel->setListener(&listener);
        channel->resume();

        if (c.delivered)
        {
            ASSERT_TRUE(test::runLoopUntil([&]() { return listener.received > 0; }));
            ASSERT_EQ(listener.messages.size(), 1u);
            EXPECT_EQ(listener.messages[0], patternMessage(c.length));
            EXPECT_EQ(listener.disconnects, 0);
            channel->setListener(nullptr);
        }
        else
        {
            ASSERT_TRUE(test::runLoopUntil([&]() { return listener.disconnects > 0; }));
            test::runLoopFor(100ms);
            EXPECT_EQ(listener.disconnects, 1);
            EXPECT_EQ(listener.received, 0u);
            EXPECT_FALSE(channel->isConnected());
        }

        delegate.channels.clear();
        ASSERT_TRUE(helper.wait(30s).has_value());
    }
}

// Messages of every legal size travel to the peer and back unchanged and in order.
TEST_F(IpcChannelTest, EchoKeepsContentAndOrder)
{
    std::unique_ptr<IpcChannel> channel = acceptHelper({"echo"});
    ASSERT_TRUE(channel);

    const std::vector<size_t> sizes = {1, 100, 65536 + 3, kMaxMessageSize, 2};
    for (size_t size : sizes)
        channel->send(patternMessage(size));

    ASSERT_TRUE(test::runLoopUntil([&]() { return listener_.received == sizes.size(); }));
    for (size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(listener_.messages[i], patternMessage(sizes[i])) << "message " << i;
    EXPECT_EQ(listener_.disconnects, 0);
    EXPECT_EQ(channel->peerProcessId(), static_cast<uint32_t>(helper_.pid()));

    channel.reset();
    auto status = helper_.wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// However the peer's bytes are cut into reads, every frame arrives whole and in order: headers
// split across reads, a frame that ends exactly where a 64 KiB read ends, frames larger than one
// read that start in the middle of one, a large frame right behind a larger one, and small
// frames right behind them.
TEST_F(IpcChannelTest, FramesCutAtAnyPointArriveWhole)
{
    id_ = IpcServer::createUniqueId();
    ASSERT_TRUE(server_.start(id_, &delegate_));
    std::optional<std::string> path = win::pipeSocketPath(win::kPipeNamePrefix + id_);
    ASSERT_TRUE(path);
    const int fd = win::connectSocket(*path, 5000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::runLoopUntil([&]() { return !delegate_.channels.empty(); }));
    IpcChannel* channel = delegate_.channels.front().get();
    channel->setListener(&listener_);
    channel->resume();

    const std::vector<size_t> sizes = {1,      3,     65532, 2, 100,   65536 + 10, 1, 70000,
                                       300000, 66000, 5,     7, 65531, 65533,      4};
    ByteArray stream;
    for (size_t size : sizes)
    {
        const uint8_t header[] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                                  static_cast<uint8_t>(size >> 16), 0};
        stream.insert(stream.end(), header, header + 4);
        ByteArray body = patternMessage(size);
        stream.insert(stream.end(), body.begin(), body.end());
    }

    // The loop reads whatever is there between two pieces.
    const size_t pieces[] = {1, 2, 3, 5, 7, 1000, 65536, 70001};
    size_t offset = 0;
    for (size_t i = 0; offset < stream.size(); ++i)
    {
        const size_t piece = std::min(pieces[i % std::size(pieces)], stream.size() - offset);
        ASSERT_EQ(::send(fd, stream.data() + offset, piece, MSG_NOSIGNAL),
                  static_cast<ssize_t>(piece));
        offset += piece;
        test::runLoopFor(1ms);
    }

    ASSERT_TRUE(test::runLoopUntil([&]() { return listener_.received == sizes.size(); }));
    for (size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(listener_.messages[i], patternMessage(sizes[i])) << "message " << i;
    EXPECT_EQ(listener_.disconnects, 0);
    ::close(fd);
}

// Sending a message the peer could not accept ends the channel instead of writing it.
TEST_F(IpcChannelTest, UnsendableMessageEndsChannelOnce)
{
    for (size_t size : {size_t{0}, size_t{kMaxMessageSize} + 1})
    {
        SCOPED_TRACE(testing::Message() << "size " << size);
        IpcServer server;
        test::CollectingDelegate delegate;
        test::ChildProcess helper;
        test::RecordingIpcListener listener;
        std::wstring id = IpcServer::createUniqueId();
        ASSERT_TRUE(server.start(id, &delegate));
        ASSERT_TRUE(helper.start({test::helperPath(), "echo", utf8FromWide(id)}));
        ASSERT_TRUE(test::runLoopUntil([&]() { return !delegate.channels.empty(); }));
        IpcChannel* channel = delegate.channels.front().get();
        channel->setListener(&listener);
        channel->resume();

        channel->send(ByteArray(size, 1));
        channel->send(ByteArray(10, 2));
        ASSERT_TRUE(test::runLoopUntil([&]() { return listener.disconnects > 0; }));
        test::runLoopFor(100ms);
        EXPECT_EQ(listener.disconnects, 1);
        EXPECT_EQ(listener.received, 0u);

        // Later sends only queue.
        channel->send(ByteArray(10, 3));
        test::runLoopFor(20ms);
        EXPECT_EQ(listener.disconnects, 1);

        // The helper sees the pipe close and ends.
        ASSERT_TRUE(helper.wait(30s).has_value());
    }
}

// A peer that dies while both directions are busy is reported once, although the reader and the
// writer both fail.
TEST_F(IpcChannelTest, PeerKilledMidStreamReportsOneDisconnect)
{
    std::unique_ptr<IpcChannel> channel = acceptHelper({"flood", "65536"});
    ASSERT_TRUE(channel);
    ASSERT_TRUE(test::runLoopUntil([&]() { return listener_.received >= 10; }));

    // Keep our writer busy too, so it is mid-write when the peer goes.
    for (int i = 0; i < 64; ++i)
        channel->send(ByteArray(1024 * 1024, 7));

    helper_.kill(SIGKILL);
    ASSERT_TRUE(helper_.wait(30s).has_value());

    size_t received_at_disconnect = 0;
    ASSERT_TRUE(test::runLoopUntil([&]() {
        received_at_disconnect = listener_.received;
        return listener_.disconnects > 0;
    }));
    test::runLoopFor(200ms);
    EXPECT_EQ(listener_.disconnects, 1);
    EXPECT_EQ(listener_.received, received_at_disconnect);
    EXPECT_FALSE(channel->isConnected());
}

// The owner's own disconnect is never reported back, even with I/O in flight, and the channel
// can be destroyed right after it.
TEST_F(IpcChannelTest, OwnerDisconnectIsNotReported)
{
    std::unique_ptr<IpcChannel> channel = acceptHelper({"echo"});
    ASSERT_TRUE(channel);
    for (int i = 0; i < 16; ++i)
        channel->send(ByteArray(1024 * 1024, 9));
    ASSERT_TRUE(test::runLoopUntil([&]() { return listener_.received >= 1; }));

    // Nothing reaches the listener after disconnect(), not even a read that had completed.
    channel->disconnect(FROM_HERE);
    const size_t received = listener_.received;
    test::runLoopFor(100ms);
    EXPECT_EQ(listener_.disconnects, 0);
    EXPECT_EQ(listener_.received, received);

    // Destroying with coroutines still to resume touches nothing freed (ASan would tell).
    channel->send(ByteArray(10, 1));
    channel.reset();
    test::runLoopFor(50ms);
    EXPECT_EQ(listener_.disconnects, 0);
}

// Frames that have arrived but are not delivered yet when the owner disconnects are dropped:
// the listener may already be gone. All frames wait in the socket, so one read brings them all,
// and the owner disconnects while the first of them is being delivered.
TEST_F(IpcChannelTest, NoMessageAfterOwnerDisconnect)
{
    id_ = IpcServer::createUniqueId();
    ASSERT_TRUE(server_.start(id_, &delegate_));
    ASSERT_TRUE(helper_.start({test::helperPath(), "frames", utf8FromWide(id_), "8"}));
    ASSERT_TRUE(test::runLoopUntil([&]() { return !delegate_.channels.empty(); }));
    std::unique_ptr<IpcChannel> channel = std::move(delegate_.channels.front());
    ASSERT_EQ(helper_.readLine(30s), "sent");

    listener_.on_message = [&](const ByteArray&) { channel->disconnect(FROM_HERE); };
    channel->setListener(&listener_);
    channel->resume();

    ASSERT_TRUE(test::runLoopUntil([&]() { return !channel->isConnected(); }));
    test::runLoopFor(50ms);
    EXPECT_EQ(listener_.received, 1u);
    EXPECT_EQ(listener_.disconnects, 0);
}

// The listener may destroy the channel from inside onIpcDisconnected (through deleteSoon).
TEST_F(IpcChannelTest, ListenerMayDeleteChannelOnDisconnect)
{
    class DeletingListener : public IpcChannel::Listener
    {
    public:
        void onIpcDisconnected() override
        {
            ++disconnects;
            MessageLoop::current()->taskRunner()->deleteSoon(std::move(channel));
        }
        void onIpcMessageReceived(const ByteArray&) override {}

        std::unique_ptr<IpcChannel> channel;
        int disconnects = 0;
    } listener;

    std::unique_ptr<IpcChannel> channel = acceptHelper({"raw", "0", "8"});
    ASSERT_TRUE(channel);
    channel->setListener(&listener);
    listener.channel = std::move(channel);

    ASSERT_TRUE(test::runLoopUntil([&]() { return !listener.channel; }));
    EXPECT_EQ(listener.disconnects, 1);
}

// The owner may also destroy the channel from inside onIpcMessageReceived, with more messages
// and a write still on their way.
TEST_F(IpcChannelTest, ListenerMayDeleteChannelOnMessage)
{
    std::unique_ptr<IpcChannel> channel = acceptHelper({"echo"});
    ASSERT_TRUE(channel);
    listener_.on_message = [&](const ByteArray&) { channel.reset(); };
    for (int i = 0; i < 4; ++i)
        channel->send(ByteArray(1000, 1));

    ASSERT_TRUE(test::runLoopUntil([&]() { return !channel; }));
    test::runLoopFor(50ms);
    EXPECT_EQ(listener_.received, 1u);
    EXPECT_EQ(listener_.disconnects, 0);
}

// Sends from the owner thread and from several worker threads all arrive, each source's
// messages in the order it sent them. The owner's direct sends and its sends through the proxy
// are two sources: only the order within each is promised.
TEST_F(IpcChannelTest, ProxyKeepsOrderPerSender)
{
    constexpr int kMessagesPerSender = 1000;
    constexpr int kWorkers = 4;

    std::unique_ptr<IpcChannel> channel = acceptHelper({"echo"});
    ASSERT_TRUE(channel);

    auto makeMessage = [](uint8_t sender, uint32_t sequence) {
        ByteArray message(64, 0);
        message[0] = sender;
        std::memcpy(&message[1], &sequence, sizeof(sequence));
        return message;
    };

    constexpr uint8_t kOwnerDirect = 0;
    constexpr uint8_t kOwnerProxy = kWorkers + 1;
    std::vector<int64_t> last(kWorkers + 2, -1);
    bool in_order = true;
    listener_.on_message = [&](const ByteArray& message) {
        ASSERT_EQ(message.size(), 64u);
        uint8_t sender = message[0];
        uint32_t sequence;
        std::memcpy(&sequence, &message[1], sizeof(sequence));
        ASSERT_LE(sender, kOwnerProxy);
        if (static_cast<int64_t>(sequence) != last[sender] + 1)
            in_order = false;
        last[sender] = sequence;
    };

    std::shared_ptr<IpcChannelProxy> proxy = channel->channelProxy();
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int w = 1; w <= kWorkers; ++w)
    {
        workers.emplace_back([&, w]() {
            while (!go.load())
                std::this_thread::yield();
            for (uint32_t i = 0; i < kMessagesPerSender; ++i)
                proxy->send(makeMessage(static_cast<uint8_t>(w), i));
        });
    }
    go = true;

    // The owner thread interleaves both paths and lets the loop run between bursts, so the
    // proxy's hand-over meets a running writer as well as an idle one.
    for (uint32_t i = 0; i < kMessagesPerSender; ++i)
    {
        channel->send(makeMessage(kOwnerDirect, i));
        proxy->send(makeMessage(kOwnerProxy, i));
        if (i % 100 == 0)
            test::runLoopFor(1ms);
    }
    for (std::thread& worker : workers)
        worker.join();

    constexpr size_t kTotal = kMessagesPerSender * (kWorkers + 2);
    ASSERT_TRUE(test::runLoopUntil([&]() { return listener_.received == kTotal; }));
    EXPECT_TRUE(in_order);
    for (int64_t value : last)
        EXPECT_EQ(value, kMessagesPerSender - 1);
    EXPECT_EQ(listener_.disconnects, 0);
}

// A length prefix alone commits no memory: the body's buffer grows only as its bytes arrive. Each
// client announces the largest frame and sends one byte of it.
TEST_F(IpcChannelTest, AnnouncedLengthCommitsNoMemoryBeforeTheBody)
{
    constexpr size_t kClients = 32;
    id_ = IpcServer::createUniqueId();
    ASSERT_TRUE(server_.start(id_, &delegate_));
    std::optional<std::string> path = win::pipeSocketPath(win::kPipeNamePrefix + id_);
    ASSERT_TRUE(path);

    std::vector<int> clients;
    const uint8_t frame_start[] = {0, 0, 0, 1, 0x5A}; // 16 MiB announced, 1 byte sent
    for (size_t i = 0; i < kClients; ++i)
    {
        int fd = win::connectSocket(*path, 5000);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, frame_start, sizeof(frame_start), MSG_NOSIGNAL), 5);
        clients.push_back(fd);
    }
    ASSERT_TRUE(test::runLoopUntil([&]() { return delegate_.channels.size() == kClients; }));

    const size_t before = residentBytes();
    for (auto& channel : delegate_.channels)
    {
        channel->setListener(&listener_);
        channel->resume();
    }
    // 16 MiB per client would be 512 MiB.
    EXPECT_FALSE(test::runLoopUntil(
        [&]() { return residentBytes() > before + size_t{128} * 1024 * 1024; }, 500ms))
        << (residentBytes() - before) / 1024 << " KiB committed";

    // A peer that leaves in the middle of a body ends its channel.
    ByteArray rest(kMaxMessageSize - 1, 0x5A);
    for (int fd : clients)
    {
        ASSERT_EQ(::send(fd, rest.data(), 65536, MSG_NOSIGNAL), 65536);
        ::shutdown(fd, SHUT_WR);
    }
    ASSERT_TRUE(test::runLoopUntil([&]() { return listener_.disconnects == kClients; }));
    EXPECT_EQ(listener_.received, 0u);
    delegate_.channels.clear();
    for (int fd : clients)
        ::close(fd);
}

// A peer that never reads cannot make the channel queue without bound: past the limit the channel
// ends with one report, whether the messages come from its owner or through its proxy.
TEST_F(IpcChannelTest, PeerThatNeverReadsEndsTheChannel)
{
    constexpr size_t kMessageSize = 1024 * 1024;
    constexpr size_t kMessages = 2 * IpcChannel::kMaxQueuedBytes / kMessageSize;

    for (bool through_proxy : {false, true})
    {
        SCOPED_TRACE(through_proxy ? "through the proxy" : "from the owner");
        IpcServer server;
        test::CollectingDelegate delegate;
        test::ChildProcess helper;
        test::RecordingIpcListener listener;
        std::wstring id = IpcServer::createUniqueId();
        ASSERT_TRUE(server.start(id, &delegate));
        ASSERT_TRUE(helper.start({test::helperPath(), "connect", utf8FromWide(id)}));
        ASSERT_TRUE(test::runLoopUntil([&]() { return !delegate.channels.empty(); }));
        IpcChannel* channel = delegate.channels.front().get();
        channel->setListener(&listener);
        channel->resume();

        std::shared_ptr<IpcChannelProxy> proxy = channel->channelProxy();
        for (size_t i = 0; i < kMessages && listener.disconnects == 0; ++i)
        {
            if (through_proxy)
                proxy->send(ByteArray(kMessageSize, 1));
            else
                channel->send(ByteArray(kMessageSize, 1));
            if (i % 8 == 0)
                test::runLoopFor(1ms);
        }

        ASSERT_TRUE(test::runLoopUntil([&]() { return listener.disconnects > 0; }));
        test::runLoopFor(50ms);
        EXPECT_EQ(listener.disconnects, 1);
        EXPECT_FALSE(channel->isConnected());

        helper.closeStdin();
        ASSERT_TRUE(helper.wait(30s).has_value());
    }
}

// A proxy outlives its channel: what other threads send through it then reaches nobody, while
// the channel's own last message still arrives.
TEST_F(IpcChannelTest, ProxySendsAfterChannelIsGoneAreDropped)
{
    id_ = IpcServer::createUniqueId();
    ASSERT_TRUE(server_.start(id_, &delegate_));

    auto client = std::make_unique<IpcChannel>();
    ASSERT_TRUE(client->connect(id_));
    ASSERT_TRUE(test::runLoopUntil([&]() { return !delegate_.channels.empty(); }));
    std::unique_ptr<IpcChannel> server_side = std::move(delegate_.channels.front());
    server_side->setListener(&listener_);
    server_side->resume();

    std::shared_ptr<IpcChannelProxy> proxy = client->channelProxy();
    client->send(ByteArray{1});
    ASSERT_TRUE(test::runLoopUntil([&]() { return listener_.received == 1; }));
    client.reset();
    ASSERT_TRUE(test::runLoopUntil([&]() { return listener_.disconnects == 1; }));

    std::thread worker([proxy]() {
        for (int i = 0; i < 1000; ++i)
            proxy->send(ByteArray(16, 2));
    });
    worker.join();
    test::runLoopFor(20ms);

    EXPECT_EQ(listener_.received, 1u);
    EXPECT_EQ(listener_.disconnects, 1);
}

TEST_F(IpcChannelTest, ConnectFailsAtOnce)
{
    struct Case
    {
        const wchar_t* id;
    } cases[] = {
        {L""},
        {L"no-such-pipe"},
        {L"../escape"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(utf8FromWide(c.id));
        IpcChannel channel;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(channel.connect(c.id));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_FALSE(channel.isConnected());

        // Neither reading nor writing starts on a channel that is not connected.
        channel.resume();
        test::runLoopFor(5ms);
    }
}

} // namespace

} // namespace base
