#ifndef BASE_IPC_IPC_SERVER_H
#define BASE_IPC_IPC_SERVER_H

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/location.h"
#include "base/memory/local_shared_ptr.h"
#include "base/threading/thread_checker.h"

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace base {

class IpcChannel;

// Serves one pipe name to any number of local clients: keeps waiting accepts on the pipe and
// hands each connected client to its delegate as a server-side IpcChannel.
//
// Only this process's user may connect, unless the owner names one more user (setPeerUid) or
// opens the pipe to every local user (allowAnyLocalUser) before start(). The pipe's socket file
// gets its owner and mode from that choice, and each client's credentials are checked again
// when it connects.
//
// At most kMaxClients channels made by the server live at once; while that many do, further
// clients wait in the kernel's queue (their connect() waits as it does for a busy pipe). A failed
// accept (no descriptors left, for instance) is reported and tried again after a short pause.
//
// Lives on the thread that constructed it, whose loop must be a TYPE_ASIO loop; every callback
// arrives there, and the channels it hands out are destroyed there. Used once: after stop() it
// cannot be started again.
class IpcServer
{
public:
    class Delegate
    {
    public:
        // The delegate becomes the owner of |channel|.
        virtual void onNewConnection(std::unique_ptr<IpcChannel> channel) = 0;
        virtual void onErrorOccurred() = 0;

    protected:
        ~Delegate() = default;
    };

    IpcServer();
    ~IpcServer();

    // "<process id>.<counter>.<random>"; safe to call from any thread.
    static std::wstring createUniqueId();

    // Lets the user |uid| connect besides this process's own user.
    void setPeerUid(uint32_t uid);

    // Lets every local user connect.
    void allowAnyLocalUser();

    // The channel name is one of the service's fixed names, which clients find without being
    // told. A root server then takes the name over from a file of another user that sits there
    // (a socket bound while the service was down, say), live or not, with a log line; any other
    // server refuses to start over a file it does not own. Before start().
    void takeOverFixedName();

    // The delegate must stay valid until stop() or the destructor.
    bool start(const std::wstring& channel_name, Delegate* delegate);
    void stop();

    // Channels of one server alive at once: the instances a pipe allows.
    static constexpr size_t kMaxClients = 255;

private:
    class Listener;
    struct Socket;
    struct Clients;
    struct ClientSlot;

    // Waiting accepts at all times.
    static constexpr size_t kListenersCount = 8;

    bool createSocket();
    bool runListener(size_t index);
    // Re-arms the listeners that waited for a client to go.
    void onClientGone();
    void onNewConnection(size_t index, std::unique_ptr<IpcChannel> channel);
    void onErrorOccurred(const Location& location);
    bool isPeerAllowed(uint32_t uid) const;

    Delegate* delegate_ = nullptr;
    boost::asio::io_context& io_context_;
    std::wstring channel_name_;
    std::array<local_shared_ptr<Listener>, kListenersCount> listeners_;

    // The listening socket, shared with the pending accepts.
    std::shared_ptr<Socket> socket_;

    // The count of live channels, shared with each of them.
    std::shared_ptr<Clients> clients_;

    std::optional<uint32_t> peer_uid_;
    bool any_local_user_ = false;
    bool take_over_fixed_name_ = false;
    std::vector<uint32_t> allowed_uids_;

    [[no_unique_address]] ThreadChecker thread_checker_;

    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;
};

} // namespace base

#endif // BASE_IPC_IPC_SERVER_H
