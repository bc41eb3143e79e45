/*
 * Stands in for the application that starts a client process and talks to it over a pipe. start()
 * opens the pipe server, then launches the client with the channel id; the connection, incoming
 * messages and a disconnect arrive as callbacks that update the state and call onEvent(). Waits on
 * that state go through runUntil(), which runs the current message loop until an event makes its
 * condition true or the time is up. Logs, dumps and output are read from the temporary folder
 * given to the client.
 */
#include "client/test/fake_application.h"

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"
#include "base/task_runner.h"
#include "base/test/test_loop.h"
#include "base/ipc/win/file_mapping_win.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace client::test {

namespace {

namespace fs = std::filesystem;

constexpr char kEnvProgram[] = "/usr/bin/env";
constexpr char kSetprivProgram[] = "/usr/bin/setpriv";

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readWholeFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

// One run of the loop inside runUntil(); the events check |done| and end it early.
struct FakeApplication::Run
{
    std::function<bool()> done;
    std::function<void()> quit;
    // Cleared by whichever ends the wait first, the event or the timer, so that quit is called at
    // most once per run.
    bool active = true;
};

std::string pallikPath()
{
    return ORVINTA_PALLIK_PATH;
}

// Gives a short text for a message, testing the outer kinds in order. A frame 800 wide and 600
// high with stride 3200 reads "frame 800x600 stride 3200"; payloads without a text of their own
// show their case number.
std::string describe(const proto::internal::ClientSessionToApp& message)
{
    if (message.has_common())
    {
        const proto::internal::ClientSessionCommon& common = message.common();
        if (common.has_client_session_state())
        {
            const proto::internal::ClientSessionState& state = common.client_session_state();
            return "state " + std::to_string(state.session_type()) + " " +
                   proto::ConnectionState_Name(state.server_connection_state().state()) + " " +
                   proto::NetError_Name(state.server_connection_state().error());
        }
        if (common.has_session_statistics())
            return "statistics";
        return "common " + std::to_string(common.payload_case());
    }
    if (message.has_desktop_manager_to_window())
    {
        using Window = proto::internal::DesktopManagerToWindow;
        const Window& window = message.desktop_manager_to_window();
        switch (window.payload_case())
        {
            case Window::kCursorPosition:
                return "cursor position";
            case Window::kCursorShape:
                return "cursor shape";
            case Window::kInputState:
                return "input state";
            case Window::kScreenList:
                return "screen list";
            case Window::kSharedVideoBuffer:
                // Whatever type is not CREATE is described as a release.
                return window.shared_video_buffer().type() ==
                               proto::internal::SharedVideoBuffer::CREATE
                           ? "buffer create"
                           : "buffer release";
            case Window::kSharedVideoFrame:
            {
                const proto::internal::SharedVideoFrame& frame = window.shared_video_frame();
                return "frame " + std::to_string(frame.width()) + "x" +
                       std::to_string(frame.height()) + " stride " + std::to_string(frame.stride());
            }
            case Window::kVideoBufferUpdated:
                return "updated";
            case Window::kConfigRequest:
                return "config request";
            case Window::kVideoFrameError:
            {
                const proto::internal::VideoFrameError& error = window.video_frame_error();
                return "frame error " +
                       proto::internal::VideoFrameError::Reason_Name(error.reason()) + " " +
                       std::to_string(error.width()) + "x" + std::to_string(error.height());
            }
            default:
                return "desktop manager " + std::to_string(window.payload_case());
        }
    }
    if (message.has_file_manager_to_window())
    {
        const proto::internal::FileManagerToWindow& report = message.file_manager_to_window();
        return "file manager " + std::to_string(report.type()) + " " +
               std::to_string(report.status());
    }
    return "empty";
}

MappedBlock::MappedBlock(const void* data, size_t size) : data_(data), size_(size) {}

MappedBlock::~MappedBlock()
{
    if (data_)
        base::win::unmapViewOfFile(const_cast<void*>(data_), size_);
}

// static
std::unique_ptr<MappedBlock> MappedBlock::open(int id)
{
    const std::string name = sharedBufferName(id);
    size_t size = 0;
    // Pallik runs as the application's own user, so the block is ours.
    const int fd = base::win::openFileMapping(name, ::getuid(), &size);
    if (fd < 0)
        return nullptr;
    // The descriptor is closed straight after the mapping attempt, whether it worked or not. The
    // block keeps the view and its size, and its destructor needs both to unmap.
    void* data = base::win::mapViewOfFile(fd, size, false);
    ::close(fd);
    if (!data)
        return nullptr;
    return std::unique_ptr<MappedBlock>(new MappedBlock(data, size));
}

std::string sharedBufferName(int id)
{
    return base::win::fileMappingObjectName(L"Global\\orvinta_remoting_" + std::to_wstring(id))
        .value_or(std::string());
}

FakeApplication::FakeApplication() = default;

FakeApplication::~FakeApplication()
{
    // The pipe goes first, with its listener cleared, so that no channel event reaches this object
    // while the rest is torn down.
    closePipe();
    if (server_)
        server_->stop();
    // The process (if still running) is ended by its owner.
    process_.reset();
}

bool FakeApplication::start(const Options& options)
{
    if (temp_.path().empty())
        return false;

    std::string program = options.program.empty() ? pallikPath() : options.program;
    // A negative uid runs the client as the current user. Otherwise the path returned by staging
    // replaces the original one, and an empty path means that staging failed.
    if (options.uid >= 0)
    {
        program = staged_.stage(program).string();
        if (program.empty())
            return false;
    }
    // Taken after staging, because clientFiles() finds the client's files by the name of the
    // program that is really started.
    program_name_ = fs::path(program).filename().string();
    // Created even when nothing is served, so a test can pass the client an id that this object
    // does not listen on.
    channel_id_ = base::IpcServer::createUniqueId();

    if (options.serve)
    {
        // The server must listen before the process starts, or the client could look for a pipe
        // that does not exist yet. The expected peer uid is set before listening for the same
        // reason.
        server_ = std::make_unique<base::IpcServer>();
        if (options.uid >= 0)
            server_->setPeerUid(static_cast<uint32_t>(options.uid));
        if (!server_->start(channel_id_, this))
        {
            LOG(ERROR) << "The fake application cannot serve its pipe";
            return false;
        }
    }

    // The client's own temporary folder: its logs land in "<folder>/Orvinta". The tests count
    // the client's lines, repeats included, so none is folded.
    std::vector<std::string> argv = {kEnvProgram, "TMPDIR=" + temp_.path(),
                                     "VELMORA_PYX_LOGS=" + options.log_level,
                                     "ORVINTA_LOG_EVERY_LINE=1"};
    // For uid 1001 the command becomes env with its variables, then setpriv --reuid=1001
    // --regid=1001 --clear-groups, then the program. The folder is opened to other users because
    // the client must create its logs there under that uid. setpriv refuses --regid without a
    // choice about the supplementary groups, hence --clear-groups.
    if (options.uid >= 0)
    {
        ::chmod(temp_.path().c_str(), 0777);
        const std::string id = std::to_string(options.uid);
        argv.insert(argv.end(),
                    {kSetprivProgram, "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    // The program has to follow the env and setpriv arguments, since each of those tools runs the
    // rest of the line as its command.
    argv.push_back(program);
    if (options.pass_channel_id)
        argv.push_back("--channel_id=" + base::utf8FromWide(channel_id_));

    process_ = base::test::TestProcess::start(argv, temp_.file("output.txt"));
    return process_ != nullptr;
}

bool FakeApplication::waitForConnection(std::chrono::milliseconds timeout)
{
    return runUntil([this]() { return channel_ != nullptr; }, timeout);
}

void FakeApplication::send(const proto::internal::AppToClientSession& message)
{
    // A message with no fields set serializes to zero bytes. The serializing step is then skipped,
    // but the empty buffer is still sent.
    base::ByteArray buffer(message.ByteSizeLong());
    if (!buffer.empty())
        message.SerializeToArray(buffer.data(), static_cast<int>(buffer.size()));
    sendBytes(std::move(buffer));
}

void FakeApplication::sendBytes(base::ByteArray bytes)
{
    if (channel_)
        channel_->send(std::move(bytes));
    else
        LOG(ERROR) << "The fake application has no pipe to send on";
}

void FakeApplication::sendSessionControl(proto::internal::ClientSessionControl::Action action,
                                         proto::SessionType session_type)
{
    proto::internal::AppToClientSession message;
    proto::internal::ClientSessionControl* control =
        message.mutable_common()->mutable_client_session_control();
    control->set_action(action);
    control->set_session_type(session_type);
    send(message);
}

void FakeApplication::sendOffer(const proto::ConnectionOffer& offer)
{
    proto::internal::AppToClientSession message;
    message.mutable_common()->mutable_connection_offer()->CopyFrom(offer);
    send(message);
}

std::optional<proto::internal::ClientSessionToApp> FakeApplication::waitForMessage(
    std::chrono::milliseconds timeout)
{
    // A client that has closed its pipe sends nothing more: no waiting for it.
    if (!runUntil([this]() { return !messages_.empty() || disconnected_; }, timeout) ||
        messages_.empty())
    {
        // Reached on a timeout, or after a disconnect with nothing stored. Messages that came
        // before the disconnect are still handed out one by one.
        return std::nullopt;
    }
    proto::internal::ClientSessionToApp message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

std::vector<proto::internal::ClientSessionToApp> FakeApplication::takeMessages()
{
    std::vector<proto::internal::ClientSessionToApp> taken(
        std::make_move_iterator(messages_.begin()), std::make_move_iterator(messages_.end()));
    messages_.clear();
    return taken;
}

bool FakeApplication::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // A condition that already holds returns without running the loop, so events that came before
    // the call are not missed.
    if (done())
        return true;

    base::MessageLoop* loop = base::MessageLoop::current();
    CHECK(loop);

    // Shared with the timer task, which cannot be withdrawn and may fire long after this call. If
    // a 60 second wait is met after 2 seconds, the task runs later, finds the run inactive and
    // leaves a newer wait alone.
    auto run = std::make_shared<Run>();
    run->done = done;
    run->quit = loop->quitClosure();
    run_ = run;

    loop->taskRunner()->postDelayedTask(
        [run]() {
            if (!run->active)
                return;
            run->active = false;
            run->quit();
        },
        timeout);
    loop->run();

    run->active = false;
    run_.reset();
    // Asked again rather than remembered, so the result is right even if the condition became true
    // just as the timer ended the loop.
    return done();
}

void FakeApplication::onEvent()
{
    // Events outside a wait, or after the wait has been ended, change nothing here; the state they
    // stored is seen by the next runUntil().
    if (!run_ || !run_->active || !run_->done())
        return;
    run_->active = false;
    run_->quit();
}

void FakeApplication::closePipe()
{
    if (!channel_)
        return;
    // With the listener cleared, this side's own close is not recorded as a disconnect. A later
    // waitForMessage() with nothing stored therefore runs to its timeout.
    channel_->setListener(nullptr);
    channel_.reset();
}

int FakeApplication::waitForExit(std::chrono::milliseconds timeout)
{
    // Gives -1 when no process was started.
    return process_ ? process_->waitForExit(timeout) : -1;
}

pid_t FakeApplication::pid() const
{
    return process_ ? process_->pid() : -1;
}

std::vector<std::string> FakeApplication::clientFiles(const std::string& suffix) const
{
    std::vector<std::string> files;
    std::error_code error;
    // The error code overload turns a folder that does not exist yet into an empty list instead of
    // an exception.
    for (const auto& entry : fs::directory_iterator(temp_.file("Orvinta"), error))
    {
        const std::string name = entry.path().filename().string();
        // With program name "app" and suffix ".log", "app-1.log" is kept while "app-1.dmp" and
        // "other-1.log" are passed over.
        if (name.starts_with(program_name_ + "-") && name.ends_with(suffix))
            files.push_back(entry.path().string());
    }
    // Named by time stamp and counter, so the name orders them.
    std::sort(files.begin(), files.end());
    return files;
}

std::string FakeApplication::logText() const
{
    std::string text;
    for (const std::string& file : clientFiles(".log"))
        text += readWholeFile(file);
    return text;
}

bool FakeApplication::waitForLog(const std::string& text, std::chrono::milliseconds timeout)
{
    // A new log line raises no event on this object, so runUntil() would not notice it before its
    // timeout. The check rereads the log files each time it is made.
    return base::test::runLoopUntil([&]() { return logText().find(text) != std::string::npos; },
                                    timeout);
}

std::vector<std::string> FakeApplication::dumpFiles() const
{
    return clientFiles(".dmp");
}

std::string FakeApplication::outputText() const
{
    return readWholeFile(temp_.file("output.txt"));
}

void FakeApplication::onNewConnection(std::unique_ptr<base::IpcChannel> channel)
{
    // The first connection is kept; the second channel is destroyed when this call returns.
    if (channel_)
    {
        LOG(ERROR) << "A second client connected to the fake application";
        return;
    }
    channel_ = std::move(channel);
    // The listener is set before the channel resumes, so that the first messages have a receiver.
    channel_->setListener(this);
    channel_->resume();
    onEvent();
}

void FakeApplication::onErrorOccurred()
{
    LOG(ERROR) << "The fake application's pipe server failed";
}

void FakeApplication::onIpcDisconnected()
{
    // Set before onEvent(), so that a waitForMessage() in progress sees the disconnect and stops
    // waiting.
    disconnected_ = true;
    // Destroyed later: the channel is still reporting.
    if (base::MessageLoop* loop = base::MessageLoop::current())
        loop->taskRunner()->deleteSoon(std::move(channel_));
    onEvent();
}

void FakeApplication::onIpcMessageReceived(const base::ByteArray& buffer)
{
    proto::internal::ClientSessionToApp message;
    // Bytes that do not parse are counted instead of stored. The event is raised either way, so a
    // wait on the count can end as well.
    if (message.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
        messages_.push_back(std::move(message));
    else
        ++invalid_messages_;
    onEvent();
}

} // namespace client::test
