#ifndef BASE_THREADING_CHANNEL_PROXY_DELEGATE_H
#define BASE_THREADING_CHANNEL_PROXY_DELEGATE_H

namespace base {

// What a channel's proxy (IpcChannelProxy, NetworkChannelProxy) asks of its channel. Called on the
// channel's thread, and never after the channel's destructor has begun.
class ChannelProxyDelegate
{
public:
    // Sends wait in the proxy: take them into the write queue and have them written.
    virtual void onSendsPending() = 0;
    // A send found the proxy's queue full: the peer leaves too much unread.
    virtual void onWriteQueueFull() = 0;

protected:
    ~ChannelProxyDelegate() = default;
};

} // namespace base

#endif // BASE_THREADING_CHANNEL_PROXY_DELEGATE_H
