// The client process as the desktop application starts it: real Pallik processes, their logs read
// back, and the programs' files themselves.

#include "client/test/fake_application.h"

#include "base/message_loop/message_loop.h"
#include "base/strings/unicode.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace client {
namespace {

using proto::internal::ClientSessionControl;
using test::FakeApplication;

constexpr int kNobody = 65534;

// An exit without a reason to wait: a client that ran its loop would never end. Generous, as the
// sanitized client loads every media library at start, which takes seconds on a loaded machine.
constexpr std::chrono::seconds kPromptExit{60};

// Runs the calling thread, and so the programs it starts, at the usual priority (nice 0) while it
// lives. The client asks for more than the usual priority; a test run that was itself reniced
// (kept ahead of other work on a shared machine) would hand its priority down, and the request
// would then lower it, which any user may do, instead of being refused.
class ScopedUsualPriority
{
public:
    ScopedUsualPriority()
    {
        errno = 0;
        const int current = ::getpriority(PRIO_PROCESS, 0);
        saved_ = errno == 0;
        saved_priority_ = current;
        ::setpriority(PRIO_PROCESS, 0, 0);
    }
    ~ScopedUsualPriority()
    {
        if (saved_)
            ::setpriority(PRIO_PROCESS, 0, saved_priority_);
    }

    ScopedUsualPriority(const ScopedUsualPriority&) = delete;
    ScopedUsualPriority& operator=(const ScopedUsualPriority&) = delete;

private:
    // A pair, not std::optional: g++ 12 warns falsely of an optional int read uninitialised.
    bool saved_ = false;
    int saved_priority_ = 0;
};

std::string runCommand(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t count;
        while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            output.append(buffer, count);
        ::pclose(pipe);
    }
    return output;
}

class ClientMainTest : public testing::Test
{
protected:
    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
};

// Started without a pipe to serve, the client still builds its agent, logs why it stops, says so
// on standard error and exits with 1 at once.
TEST_F(ClientMainTest, EndsAtOnceWithoutAPipe)
{
    const struct
    {
        const char* what;
        bool pass_channel_id;
        std::vector<std::string> lines;
    } kCases[] = {
        {"no channel_id",
         false,
         {"E program_switches.cc", "cannot start: --channel_id=<id> is missing"}},
        {"a pipe nobody serves",
         true,
         {"Starting with channel id: ", "W client_session_agent.cc",
          "client::ClientSessionAgent::start] Connection failed", "E program_switches.cc",
          "cannot connect to the application's pipe"}},
    };

    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.what);
        FakeApplication app;
        FakeApplication::Options options;
        options.pass_channel_id = c.pass_channel_id;
        options.serve = false;
        ASSERT_TRUE(app.start(options));
        EXPECT_EQ(app.waitForExit(kPromptExit), 1);

        const std::string log = app.logText();
        for (const std::string& line : c.lines)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        for (const char* line :
             {"Version: 0.7.0.14149",
              "Git branch: ", "client::ClientSessionAgent::ClientSessionAgent] Ctor",
              "client::ClientSessionAgent::~ClientSessionAgent] Dtor", "Logging finished"})
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        EXPECT_TRUE(std::regex_search(log, std::regex("Git commit: [0-9a-f]{40}\n"))) << log;
        // The loop never ran: nothing of it was reported.
        EXPECT_EQ(log.find("IPC channel disconnected"), std::string::npos);
    }
}

// Served, the client runs at the high priority, names its pipe on its command line in the log,
// and ends with 0 when the application closes the pipe while a session exists.
TEST_F(ClientMainTest, ServesUntilThePipeCloses)
{
    FakeApplication app;
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitForConnection());

    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(app.pid())), -10);

    app.sendSessionControl(ClientSessionControl::CREATE, proto::SESSION_TYPE_DESKTOP_MANAGE);
    ASSERT_TRUE(app.waitForLog("Creating desktop manager session"));
    app.closePipe();
    EXPECT_EQ(app.waitForExit(kPromptExit), 0);

    const std::string log = app.logText();
    const std::string channel_id = base::utf8FromWide(app.channelId());
    for (const std::string& line :
         {"Command line: " + test::pallikPath() + " --channel_id=" + channel_id,
          "Starting with channel id: " + channel_id, std::string("IPC channel disconnected"),
          std::string("client::ClientDesktopManager::~ClientDesktopManager] Dtor"),
          std::string("Logging finished")})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("SetPriorityClass failed"), std::string::npos);
}

// A fault in the client leaves one dump named after the program in its log folder.
TEST_F(ClientMainTest, FaultLeavesOneDump)
{
    FakeApplication app;
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitForConnection());
    EXPECT_TRUE(app.dumpFiles().empty());

    ASSERT_EQ(::kill(app.pid(), SIGSEGV), 0);
    EXPECT_EQ(app.waitForExit(std::chrono::seconds(30)), -1);

    const std::vector<std::string> dumps = app.dumpFiles();
    ASSERT_EQ(dumps.size(), 1u);
    const std::string name = std::filesystem::path(dumps[0]).filename().string();
    EXPECT_EQ(name.rfind("Pallik-", 0), 0u) << name;
    // "Pallik-YYYYMMDD-HHMMSS.mmm.dmp"
    EXPECT_EQ(name.size(), std::string("Pallik-20261214-170000.000.dmp").size()) << name;
}

// A user who may not raise the priority gets a warning with the system's reason, and a client
// that works.
TEST_F(ClientMainTest, PriorityRefusedIsOnlyAWarning)
{
    ScopedUsualPriority usual_priority;
    FakeApplication app;
    FakeApplication::Options options;
    options.uid = kNobody;
    ASSERT_TRUE(app.start(options));
    ASSERT_TRUE(app.waitForConnection()) << app.outputText();

    app.sendSessionControl(ClientSessionControl::DESTROY, proto::SESSION_TYPE_ALL);
    std::optional<proto::internal::ClientSessionToApp> reply = app.waitForMessage();
    ASSERT_TRUE(reply);
    EXPECT_EQ(test::describe(*reply), "statistics");

    EXPECT_NE(app.logText().find("W client_session_agent.cc"), std::string::npos);
    EXPECT_NE(app.logText().find("SetPriorityClass failed: Permission denied"), std::string::npos)
        << app.logText();
    app.closePipe();
    EXPECT_EQ(app.waitForExit(kPromptExit), 0);
}

// Each program carries its version block as an ELF note.
TEST(ProgramsTest, PallikCarriesItsVersionNote)
{
    const std::string notes = runCommand("readelf -n --wide " + test::pallikPath());
    const std::smatch match = [&]() {
        std::smatch found;
        std::regex_search(notes, found,
                          std::regex("Orvinta +0x[0-9a-f]+\\s+NT_VERSION \\(version\\)\\s+"
                                     "description data: ([0-9a-f ]+)"));
        return found;
    }();
    ASSERT_FALSE(match.empty()) << notes;

    std::string text;
    std::istringstream hex(match[1].str());
    unsigned byte;
    while (hex >> std::hex >> byte)
        text += byte ? static_cast<char>(byte) : '\n';

    EXPECT_EQ(text,
              "FileVersion=0.7.0.14149\n"
              "ProductVersion=0.7.0.14149\n"
              "FileDescription=Velmora Remote Desktop\n"
              "InternalName=Velmora Remoting\n"
              "ProductName=Velmora Remoting\n"
              "OriginalFilename=Pallik\n"
              "CompanyName=" ORVINTA_COMPANY_NAME
              "\n"
              "LegalCopyright=" ORVINTA_LEGAL_COPYRIGHT "\n");
}

// The client library's only export is its entry function.
TEST(ProgramsTest, TirselExportsOnlyClientMain)
{
    const std::string symbols =
        runCommand(std::string("nm -D --defined-only --just-symbols ") + ORVINTA_TIRSEL_PATH);
    EXPECT_EQ(symbols, "_Z10clientMainiPPc\n");
}

} // namespace
} // namespace client
