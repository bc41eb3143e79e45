/*
 * Plays the agent's side of a pipe within the test's own process. connect() starts a server, joins
 * it as a client and keeps the client end here, while the accepted end waits for
 * takeServiceChannel(). What arrives at the client end goes to the recorder, and send() and
 * disconnect() need a connect() that succeeded before them.
 */
#include "host/shared/test/agent_peer.h"

#include "base/test/test_loop.h"
#include "host/shared/message_serialization.h"

#include <google/protobuf/message_lite.h>

namespace host::test {

AgentPeer::AgentPeer() = default;

AgentPeer::~AgentPeer()
{
    if (agent_channel_)
        agent_channel_->setListener(nullptr);
}

bool AgentPeer::connect()
{
    const std::wstring channel_id = base::IpcServer::createUniqueId();
    server_ = std::make_unique<base::IpcServer>();
    if (!server_->start(channel_id, this))
        return false;

    agent_channel_ = std::make_unique<base::IpcChannel>();
    if (!agent_channel_->connect(channel_id))
        return false;
    agent_channel_->setListener(this);
    agent_channel_->resume();

    // The accepted end comes in through onNewConnection() while the loop runs; once the wait is
    // over the server is no longer needed.
    const bool accepted =
        base::test::runLoopUntil([this]() { return service_channel_ != nullptr; }, kTimeout);
    server_.reset();
    return accepted;
}

std::unique_ptr<base::IpcChannel> AgentPeer::takeServiceChannel()
{
    // The move leaves the member null, so a second call answers null.
    return std::move(service_channel_);
}

void AgentPeer::send(const google::protobuf::MessageLite& message)
{
    sendBytes(serializeMessage(message));
}

void AgentPeer::sendBytes(base::ByteArray bytes)
{
    agent_channel_->send(std::move(bytes));
}

void AgentPeer::disconnect()
{
    agent_channel_->disconnect(FROM_HERE);
}

int AgentPeer::createBlock(size_t size)
{
    std::unique_ptr<base::SharedMemory> memory = base::SharedMemory::create(size, {});
    if (!memory)
        return -1;
    const int id = memory->id();
    // The map owns the block, so a pointer from block() holds until destroyBlock() or the end of
    // this object.
    blocks_[id] = std::move(memory);
    return id;
}

base::SharedMemory* AgentPeer::block(int id)
{
    auto found = blocks_.find(id);
    return found == blocks_.end() ? nullptr : found->second.get();
}

void AgentPeer::destroyBlock(int id)
{
    blocks_.erase(id);
}

void AgentPeer::onNewConnection(std::unique_ptr<base::IpcChannel> channel)
{
    service_channel_ = std::move(channel);
}

void AgentPeer::onIpcMessageReceived(const base::ByteArray& buffer)
{
    record(buffer);
}

} // namespace host::test
