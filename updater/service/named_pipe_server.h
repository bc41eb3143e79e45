#ifndef UPDATER_SERVICE_NAMED_PIPE_SERVER_H
#define UPDATER_SERVICE_NAMED_PIPE_SERVER_H

#include "base/threading/sequence_checker.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace updater::service {

// A failure of the pipe; a client that went away gives "ERROR_BROKEN_PIPE".
class IOException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One client's connection to the updater's pipe (a Unix-domain stream socket here), with a
// blocking input and output stream on it. Made by PipeListener::accept(). One thread reads while
// any number of others write: every write is one whole frame under the connection's write lock,
// so the bytes of two frames never interleave.
class NamedPipeServer
{
public:
    class NamedPipeInputStream
    {
    public:
        explicit NamedPipeInputStream(NamedPipeServer* server) : server_(server) {}
        // Fills all of |buffer|; the end of the connection or any failure throws IOException.
        void read(std::span<uint8_t> buffer);

    private:
        NamedPipeServer* server_;
    };

    class NamedPipeOutputStream
    {
    public:
        explicit NamedPipeOutputStream(NamedPipeServer* server) : server_(server) {}
        // Writes all of |bytes| as one piece; throws IOException.
        void write(std::span<const uint8_t> bytes);

    private:
        NamedPipeServer* server_;
    };

    struct Peer
    {
        pid_t pid = 0;
        uid_t uid = static_cast<uid_t>(-1);
        // The login session of the client's process; nothing when it cannot be told.
        std::optional<uint32_t> session_id;
    };

    NamedPipeServer(int fd, Peer peer);
    ~NamedPipeServer();

    NamedPipeInputStream& inputStream() { return input_; }
    NamedPipeOutputStream& outputStream() { return output_; }
    const Peer& peer() const { return peer_; }

    // Ends the connection; a read blocked on it returns with IOException. Safe from any thread.
    void close();

private:
    int fd_;
    Peer peer_;
    std::mutex write_lock_;
    // Reads come from one thread at a time.
    [[no_unique_address]] base::SequenceChecker read_sequence_checker_;
    NamedPipeInputStream input_{this};
    NamedPipeOutputStream output_{this};

    NamedPipeServer(const NamedPipeServer&) = delete;
    NamedPipeServer& operator=(const NamedPipeServer&) = delete;
};

// The listening end of the updater's pipe: a socket file in a folder that only its owner may
// change, open to root and to the members of the product's group.
class PipeListener
{
public:
    // Binds and listens at |path|. The folder is made (0755) when missing; a folder that is a
    // link or not owned by this process's user is refused, and so is a file at |path| that is not
    // a socket. The socket gets mode 0660 and the group |group| when it exists. Null (after a log
    // line) on failure.
    static std::unique_ptr<PipeListener> create(const std::string& path, const std::string& group);
    ~PipeListener();

    // Waits for the next client; a client that is neither root nor a member of the group is
    // turned away (logged) and the wait goes on. A failure that time may cure (out of
    // descriptors or memory) is logged and tried again shortly. Null when the listener is closed
    // or fails for good.
    std::unique_ptr<NamedPipeServer> accept();

    // Makes a blocked accept() return null. Safe from any thread.
    void close();

private:
    PipeListener(int fd, std::string path, std::optional<gid_t> group);
    bool admits(uid_t uid) const;

    int fd_;
    std::string path_;
    std::optional<gid_t> group_;

    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;
};

// "$ORVINTA_ROOT/run/orvinta/VelmoraUpdater".
std::string updaterPipePath();

// The group whose members may talk to the updater's service (a build setting).
std::string updaterGroup();

} // namespace updater::service

#endif // UPDATER_SERVICE_NAMED_PIPE_SERVER_H
