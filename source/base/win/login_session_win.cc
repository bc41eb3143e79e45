/*
 * Reads the computer's login sessions from logind or from a tab-separated table file and gives
 * both in the same LoginSession form. The session queries ask loginSessionsFromLogind which source
 * applies, then go through the sd-login and bus helpers or through readSessionTable and its
 * parser. Logind's names become 32-bit ids in idFromLogindName and logindSessionName turns them
 * back, so the two must stay inverse. writeSessionTable produces the columns that
 * parseSessionTable reads, so a change to one needs the other. No sessions are cached between
 * calls.
 */
#include "base/win/login_session_win.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/system_error.h"
#include "base/win/system_bus.h"

namespace base::win {

namespace {

constexpr char kSessionTableFile[] = "/var/lib/orvinta/sessions";
constexpr char kServicesSessionName[] = "Services";
constexpr char kTableHeader[] =
    "# Orvinta login sessions, one per line, fields separated by tabs:\n"
    "# id, uid, state, display, xauthority, name, client, locked, type, leader\n";
// The locked column's value for a locked session; anything else is unlocked.
constexpr char kLockedField[] = "locked";

// A table this large was not written for us.
constexpr off_t kMaxTableSize = 1024 * 1024;

// logind names sessions by their audit session id when auditing works and "c<N>" otherwise; the
// second kind is numbered from here so that both fit one 32-bit id.
constexpr uint32_t kLogindCounterBase = 0x80000000;
constexpr char kLogindFirstSeat[] = "seat0";
constexpr char kLogindSessionInterface[] = "org.freedesktop.login1.Session";

// Indexed by the ConnectState value, so the order must match that enum: "DISCONNECTED" stands at
// index 4, which is WTSDisconnected. The table parser uses the same index the other way round.
constexpr const char* kConnectStateNames[] = {
    "ACTIVE", "CONNECTED", "CONNECT_QUERY", "SHADOW", "DISCONNECTED",
    "IDLE",   "LISTEN",    "RESET",         "DOWN",   "INIT"};

// Accepts only text that is a number from its first to its last character: "12x", " 12" and, for a
// 32-bit type, "4294967296" all fail. A failed call may still have changed the value, as "12x"
// stores 12 before the end check refuses it, so callers must go by the result.
template <typename T>
bool parseNumber(std::string_view text, T* value)
{
    if (text.empty())
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

std::string userNameOf(uid_t uid)
{
    // The reentrant lookup keeps its strings in the local buffer, which lets several threads call
    // this at once. The name is copied into the returned string before the buffer goes away. An
    // entry that does not fit in the buffer counts as no name.
    passwd entry;
    passwd* result = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &result) != 0 || !result)
        return std::string();
    return result->pw_name;
}

LoginSession servicesSession()
{
    // The uid keeps its default of (uid_t)-1, which the table parser refuses for user sessions.
    LoginSession session;
    session.id = kServicesSessionId;
    session.connect_state = WTSDisconnected;
    session.session_name = kServicesSessionName;
    return session;
}

// Empty fields are kept so that columns hold their positions: "7", tab, tab, "x" gives "7", "" and
// "x". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> splitTabs(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;)
    {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

bool parseConnectStateName(std::string_view text, uint32_t* state)
{
    // Case does not matter: "active" and "ACTIVE" both give 0. The state is left untouched when no
    // name matches.
    const std::string upper = toUpperASCII(text);
    for (uint32_t i = 0; i < std::size(kConnectStateNames); ++i)
    {
        if (upper == kConnectStateNames[i])
        {
            *state = i;
            return true;
        }
    }
    return false;
}

// Bad lines are skipped with a warning; the others still count.
std::vector<LoginSession> parseSessionTable(const std::string& text)
{
    std::vector<LoginSession> sessions;
    size_t pos = 0;
    int line_number = 0;
    while (pos < text.size())
    {
        // The last line may lack its line break. The position then ends one past the text, which
        // the loop condition takes as the end.
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        // Counted before comments and blank lines are skipped, so that warnings give the line as
        // an editor shows it.
        ++line_number;

        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;

        std::vector<std::string_view> fields = splitTabs(line);
        LoginSession session;
        // Only id, uid and state are required. Id 0 is refused because the services session is
        // built in code, and the invalid id because callers use it for "none".
        if (fields.size() < 3 || !parseNumber(fields[0], &session.id) ||
            session.id == kServicesSessionId || session.id == kInvalidSessionId ||
            !parseNumber(fields[1], &session.uid) || session.uid == static_cast<uid_t>(-1) ||
            !parseConnectStateName(fields[2], &session.connect_state))
        {
            LOG(WARNING) << "Session table line " << line_number
                         << " skipped: it needs an id other than 0 and " << kInvalidSessionId
                         << ", a uid and a connect state";
            continue;
        }
        // The first line with an id wins, so ids are unique in the result and a lookup by id has
        // one answer.
        auto duplicate = std::find_if(sessions.begin(), sessions.end(),
                                      [&](const LoginSession& s) { return s.id == session.id; });
        if (duplicate != sessions.end())
        {
            LOG(WARNING) << "Session table line " << line_number << " skipped: session "
                         << session.id << " is listed twice";
            continue;
        }

        // The remaining columns are optional from the right: a line may stop after any of them,
        // and what it leaves out keeps the LoginSession default.
        if (fields.size() > 3)
            session.display = fields[3];
        if (fields.size() > 4)
            session.xauthority = fields[4];
        if (fields.size() > 5)
            session.session_name = fields[5];
        if (fields.size() > 6)
            session.client_name = fields[6];
        if (fields.size() > 7)
            session.locked = fields[7] == kLockedField;
        if (fields.size() > 8)
            session.type = fields[8];
        if (fields.size() > 9 && !fields[9].empty() &&
            (!parseNumber(fields[9], &session.leader) || session.leader <= 0))
        {
            LOG(WARNING) << "Session table line " << line_number
                         << ": the leader is not a process id; none is taken";
            // A refused value such as "12x" or "-5" may already be stored in the field, so it is
            // put back to 0, meaning unknown. The session itself is kept.
            session.leader = 0;
        }
        // Looked up at each read, since the table holds only the uid.
        session.user_name = userNameOf(session.uid);
        sessions.push_back(std::move(session));
    }
    return sessions;
}

// The table decides which user's programs the service starts where, so it is read only from a
// regular file that no one but root or our own user can have written.
bool readSessionTable(std::vector<LoginSession>* sessions)
{
    const std::string path = sessionTablePath();
    // O_NOFOLLOW makes the open fail when the table itself is a symbolic link. Links in the
    // folders above it are still followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
    {
        // A missing table or folder means that there are no user sessions, which is a success and
        // not an error.
        if (errno == ENOENT || errno == ENOTDIR)
        {
            sessions->clear();
            return true;
        }
        return failWithSystemError(errno);
    }

    struct stat info;
    // The checks use the open descriptor and not the path, so they describe the very file that is
    // read below, even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0)
    {
        // Saved first, because close may overwrite errno.
        int error = errno;
        ::close(fd);
        return failWithSystemError(error);
    }
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxTableSize ||
        (info.st_uid != 0 && info.st_uid != ::geteuid()) || (info.st_mode & (S_IWGRP | S_IWOTH)))
    {
        ::close(fd);
        LOG(WARNING) << "Session table " << path
                     << " ignored: it must be a regular file of at most " << kMaxTableSize
                     << " bytes that only root or its reader may write";
        return failWithSystemError(EACCES);
    }

    std::string text;
    // The size limit is given again because the file can grow after fstat looked at it.
    if (!readDescriptor(fd, &text, static_cast<size_t>(kMaxTableSize)))
    {
        int error = errno;
        ::close(fd);
        return failWithSystemError(error);
    }
    ::close(fd);

    *sessions = parseSessionTable(text);
    return true;
}

// Maps "3" to 3 and "c2" to 0x80000002. Plain numbers must stay below 0x80000000 so that they
// cannot meet the counter range, and the counter must stay below 0x7FFFFFFF so that the sum never
// becomes kInvalidSessionId. "0" and names of another form give no id.
std::optional<uint32_t> idFromLogindName(std::string_view name)
{
    uint32_t number = 0;
    if (parseNumber(name, &number) && number != kServicesSessionId && number < kLogindCounterBase)
        return number;
    if (name.size() > 1 && name.front() == 'c' && parseNumber(name.substr(1), &number) &&
        number < kInvalidSessionId - kLogindCounterBase)
    {
        return kLogindCounterBase + number;
    }
    return std::nullopt;
}

// A connection to the system bus for the calls of one look at the sessions; null when the bus
// cannot be reached (the sessions are read without what only the bus tells).
class ScopedSystemBus
{
public:
    ScopedSystemBus()
    {
        if (sd_bus_open_system(&bus_) < 0)
            bus_ = nullptr;
    }
    // Accepts the null connection left by a failed open.
    ~ScopedSystemBus() { sd_bus_flush_close_unref(bus_); }

    sd_bus* get() const { return bus_; }

private:
    sd_bus* bus_ = nullptr;

    // Copying is barred because two owners would release the same connection twice.
    ScopedSystemBus(const ScopedSystemBus&) = delete;
    ScopedSystemBus& operator=(const ScopedSystemBus&) = delete;
};

// Takes a string that sd-login allocated.
std::string takeString(char* text)
{
    std::string result = text ? text : "";
    std::free(text);
    return result;
}

// What only logind's bus interface tells of a session: its locked hint (a screen locker sets it
// there) and its leader. Left as they are when the bus or the session's object cannot be reached.
void readLogindBusProperties(sd_bus* bus, const std::string& name, LoginSession* session)
{
    if (!bus)
        return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Points into the reply message once read, so the reply may be released only after both
    // property calls are done.
    const char* path = nullptr;
    if (sd_bus_call_method(bus, kLogindService, kLogindPath, kLogindManager, "GetSession", &error,
                           &reply, "s", name.c_str()) >= 0 &&
        sd_bus_message_read(reply, "o", &path) >= 0)
    {
        int locked = 0;
        // An sd_bus_error must be empty before it is handed to another call. Freeing also resets
        // it, and this is repeated before each further use.
        sd_bus_error_free(&error);
        if (sd_bus_get_property_trivial(bus, kLogindService, path, kLogindSessionInterface,
                                        "LockedHint", &error, 'b', &locked) >= 0)
        {
            session->locked = locked != 0;
        }
        uint32_t leader = 0;
        sd_bus_error_free(&error);
        if (sd_bus_get_property_trivial(bus, kLogindService, path, kLogindSessionInterface,
                                        "Leader", &error, 'u', &leader) >= 0)
        {
            session->leader = static_cast<pid_t>(leader);
        }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
}

bool readLogindSession(sd_bus* bus, const std::string& name, LoginSession* session)
{
    // The name is checked first: a session without a usable id could not be reported or asked for
    // again.
    std::optional<uint32_t> id = idFromLogindName(name);
    if (!id)
        return failWithSystemError(ENOENT);

    uid_t uid = 0;
    // This call decides whether the session can be read. The details below are optional, and one
    // that cannot be had becomes an empty string.
    int result = sd_session_get_uid(name.c_str(), &uid);
    if (result < 0)
        return failWithSystemError(-result);

    char* text = nullptr;
    // A state that cannot be read is empty and so ends as WTSDown below, together with states
    // other than "active" and "online".
    std::string state = sd_session_get_state(name.c_str(), &text) >= 0 ? takeString(text) : "";
    text = nullptr;
    std::string seat = sd_session_get_seat(name.c_str(), &text) >= 0 ? takeString(text) : "";
    text = nullptr;
    std::string display = sd_session_get_display(name.c_str(), &text) >= 0 ? takeString(text) : "";
    text = nullptr;
    std::string remote_host =
        sd_session_get_remote_host(name.c_str(), &text) >= 0 ? takeString(text) : "";
    text = nullptr;
    std::string type = sd_session_get_type(name.c_str(), &text) >= 0 ? takeString(text) : "";

    session->id = *id;
    session->uid = uid;
    session->user_name = userNameOf(uid);
    // An "online" session is logged on but not in front of its seat, as a disconnected one is.
    if (state == "active")
        session->connect_state = WTSActive;
    else if (state == "online")
        session->connect_state = WTSDisconnected;
    else
        session->connect_state = WTSDown;
    session->session_name = seat;
    session->client_name = remote_host;
    session->display = display;
    session->xauthority.clear();
    session->type = type;
    // Leader and lock are reset before the bus is asked, because readLogindBusProperties leaves
    // them alone on failure and the caller's object may hold older values.
    session->leader = 0;
    session->locked = false;
    readLogindBusProperties(bus, name, session);
    return true;
}

bool enumerateLogindSessions(std::vector<LoginSession>* sessions)
{
    char** names = nullptr;
    int count = sd_get_sessions(&names);
    if (count < 0)
        return failWithSystemError(-count);

    // One connection serves the whole loop instead of one for each session.
    ScopedSystemBus bus;
    sessions->clear();
    for (int i = 0; i < count; ++i)
    {
        LoginSession session;
        // A session that cannot be read, for instance because it ended after the list was taken,
        // is left out without failing the others.
        if (readLogindSession(bus.get(), names[i], &session))
            sessions->push_back(std::move(session));
        // sd-login allocates each name as well as the array, and both belong to the caller. Names
        // of skipped sessions are freed here too.
        std::free(names[i]);
    }
    std::free(names);
    // Sorted by number and not by name: "10", "2" and "c1" come out as 2, 10 and 0x80000001.
    std::sort(sessions->begin(), sessions->end(),
              [](const LoginSession& a, const LoginSession& b) { return a.id < b.id; });
    return true;
}

bool enumerateUserSessions(std::vector<LoginSession>* sessions)
{
    return loginSessionsFromLogind() ? enumerateLogindSessions(sessions)
                                     : readSessionTable(sessions);
}

std::optional<uint32_t> readProcNumber(pid_t pid, const char* file)
{
    std::ifstream stream("/proc/" + std::to_string(pid) + "/" + file);
    // Read into 64 bits so that a number too large for the result is noticed and not cut short. A
    // process that is gone gives a failed stream and so no value.
    uint64_t value = 0;
    if (!(stream >> value) || value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

// The real uid of a process, from the "Uid:" line of its status.
std::optional<uid_t> processUid(pid_t pid)
{
    std::ifstream stream("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(stream, line))
    {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        uid_t uid = 0;
        // The search starts after the four characters of "Uid:". The line lists the real,
        // effective, saved and file system uids, so "Uid:", tab, "1000", tab, "0" gives 1000.
        size_t start = line.find_first_not_of(" \t", 4);
        size_t end = line.find_first_of(" \t", start);
        if (start != std::string::npos &&
            parseNumber(std::string_view(line).substr(start, end - start), &uid))
        {
            return uid;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

uint32_t tableSessionOfProcess(pid_t pid, uid_t uid, const std::vector<LoginSession>& sessions)
{
    // The audit session id is tried before the user because a process keeps it when its uid
    // changes. An unset id reads as 4294967295, which the parser admits for no session, so the
    // search moves on to the uid.
    if (std::optional<uint32_t> audit = readProcNumber(pid, "sessionid"))
    {
        for (const LoginSession& session : sessions)
        {
            if (session.id == *audit)
                return session.id;
        }
    }

    // With sessions 5 (DISCONNECTED) and 7 (ACTIVE) of the same user, the answer is 7. If neither
    // is active it is 5, the first listed, and a user without a session gets the services session.
    const LoginSession* first = nullptr;
    for (const LoginSession& session : sessions)
    {
        if (session.uid != uid)
            continue;
        if (session.connect_state == WTSActive)
            return session.id;
        if (!first)
            first = &session;
    }
    return first ? first->id : kServicesSessionId;
}

bool makeDirectories(const std::filesystem::path& path)
{
    // The error_code form reports failure without throwing. The code is copied to errno so that
    // the caller's PLOG can name the reason; a folder that already exists is no failure.
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error)
    {
        errno = error.value();
        return false;
    }
    return true;
}

} // namespace

const char* connectStateName(uint32_t state)
{
    return state < std::size(kConnectStateNames) ? kConnectStateNames[state] : "UNKNOWN";
}

std::filesystem::path sessionTablePath()
{
    const char* root = std::getenv("ORVINTA_ROOT");
    return std::string(root ? root : "") + kSessionTableFile;
}

bool loginSessionsFromLogind()
{
    // An ORVINTA_ROOT that is set but empty counts as unset.
    const char* root = std::getenv("ORVINTA_ROOT");
    if (root && *root)
        return false;
    // logind makes this folder when it starts.
    return ::access("/run/systemd/seats/", F_OK) == 0;
}

bool enumerateLoginSessions(std::vector<LoginSession>* sessions)
{
    // Gathered in a local list first, so the caller's list is unchanged when the source cannot be
    // read.
    std::vector<LoginSession> user_sessions;
    if (!enumerateUserSessions(&user_sessions))
        return false;
    sessions->clear();
    sessions->push_back(servicesSession());
    sessions->insert(sessions->end(), std::make_move_iterator(user_sessions.begin()),
                     std::make_move_iterator(user_sessions.end()));
    return true;
}

bool queryLoginSession(uint32_t session_id, LoginSession* session)
{
    // Answered before either source is asked, so session 0 can be queried even when neither can be
    // read.
    if (session_id == kServicesSessionId)
    {
        *session = servicesSession();
        return true;
    }
    if (loginSessionsFromLogind())
    {
        ScopedSystemBus bus;
        // Asks for the one session without listing the others. kInvalidSessionId becomes the name
        // "c2147483647", which idFromLogindName refuses, so it ends as ENOENT like an unknown
        // session.
        return readLogindSession(bus.get(), logindSessionName(session_id), session);
    }

    std::vector<LoginSession> sessions;
    if (!readSessionTable(&sessions))
        return false;
    for (LoginSession& candidate : sessions)
    {
        if (candidate.id == session_id)
        {
            *session = std::move(candidate);
            return true;
        }
    }
    return failWithSystemError(ENOENT);
}

uint32_t activeConsoleSessionId()
{
    if (loginSessionsFromLogind())
    {
        char* name = nullptr;
        // Having no active session and failing to ask both give kInvalidSessionId; callers cannot
        // tell them apart.
        if (sd_seat_get_active(kLogindFirstSeat, &name, nullptr) < 0)
            return kInvalidSessionId;
        return idFromLogindName(takeString(name)).value_or(kInvalidSessionId);
    }

    std::vector<LoginSession> sessions;
    if (!readSessionTable(&sessions))
        return kInvalidSessionId;
    for (const LoginSession& session : sessions)
    {
        if (session.connect_state == WTSActive)
            return session.id;
    }
    return kInvalidSessionId;
}

bool processIdToSessionId(pid_t pid, uint32_t* session_id)
{
    // Finding the uid also proves that the process exists. Pids of 0 and below are stopped here,
    // since sd_pid_get_session would take 0 as the calling process.
    std::optional<uid_t> uid = pid > 0 ? processUid(pid) : std::nullopt;
    if (!uid)
        return failWithSystemError(ESRCH);

    if (loginSessionsFromLogind())
    {
        char* name = nullptr;
        int result = sd_pid_get_session(pid, &name);
        // These two results mean that the process belongs to no login session, which is a valid
        // answer here and not a failure.
        if (result == -ENODATA || result == -ENXIO)
        {
            *session_id = kServicesSessionId;
            return true;
        }
        if (result < 0)
            return failWithSystemError(-result);
        // A session whose name has no 32-bit id is answered as the services session.
        std::optional<uint32_t> id = idFromLogindName(takeString(name));
        *session_id = id.value_or(kServicesSessionId);
        return true;
    }

    std::vector<LoginSession> sessions;
    if (!readSessionTable(&sessions))
        return false;
    *session_id = tableSessionOfProcess(pid, *uid, sessions);
    return true;
}

std::string logindSessionName(uint32_t session_id)
{
    // The inverse of idFromLogindName: 0x80000002 gives "c2" and 3 gives "3".
    if (session_id >= kLogindCounterBase)
        return "c" + std::to_string(session_id - kLogindCounterBase);
    return std::to_string(session_id);
}

bool writeSessionTable(const std::vector<LoginSession>& sessions)
{
    const std::filesystem::path path = sessionTablePath();
    if (!makeDirectories(path.parent_path()))
    {
        PLOG(ERROR) << "Unable to create the folder of " << path.string();
        return false;
    }

    std::string text = kTableHeader;
    for (const LoginSession& session : sessions)
    {
        if (session.id == kServicesSessionId)
            continue;
        auto field = [](const std::string& value) {
            // A tab or line break would split the record; such a value is not written.
            return value.find_first_of("\t\r\n") == std::string::npos ? value : std::string();
        };
        // All ten columns are written, empty ones included, because the parser knows them by
        // position. The user name is not among them, as the reader derives it from the uid.
        text += std::to_string(session.id) + '\t' + std::to_string(session.uid) + '\t' +
                connectStateName(session.connect_state) + '\t' + field(session.display) + '\t' +
                field(session.xauthority) + '\t' + field(session.session_name) + '\t' +
                field(session.client_name) + '\t' + (session.locked ? kLockedField : "") + '\t' +
                field(session.type) + '\t' +
                (session.leader > 0 ? std::to_string(session.leader) : std::string()) + '\n';
    }

    // The temporary file lies in the table's own folder because rename replaces a file atomically
    // only within one file system. Process and thread id keep writers that run at the same time
    // from sharing a file.
    const std::string temp_path =
        path.string() + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(::gettid());
    // O_EXCL refuses a file that already exists instead of writing into it. Mode 0644 also meets
    // readSessionTable's rule that group and others may not write.
    int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
    {
        PLOG(ERROR) << "Unable to create " << temp_path;
        return false;
    }
    // The umask must not narrow what readers of other users need.
    ::fchmod(fd, 0644);

    if (!writeDescriptor(fd, text))
    {
        PLOG(ERROR) << "Unable to write " << temp_path;
        ::close(fd);
        ::unlink(temp_path.c_str());
        return false;
    }
    // Some write errors show only at close, so the old table is replaced only after close
    // succeeds. On either failure the old table stays and the temporary file is removed.
    if (::close(fd) != 0 || ::rename(temp_path.c_str(), path.c_str()) != 0)
    {
        PLOG(ERROR) << "Unable to replace " << path.string();
        ::unlink(temp_path.c_str());
        return false;
    }
    return true;
}

std::string netbiosComputerName()
{
    // Zero-filled, with the last byte kept out of the call, so the name is terminated even when it
    // is cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0)
    {
        setLastErrorFromErrno();
        return std::string();
    }
    std::string name(host, ::strnlen(host, sizeof(host)));
    // A name without a dot is kept whole. "workstation-frontdesk.lan" loses ".lan" here and ends
    // as "WORKSTATION-FRO" after the cut to 15 characters.
    name = name.substr(0, name.find('.'));
    // NetBIOS names hold at most 15 characters.
    constexpr size_t kMaxNetbiosName = 15;
    return toUpperASCII(name.substr(0, kMaxNetbiosName));
}

} // namespace base::win
