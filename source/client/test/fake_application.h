#ifndef CLIENT_TEST_FAKE_APPLICATION_H
#define CLIENT_TEST_FAKE_APPLICATION_H

#include "base/ipc/ipc_channel.h"
#include "base/ipc/ipc_server.h"
#include "base/test/test_process.h"
#include "base/test/scratch_dir.h"
#include "base/test/staged_programs.h"
#include "proto/client_ui.pb.h"

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace client::test {

// Plays the desktop application for the client engine: serves a pipe with the real IpcServer,
// starts a real Pallik process with "--channel_id" naming it, sends orders and waits for the
// client's messages. Pallik gets a temporary folder of its own, so its logs and dumps can be read
// back, and runs at log level 0 unless told otherwise.
//
// Lives on a thread with a TYPE_ASIO message loop, made before it; the waits run that loop.
// Destroying it closes the pipe and ends Pallik when it is still running.
class FakeApplication final : public base::IpcServer::Delegate, public base::IpcChannel::Listener
{
public:
    // Generous: a sanitized client loads every media library at start and checks for leaks at
    // its end, which takes many seconds on a loaded machine. Waits end as soon as their event
    // comes.
    static constexpr std::chrono::milliseconds kDefaultTimeout{60000};

    struct Options
    {
        // Pallik of this build when empty.
        std::string program;
        // False starts the client without the switch.
        bool pass_channel_id = true;
        // False names a pipe that nobody serves.
        bool serve = true;
        // VELMORA_PYX_LOGS for the client.
        std::string log_level = "0";
        // Runs the client as this user instead of ours (then allowed on the pipe), from a copy
        // that user may reach; -1 for ours.
        int uid = -1;
    };

    FakeApplication();
    ~FakeApplication() final;

    // Serves a fresh channel id (unless told not to) and starts the client. False after a log
    // line when either fails.
    bool start(const Options& options);
    bool start() { return start(Options()); }

    // True once the client has connected to the pipe.
    bool waitForConnection(std::chrono::milliseconds timeout = kDefaultTimeout);

    void send(const proto::internal::AppToClientSession& message);
    void sendBytes(base::ByteArray bytes);
    void sendSessionControl(proto::internal::ClientSessionControl::Action action,
                            proto::SessionType session_type);
    void sendOffer(const proto::ConnectionOffer& offer);

    // The next message from the client, or none when none came in time or the pipe has closed.
    std::optional<proto::internal::ClientSessionToApp> waitForMessage(
        std::chrono::milliseconds timeout = kDefaultTimeout);
    // Messages of the client received so far and not yet taken.
    std::vector<proto::internal::ClientSessionToApp> takeMessages();
    // Pipe messages that were no ClientSessionToApp.
    int invalidMessageCount() const { return invalid_messages_; }

    // Runs the loop until |done| answers true, checked after each event of the pipe, or until
    // |timeout|. Answers the last value of |done|.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = kDefaultTimeout);

    bool isConnected() const { return channel_ != nullptr; }
    // True once the client closed the pipe (or the pipe broke).
    bool isDisconnected() const { return disconnected_; }

    // Closes the pipe, which tells the client to end.
    void closePipe();

    // The client's exit code once it ended, -1 after a signal or when it did not end in time.
    int waitForExit(std::chrono::milliseconds timeout = kDefaultTimeout);
    pid_t pid() const;

    const std::wstring& channelId() const { return channel_id_; }
    // The client's temporary folder; its logs and dumps go to its sub-folder "Orvinta".
    std::string tempFolder() const { return temp_.path(); }
    // The client's log files, oldest first, joined.
    std::string logText() const;
    // Polls the log until it holds |text|.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = kDefaultTimeout);
    // The crash dumps of the client's log folder.
    std::vector<std::string> dumpFiles() const;
    // What the client wrote to its standard output and error.
    std::string outputText() const;

    // base::IpcServer::Delegate.
    void onNewConnection(std::unique_ptr<base::IpcChannel> channel) final;
    void onErrorOccurred() final;

    // base::IpcChannel::Listener.
    void onIpcDisconnected() final;
    void onIpcMessageReceived(const base::ByteArray& buffer) final;

private:
    struct Run;

    void onEvent();
    std::vector<std::string> clientFiles(const std::string& suffix) const;

    base::test::ScratchDir temp_;
    // The programs another user runs; they outlive the client's process.
    base::test::StagedPrograms staged_;
    std::string program_name_;
    std::wstring channel_id_;
    std::unique_ptr<base::IpcServer> server_;
    std::unique_ptr<base::IpcChannel> channel_;
    std::unique_ptr<base::test::TestProcess> process_;
    std::deque<proto::internal::ClientSessionToApp> messages_;
    int invalid_messages_ = 0;
    bool disconnected_ = false;
    std::shared_ptr<Run> run_;

    FakeApplication(const FakeApplication&) = delete;
    FakeApplication& operator=(const FakeApplication&) = delete;
};

// A frame block of the client mapped read-only, as the application maps it by the id it was
// told.
class MappedBlock
{
public:
    ~MappedBlock();

    // Null when the block does not exist or cannot be mapped.
    static std::unique_ptr<MappedBlock> open(int id);

    const uint8_t* data() const { return static_cast<const uint8_t*>(data_); }
    size_t size() const { return size_; }

private:
    MappedBlock(const void* data, size_t size);

    const void* data_;
    size_t size_;

    MappedBlock(const MappedBlock&) = delete;
    MappedBlock& operator=(const MappedBlock&) = delete;
};

// The POSIX name of the client's frame block |id| ("/orvinta_remoting_<id>").
std::string sharedBufferName(int id);

// The Pallik program built beside the tests.
std::string pallikPath();

// A message of the client as a short text for tables of expected messages:
//   "state <session type> <CONNECTION_STATE_...> <NET_ERROR_...>"
//   "statistics"
//   "buffer create", "buffer release", "frame <width>x<height> stride <stride>", "updated",
//   "config request", "cursor shape", "cursor position", "input state", "screen list"
//   "file manager <type> <status>" (proto::internal::FileTaskType and FileTaskStatus numbers)
std::string describe(const proto::internal::ClientSessionToApp& message);

} // namespace client::test

#endif // CLIENT_TEST_FAKE_APPLICATION_H
