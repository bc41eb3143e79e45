#ifndef BASE_IPC_WIN_NAMED_PIPE_WIN_H
#define BASE_IPC_WIN_NAMED_PIPE_WIN_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// Named pipes are Unix-domain stream sockets in one directory that the processes of the system
// share: "\\.\pipe\orvinta.<id>" is "<ipc dir>/orvinta.<id>". <ipc dir> is $ORVINTA_IPC_DIR
// when set; else $ORVINTA_ROOT/run/orvinta-ipc, which only root creates (mode 1777, like the X11
// socket directory), used when it exists or when we are root; else, for a user on a machine
// without the root service, a private folder (mode 0700): $XDG_RUNTIME_DIR/orvinta-ipc when the
// user's runtime folder is sound, else <home>/.orvinta-ipc when the user's home folder is one
// only the user may write, else /tmp/.orvinta-ipc-<uid>. A private folder that another user
// made first (only the last can be) is never used: the process says so once in its log.

namespace base::win {

// The pipe-name prefix that every pipe of the system shares.
inline constexpr wchar_t kPipeNamePrefix[] = L"\\\\.\\pipe\\orvinta.";

// The rule a socket directory follows.
enum class IpcDirectoryKind
{
    CONFIGURED, // $ORVINTA_IPC_DIR: made mode 1777 when missing; owned by root or by us
    SHARED,     // $ORVINTA_ROOT/run/orvinta-ipc: made by root only, owned by root, mode 1777
    PRIVATE     // $XDG_RUNTIME_DIR/orvinta-ipc, <home>/.orvinta-ipc or /tmp/.orvinta-ipc-<uid>:
                // owned by its user, 0700
};

struct IpcDirectory
{
    std::string path;
    IpcDirectoryKind kind;
};

// The directory that holds the sockets, for this process.
IpcDirectory ipcDirectoryChoice();
std::string ipcDirectory();

// Creates the directory when missing and its rule allows us to, and checks that it is safe to
// use: a real directory (not a link) with the owner and mode of its rule, and sticky whenever
// others may write to it. Logs and answers false otherwise.
bool ensureIpcDirectory(const IpcDirectory& directory);

// The socket path of a full pipe name. Answers nullopt (after a log line) when the name does not
// start with the pipe-name prefix, its id could leave the directory or does not fit a socket
// address, or the directory is a private one that is not ours.
std::optional<std::string> pipeSocketPath(const std::wstring& pipe_name);

struct PeerCredentials
{
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// The credentials of the process at the other end of a connected socket, as the kernel recorded
// them when the connection was made. Answers false with errno set on failure.
bool peerCredentials(int socket_fd, PeerCredentials* credentials);

// The login session of a process (base/win/login_session_win.h). Answers false when the process
// does not exist.
bool processSessionId(pid_t pid, uint32_t* session_id);

// Gives a connected socket the buffer sizes of a pipe instance (512 KiB each way). The kernel may
// cap them; that only costs throughput.
void setPipeBufferSizes(int socket_fd);

// What sits at a pipe's socket path.
enum class ExistingSocket
{
    NONE,   // nothing
    STALE,  // a socket nobody listens on, which we may remove (ours, or any when we are root)
    LIVE,   // a socket a server listens on
    FOREIGN // anything else, or a stale socket of another user
};
ExistingSocket probeExistingSocket(const std::string& path);

// The owner of the file at |path| when it is not a folder and belongs to neither root nor us;
// nullopt otherwise.
std::optional<uid_t> foreignFileOwner(const std::string& path);

// Identifies one socket file, so that its creator removes it only while it is still the same
// file.
struct SocketFileId
{
    dev_t device = 0;
    ino_t inode = 0;
};

// Makes the listening socket of a pipe at |path| so that no client ever reaches it with wider
// access than it is meant to have: bound under a temporary name in the IPC directory, given
// |mode| and, when |peer_uid| names another user than ours, that user as owner, listening with
// room for |backlog| waiting clients, and only then linked under |path|. A process that may not
// give files away (not root) gives the socket mode 0666 instead, and the check of each client's
// credentials alone keeps others out. With |replace|, a file (not a folder) at |path| is replaced
// in the same step; otherwise the call fails when anything is there. Answers the descriptor and
// the file's identity, or -1 with errno set.
int createPipeSocket(const std::string& path, mode_t mode, std::optional<uid_t> peer_uid,
                     int backlog, bool replace, SocketFileId* id);

// Removes the socket file at |path| if it is still the one |id| names.
void removePipeSocket(const std::string& path, const SocketFileId& id);

// Connects a blocking stream socket to |path|, waiting at most |timeout_ms| while the server's
// queue of waiting connections is full. Answers the connected descriptor (close-on-exec), or -1
// with errno set (EAGAIN when the wait ran out).
int connectSocket(const std::string& path, int timeout_ms);

} // namespace base::win

#endif // BASE_IPC_WIN_NAMED_PIPE_WIN_H
