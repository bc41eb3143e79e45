// A service for the service-layer tests. It appends one line per event to the file named by
// "--events=": "start", "stop", "session <STATUS> <id>", "power <code>" and, at its end,
// "exec <answer of exec>". "--mode=" picks a misbehaviour: "exit-before-connect" ends before it
// reaches the service layer, "exit-in-start" ends inside onStart, "slow-exit" ends a while after
// it has reported STOPPED (as a program whose teardown takes time).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/crash_dump.h"
#include "base/logging.h"
#include "base/service_win.h"
#include "base/strings/unicode.h"

namespace {

std::string g_events_file;

// How long "slow-exit" lingers after STOPPED: longer than a status poll of the controller.
constexpr std::chrono::milliseconds kSlowExit{100};

void record(const std::string& event)
{
    const std::string line = event + "\n";
    int fd = ::open(g_events_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    [[maybe_unused]] ssize_t ignored = ::write(fd, line.data(), line.size());
    ::close(fd);
}

class TestService final : public base::Service
{
public:
    TestService(const std::wstring& name, std::string mode)
        : base::Service(name, base::MessageLoop::TYPE_ASIO), mode_(std::move(mode))
    {}

protected:
    void onStart() final
    {
        record("start");
        if (mode_ == "exit-in-start")
            ::_exit(4);
    }
    void onStop() final { record("stop"); }
    void onSessionEvent(base::win::SessionStatus status, uint32_t session_id) final
    {
        record(std::string("session ") + base::win::sessionStatusToString(status) + " " +
               std::to_string(session_id));
    }
    void onPowerEvent(uint32_t event) final { record("power " + std::to_string(event)); }

private:
    const std::string mode_;
};

std::string switchValue(int argc, char** argv, const char* name)
{
    const size_t length = std::strlen(name);
    for (int i = 1; i < argc; ++i)
    {
        if (std::strncmp(argv[i], name, length) == 0)
            return argv[i] + length;
    }
    return std::string();
}

} // namespace

int main(int argc, char** argv)
{
    base::installCrashDumpHandler(L"orvinta_test_service");
    base::initLogging();

    g_events_file = switchValue(argc, argv, "--events=");
    const std::string name = switchValue(argc, argv, "--name=");
    const std::string mode = switchValue(argc, argv, "--mode=");
    if (mode == "exit-before-connect")
        return 3;

    uint32_t result;
    {
        TestService service(base::wideFromUtf8(name), mode);
        result = service.exec();
    }
    record("exec " + std::to_string(result));
    if (mode == "slow-exit")
        std::this_thread::sleep_for(kSlowExit);
    base::shutdownLogging();
    return result == 0 ? 0 : 1;
}
