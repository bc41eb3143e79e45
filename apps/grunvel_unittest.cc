// The host program Grunvel, run for real: its command line, and a whole process-mode host
// serving viewers through the TLS test relay for a desktop application played by the test, with
// the fake agents beside it.

#include "base/ipc/test/child_process.h"
#include "base/ipc/test/ipc_test_util.h"
#include "base/message_loop/message_loop.h"
#include "base/net/connection_id.h"
#include "base/net/test/test_relay.h"
#include "base/net/test/throttling_proxy.h"
#include "base/steady_time.h"
#include "base/strings/unicode.h"
#include "base/test/run_program.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_loop.h"
#include "base/uuid.h"
#include "base/win/login_session_win.h"
#include "client/video_received_reports.h"
#include "host/shared/test/fake_ui.h"
#include "host/shared/test/relay_end.h"
#include "host/shared/test/test_viewer.h"
#include "proto/desktop.pb.h"
#include "supervisor/test/test_supervisor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {
namespace {

using proto::internal::ServiceControl;
using proto::internal::ServiceToUi;

constexpr std::chrono::milliseconds kProgramTimeout{60000};

std::string grunvelPath()
{
    return ORVINTA_GRUNVEL_PATH;
}

using base::test::readWholeFile;

// Every log file the programs wrote below |folder|, one after the other.
std::string logsIn(const std::string& folder)
{
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
    {
        if (entry.path().extension() == ".log")
            text += readWholeFile(entry.path());
    }
    return text;
}

struct RunResult
{
    int exit_code = -1;
    std::string output;
    std::string log;
};

// Runs Grunvel with |arguments|, its logs (at INFO) in a folder of its own.
RunResult runGrunvel(const std::vector<std::string>& arguments)
{
    base::test::ScratchDir temp;
    std::vector<std::string> argv = {grunvelPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const base::test::ProgramResult result = base::test::runProgram(
        argv, {{"TMPDIR", temp.path()}, {"VELMORA_PYX_LOGS", "0"}}, kProgramTimeout);
    RunResult run;
    if (result.status && WIFEXITED(*result.status))
        run.exit_code = WEXITSTATUS(*result.status);
    run.output = result.output;
    run.log = logsIn(temp.path());
    return run;
}

const char kHelpText[] =
    "Grunvel [switch]\n"
    "Available switches:\n"
    "\t--service --install\tInstall service\n"
    "\t--service --remove\tRemove service\n"
    "\t--service --start\tStart service\n"
    "\t--service --stop\tStop service\n"
    "\t--version\tShow version information\n"
    "\t--help\tShow help\n";

// Which job the switches choose, what it prints and how the program ends.
TEST(GrunvelCommandLineTest, SwitchesChooseOneJob)
{
    struct Case
    {
        std::vector<std::string> arguments;
        // Null: standard output is not looked at (errors are also written to standard error).
        const char* output;
        int exit_code;
    };
    const Case cases[] = {
        {{"--version"}, "0.7.0.14149\n", 0},
        {{"--help"}, kHelpText, 0},
        {{"-h"}, kHelpText, 0},
        // The first that applies decides; the others are ignored.
        {{"--help", "--version"}, "0.7.0.14149\n", 0},
        {{"/VERSION"}, "0.7.0.14149\n", 0},
        {{"-Help"}, kHelpText, 0},
        // Service management without an action is a mistake of the command line.
        {{"--service", "--version"},
         "Grunvel: --service needs one of --install, --remove, --start, --stop\n",
         2},
        // Process mode comes first and needs the application's pipe.
        {{"--process", "--help"}, nullptr, 1},
        {{"--process"}, nullptr, 1},
    };
    for (const Case& test_case : cases)
    {
        std::string name;
        for (const std::string& argument : test_case.arguments)
            name += argument + " ";
        SCOPED_TRACE(name);

        const RunResult run = runGrunvel(test_case.arguments);
        EXPECT_EQ(run.exit_code, test_case.exit_code);
        if (test_case.output)
            EXPECT_EQ(run.output, test_case.output);
        else
            EXPECT_NE(run.log.find("cannot run as a process: --channel_id=<id> is missing"),
                      std::string::npos);
        // The report comes before every job.
        EXPECT_NE(run.log.find("Version: 0.7.0.14149"), std::string::npos);
        EXPECT_NE(run.log.find("Environment variables"), std::string::npos);
    }

    // A switch it does not take is answered before anything is logged.
    const RunResult mistyped = runGrunvel({"--servce", "--install"});
    EXPECT_EQ(mistyped.exit_code, 2);
    EXPECT_EQ(mistyped.output, "Grunvel: unknown switch --servce (--help lists the switches)\n");
    EXPECT_EQ(mistyped.log, "");
}

// The report names the environment's variables without their values, and hides channel ids;
// a pipe that does not exist ends the host with 1 and says so.
TEST(GrunvelCommandLineTest, ProcessWithoutPipeEndsAndKeepsSecretsOutOfTheLog)
{
    base::test::ScopedIpcDirectory ipc;
    base::test::ScopedEnvironmentVariable secret("ORVINTA_TEST_SECRET", "value-never-logged");

    const RunResult run = runGrunvel({"--process", "--channel_id=no-such-pipe-1234"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.output.find("Grunvel: cannot connect to the application's pipe of channel id "
                              "\"no-such-pipe-1234\""),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.log.find("The host is starting as process"), std::string::npos);
    EXPECT_NE(run.log.find("Connection failed channel id=no-such-pipe-1234"), std::string::npos);
    EXPECT_NE(run.log.find("--channel_id=<hidden>"), std::string::npos);
    EXPECT_EQ(run.log.find("--channel_id=no-such-pipe-1234"), std::string::npos);
    EXPECT_NE(run.log.find("ORVINTA_TEST_SECRET"), std::string::npos);
    EXPECT_EQ(run.log.find("value-never-logged"), std::string::npos);
}

// Installing, starting, stopping and removing the host service through the service layer, each
// with its message; a failure also says why on standard error and ends with 1.
TEST(GrunvelServiceTest, ManagesItsServiceThroughTheServiceLayer)
{
    base::test::ScopedIpcDirectory ipc;
    base::test::ScopedEnvironmentVariable levels("VELMORA_PYX_LOGS", "0");
    supervisor::test::TestSupervisor supervisor;
    ASSERT_TRUE(supervisor.start());

    // Standard error comes after the message on standard output: the program flushes both.
    const std::string failure = "Grunvel: cannot ";
    const std::string service = " the service \"velmora-host-service\": ";
    struct Step
    {
        const char* action;
        std::string output;
    };
    const Step steps[] = {
        {"--start", "Failed to access the service. Not enough rights or service not installed.\n" +
                        failure + "open" + service + "the service is not installed\n"},
        {"--install", "The service has been successfully installed.\n"},
        {"--install", "Failed to install the service.\n" + failure + "install" + service +
                          "the service is already installed\n"},
        {"--start", "The service started successfully.\n"},
        {"--start", "Failed to start the service.\n" + failure + "start" + service +
                        "the service is already running\n"},
        // A running service is stopped before it is deleted.
        {"--remove",
         "The service has stopped successfully.\nThe service was successfully deleted.\n"},
        {"--stop", "Failed to access the service. Not enough rights or service not installed.\n" +
                       failure + "open" + service + "the service is not installed\n"},
        {"--remove", "Failed to remove the service.\n" + failure + "remove" + service +
                         "the service is not installed\n"},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.action);
        const RunResult run = runGrunvel({"--service", step.action});
        EXPECT_EQ(run.exit_code, step.output.starts_with("Failed") ? 1 : 0);
        EXPECT_EQ(run.output, step.output);
    }

    // The service ran as the host: its server served the applications' pipe until it stopped.
    const std::string log = logsIn(supervisor.logFolder());
    for (const char* line : {"Service is started", "Starting the host server",
                             "User session manager has started", "Stopping the host server"})
    {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

// A fresh 16-byte connection id.
std::string newConnectionId()
{
    return base::Uuid::fromString(base::Uuid::generate().toString());
}

size_t videoPackets(const test::RelayEnd& viewer, size_t from)
{
    size_t count = 0;
    for (size_t i = from; i < viewer.receivedCount(); ++i)
    {
        if (viewer.receivedAt<proto::HostToClient>(i).has_video_packet())
            ++count;
    }
    return count;
}

// The longest a viewer's backlog may take to drain; the relay's cap on the bytes waiting for a
// viewer ends a far longer one.
constexpr std::chrono::minutes kBacklogLimit{2};

// Runs the loop until |done| holds. A viewer that has fallen behind reads a backlog first: the
// host sends each viewer every frame it encodes, up to 25 a second of some 50 KB each, and on a
// loaded machine the test reads them more slowly than they come (over 16 s behind has been
// seen). What an order brings (the message that follows it, the end of the connection) comes
// only after that backlog, so the wait gives up when the viewer has received nothing new for
// FakeUi::kTimeout, not after a fixed time.
bool waitWhileReceiving(const test::RelayEnd& viewer, const std::function<bool()>& done)
{
    size_t count = viewer.receivedCount();
    auto last_arrival = std::chrono::steady_clock::now();
    bool result = false;
    base::test::runLoopUntil(
        [&]() {
            if (done())
            {
                result = true;
                return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (viewer.receivedCount() != count)
            {
                count = viewer.receivedCount();
                last_arrival = now;
            }
            return now - last_arrival >= test::FakeUi::kTimeout;
        },
        kBacklogLimit);
    return result;
}

// Waits for a message of |viewer| for which |match| holds, looking at each message from |*next|
// on once; |*next| ends just past the match.
bool waitForMessage(const test::RelayEnd& viewer, size_t* next,
                    const std::function<bool(const proto::HostToClient&)>& match)
{
    return waitWhileReceiving(viewer, [&]() {
        while (*next < viewer.receivedCount())
        {
            if (match(viewer.receivedAt<proto::HostToClient>((*next)++)))
                return true;
        }
        return false;
    });
}

// A Grunvel in process mode beside the fake agents, for the application the test plays: the
// programs are linked into a folder of their own (the host starts the agents that sit beside
// it), the test's user has the console session, and the relay speaks TLS.
class GrunvelProcessTest : public testing::Test
{
protected:
    void SetUp() override
    {
        relay_ = base::test::startTlsRelay(relay_options_);
        ASSERT_TRUE(relay_);

        ASSERT_FALSE(bin_.path().empty());
        ::chmod(root_.path().c_str(), 0755);
        // The fake agents take the real agents' names beside Grunvel, where it looks for them.
        const std::pair<const char*, const char*> programs[] = {
            {ORVINTA_GRUNVEL_PATH, "Grunvel"},
            {ORVINTA_FAKE_DESKTOP_AGENT_PATH, "Dorsk"},
            {ORVINTA_FAKE_CLIPBOARD_AGENT_PATH, "Skevi"}};
        for (const auto& [program, name] : programs)
        {
            const std::filesystem::path from(program);
            const std::filesystem::path to = std::filesystem::path(bin_.path()) / name;
            if (name == std::string_view("Dorsk") && !desktop_agent_switches_.empty())
            {
                // The host starts the agent with its own switches only: a script in its place
                // adds the test's.
                std::ofstream script(to);
                script << "#!/bin/sh\nexec '" << from.string() << "'";
                for (const std::string& agent_switch : desktop_agent_switches_)
                    script << " '" << agent_switch << "'";
                script << " \"$@\"\n";
                script.close();
                ASSERT_TRUE(script) << "cannot write " << to;
                ::chmod(to.c_str(), 0755);
                continue;
            }
            // Linked, not copied: the sanitized programs are large.
            std::error_code error;
            std::filesystem::create_hard_link(from, to, error);
            if (error)
                std::filesystem::copy_file(from, to);
        }

        base::win::LoginSession session;
        session.id = kSessionId;
        session.uid = ::getuid();
        session.connect_state = base::win::WTSActive;
        session.display = ":99";
        ASSERT_TRUE(base::win::writeSessionTable({session}));

        ASSERT_TRUE(ui_.serve());
        ASSERT_TRUE(host_.start({bin_.path() + "/Grunvel", "--process",
                                 "--channel_id=" + base::utf8FromWide(ui_.channelId())}));
        ASSERT_TRUE(ui_.waitForHost());
        ASSERT_TRUE(ui_.waitFor([](const ServiceToUi& m) { return m.has_version(); }));
    }

    void TearDown() override
    {
        // The host ends with the application's pipe, and with 0.
        if (!ui_.isDisconnected())
            ui_.disconnect();
        const std::optional<int> status = host_.wait(kProgramTimeout);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }

    // The application offers a desktop connection; the viewer meets it at the relay, answers
    // the configuration request and is reported to the application. Answers the id's text.
    std::string connectViewer(std::unique_ptr<test::RelayEnd>* viewer,
                              proto::SessionType type = proto::SESSION_TYPE_DESKTOP_MANAGE)
    {
        const std::string connection_id = newConnectionId();
        proto::ConnectionOffer offer = relay_->offerFor(connection_id);
        offer.set_session_type(type);
        offer.set_peer_name("Viewer");
        ui_.sendOffer(offer);

        *viewer = std::make_unique<test::RelayEnd>(loop_.taskRunner());
        proto::ConnectionOffer viewer_offer = offer;
        viewer_offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
        EXPECT_TRUE((*viewer)->connect(viewer_offer));
        (*viewer)->listen();

        std::string id = base::connectionIdToString(connection_id);
        EXPECT_TRUE(ui_.waitFor([&id](const ServiceToUi& m) {
            return m.has_connect_event() && m.connect_event().id() == id;
        }));
        EXPECT_TRUE((*viewer)->waitForMessages(1));
        EXPECT_TRUE((*viewer)->received<proto::HostToClient>().front().has_config_request());
        (*viewer)->send(test::configMessage(proto::VIDEO_ENCODING_ZSTD));
        return id;
    }

    static bool waitForVideo(const test::RelayEnd& viewer, size_t count, size_t from = 0)
    {
        size_t seen = 0;
        return waitForMessage(viewer, &from, [&](const proto::HostToClient& message) {
            return message.has_video_packet() && ++seen >= count;
        });
    }

    static constexpr uint32_t kSessionId = 1;

    // Set before SetUp by a test that needs them: the relay's options, and switches the fake
    // desktop agent gets beside the host's (fake_desktop_agent_main.cc).
    base::test::TestRelay::Options relay_options_;
    std::vector<std::string> desktop_agent_switches_;

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    base::test::ScratchDir root_;
    base::test::ScopedEnvironmentVariable root_variable_{"ORVINTA_ROOT", root_.path()};
    base::test::ScopedIpcDirectory ipc_;
    base::test::ScratchDir bin_;
    std::unique_ptr<base::test::TestRelay> relay_;
    test::FakeUi ui_;
    base::test::ChildProcess host_;
};

// Two viewers see the desktop agent's frames; a pause stops them and a resume brings them back;
// killing the viewers' sessions reports their ends to the application, and a viewer after them
// starts the frames anew.
TEST_F(GrunvelProcessTest, ViewersGetFramesUntilPausedOrKilled)
{
    std::unique_ptr<test::RelayEnd> first;
    const std::string first_id = connectViewer(&first);
    ASSERT_TRUE(waitForVideo(*first, 2));

    std::unique_ptr<test::RelayEnd> second;
    const std::string second_id = connectViewer(&second);
    ASSERT_TRUE(waitForVideo(*second, 2));

    // Pause; the lock order that follows it reaches the viewer after every frame sent before
    // the pause took effect.
    ui_.sendControl(ServiceControl::CODE_PAUSE, "", true);
    ui_.sendControl(ServiceControl::CODE_LOCK_MOUSE, first_id, false);
    size_t fence = 0;
    ASSERT_TRUE(waitForMessage(*first, &fence, [](const proto::HostToClient& message) {
        return message.has_input_state();
    }));
    // The agent would have captured several frames by now.
    base::test::runLoopFor(std::chrono::milliseconds(600));
    EXPECT_EQ(videoPackets(*first, fence), 0u);

    ui_.sendControl(ServiceControl::CODE_PAUSE, "", false);
    ASSERT_TRUE(waitForVideo(*first, 3, fence));

    ui_.sendControl(ServiceControl::CODE_KILL, first_id, false);
    ASSERT_TRUE(ui_.waitFor([&first_id](const ServiceToUi& m) {
        return m.has_disconnect_event() && m.disconnect_event().id() == first_id;
    }));
    // The relay ends the viewer's connection after what the host had sent it before the end.
    ASSERT_TRUE(waitWhileReceiving(*first, [&]() { return first->isDisconnected(); }));

    // The other viewer goes on.
    ASSERT_TRUE(waitForVideo(*second, 2, second->receivedCount()));

    ui_.sendControl(ServiceControl::CODE_KILL, second_id, false);
    ASSERT_TRUE(ui_.waitFor([&second_id](const ServiceToUi& m) {
        return m.has_disconnect_event() && m.disconnect_event().id() == second_id;
    }));

    // The last viewer's departure switched capture off; the next viewer switches it on again
    // and gets a moving picture, not only the last frame.
    std::unique_ptr<test::RelayEnd> third;
    connectViewer(&third);
    ASSERT_TRUE(waitForVideo(*third, 3));
}

// A viewer whose connection is lost ends its session at once, and the application hears of it
// as of any end; the kill order it sends then finds nothing, and the other viewer goes on.
TEST_F(GrunvelProcessTest, ALostViewerIsToldToTheApplication)
{
    std::unique_ptr<test::RelayEnd> lost;
    const std::string lost_id = connectViewer(&lost);
    std::unique_ptr<test::RelayEnd> other;
    const std::string other_id = connectViewer(&other);
    ASSERT_TRUE(waitForVideo(*lost, 1));

    lost->disconnect();
    ASSERT_TRUE(ui_.waitFor([&lost_id](const ServiceToUi& m) {
        return m.has_disconnect_event() && m.disconnect_event().id() == lost_id;
    }));
    ui_.sendControl(ServiceControl::CODE_KILL, lost_id, false);

    ASSERT_TRUE(waitForVideo(*other, 2, other->receivedCount()));
    EXPECT_FALSE(other->isDisconnected());
    for (const ServiceToUi& message : ui_.received())
        EXPECT_FALSE(message.has_disconnect_event() && message.disconnect_event().id() == other_id);
}

// A viewer's file-transfer request becomes a relay connection of its own, registered with the
// viewer's id as the host's end.
TEST_F(GrunvelProcessTest, FileTransferRequestOpensItsOwnConnection)
{
    std::unique_ptr<test::RelayEnd> viewer;
    connectViewer(&viewer);

    const std::string file_transfer_id = newConnectionId();
    proto::ClientToHost message;
    message.mutable_extension()->set_name("file_transfer");
    proto::FileManagerRequest request;
    request.set_connection_id(file_transfer_id);
    message.mutable_extension()->set_data(request.SerializeAsString());
    viewer->send(message);

    auto registered = [&]() {
        for (const base::test::TestRelay::Registration& registration : relay_->registrations())
        {
            proto::Request parsed;
            if (parsed.ParseFromString(registration.request) &&
                parsed.connection_id() == file_transfer_id &&
                parsed.peer_role() == proto::Request::HOST)
            {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(base::test::runLoopUntil(registered, test::FakeUi::kTimeout));
}

// A refusal of the relay creates no session: the next connect event is the next offer's.
TEST_F(GrunvelProcessTest, RelayRefusalCreatesNoSession)
{
    relay_->setMode(base::test::TestRelay::Mode::ANSWER_ERR);
    const std::string refused = newConnectionId();
    proto::ConnectionOffer offer = relay_->offerFor(refused);
    offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
    ui_.sendOffer(offer);
    ASSERT_TRUE(ui_.waitFor([](const ServiceToUi& m) {
        return m.has_server_connection_state() &&
               m.server_connection_state().state() == proto::CONNECTION_STATE_RESPONSE_ERR;
    }));

    relay_->setMode(base::test::TestRelay::Mode::ANSWER_OK);
    std::unique_ptr<test::RelayEnd> viewer;
    const std::string accepted = connectViewer(&viewer);

    for (const ServiceToUi& message : ui_.received())
    {
        if (message.has_connect_event())
        {
            EXPECT_EQ(message.connect_event().id(), accepted);
        }
    }
}

// What a viewer on a slow link reads per second.
constexpr size_t kSlowLinkBytesPerSecond = size_t{100} * 1000;
// A relay that buffers deeply: what waits in it for a viewer the host sees only by that viewer's
// reports, as its writes go on as soon as the relay takes them.
constexpr size_t kDeepRelayWindow = size_t{4} * 1024 * 1024;
// How long the viewers watch once both have a picture: long enough for the silent viewer's pictures
// to pass kAgeBound.
constexpr std::chrono::seconds kWatchTime{15};
// The last part of the watch, whose pictures are judged, and the first seconds of a viewer's
// pictures, judged against them.
constexpr std::chrono::seconds kJudgedTime{3};
// How much older than the oldest of the judged end a reporting viewer's first pictures may be: a
// frame takes some 0.3 s on the link, and the start may have a frame or two more on the way.
// What the host sent before the first report, had the viewer not said it would report, made
// them 3 s old against 1.6 s at the end (5 s on two busy cores).
constexpr std::chrono::milliseconds kStartExcess{700};
// The age a paced viewer's pictures stay under: a frame takes some 0.3 s on the link and a frame
// or two may be on the way, so its pictures are 0.6 to 2 s old, and this leaves room for the
// stalls of a loaded machine. A viewer that gets every frame falls behind by most of every second
// of the watch (the frames come at several times what its link carries: 10 s behind after 12 s
// has been seen) and passes it after a few seconds; it would pass it at the end of the watch if
// its host made no more than a sixth of its frames.
constexpr std::chrono::seconds kAgeBound{4};

// Grunvel whose agent's pictures come faster than a slow link carries, behind a relay that buffers
// deeply. The agent's screen is small and wholly changed in every frame: its pattern does not
// compress, so a frame is some 30 KB, 25 of them a second, and a frame that merges the changes of
// frames held back is no larger, as an editor's changed area stays small whatever was held back.
// (The default band that moves down a large screen would make such a frame the whole screen, and
// the first frame alone would take seconds on the link.)
class GrunvelSlowLinkTest : public GrunvelProcessTest
{
protected:
    GrunvelSlowLinkTest()
    {
        relay_options_.forward_window_bytes = kDeepRelayWindow;
        desktop_agent_switches_ = {"--width=128", "--height=64", "--dirty_rows=64"};
    }

    // A viewer that reads through a proxy at kSlowLinkBytesPerSecond, and when |reports| tells the
    // host what it has decoded as the client engine does. Notes the age of each picture it
    // decodes: from the agent's capture to the decoding, on the steady clock this machine's
    // processes share.
    struct SlowLinkViewer
    {
        struct Age
        {
            std::chrono::steady_clock::time_point decoded;
            std::chrono::microseconds age;
        };

        SlowLinkViewer(const std::shared_ptr<base::TaskRunner>& task_runner, uint16_t relay_port,
                       bool send_reports)
            : send_reports(send_reports),
              proxy(relay_port, kSlowLinkBytesPerSecond),
              viewer(task_runner),
              reports(task_runner, [this](const proto::DesktopExtension& report) {
                  proto::ClientToHost message;
                  *message.mutable_extension() = report;
                  viewer.send(message);
              })
        {
            viewer.on_picture = [this, send_reports](const base::Frame&) {
                const proto::VideoPacket& packet = viewer.packets().back();
                if (send_reports)
                    reports.onPacket(packet);
                ages.push_back({std::chrono::steady_clock::now(),
                                std::chrono::microseconds(base::steadyMicroseconds() -
                                                          packet.times().captured())});
            };
        }

        // The ages of the pictures decoded from |from| on, and before |to|.
        std::vector<std::chrono::microseconds> agesSince(
            std::chrono::steady_clock::time_point from,
            std::chrono::steady_clock::time_point to = std::chrono::steady_clock::time_point::max())
        {
            std::vector<std::chrono::microseconds> result;
            for (const Age& age : ages)
            {
                if (age.decoded >= from && age.decoded < to)
                    result.push_back(age.age);
            }
            return result;
        }

        const bool send_reports;
        base::test::ThrottlingProxy proxy;
        test::TestViewer viewer;
        client::VideoReceivedReports reports;
        std::vector<Age> ages;
    };

    // The application offers a desktop connection, and |viewer| meets the host at the relay through
    // its proxy and asks for zstd.
    void connect(SlowLinkViewer* viewer)
    {
        ASSERT_TRUE(viewer->proxy.start());
        const proto::ConnectionOffer offer = relay_->offerFor(newConnectionId());
        proto::ConnectionOffer host_offer = offer;
        host_offer.set_session_type(proto::SESSION_TYPE_DESKTOP_MANAGE);
        host_offer.set_peer_name("Viewer");
        ui_.sendOffer(host_offer);
        proto::ConnectionOffer viewer_offer = offer;
        viewer_offer.set_server_port(viewer->proxy.port());
        ASSERT_TRUE(viewer->viewer.connect(viewer_offer));
        viewer->viewer.configure(proto::VIDEO_ENCODING_ZSTD);
        if (viewer->send_reports)
            viewer->reports.announce();
    }
};

std::chrono::microseconds median(std::vector<std::chrono::microseconds> values)
{
    if (values.empty())
        return std::chrono::microseconds::max();
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Two viewers on slow links watch the same host for some seconds: the one that reports what it has
// decoded sees the present from its first picture to the end, as the host keeps what is on the way
// to it within what its link carries however much the relay would take (before its first report
// too, as it said it would report); the one that sends no reports is served as before, every frame
// its host's queue takes: its pictures keep coming, ever older, as the relay's buffer fills.
TEST_F(GrunvelSlowLinkTest, AReportingViewerSeesThePresentThroughADeepRelayAndASilentOneAsBefore)
{
    SlowLinkViewer reporting(loop_.taskRunner(), relay_->port(), /* send_reports= */ true);
    ASSERT_NO_FATAL_FAILURE(connect(&reporting));
    SlowLinkViewer silent(loop_.taskRunner(), relay_->port(), /* send_reports= */ false);
    ASSERT_NO_FATAL_FAILURE(connect(&silent));
    ASSERT_TRUE(reporting.viewer.waitForPackets(1));
    ASSERT_TRUE(silent.viewer.waitForPackets(1));

    const auto begin = std::chrono::steady_clock::now();
    base::test::runLoopFor(kWatchTime);
    const auto judged = std::chrono::steady_clock::now() - kJudgedTime;

    for (SlowLinkViewer* viewer : {&reporting, &silent})
    {
        EXPECT_TRUE(viewer->viewer.decodedAll());
        EXPECT_FALSE(viewer->agesSince(judged).empty()) << "no picture at the end of the watch";
    }

    const auto age_ms = [](std::chrono::microseconds age) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
    };
    const std::chrono::microseconds reporting_age = median(reporting.agesSince(judged));
    const std::chrono::microseconds silent_age = median(silent.agesSince(judged));
    const std::chrono::microseconds reporting_start_age = median(reporting.agesSince(begin));
    // The first pictures are no older than the last: the viewer said it would report, and the
    // host kept what it sent within a few frames until its reports showed the link.
    ASSERT_FALSE(reporting.ages.empty());
    const auto oldest = [](const std::vector<std::chrono::microseconds>& ages) {
        return ages.empty() ? std::chrono::microseconds::max()
                            : *std::max_element(ages.begin(), ages.end());
    };
    const std::chrono::microseconds first_oldest = oldest(reporting.agesSince(
        reporting.ages.front().decoded, reporting.ages.front().decoded + kJudgedTime));
    const std::chrono::microseconds end_oldest = oldest(reporting.agesSince(judged));
    EXPECT_LE(first_oldest, end_oldest + kStartExcess)
        << "the reporting viewer's first pictures were up to " << age_ms(first_oldest)
        << " ms old, those at the end up to " << age_ms(end_oldest) << " ms";
    EXPECT_LT(reporting_age, kAgeBound)
        << "the reporting viewer's pictures were " << age_ms(reporting_age)
        << " ms old at the end, " << age_ms(reporting_start_age) << " ms over the watch";
    // The setup shows the fault: without the reports the age passes the bound.
    EXPECT_GT(silent_age, kAgeBound)
        << "the silent viewer's pictures were only " << age_ms(silent_age) << " ms old at the end";
}

} // namespace
} // namespace host
