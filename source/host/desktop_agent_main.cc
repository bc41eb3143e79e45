/*
 * Runs the desktop agent from its entry function to its end. The entry brings up logging, the
 * crash handler, COM and the command line, logs a report on the machine, the login session and the
 * environment, and goes on only if the channel_id switch is present. A DesktopProcess then starts
 * three worker threads, hands their runners to the session agent and connects it to the pipe,
 * while the main thread runs its message loop. When the agent reports its end, the process object
 * gives up the agent and the runners, which lets the loop quit and the entry return.
 */
#include "host/desktop_agent_main.h"

#include "base/build_version.h"
#include "base/command_line.h"
#include "base/crash_dump.h"
#include "base/desktop/win/dxgi_win.h"
#include "base/environment.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"
#include "base/sys_info_win.h"
#include "base/system_error.h"
#include "base/threading/auto_task_runner.h"
#include "base/threading/thread.h"
#include "base/win/login_session_win.h"
#include "base/win/scoped_com_initializer.h"
#include "base/win/session_info.h"

#include <pwd.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <string>

namespace host {

DesktopProcess::DesktopProcess(std::shared_ptr<base::TaskRunner> main_task_runner)
    : main_task_runner_(std::move(main_task_runner))
{}

DesktopProcess::~DesktopProcess() = default;

void DesktopProcess::start(std::u16string_view channel_id)
{
    // Each worker thread is created with the main runner, so that runner must still be held here.
    // onAgentFinished() gives it up, which is why start() cannot be called again afterwards.
    capture_task_runner_ =
        base::Thread::createWithType(main_task_runner_, base::MessageLoop::TYPE_DEFAULT);
    input_task_runner_ =
        base::Thread::createWithType(main_task_runner_, base::MessageLoop::TYPE_ASIO);
    pipe_task_runner_ =
        base::Thread::createWithType(main_task_runner_, base::MessageLoop::TYPE_ASIO);

    // The agent receives all four runners at construction, so the threads have to exist before it
    // does.
    agent_ = std::make_shared<DesktopSessionAgent>(main_task_runner_, capture_task_runner_,
                                                   input_task_runner_, pipe_task_runner_);
    agent_->connectChannel(this, channel_id);
}

// Takes apart what start() built. A repeated call does nothing: the agent pointer is null by then,
// and resetting an empty shared_ptr has no effect.
void DesktopProcess::onAgentFinished()
{
    if (agent_)
    {
        // stop() has to come before reset(), which gives up this object's only way to reach the
        // agent.
        agent_->stop();
        agent_.reset();
    }

    main_task_runner_.reset();
    capture_task_runner_.reset();
    input_task_runner_.reset();
    pipe_task_runner_.reset();
}

namespace {

constexpr int kMegabyteShift = 20;
constexpr char kRule[] = "#####################################################";
// The user part of the x86-64 address space (47 bits), which the virtual-memory lines count.
constexpr uint64_t kUserAddressSpace = uint64_t{1} << 47;

// The shift divides by 1,048,576 and drops the remainder: 1,572,864 bytes (1.5 MB) come out as 1.
uint64_t megabytes(uint64_t bytes)
{
    return bytes >> kMegabyteShift;
}

// Bytes of address space the process has mapped (VmSize), 0 when unknown.
uint64_t mappedBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        // The line has the form "VmSize:    2048 kB". The label is 7 characters long, and stoull()
        // skips the blanks before the number and stops at the unit, so this example gives 2048 *
        // 1024 = 2,097,152 bytes.
        if (line.starts_with("VmSize:"))
            return std::stoull(line.substr(7)) * 1024;
    }
    // Reached when the file cannot be opened or has no such line. logMemory() then logs a free
    // figure equal to the total.
    return 0;
}

void logMemory()
{
    struct sysinfo info;
    if (::sysinfo(&info) != 0)
    {
        // errno is taken over straight after the failed call, before another library call can
        // change it.
        base::setLastErrorFromErrno();
        PLOG(WARNING) << "GlobalMemoryStatusEx failed";
        return;
    }

    // sysinfo() counts memory in blocks of mem_unit bytes. With a unit of 4096, a totalram of
    // 262,144 is 1,073,741,824 bytes, logged as 1024MB.
    const uint64_t unit = info.mem_unit;
    LOG(INFO) << "Total physical memory: " << megabytes(info.totalram * unit)
              << "MB (free: " << megabytes(info.freeram * unit) << "MB)";
    LOG(INFO) << "Total page file: " << megabytes(info.totalswap * unit)
              << "MB (free: " << megabytes(info.freeswap * unit) << "MB)";
    // The total is the constant 2^47 >> 20 = 134,217,728MB; only the free part varies, with what
    // this process has mapped.
    LOG(INFO) << "Total virtual memory: " << megabytes(kUserAddressSpace)
              << "MB (free: " << megabytes(kUserAddressSpace - mappedBytes()) << "MB)";
}

// Answers the factory, which lives until the entry function returns.
std::shared_ptr<base::win::DxgiFactory1> logVideoAdapters()
{
    LOG(INFO) << "Video adapters";
    LOG(INFO) << kRule;

    std::shared_ptr<base::win::DxgiFactory1> factory;
    const base::win::HRESULT result = base::win::createDxgiFactory1(&factory);
    // A negative HRESULT means failure. The pointer is tested as well because the loop below
    // dereferences it.
    if (result < 0 || !factory)
    {
        LOG(INFO) << "CreateDXGIFactory failed: "
                  << base::systemErrorText(static_cast<uint32_t>(result));
    }
    else
    {
        std::shared_ptr<base::win::DxgiAdapter> adapter;
        // The first negative result ends the list. An adapter that is missing or cannot be
        // described is skipped alone: continue still advances the index, so the loop moves on to
        // the next one.
        for (uint32_t index = 0; factory->enumAdapters(index, &adapter) >= 0; ++index)
        {
            base::win::DXGI_ADAPTER_DESC desc;
            if (!adapter || adapter->getDesc(&desc) < 0)
                continue;
            // The X server names no memory figures for its screens.
            LOG(INFO) << base::utf8FromWide(desc.description) << " (video memory: 0MB"
                      << ", system memory: 0MB, shared memory: 0MB)";
        }
    }

    LOG(INFO) << kRule;
    // Null when the creation failed, so a caller that wants to use the factory must test it.
    return factory;
}

void logSession()
{
    uint32_t session_id = 0;
    // A failure here or in the session lookup costs only the session lines; the user, console
    // session and computer name below are logged either way.
    if (!base::win::processIdToSessionId(::getpid(), &session_id))
    {
        base::setLastErrorFromErrno();
        PLOG(WARNING) << "ProcessIdToSessionId failed";
    }
    else
    {
        base::win::SessionInfo session_info(session_id);
        if (!session_info.isValid())
        {
            LOG(WARNING) << "Unable to get session info";
        }
        else
        {
            LOG(INFO) << "Process session ID: " << session_id;
            LOG(INFO) << "Running in user session: '" << session_info.userName() << "'";
            LOG(INFO) << "Session connect state: "
                      << base::win::SessionInfo::connectStateToString(session_info.connectState());
            LOG(INFO) << "WinStation name: '" << session_info.winStationName() << "'";
            LOG(INFO) << "Domain name: '" << session_info.domain() << "'";
        }
    }

    std::string user_name;
    if (const passwd* user = ::getpwuid(::geteuid()))
    {
        // The entry belongs to the C library and a later lookup may overwrite it, so the name is
        // copied at once. The lookup goes by the effective user, whose rights the process acts
        // with.
        user_name = user->pw_name;
    }
    else
    {
        base::setLastErrorFromErrno();
        PLOG(WARNING) << "GetUserNameW failed";
    }
    // After a failed lookup the name is empty and the line still appears, with nothing between the
    // quotes.
    LOG(INFO) << "Running as user: '" << user_name << "'";
    LOG(INFO) << "Active console session ID: " << base::win::activeConsoleSessionId();
    LOG(INFO) << "Computer name: '" << base::SysInfo::computerName() << "'";
}

std::shared_ptr<base::win::DxgiFactory1> writeSystemReport()
{
    // The reference is to the process-wide command line, so CommandLine::init() must have run
    // before this function is called.
    const base::CommandLine& command_line = *base::CommandLine::forCurrentProcess();

    LOG(INFO) << "Version: " << base::kBuildVersion;
    LOG(INFO) << "Git branch: " << base::kBuildGitBranch;
    LOG(INFO) << "Git commit: " << base::kBuildGitCommit;
    LOG(INFO) << "Command line: " << base::utf8FromWide(command_line.commandLineString());
    LOG(INFO) << "OS: " << base::SysInfo::operatingSystemName()
              << " (version: " << base::SysInfo::operatingSystemVersion()
              << " arch: " << base::SysInfo::operatingSystemArchitecture() << ")";
    LOG(INFO) << "CPU: " << base::SysInfo::processorName()
              << " (vendor: " << base::SysInfo::processorVendor() << " packages: "
              << base::SysInfo::processorRelationCount(base::SysInfo::RelationProcessorPackage)
              << " cores: "
              << base::SysInfo::processorRelationCount(base::SysInfo::RelationProcessorCore)
              << " threads: " << ::sysconf(_SC_NPROCESSORS_ONLN) << ")";

    logMemory();
    std::shared_ptr<base::win::DxgiFactory1> factory = logVideoAdapters();
    logSession();

    LOG(INFO) << "Environment variables";
    LOG(INFO) << kRule;
    for (const auto& [name, value] : base::environmentVariables())
        LOG(INFO) << name << ": " << value;
    LOG(INFO) << kRule;

    return factory;
}

// Shuts logging down when it was started, whichever way the entry function leaves.
class ScopedLogging
{
public:
    ScopedLogging() : started_(base::initLogging(base::LoggingSettings())) {}
    ~ScopedLogging()
    {
        if (started_)
            base::shutdownLogging();
    }

private:
    const bool started_;
};

} // namespace

} // namespace host

void desktopAgentMain(int /* argc */, const char* /* argv */[])
{
    try
    {
        // Declared first and therefore destroyed last, so that everything below can still log
        // while it is being torn down.
        host::ScopedLogging logging;
        base::installCrashDumpHandler(L"Dorsk");

        // Declared before the DXGI factory, so the factory is released while COM is still
        // initialized on this thread.
        base::win::ScopedComInitializer com_initializer(
            base::win::ScopedComInitializer::Apartment::SINGLE_THREADED);
        CHECK(com_initializer.isSucceeded());

        base::CommandLine::init();
        // Nothing below reads the factory; the variable keeps it alive until the function returns.
        const std::shared_ptr<base::win::DxgiFactory1> dxgi_factory = host::writeSystemReport();

        const base::CommandLine& command_line = *base::CommandLine::forCurrentProcess();
        // Tested only after the report, so that a start without the switch still leaves the report
        // in the log. No thread or message loop exists yet at this point.
        if (!command_line.hasSwitch(L"channel_id"))
        {
            LOG(ERROR) << "Parameter channel_id is not specified";
            return;
        }

        base::MessageLoop message_loop(base::MessageLoop::TYPE_WIN);
        // This runner wraps the loop's own runner and carries the loop's quit closure, so its
        // lifetime decides how long run() goes on.
        std::shared_ptr<base::TaskRunner> main_task_runner = std::make_shared<base::AutoTaskRunner>(
            message_loop.taskRunner(), message_loop.quitClosure());

        // The runner is moved, not copied: a reference left in this function would outlive run()
        // and keep the loop from quitting.
        auto process = std::make_unique<host::DesktopProcess>(std::move(main_task_runner));
        // start() takes a view. The converted string is a temporary that lives until the call has
        // returned, so the view is valid throughout start() but not beyond it.
        process->start(base::utf16FromWide(command_line.switchValue(L"channel_id")));

        message_loop.run();
        // The process object goes while the message loop still exists.
        process.reset();
    }
    catch (const std::exception& error)
    {
        LOG(ERROR) << "Exception in main: " << error.what();
    }
}
