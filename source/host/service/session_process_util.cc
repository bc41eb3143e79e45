#include "host/service/session_process_util.h"

#include "base/command_line.h"
#include "base/desktop/desktop_backend.h"
#include "base/files/base_paths.h"
#include "base/logging.h"
#include "base/process.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "base/task_runner.h"
#include "base/win/access_token_win.h"
#include "base/win/login_session_win.h"
#include "base/win/session_environment_win.h"
#include "base/win/user_process_win.h"
#include "base/wayland/compositor_interfaces.h"
#include "base/wayland/session_bus.h"
#include "base/wayland/wayland_desktop_backend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace host {

namespace {

// The product's machine-wide settings that an agent needs to meet the service (the pipe folder
// and the installation root) and to keep its logs where the service keeps its own. Machine-wide
// variables reach every new environment, so they follow the service into the agent's.
constexpr const char* kInheritedVariables[] = {
    "ORVINTA_ROOT",
    "ORVINTA_IPC_DIR",
    "TMPDIR",
    "VELMORA_PYX_LOGS",
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitized build's agents run under the settings its service was given, so that what the
    // tests ask of the sanitizers holds for every program.
    "ASAN_OPTIONS",
    "LSAN_OPTIONS",
    "UBSAN_OPTIONS",
    "TSAN_OPTIONS",
#endif
};

void addInheritedVariables(base::win::EnvironmentBlock* block)
{
    for (const char* name : kInheritedVariables)
    {
        if (const char* value = std::getenv(name))
            block->entries.push_back(std::string(name) + "=" + value);
    }
}

bool startProcessWithToken(base::win::HANDLE token, const base::CommandLine& command_line,
                           const base::win::SessionEnvironment* session_environment,
                           AgentProcessInfo* process)
{
    base::win::EnvironmentBlock environment;
    if (!(session_environment
              ? base::win::createEnvironmentBlock(token, *session_environment, &environment)
              : base::win::createEnvironmentBlock(token, &environment)))
    {
        PLOG(WARNING) << "CreateEnvironmentBlock failed";
        return false;
    }
    addInheritedVariables(&environment);

    const std::filesystem::path program = command_line.program();
    if (!isTrustedAgentProgram(program))
    {
        base::setSystemError(EACCES);
        PLOG(WARNING) << "CreateProcessAsUserW failed";
        return false;
    }

    std::vector<std::string> argv;
    for (const std::wstring& argument : command_line.argv())
        argv.push_back(base::utf8FromWide(argument));

    base::win::ProcessInformation information;
    if (!base::win::createProcessAsUser(
            token, program.string(), argv, &environment, std::string(),
            base::win::CREATE_UNICODE_ENVIRONMENT | base::win::HIGH_PRIORITY_CLASS, &information))
    {
        PLOG(WARNING) << "CreateProcessAsUserW failed";
        return false;
    }

    base::win::TokenIdentity identity;
    base::win::getTokenIdentity(token, &identity);

    process->process = std::move(information.process);
    process->process_id = information.process_id;
    process->user_id = identity.uid;
    return true;
}

// Refuses the sessions no agent may be started in.
bool isAgentSession(uint32_t session_id)
{
    if (session_id == base::win::kInvalidSessionId)
    {
        LOG(WARNING) << "An attempt to start a process in an INVALID session";
        return false;
    }
    if (session_id == base::win::kServicesSessionId)
    {
        LOG(WARNING) << "An attempt to start a process in an SERVICES session";
        return false;
    }
    return true;
}

} // namespace

bool isWaylandSession(uint32_t session_id)
{
    base::win::LoginSession session;
    if (!base::win::queryLoginSession(session_id, &session))
        return false;
    const base::win::SessionEnvironment environment =
        base::win::sessionEnvironment(session, base::win::xauthorityCopyFolder());
    return environment.wayland;
}

namespace {

// The program that asks a user's session bus, beside the running program.
constexpr char kSessionBusCheckProgram[] = "orvinta-bus-check";
// Its exit codes besides 0 (served) and 1 (the bus could not be asked): 2, it did not take its
// command line; 3, the address or the runtime folder was refused.
constexpr int kSessionBusCheckUsage = 2;
constexpr int kSessionBusCheckRefused = 3;
// What the check's lines start with, which the service's own lines do not repeat.
constexpr std::string_view kSessionBusCheckPrefix = "orvinta-bus-check: ";
// A check's output is a few service names; more is not read.
constexpr size_t kSessionBusCheckOutputLimit = size_t{64} * 1024;

// How often one session is read: up to kSessionReadBurst times at once (an application's connect
// starts two agents and checks a viewer or two), then once every kSessionReadInterval. Reading is
// bounded (base/win/session_environment_win.h) and done on a thread of the session's own, so what
// a user spends by connecting without end is that thread's time, a few reads a second.
constexpr int kSessionReadBurst = 8;
constexpr std::chrono::milliseconds kSessionReadInterval{250};

struct SessionBusCheckSettings
{
    std::filesystem::path program;
    std::chrono::milliseconds time_limit = kSessionBusCheckTimeLimit;
};

std::mutex& settingsLock()
{
    static auto* lock = new std::mutex();
    return *lock;
}

// Never destroyed: tests set it from any thread, and checks under way read it.
SessionBusCheckSettings& settings()
{
    static auto* settings = new SessionBusCheckSettings();
    return *settings;
}

// What the session's user is asked through the check program.
struct SessionBusQuestion
{
    uint32_t session_id = 0;
    // Nothing: the caller's own identity (a service that is not root reaches no other user).
    std::optional<base::ProcessIdentity> identity;
    std::string runtime_dir;
    std::string address;
    std::filesystem::path program;
    std::chrono::milliseconds time_limit{0};
};

// What can be decided without the bus (|refusal|), or the question for it.
struct WaylandCheck
{
    std::string refusal;
    std::optional<SessionBusQuestion> question;
};

std::string unaskedBus(const std::string& address, const std::string& why)
{
    return "its desktop is a Wayland one, and its session bus (" + address +
           ") cannot be asked for the compositor's services: " + why;
}

WaylandCheck prepareWaylandCheck(uint32_t session_id, const base::win::LoginSession& session,
                                 const base::win::SessionEnvironment& environment)
{
    WaylandCheck check;
    if (!environment.wayland)
        return check;
    // A backend registered for the session's desktop other than GNOME's takes it as it is.
    const std::optional<base::DesktopBackend::Registration> registration =
        base::DesktopBackend::registrationFor({.display = environment.display,
                                               .wayland_display = environment.wayland_display,
                                               .session_type = "wayland",
                                               .current_desktop = environment.current_desktop});
    if (!base::wayland::WaylandDesktopBackend::needsGnomeServices(registration))
        return check;
    if (environment.bus_address.empty())
    {
        check.refusal =
            "its desktop is a Wayland one, and it has no session bus to reach the compositor's "
            "remote-desktop and screen-cast services through";
        return check;
    }
    // The address is the user's own words: only a socket of the user's runtime folder is
    // taken, and even that is reached by the user's own process alone.
    if (const std::string reason =
            base::wayland::sessionBusRefusal(environment.bus_address, environment.runtime_dir);
        !reason.empty())
    {
        check.refusal = "its desktop is a Wayland one, and its session bus address (" +
                        environment.bus_address + ") is refused: " + reason;
        return check;
    }

    SessionBusQuestion question;
    question.session_id = session_id;
    if (::geteuid() == 0)
    {
        base::win::ScopedHandle token;
        base::win::TokenIdentity identity;
        if (!base::win::wtsQueryUserToken(session_id, &token) ||
            !base::win::getTokenIdentity(token, &identity))
        {
            check.refusal =
                unaskedBus(environment.bus_address,
                           "its user (uid " + std::to_string(session.uid) +
                               ") cannot be run as: " + base::systemErrorText(base::lastError()));
            return check;
        }
        question.identity = base::ProcessIdentity{identity.uid, identity.gid, identity.groups};
    }
    question.runtime_dir = environment.runtime_dir;
    question.address = environment.bus_address;
    {
        std::scoped_lock hold(settingsLock());
        question.program = settings().program;
        question.time_limit = settings().time_limit;
    }
    if (question.program.empty())
        question.program = agentFilePath(kSessionBusCheckProgram);
    check.question = std::move(question);
    return check;
}

// The first line the check wrote, without its program's name.
std::string checkLine(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    if (line.starts_with(kSessionBusCheckPrefix))
        line.erase(0, kSessionBusCheckPrefix.size());
    return line;
}

// Someone asking a session about an agent start: the answer goes to |done| in a task of
// |task_runner|.
struct SessionAsker
{
    bool check_desktop = false;
    std::shared_ptr<base::TaskRunner> task_runner;
    std::function<void(const SessionFacts& facts)> done;
};

// What is under way for one login session. At most one thread reads a session (and asks its
// bus), for everyone who asked meanwhile; a check process of the session that was killed at its
// limit and is not reaped yet (its end is held by a tracer) keeps any new check of the session
// from starting, so that a user's processes cannot pile up the service's.
struct SessionWork
{
    bool reading = false;
    std::vector<SessionAsker> askers;
    // What is left of the burst, and when it was counted.
    double reads_left = kSessionReadBurst;
    std::chrono::steady_clock::time_point counted_at = std::chrono::steady_clock::now();
    // The check process not reaped yet; 0: none.
    pid_t unreaped_check = 0;
};

std::mutex& workLock()
{
    static auto* lock = new std::mutex();
    return *lock;
}

// Never destroyed: threads of the sessions outlive anything that could.
std::map<uint32_t, SessionWork>& sessionWork()
{
    static auto* work = new std::map<uint32_t, SessionWork>();
    return *work;
}

// Runs the check program as the session's user and reads its answer; blocks up to the
// question's time limit, after which the program is killed. One whose end is then held (a
// tracer of the user's holds it) is not waited for: the reaper reaps it when it can, and until
// then its session gets no other check.
std::string askSessionBus(const SessionBusQuestion& question)
{
    if (question.program.empty() || !isTrustedAgentProgram(question.program))
        return unaskedBus(question.address, "the check program cannot be run");
    {
        std::scoped_lock hold(workLock());
        if (const pid_t held = sessionWork()[question.session_id].unreaped_check)
        {
            return unaskedBus(question.address,
                              "its earlier check (process " + std::to_string(held) +
                                  ") was ended at its time limit and is still held by a process "
                                  "that traces it");
        }
    }

    base::ProcessOptions options;
    options.argv = {question.program.string(), question.runtime_dir, question.address};
    // Nothing of the service's environment reaches the user's process.
    options.environment = std::vector<std::string>();
    options.identity = question.identity;
    options.input = base::ProcessStream::NUL;
    options.output = base::ProcessStream::CAPTURE;
    options.error = base::ProcessStream::CAPTURE;
    options.new_session = true;
    options.default_signals = true;
    options.output_limit = kSessionBusCheckOutputLimit;

    base::ProcessFailure failure;
    std::unique_ptr<base::Process> process = base::Process::start(options, &failure);
    if (!process)
        return unaskedBus(question.address, "the check could not start: " + failure.text());
    const base::ProcessResult result = process->finish(question.time_limit);
    if (!result.reaped)
    {
        const pid_t pid = process->pid();
        const uint32_t session_id = question.session_id;
        {
            std::scoped_lock hold(workLock());
            sessionWork()[session_id].unreaped_check = pid;
        }
        LOG(WARNING) << "The session bus check of login session " << session_id << " (process "
                     << pid << ") is held by a process that traces it; it is reaped when let go";
        process->detach([session_id, pid](int) {
            std::scoped_lock hold(workLock());
            SessionWork& work = sessionWork()[session_id];
            if (work.unreaped_check == pid)
                work.unreaped_check = 0;
        });
    }
    if (result.timed_out)
    {
        return "its desktop is a Wayland one, and its session bus (" + question.address +
               ") did not answer within " + std::to_string(question.time_limit.count()) + " ms";
    }
    if (result.exitCode() == kSessionBusCheckRefused)
    {
        return "its desktop is a Wayland one, and its session bus address (" + question.address +
               ") is refused: " + checkLine(result.error_output);
    }
    if (result.exitCode() == kSessionBusCheckUsage)
    {
        return unaskedBus(question.address, "the check did not take its command line: " +
                                                checkLine(result.error_output));
    }
    if (result.exitCode() != 0)
    {
        const std::string line = checkLine(result.error_output);
        return unaskedBus(
            question.address,
            line.empty() ? "the check ended with " + std::to_string(result.shellCode()) : line);
    }

    std::vector<std::string> missing;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);)
    {
        if (!line.empty())
            missing.push_back(line);
    }
    return missing.empty() ? std::string() : base::wayland::refusalLine(missing);
}

// Reads the environment of |session_id| into |facts|; false for an unknown session.
bool readEnvironment(uint32_t session_id, base::win::LoginSession* session, SessionFacts* facts)
{
    if (!base::win::queryLoginSession(session_id, session))
        return false;
    facts->environment = base::win::sessionEnvironment(*session, base::win::xauthorityCopyFolder());
    return true;
}

// Why the desktop of |session| cannot be served; blocks up to the check's limit.
std::string desktopRefusal(uint32_t session_id, const base::win::LoginSession& session,
                           const base::win::SessionEnvironment& environment)
{
    WaylandCheck check = prepareWaylandCheck(session_id, session, environment);
    return check.question ? askSessionBus(*check.question) : check.refusal;
}

void answer(std::vector<SessionAsker>* askers, const SessionFacts& facts)
{
    for (SessionAsker& asker : *askers)
    {
        asker.task_runner->postTask([done = std::move(asker.done), facts] { done(facts); });
    }
    askers->clear();
}

// The thread of |session_id|: reads it for everyone who asked, at the allowed rate, until
// nobody waits.
void workOnSession(uint32_t session_id)
{
    for (;;)
    {
        std::vector<SessionAsker> askers;
        {
            std::scoped_lock hold(workLock());
            SessionWork& work = sessionWork()[session_id];
            if (work.askers.empty())
            {
                work.reading = false;
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            work.reads_left = std::min<double>(
                kSessionReadBurst,
                work.reads_left +
                    std::chrono::duration<double>(now - work.counted_at) / kSessionReadInterval);
            work.counted_at = now;
            if (work.reads_left >= 1)
            {
                work.reads_left -= 1;
                askers = std::move(work.askers);
                work.askers.clear();
            }
        }
        if (askers.empty())
        {
            // Whoever asks meanwhile is answered by the next read.
            std::this_thread::sleep_for(kSessionReadInterval);
            continue;
        }

        std::vector<SessionAsker> desktop;
        std::vector<SessionAsker> others;
        for (SessionAsker& asker : askers)
            (asker.check_desktop ? desktop : others).push_back(std::move(asker));
        base::win::LoginSession session;
        SessionFacts facts;
        const bool known = readEnvironment(session_id, &session, &facts);
        // The others need not wait for the bus.
        answer(&others, facts);
        if (!desktop.empty())
        {
            if (known)
                facts.refusal = desktopRefusal(session_id, session, facts.environment);
            answer(&desktop, facts);
        }
    }
}

// Forgets the sessions nobody reads, whose rate is back to the whole burst: a session's count
// must outlive its reads, or a user asking one at a time would never be slowed.
void forgetIdleSessions(std::chrono::steady_clock::time_point now)
{
    auto& work = sessionWork();
    for (auto it = work.begin(); it != work.end();)
    {
        const SessionWork& session = it->second;
        if (!session.reading && session.askers.empty() && session.unreaped_check == 0 &&
            now - session.counted_at >= kSessionReadInterval * kSessionReadBurst)
            it = work.erase(it);
        else
            ++it;
    }
}

} // namespace

void readSessionForAgent(uint32_t session_id, bool check_desktop,
                         std::shared_ptr<base::TaskRunner> task_runner,
                         std::function<void(const SessionFacts& facts)> done)
{
    std::vector<SessionAsker> unanswered;
    std::string why;
    {
        std::scoped_lock hold(workLock());
        forgetIdleSessions(std::chrono::steady_clock::now());
        SessionWork& work = sessionWork()[session_id];
        work.askers.push_back(SessionAsker{check_desktop, std::move(task_runner), std::move(done)});
        if (work.reading)
            return;
        try
        {
            std::thread(&workOnSession, session_id).detach();
            work.reading = true;
            return;
        }
        catch (const std::system_error& error)
        {
            unanswered = std::move(work.askers);
            work.askers.clear();
            why = error.what();
        }
    }
    LOG(ERROR) << "Login session " << session_id
               << " cannot be read: a thread cannot start: " << why;
    SessionFacts facts;
    facts.failure = "its login session cannot be read: a thread cannot start: " + why;
    for (SessionAsker& asker : unanswered)
        asker.done(facts);
}

void setSessionBusCheckForTesting(const std::filesystem::path& program,
                                  std::chrono::milliseconds time_limit)
{
    std::scoped_lock hold(settingsLock());
    settings().program = program;
    settings().time_limit = time_limit;
}

std::string waylandRefusal(uint32_t session_id)
{
    base::win::LoginSession session;
    SessionFacts facts;
    if (!readEnvironment(session_id, &session, &facts))
        return std::string();
    return desktopRefusal(session_id, session, facts.environment);
}

void checkWaylandDesktop(uint32_t session_id, std::shared_ptr<base::TaskRunner> task_runner,
                         std::function<void(const std::string& refusal)> done)
{
    readSessionForAgent(session_id, true, std::move(task_runner),
                        [done = std::move(done)](const SessionFacts& facts) {
                            done(!facts.failure.empty() ? facts.failure : facts.refusal);
                        });
}

bool isProcessMode()
{
    const base::CommandLine* command_line = base::CommandLine::forCurrentProcess();
    return !command_line || command_line->hasSwitch(L"process");
}

bool copyProcessToken(uint32_t access, base::win::ScopedHandle* token)
{
    base::win::ScopedHandle process_token;
    if (!base::win::openProcessToken(access | base::win::TOKEN_DUPLICATE, &process_token))
    {
        PLOG(WARNING) << "OpenProcessToken failed";
        return false;
    }

    if (!base::win::duplicateTokenEx(process_token, access, base::win::SecurityImpersonation,
                                     base::win::TokenPrimary, token))
    {
        PLOG(WARNING) << "DuplicateTokenEx failed";
        return false;
    }
    return true;
}

bool createPrivilegedToken(base::win::ScopedHandle* token)
{
    constexpr uint32_t kPrivilegedAccess = base::win::TOKEN_ADJUST_PRIVILEGES |
                                           base::win::TOKEN_QUERY | base::win::TOKEN_IMPERSONATE |
                                           base::win::TOKEN_DUPLICATE;

    base::win::ScopedHandle privileged_token;
    if (!copyProcessToken(kPrivilegedAccess, &privileged_token))
    {
        LOG(WARNING) << "copyProcessToken failed";
        return false;
    }

    uint32_t privilege = 0;
    if (!base::win::lookupPrivilegeValue(L"SeTcbPrivilege", &privilege))
    {
        PLOG(WARNING) << "LookupPrivilegeValueW failed";
        return false;
    }

    if (!base::win::adjustTokenPrivilege(privileged_token, privilege, true))
    {
        PLOG(WARNING) << "AdjustTokenPrivileges failed";
        return false;
    }

    *token = std::move(privileged_token);
    return true;
}

std::filesystem::path agentFilePath(std::string_view file_name)
{
    std::filesystem::path exec_dir;
    if (!base::BasePaths::currentExecDir(&exec_dir))
    {
        LOG(WARNING) << "currentExecDir failed";
        return std::filesystem::path();
    }
    return exec_dir / file_name;
}

bool isTrustedAgentProgram(const std::filesystem::path& program)
{
    if (::geteuid() != 0)
        return true;

    struct stat info;
    if (::lstat(program.c_str(), &info) != 0)
    {
        PLOG(WARNING) << "Agent program " << program << " cannot be read";
        return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        LOG(WARNING) << "Refused agent program " << program << " (uid " << info.st_uid << ", mode "
                     << std::oct << (info.st_mode & 07777) << std::dec
                     << "): it must be a file of root that only root may write";
        return false;
    }
    return true;
}

std::optional<AgentProcessInfo> startAgentProcess(uint32_t session_id,
                                                  const std::wstring& channel_id,
                                                  const std::filesystem::path& program,
                                                  SessionTokenFunction create_session_token,
                                                  const wchar_t* mode_switch,
                                                  const base::win::SessionEnvironment* environment)
{
    if (!isAgentSession(session_id))
        return std::nullopt;

    base::CommandLine command_line(program);
    if (isProcessMode())
        command_line.appendSwitch(L"process");
    if (mode_switch)
        command_line.appendSwitch(mode_switch);
    command_line.appendSwitch(L"channel_id", channel_id);

    base::win::ScopedHandle token;
    if (!create_session_token(session_id, &token))
    {
        LOG(WARNING) << "createSessionToken failed";
        return std::nullopt;
    }

    AgentProcessInfo process;
    if (!startProcessWithToken(token, command_line, environment, &process))
    {
        LOG(WARNING) << "startProcessWithToken failed";
        return std::nullopt;
    }

    LOG(INFO) << "Started " << base::utf8FromWide(command_line.commandLineString()) << " (pid "
              << process.process_id << ", uid " << process.user_id << ")";
    return process;
}

std::optional<uint32_t> agentUserId(uint32_t session_id, SessionTokenFunction create_session_token)
{
    if (!isAgentSession(session_id))
        return std::nullopt;

    base::win::ScopedHandle token;
    if (!create_session_token(session_id, &token))
    {
        LOG(WARNING) << "createSessionToken failed";
        return std::nullopt;
    }

    base::win::TokenIdentity identity;
    if (!base::win::getTokenIdentity(token, &identity))
    {
        PLOG(WARNING) << "GetTokenInformation failed";
        return std::nullopt;
    }
    return identity.uid;
}

} // namespace host
