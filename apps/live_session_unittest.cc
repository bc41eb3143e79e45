// The whole system end to end on real parts: a private Xvfb whose display belongs to a login
// session of the session table, the TLS test relay, Grunvel in process mode starting the real
// Dorsk and Skevi, and Pallik, with the desktop application played at both ends. What is drawn on
// the X server must reach the application's mapped frame, and the application's input must reach
// the X server.

#include "apps/test/live_session.h"
#include "base/desktop/test/x11_screen.h"
#include "base/ipc/test/ipc_test_util.h"
#include "base/message_loop/message_loop.h"
#include "base/net/network_channel.h"
#include "base/net/test/test_relay.h"
#include "base/steady_time.h"
#include "base/test/run_program.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_certificates.h"
#include "base/test/test_loop.h"
#include "base/test/test_process.h"
#include "base/test/test_proxies.h"
#include "base/test/xvfb.h"
#include "base/win/service_manager_win.h"
#include "supervisor/test/test_supervisor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

// Last: the X11 headers define macros (None, Bool, Status) that other headers use as names.
#include "host/service/viewer_in_flight.h"
#include "host/shared/test/input_test_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace apps {
namespace {

namespace fs = std::filesystem;

using proto::internal::FileManagerToWindow;
using proto::internal::FileTaskTarget;
using test::LiveSession;

constexpr base::Size kScreenSize(640, 480);
constexpr char kXclip[] = "/usr/bin/xclip";
constexpr FileTaskTarget kViewerFiles = proto::internal::FILE_TASK_TARGET_LOCAL;
constexpr FileTaskTarget kHostFiles = proto::internal::FILE_TASK_TARGET_REMOTE;
constexpr size_t kMiB = size_t{1024} * 1024;
// How long a program stopped by SIGTERM may take to end: 2 s, and more in a sanitized build,
// whose leak check at the end of each program takes a second or more of its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kStopLimit{8000};
#else
constexpr std::chrono::milliseconds kStopLimit{2000};
#endif
// What the host's placeholder desktop shows in place of a lost desktop agent.
constexpr base::Size kPlaceholderSize(800, 600);

// The place of pixel (x, y) of the screen in a vector of its pixels.
size_t index(int x, int y)
{
    return static_cast<size_t>(y) * static_cast<size_t>(kScreenSize.width()) +
           static_cast<size_t>(x);
}

// The screen as the X server has it, 0xRRGGBB per pixel.
std::vector<uint32_t> grabScreen(const base::test::X11Screen& screen)
{
    Display* display = screen.connection()->display();
    XImage* image = XGetImage(display, screen.connection()->rootWindow(), 0, 0,
                              static_cast<unsigned int>(kScreenSize.width()),
                              static_cast<unsigned int>(kScreenSize.height()), AllPlanes, ZPixmap);
    if (!image)
        return {};
    std::vector<uint32_t> pixels(static_cast<size_t>(kScreenSize.width()) *
                                 static_cast<size_t>(kScreenSize.height()));
    for (int y = 0; y < kScreenSize.height(); ++y)
    {
        for (int x = 0; x < kScreenSize.width(); ++x)
        {
            pixels[index(x, y)] = static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xffffff;
        }
    }
    XDestroyImage(image);
    return pixels;
}

// Peak signal-to-noise ratio of the frame against the screen in dB; 100 when equal, 0 when the
// sizes differ.
double psnr(const LiveSession::Frame& frame, const std::vector<uint32_t>& screen)
{
    if (!frame.data || frame.size != kScreenSize || screen.empty())
        return 0;
    double squared_error = 0;
    for (int y = 0; y < kScreenSize.height(); ++y)
    {
        for (int x = 0; x < kScreenSize.width(); ++x)
        {
            const uint32_t a = frame.rgb(x, y);
            const uint32_t b = screen[index(x, y)];
            for (int shift : {0, 8, 16})
            {
                const double d = static_cast<double>((a >> shift) & 0xff) -
                                 static_cast<double>((b >> shift) & 0xff);
                squared_error += d * d;
            }
        }
    }
    const double mse = squared_error / (3.0 * kScreenSize.width() * kScreenSize.height());
    return mse == 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

using base::test::readWholeFile;

// The lines of the files in |folder| and its sub-folders that hold |text|.
size_t linesHolding(const std::string& folder, const std::string& text)
{
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error))
    {
        if (!entry.is_regular_file(error))
            continue;
        std::istringstream lines(readWholeFile(entry.path().string()));
        std::string line;
        while (std::getline(lines, line))
            count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// Files of |folder| and its sub-folders that are sockets.
std::vector<std::string> socketsIn(const std::string& folder)
{
    std::vector<std::string> sockets;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error))
    {
        if (entry.is_socket(error))
            sockets.push_back(entry.path().string());
    }
    return sockets;
}

// |size| bytes from a generator seeded with |seed|, written to |path|.
bool writeRandomFile(const std::string& path, size_t size, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xff);
    std::ofstream file(path, std::ios::binary);
    file << bytes;
    return static_cast<bool>(file.flush());
}

// The SHA-256 of the file at |path| in hex; empty when it cannot be read.
std::string sha256Of(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::string();
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_size, EVP_sha256(), nullptr))
    {
        return std::string();
    }
    constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < digest_size; ++i)
    {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0xf];
    }
    return hex;
}

class LiveSessionTest : public testing::Test
{
protected:
    void SetUp() override
    {
        base::test::Xvfb::Options options;
        options.width = kScreenSize.width();
        options.height = kScreenSize.height();
        screen_ = base::test::X11Screen::start(options);
        ASSERT_TRUE(screen_);
        ::chmod(root_.path().c_str(), 0755);

        // Sets $ORVINTA_CA_FILE, which both programs inherit.
        relay_ = base::test::startTlsRelay();
        ASSERT_TRUE(relay_);
    }

    // Starts the session with |encoding| on a screen that shows a pattern, for a login session of
    // the test's user (the service takes the desktop application's orders only from the session's
    // user); the host runs as a process of that user, or as the service of a supervisor of the
    // test's own.
    void startSession(proto::VideoEncoding encoding, bool service = false)
    {
        ASSERT_TRUE(drawPattern());
        LiveSession::Options options;
        options.grunvel = ORVINTA_GRUNVEL_PATH;
        options.pallik = ORVINTA_PALLIK_PATH;
        options.display = screen_->xvfb()->displayName();
        options.client_display = client_display_;
        options.relay_port = relay_port_ ? relay_port_ : relay_->port();
        options.encoding = encoding;
        if (!log_level_.empty())
            options.log_level = log_level_;
        if (service)
        {
            supervisor_ = std::make_unique<supervisor::test::TestSupervisor>();
            ASSERT_TRUE(supervisor_->start());
            options.service = true;
            options.supervisor_pid = supervisor_->pid();
            // The service's logs, and its agents', are where the supervisor puts them.
            options.host_temp_folder = fs::path(supervisor_->logFolder()).parent_path().string();
        }
        session_ = std::make_unique<LiveSession>(options);
        ASSERT_TRUE(session_->start())
            << session_->error() << "\n"
            << session_->hostLogLines(" E ") << session_->hostLogLines(" W ");
    }

    bool drawPattern()
    {
        return screen_->fill(base::Rect::makeSize(kScreenSize), 0x204060) &&
               screen_->fill(base::Rect::makeXYWH(40, 30, 200, 120), 0xff0000) &&
               screen_->fill(base::Rect::makeXYWH(300, 200, 160, 90), 0x00c000) &&
               screen_->fill(base::Rect::makeXYWH(500, 40, 80, 400), 0xf0f0f0);
    }

    // Waits until the application's frame is the screen: exactly (|min_psnr| 0) or within
    // |min_psnr|.
    bool frameShowsTheScreen(double min_psnr)
    {
        return session_->runUntilFrame([&](const LiveSession::Frame& frame) {
            const double value = psnr(frame, grabScreen(*screen_));
            return min_psnr == 0 ? value == 100.0 : value >= min_psnr;
        });
    }

    // Another application of |display| copies |text|: xclip owns the clipboard from then on,
    // until another owner takes it or the test ends.
    void copy(const std::string& display, const std::string& text)
    {
        const std::string file = files_.file("copied" + std::to_string(clipboard_owners_.size()));
        std::ofstream(file, std::ios::binary) << text;
        std::unique_ptr<base::test::TestProcess> owner = base::test::TestProcess::start(
            {kXclip, "-display", display, "-selection", "clipboard", "-quiet", "-i", file});
        ASSERT_TRUE(owner);
        clipboard_owners_.push_back(std::move(owner));
    }

    // What xclip pastes from the clipboard of |display|; none when the paste fails. The paste
    // runs beside the session's loop, which goes on handling the client's messages.
    std::optional<std::string> paste(const std::string& display)
    {
        std::optional<std::string> pasted;
        std::atomic<bool> done = false;
        std::thread paster([&]() {
            const base::test::ProgramResult result = base::test::runProgram(
                {kXclip, "-display", display, "-selection", "clipboard", "-o"}, {},
                LiveSession::kStepTimeout);
            if (result.status && WIFEXITED(*result.status) && WEXITSTATUS(*result.status) == 0)
                pasted = result.output;
            done = true;
        });
        session_->runUntil([&]() { return done.load(); }, LiveSession::kStepTimeout * 2);
        paster.join();
        return pasted;
    }

    // Pastes from the clipboard of |display| until it holds |text|; what it held last otherwise.
    testing::AssertionResult clipboardHolds(const std::string& display, const std::string& text)
    {
        // A paste before the text has crossed gets the clipboard's earlier contents, or nothing.
        constexpr std::chrono::milliseconds kRetry{100};
        const auto deadline = std::chrono::steady_clock::now() + LiveSession::kStepTimeout;
        std::optional<std::string> pasted;
        while (std::chrono::steady_clock::now() < deadline)
        {
            pasted = paste(display);
            if (pasted == text)
                return testing::AssertionSuccess();
            session_->runFor(kRetry);
        }
        return testing::AssertionFailure()
               << "the clipboard of " << display << " holds "
               << (pasted ? "\"" + *pasted + "\"" : std::string("nothing"));
    }

    // Has the file manager copy |name| from the folder of |source| to the other side's, and
    // waits until the transfer reports its end: "finished", or the first error.
    std::string transfer(FileTaskTarget source, const std::string& name, uint64_t size)
    {
        const bool upload = source == kViewerFiles;
        proto::internal::WindowToFileManager order;
        order.set_target(source);
        proto::internal::TransferTaskRequest* request = order.mutable_transfer_request();
        request->set_name(name);
        request->set_source(upload ? viewer_files_ : host_files_);
        request->set_target(upload ? host_files_ : viewer_files_);
        request->set_size(static_cast<int64_t>(size));
        request->set_is_directory(false);
        session_->sendFileOrder(order);

        for (;;)
        {
            std::optional<FileManagerToWindow> report = session_->nextFileReport();
            if (!report)
                return "no report: " + session_->error();
            if (report->type() == proto::internal::FILE_TASK_TYPE_TRANSFER &&
                report->status() == proto::internal::FILE_TASK_STATUS_FINISHED)
            {
                return "finished";
            }
            if (report->status() == proto::internal::FILE_TASK_STATUS_ERROR)
            {
                return "error " + std::to_string(report->type()) + " " +
                       proto::FileError_Name(report->error_code());
            }
        }
    }

    base::MessageLoop loop_{base::MessageLoop::TYPE_ASIO};
    // VELMORA_PYX_LOGS of the programs when a test sets it; empty: the level of this process's
    // environment, as the stand-in application hands on its own.
    std::string log_level_;
    std::unique_ptr<base::test::X11Screen> screen_;
    base::test::ScratchDir root_;
    base::test::ScopedEnvironmentVariable root_variable_{"ORVINTA_ROOT", root_.path()};
    base::test::ScopedIpcDirectory ipc_;
    std::unique_ptr<base::test::TestRelay> relay_;
    // Where the programs find the relay when not at relay_ (a proxy in front of another relay).
    uint16_t relay_port_ = 0;
    // The viewer's X server, when the test gives Pallik one of its own, and its display.
    std::unique_ptr<base::test::Xvfb> viewer_screen_;
    std::string client_display_;
    std::vector<std::unique_ptr<base::test::TestProcess>> clipboard_owners_;
    base::test::ScratchDir files_;
    const std::string host_files_ = files_.file("host");
    const std::string viewer_files_ = files_.file("viewer");
    // Outlives the session, which stops its service through it.
    std::unique_ptr<supervisor::test::TestSupervisor> supervisor_;
    std::unique_ptr<LiveSession> session_;
};

// What is drawn on the host's screen arrives in the application's frame, exactly in zstd and
// closely in VP8 and VP9, and so does every later change.
TEST_F(LiveSessionTest, TheApplicationsFrameShowsTheHostsScreen)
{
    struct Case
    {
        const char* name;
        proto::VideoEncoding encoding;
        double min_psnr; // 0: exact
    };
    const Case kCases[] = {
        {"zstd", proto::VIDEO_ENCODING_ZSTD, 0},
        {"VP8", proto::VIDEO_ENCODING_VP8, 30},
        {"VP9", proto::VIDEO_ENCODING_VP9, 30},
    };
    ASSERT_NO_FATAL_FAILURE(startSession(proto::VIDEO_ENCODING_ZSTD));
    uint32_t colour = 0x3050a0;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        session_->setEncoding(c.encoding);
        EXPECT_TRUE(frameShowsTheScreen(c.min_psnr));

        colour ^= 0xa0c030;
        ASSERT_TRUE(screen_->fill(base::Rect::makeXYWH(120, 260, 140, 100), colour));
        EXPECT_TRUE(frameShowsTheScreen(c.min_psnr));
    }
}

// The programs log at the level the application was started with: VELMORA_PYX_LOGS=0 brings
// their INFO records.
TEST_F(LiveSessionTest, TheProgramsLogAtTheLevelOfTheEnvironment)
{
    base::test::ScopedEnvironmentVariable level("VELMORA_PYX_LOGS", "0");
    ASSERT_NO_FATAL_FAILURE(startSession(proto::VIDEO_ENCODING_ZSTD));
    EXPECT_TRUE(frameShowsTheScreen(0));
    EXPECT_NE(session_->hostLogLines("] Logging started"), "");
}

// The application's mouse moves the host's pointer, and its keys reach the focused window.
TEST_F(LiveSessionTest, TheApplicationsInputReachesTheHostsScreen)
{
    std::unique_ptr<host::test::InputTestWindow> window = host::test::InputTestWindow::create();
    ASSERT_TRUE(window);
    ASSERT_NO_FATAL_FAILURE(startSession(proto::VIDEO_ENCODING_ZSTD));

    session_->sendMouse(321, 123);
    EXPECT_TRUE(session_->runUntil([&]() {
        Window root, child;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned int mask = 0;
        XQueryPointer(window->display(), window->connection()->rootWindow(), &root, &child, &root_x,
                      &root_y, &x, &y, &mask);
        return root_x == 321 && root_y == 123;
    }));

    // USB HID usage of "A", pressed and released.
    session_->sendKey(0x070004, true);
    session_->sendKey(0x070004, false);
    bool typed = false;
    EXPECT_TRUE(session_->runUntil([&]() {
        // Lock keys may be tapped before it.
        while (!typed)
        {
            std::optional<host::test::InputTestWindow::Event> event =
                window->next(std::chrono::milliseconds(1));
            if (!event)
                break;
            typed = event->type == KeyPress && event->keysym == XK_a;
        }
        return typed;
    }));
}

// Text copied on the host's screen reaches the viewer's clipboard, which Pallik's data-transfer
// session shares with the host's clipboard agent; text copied on the viewer's computer reaches
// the host's clipboard. Both ends have a display of their own, so each paste reads what crossed.
TEST_F(LiveSessionTest, ClipboardTextCrossesBothWays)
{
    base::test::Xvfb::Options viewer_options;
    viewer_options.width = 320;
    viewer_options.height = 240;
    viewer_screen_ = base::test::Xvfb::start(viewer_options);
    ASSERT_TRUE(viewer_screen_);
    client_display_ = viewer_screen_->displayName();
    ASSERT_NO_FATAL_FAILURE(startSession(proto::VIDEO_ENCODING_ZSTD));
    const std::string host_display = screen_->xvfb()->displayName();

    const std::string from_host = "Gr\u00fc\u00dfe vom Host \u2713\nzweite Zeile";
    ASSERT_NO_FATAL_FAILURE(copy(host_display, from_host));
    EXPECT_TRUE(clipboardHolds(client_display_, from_host))
        << session_->hostLogLines(" W ") << session_->hostLogLines(" E ");

    const std::string from_viewer = "viewer's text \u00e9\t<&>\n";
    ASSERT_NO_FATAL_FAILURE(copy(client_display_, from_viewer));
    EXPECT_TRUE(clipboardHolds(host_display, from_viewer))
        << session_->hostLogLines(" W ") << session_->hostLogLines(" E ");
    EXPECT_TRUE(session_->end()) << session_->error();
}

// A file of the host's goes to the viewer and one of the viewer's to the host through the
// application's file manager, and each copy hashes as its original. Sizes are some MiB that end
// inside a packet, so the transfers take several packets and a short last one.
TEST_F(LiveSessionTest, FilesCrossTheFileManagerBothWays)
{
    ASSERT_NO_FATAL_FAILURE(startSession(proto::VIDEO_ENCODING_ZSTD));
    ASSERT_TRUE(session_->startFileManager())
        << session_->error() << "\n"
        << session_->hostLogLines(" W ") << session_->hostLogLines(" E ");
    fs::create_directories(host_files_);
    fs::create_directories(viewer_files_);

    struct Case
    {
        const char* name;
        FileTaskTarget source;
        size_t size;
    };
    const Case kCases[] = {
        {"download.bin", kHostFiles, 3 * kMiB + 4321},
        {"upload.bin", kViewerFiles, 5 * kMiB + 1},
    };
    uint32_t seed = 1;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        const bool upload = c.source == kViewerFiles;
        const std::string original = (upload ? viewer_files_ : host_files_) + "/" + c.name;
        const std::string copied = (upload ? host_files_ : viewer_files_) + "/" + c.name;
        ASSERT_TRUE(writeRandomFile(original, c.size, seed++));

        EXPECT_EQ(transfer(c.source, c.name, c.size), "finished")
            << session_->hostLogLines(" W ") << session_->hostLogLines(" E ");
        EXPECT_EQ(sha256Of(copied), sha256Of(original));
        EXPECT_EQ(sha256Of(original).size(), 64u);
    }
    EXPECT_TRUE(session_->end()) << session_->error();
}

// The application records the session: the WebM file holds a VP8 track of the screen's size.
TEST_F(LiveSessionTest, TheRecordingHoldsTheScreen)
{
    ASSERT_NO_FATAL_FAILURE(startSession(proto::VIDEO_ENCODING_VP8));
    base::test::ScratchDir recordings;
    session_->startRecording(recordings.path());

    const auto recordedFiles = [&]() {
        std::vector<std::string> files;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(recordings.path(), error))
            files.push_back(entry.path().string());
        return files;
    };
    // The screen changes while the recorder's timer takes frames.
    int step = 0;
    ASSERT_TRUE(session_->runUntil([&]() {
        screen_->fill(base::Rect::makeXYWH((step++ * 20) % 600, 200, 40, 40), 0xffff00);
        return !recordedFiles().empty() && step > 10;
    }));
    session_->stopRecording();
    // The file is complete once the application ends the session.
    ASSERT_TRUE(session_->destroySessions());

    const std::vector<std::string> files = recordedFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string probe_output = recordings.file("probe.txt");
    auto probe = base::test::TestProcess::start(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height", "-of", "csv=p=0", files[0]},
        probe_output);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->waitForExit(LiveSession::kStepTimeout), 0);
    std::ifstream probe_file(probe_output);
    std::string line;
    std::getline(probe_file, line);
    EXPECT_EQ(line, "vp8,640,480");
}

// A killed desktop agent is started again while the viewer watches and the session goes on with
// its pictures; the host application's kill order then ends the session, and the programs end
// with their pipes, leaving no process, pipe or shared-memory block behind.
TEST_F(LiveSessionTest, AKilledAgentIsStartedAgainAndKillEndsEverything)
{
    ASSERT_NO_FATAL_FAILURE(startSession(proto::VIDEO_ENCODING_ZSTD));
    session_->survey();
    const std::vector<pid_t> agents = session_->agentPids("Dorsk");
    ASSERT_EQ(agents.size(), 1u);
    ASSERT_EQ(::kill(agents[0], SIGKILL), 0);

    // The viewer watches: a new agent comes at once, and its pictures follow (the placeholder's
    // may show in between).
    ASSERT_TRUE(session_->runUntil([&]() {
        session_->survey();
        const std::vector<pid_t> now = session_->agentPids("Dorsk");
        return now.size() == 1 && now[0] != agents[0];
    }));
    const size_t updates = session_->updateCount();
    EXPECT_TRUE(session_->runUntilFrame([&](const LiveSession::Frame& frame) {
        return session_->updateCount() > updates && frame.size != kPlaceholderSize;
    })) << "the new agent's pictures come";

    ASSERT_TRUE(session_->killSession()) << session_->error();
    const pid_t host = session_->hostPid();
    const pid_t client = session_->clientPid();
    EXPECT_TRUE(session_->end()) << session_->error();
    const std::string host_warnings = session_->hostLogLines(" W ") + session_->hostLogLines(" E ");
    const std::set<pid_t> known_agents = session_->knownAgents();
    const std::set<std::string> known_blocks = session_->knownBlocks();
    // The applications' pipe servers go with them.
    session_.reset();

    EXPECT_FALSE(test::processRuns(host));
    EXPECT_FALSE(test::processRuns(client));
    EXPECT_FALSE(known_agents.empty());
    for (pid_t agent : known_agents)
        EXPECT_FALSE(test::processRuns(agent)) << agent;
    EXPECT_FALSE(known_blocks.empty());
    for (const std::string& block : known_blocks)
        EXPECT_FALSE(fs::exists(block)) << block;
    EXPECT_EQ(socketsIn(ipc_.path()), std::vector<std::string>()) << host_warnings;
}

// Whether ffprobe decodes every video frame of |file| without an error, and how many there are.
testing::AssertionResult webmReadsToTheEnd(const std::string& file, const std::string& scratch)
{
    const std::string output = scratch + "/ffprobe.out";
    const std::string errors = scratch + "/ffprobe.err";
    const std::string command =
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=nb_read_frames:format=duration -of default=nw=1 \"$0\" >\"$1\" 2>\"$2\"";
    const base::test::ProgramResult result = base::test::runProgram(
        {"/bin/sh", "-c", command, file, output, errors}, {}, LiveSession::kStepTimeout);
    std::ifstream output_file(output);
    const std::string text((std::istreambuf_iterator<char>(output_file)),
                           std::istreambuf_iterator<char>());
    std::ifstream errors_file(errors);
    const std::string error_text((std::istreambuf_iterator<char>(errors_file)),
                                 std::istreambuf_iterator<char>());
    if (!result.status || !WIFEXITED(*result.status) || WEXITSTATUS(*result.status) != 0 ||
        !error_text.empty())
    {
        return testing::AssertionFailure() << "ffprobe failed on " << file << ": " << error_text;
    }
    // A file cut before its end has no duration and loses frames to the decoder.
    std::smatch frames;
    if (!std::regex_search(text, frames, std::regex("nb_read_frames=([0-9]+)")) ||
        std::stoul(frames[1]) == 0 || text.find("duration=N/A") != std::string::npos ||
        text.find("duration=") == std::string::npos)
    {
        return testing::AssertionFailure() << "ffprobe of " << file << " says:\n" << text;
    }
    return testing::AssertionSuccess() << text;
}

// SIGTERM in the middle of a recorded session, to each program in turn: the program says so in
// one INFO line and ends in order within 2 s (exit code 0 where the test is its parent), the
// shared-memory blocks it had mapped are gone, the other end learns of the end, and Pallik's
// recording is a whole WebM that ffprobe reads to its last frame.
TEST_F(LiveSessionTest, SigtermEndsEachProgramInOrder)
{
    constexpr char kStopLine[] = "Stopping on SIGTERM";
    log_level_ = "0";

    for (const std::string program : {"Pallik", "Dorsk", "Skevi", "Grunvel"})
    {
        SCOPED_TRACE(program);
        ASSERT_NO_FATAL_FAILURE(startSession(proto::VIDEO_ENCODING_VP8));
        base::test::ScratchDir recordings;
        session_->startRecording(recordings.path());
        // Frames of a changing screen are recorded before the stop.
        int step = 0;
        ASSERT_TRUE(session_->runUntil([&]() {
            screen_->fill(base::Rect::makeXYWH((step++ * 20) % 600, 200, 40, 40), 0xffff00);
            return step > 20;
        }));

        session_->survey();
        pid_t target = -1;
        if (program == "Pallik")
            target = session_->clientPid();
        else if (program == "Grunvel")
            target = session_->hostPid();
        else
            target = session_->agentPids(program).empty() ? -1 : session_->agentPids(program)[0];
        ASSERT_GT(target, 0);
        const std::set<std::string> blocks = test::sharedMemoryMappings(target);
        const std::set<pid_t> agents = session_->knownAgents();

        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(target, SIGTERM), 0);
        int exit_code = 0;
        if (program == "Pallik")
            exit_code = session_->clientApplication().waitForExit(kStopLimit);
        else if (program == "Grunvel")
            exit_code = session_->hostExitCode(kStopLimit);
        else
            ASSERT_TRUE(
                session_->runUntil([&]() { return !test::processRuns(target); }, kStopLimit));
        const auto took = std::chrono::steady_clock::now() - signalled;
        EXPECT_EQ(exit_code, 0);
        EXPECT_LE(took, kStopLimit);
        for (const std::string& block : blocks)
            EXPECT_FALSE(fs::exists(block)) << block;

        if (program == "Pallik")
        {
            EXPECT_NE(session_->clientApplication().logText().find(kStopLine), std::string::npos);
            std::vector<std::string> files;
            for (const auto& entry : fs::directory_iterator(recordings.path()))
                files.push_back(entry.path().string());
            ASSERT_EQ(files.size(), 1u);
            EXPECT_TRUE(webmReadsToTheEnd(files[0], files_.path()));
        }
        else
        {
            EXPECT_NE(session_->hostLogLines(kStopLine), "");
        }
        if (program == "Grunvel")
        {
            // The viewer is told, and the agents end with the host.
            EXPECT_TRUE(session_->runUntil([&]() { return session_->desktopDisconnected(); }));
            for (pid_t agent : agents)
            {
                EXPECT_TRUE(
                    session_->runUntil([&]() { return !test::processRuns(agent); }, kStopLimit))
                    << agent;
            }
        }
        session_.reset();
    }
}
} // namespace
} // namespace apps

namespace apps {
namespace {

// The stand-in application as the demo runs it: a connection that fails, or a relay that goes
// away mid-session, ends it at once with the reason and exit code 1, instead of a wait for its
// step limit or a normal summary.
TEST_F(LiveSessionTest, TheStandInEndsWithTheReasonOfAFailedOrLostConnection)
{
    // Programs start and end slowly in a sanitized build; either way far below the minute the
    // stand-in waits for a step.
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::chrono::milliseconds kEndLimit{30000};
#else
    constexpr std::chrono::milliseconds kEndLimit{10000};
#endif
    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();
    base::test::ScratchDir scratch;
    const base::test::ClosedPort closed_port;
    // The relay as a program of its own, so that it can be stopped and killed.
    const uint16_t relay_port = base::test::pickFreePort();
    const std::string relay_program = ORVINTA_BUILD_DIR "/source/base/net/orvinta_test_relay";
    const std::string stand_in_program = ORVINTA_BUILD_DIR "/apps/orvinta_live_session";
    const std::string grunvel = ORVINTA_GRUNVEL_PATH;
    const std::string pallik = ORVINTA_PALLIK_PATH;
    std::unique_ptr<base::test::TestProcess> relay = base::test::TestProcess::start(
        {relay_program, "--port=" + std::to_string(relay_port), "--cert=" + certificates.cert_file,
         "--key=" + certificates.key_file},
        scratch.file("relay.txt"));
    ASSERT_TRUE(relay);
    ASSERT_TRUE(base::test::waitForTcpPort(relay_port, LiveSession::kStepTimeout, relay.get()));
    ASSERT_TRUE(drawPattern());

    struct Case
    {
        const char* what;
        uint16_t port;
        // What is done to the relay once the session runs: nothing (0), SIGSTOP or SIGKILL.
        int relay_signal;
        // How long after it the stand-in may take to end, beyond kEndLimit.
        std::chrono::milliseconds detection;
        std::string reason;
        // What each program, host and client, logs of the connection at the default level: one
        // line per event. Empty: not checked (a frozen relay ends the viewer's connections, and
        // the stand-in then ends the host's before they have noticed).
        std::vector<std::string> log_lines;
    };
    const std::string closed = "localhost:" + std::to_string(closed_port.port());
    const std::string relay_text = "localhost:" + std::to_string(relay_port);
    const Case kCases[] = {
        {"nothing listens on the port",
         closed_port.port(),
         0,
         {},
         "connection failed: connection refused by " + closed,
         {" to " + closed + " failed: connection refused by " + closed}},
        // Its connections stay open and silent: only the want of answers to the pings tells.
        {"the relay is frozen",
         relay_port,
         SIGSTOP,
         base::NetworkChannel::receiveTimeout(),
         "connection was lost: relay lost: nothing from " + relay_text + " for 60 s",
         {}},
        {"the relay is killed mid-session",
         relay_port,
         SIGKILL,
         {},
         "connection was lost: relay lost: " + relay_text + " closed the connection",
         {" to " + relay_text + " made",
          " to " + relay_text + " ended: relay lost: " + relay_text + " closed the connection"}},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        const std::string output = scratch.file(std::string("stand-in ") + c.what + ".txt");
        const std::string logs = scratch.file(std::string("logs ") + c.what);
        auto started = std::chrono::steady_clock::now();
        std::unique_ptr<base::test::TestProcess> stand_in = base::test::TestProcess::start(
            {stand_in_program, "--grunvel=" + grunvel, "--client=" + pallik,
             "--display=" + screen_->xvfb()->displayName(), "--port=" + std::to_string(c.port),
             "--seconds=180", "--logs=" + logs, "--log-level=1"},
            output);
        ASSERT_TRUE(stand_in);
        if (c.relay_signal != 0)
        {
            // The session has begun once the programs have joined.
            ASSERT_TRUE(base::test::runLoopUntil(
                [&]() { return readWholeFile(output).find("client pid") != std::string::npos; },
                LiveSession::kStepTimeout))
                << readWholeFile(output);
            ASSERT_EQ(::kill(relay->pid(), c.relay_signal), 0);
            started = std::chrono::steady_clock::now();
        }
        const int exit_code = stand_in->waitForExit(kEndLimit + c.detection);
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.relay_signal == SIGSTOP)
        {
            ASSERT_EQ(::kill(relay->pid(), SIGCONT), 0);
        }
        const std::string text = readWholeFile(output);
        EXPECT_EQ(exit_code, 1) << text;
        EXPECT_LE(took, kEndLimit + c.detection) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        if (c.relay_signal == 0)
        {
            // Once, as the stand-in's line: the session's log record stays in its log file.
            size_t said = 0;
            for (size_t at = text.find(c.reason); at != std::string::npos;
                 at = text.find(c.reason, at + 1))
            {
                ++said;
            }
            EXPECT_EQ(said, 1u) << text;
        }
        if (c.relay_signal != 0)
        {
            // The summary of what ran, with the reason it ended.
            EXPECT_NE(text.find("== live session"), std::string::npos) << text;
            EXPECT_NE(text.find("connection              the viewer's"), std::string::npos) << text;
        }
        if (c.log_lines.empty())
            continue;
        // Grunvel's log and Pallik's hold one line for each event of each of their connections
        // (the session's and its data transfer's), and nothing else of them. A failed start ends
        // the stand-in as soon as one program reports: the other may not have tried yet.
        const size_t events = linesHolding(logs, c.log_lines.front());
        EXPECT_GE(events, c.relay_signal != 0 ? 2u : 1u);
        EXPECT_LE(events, c.relay_signal != 0 ? 4u : 2u);
        for (const std::string& line : c.log_lines)
            EXPECT_EQ(linesHolding(logs, line), events) << line;
        EXPECT_EQ(linesHolding(logs, "] Relay connection "), events * c.log_lines.size());
    }
}

// The README's nginx block, made to serve on nginx's port (@PORT@) with the trusted test
// certificates and to hand on to the relay at |relay_port|; empty when the README no longer has
// the block as the test knows it.
std::string readmeNginxBlock(uint16_t relay_port)
{
    const std::string readme = readWholeFile(ORVINTA_SOURCE_DIR "/README.md");
    const size_t section = readme.find("### Deploying a relay behind a reverse proxy");
    const size_t begin = readme.find("```nginx\n", section);
    if (section == std::string::npos || begin == std::string::npos)
        return {};
    const size_t body = begin + std::strlen("```nginx\n");
    const size_t end = readme.find("```", body);
    if (end == std::string::npos)
        return {};
    std::string block = readme.substr(body, end - body);

    const base::test::TestCertificates& certificates = base::test::trustedRelayCertificates();
    const std::pair<std::string, std::string> kReplacements[] = {
        {"listen 443 ssl;", "listen 127.0.0.1:@PORT@ ssl;"},
        {"/etc/ssl/certs/relay.example.com.pem", certificates.cert_file},
        {"/etc/ssl/private/relay.example.com.key", certificates.key_file},
        {"http://127.0.0.1:8080;", "http://127.0.0.1:" + std::to_string(relay_port) + ";"},
    };
    for (const auto& [from, to] : kReplacements)
    {
        const size_t at = block.find(from);
        if (at == std::string::npos)
            return {};
        block.replace(at, from.size(), to);
    }
    return block;
}

// A session through Debian's nginx with the README's block: TLS ends at nginx, a plain relay
// behind it, and nginx's default read limit of 60 s, which drops a connection on which the relay
// has sent nothing for that long. With an unchanged screen nothing is said on any of the
// session's connections for longer than that, yet they all stand: the pings and the relay's
// answers are what nginx sees.
TEST_F(LiveSessionTest, ASessionBehindNginxOutlivesItsReadLimit)
{
    if (!base::test::Nginx::available())
        GTEST_SKIP() << base::test::Nginx::kProgram << " is missing; scripts/setup.sh installs it";
    // Past nginx's proxy_read_timeout, which the block leaves at its default.
    constexpr std::chrono::seconds kQuiet{75};

    base::test::TestRelay plain_relay(base::test::TestRelay::Options{});
    ASSERT_TRUE(plain_relay.start());
    const std::string block = readmeNginxBlock(plain_relay.port());
    ASSERT_FALSE(block.empty()) << "the README's nginx block is not the one this test knows";
    base::test::ScratchDir nginx_dir;
    std::unique_ptr<base::test::Nginx> nginx = base::test::Nginx::start(nginx_dir.path(), block);
    ASSERT_TRUE(nginx);
    relay_port_ = nginx->port();

    ASSERT_NO_FATAL_FAILURE(startSession(proto::VIDEO_ENCODING_ZSTD));
    EXPECT_TRUE(frameShowsTheScreen(0));
    // The session's connection and its data transfer's, at both ends.
    ASSERT_TRUE(session_->runUntil([&]() { return plain_relay.registrations().size() >= 4; }));
    const size_t connections = plain_relay.connectionCount();

    session_->runFor(kQuiet);
    EXPECT_EQ(session_->connectionFailure(), "");
    EXPECT_FALSE(session_->desktopDisconnected());
    EXPECT_EQ(plain_relay.connectionCount(), connections) << "a connection was made again";
    EXPECT_EQ(nginx->errorLog().find("timed out"), std::string::npos) << nginx->errorLog();

    ASSERT_TRUE(screen_->fill(base::Rect::makeXYWH(100, 100, 50, 50), 0xff00ff));
    EXPECT_TRUE(frameShowsTheScreen(0));
    EXPECT_EQ(session_->connectionFailure(), "");
}

// The host as the system service under the service layer: the agents it starts serve the same
// session, and stopping the service ends them.
TEST_F(LiveSessionTest, TheHostServiceServesTheSession)
{
    ASSERT_NO_FATAL_FAILURE(startSession(proto::VIDEO_ENCODING_ZSTD, /* service= */ true));
    EXPECT_TRUE(frameShowsTheScreen(0));
    ASSERT_TRUE(screen_->fill(base::Rect::makeXYWH(100, 100, 50, 50), 0xff00ff));
    EXPECT_TRUE(frameShowsTheScreen(0));

    session_->survey();
    EXPECT_EQ(session_->agentPids("Dorsk").size(), 1u);
    EXPECT_EQ(session_->agentPids("Skevi").size(), 1u);
    ASSERT_TRUE(session_->killSession()) << session_->error();
    EXPECT_TRUE(session_->end()) << session_->error();
    for (pid_t agent : session_->knownAgents())
        EXPECT_FALSE(test::processRuns(agent)) << agent;
}

// The service stopped by SIGTERM, as systemd stops it: the service layer's STOP, in order. The
// process ends within 2 s having reported STOPPED (no failure, no restart), its agents and their
// blocks go, and the viewer is told.
TEST_F(LiveSessionTest, SigtermStopsTheHostService)
{
    // The supervisor, and the service it starts, take it from the environment.
    base::test::ScopedEnvironmentVariable log_level("VELMORA_PYX_LOGS", "0");
    log_level_ = "0";
    ASSERT_NO_FATAL_FAILURE(startSession(proto::VIDEO_ENCODING_ZSTD, /* service= */ true));
    session_->survey();
    const pid_t service = session_->hostPid();
    ASSERT_GT(service, 0);
    const std::set<pid_t> agents = session_->knownAgents();
    ASSERT_FALSE(agents.empty());
    std::set<std::string> blocks;
    for (pid_t agent : agents)
        blocks.merge(test::sharedMemoryMappings(agent));

    ASSERT_EQ(::kill(service, SIGTERM), 0);
    EXPECT_TRUE(session_->runUntil([&]() { return !test::processRuns(service); }, kStopLimit));
    // The supervisor records the end once it has reaped the process.
    base::win::ServiceStatus status;
    EXPECT_TRUE(session_->runUntil([&]() {
        return base::win::ServiceManagerWin::queryServiceStatus("velmora-host-service", &status) &&
               status.current_state == base::win::kServiceStopped && status.process_id == 0;
    }));
    EXPECT_EQ(status.current_state, base::win::kServiceStopped);
    EXPECT_EQ(status.win32_exit_code, 0u);
    EXPECT_EQ(status.process_id, 0u);
    EXPECT_NE(session_->hostLogLines("Stopping on SIGTERM"), "");

    EXPECT_TRUE(session_->runUntil([&]() { return session_->desktopDisconnected(); }));
    for (pid_t agent : agents)
        EXPECT_TRUE(session_->runUntil([&]() { return !test::processRuns(agent); })) << agent;
    for (const std::string& block : blocks)
        EXPECT_FALSE(fs::exists(block)) << block;
}

// How often the pause test changes the screen: the host's capture interval.
constexpr std::chrono::milliseconds kChangeInterval{40};
// Longer than the 5 s after which the host once took a viewer whose reports had stopped for one
// that does not report, and filled the way to it with the pictures of the rest of the pause.
constexpr std::chrono::seconds kViewerPause{8};
// What a stopped viewer may find on its way when it continues: the pictures sent before its
// host took it as quiet, and then one probe every 2 s (the host's probe of a quiet viewer) at
// most. The host takes it as quiet once the word of its oldest picture on the way is later than
// the link's reach (up to 2 s where the link, or a loaded machine, has stalled), a report
// interval and a few captures, and a second more.
constexpr std::chrono::microseconds kHeldWithin{host::ViewerInFlight::kMaxReachUs +
                                                host::ViewerInFlight::kReportIntervalUs +
                                                host::ViewerInFlight::kQuietAfterUs + 500'000};
constexpr std::chrono::microseconds kProbeInterval{host::ViewerInFlight::kProbeIntervalUs};
// The picture the host holds when the viewer's word comes back, and sends as the present, may
// have been captured a moment before the viewer continued.
constexpr std::chrono::seconds kPresentCapturedWithin{1};
// The present reaches a viewer that continues within this: it reads what waited, reports, and the
// host's next capture crosses; generous for a sanitized build on a loaded machine.
constexpr std::chrono::seconds kPresentWithin{3};

// A viewer stopped while the screen changes (Pallik stopped, as when its computer sleeps, then
// continued) is held to what was on its way when its reports stopped and a probe now and then:
// when it reads again it finds those few pictures, then the present, and nothing of the pause
// after that.
TEST_F(LiveSessionTest, AStoppedViewerGetsThePresentWhenItContinues)
{
    ASSERT_NO_FATAL_FAILURE(startSession(proto::VIDEO_ENCODING_ZSTD));
    uint32_t colour = 0x102030;
    // Changes a small square every capture interval for |duration|: small pictures, so that
    // whatever the host sends during the pause fits on the way.
    const auto change_for = [&](std::chrono::milliseconds duration,
                                const std::function<void(const LiveSession::Frame&)>& on_update) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end)
        {
            colour = (colour + 0x050301) & 0xffffff;
            if (!screen_->fill(base::Rect::makeXYWH(20, 20, 32, 32), colour))
                return false;
            session_->runFor(kChangeInterval, on_update);
        }
        return true;
    };
    // The viewer's reports flow before it stops.
    ASSERT_TRUE(change_for(std::chrono::seconds(3), nullptr));

    const pid_t client = session_->clientPid();
    ASSERT_GT(client, 0);
    ASSERT_EQ(::kill(client, SIGSTOP), 0);
    const int64_t stopped = base::steadyMicroseconds();
    const bool changed = change_for(kViewerPause, nullptr);
    ASSERT_EQ(::kill(client, SIGCONT), 0);
    const int64_t continued = base::steadyMicroseconds();
    ASSERT_TRUE(changed);

    // Each picture shown after it continued: when the host captured it, and when it was shown.
    std::vector<std::pair<int64_t, int64_t>> shown;
    ASSERT_TRUE(change_for(std::chrono::seconds(4), [&](const LiveSession::Frame& frame) {
        shown.emplace_back(frame.times.host_times().captured(), frame.shown);
    }));

    const int64_t held_until = stopped + std::chrono::microseconds(kHeldWithin).count();
    const int64_t probes_until =
        continued - std::chrono::microseconds(kPresentCapturedWithin).count();
    const int64_t probe_interval = std::chrono::microseconds(kProbeInterval).count();
    size_t fresh = shown.size();
    int64_t last_probe = 0;
    for (size_t i = 0; i < shown.size(); ++i)
    {
        // Past the first seconds of the pause only probes: one a probe interval after another
        // (a little less, for the capture clock).
        if (shown[i].first > held_until && shown[i].first < probes_until)
        {
            EXPECT_GE(shown[i].first - last_probe, probe_interval * 9 / 10)
                << "a picture of " << (shown[i].first - stopped) / 1000
                << " ms into the pause came after it, " << (shown[i].first - last_probe) / 1000
                << " ms after the one before";
            last_probe = shown[i].first;
        }
        if (fresh == shown.size() && shown[i].first >= continued)
            fresh = i;
    }
    ASSERT_LT(fresh, shown.size()) << "no picture of the present after the pause";
    EXPECT_LE(shown[fresh].second - continued, std::chrono::microseconds(kPresentWithin).count());
    for (size_t i = fresh + 1; i < shown.size(); ++i)
        EXPECT_GE(shown[i].first, shown[fresh].first) << "an older picture followed the present";
}

} // namespace
} // namespace apps
