/*
 * Tests the unit text by itself and then the service manager that stores it. The text tests
 * compare exact lines, which pins the escaping, and read the config back. The manager tests use
 * real files in a scratch folder but a shell script in place of systemctl, so no systemd is needed
 * and the commands can be checked from the script's log. The script reports every service as
 * active, which decides the outcome of the status and start calls.
 */
#include "base/win/systemd_unit_win.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/system_error.h"
#include "base/test/scratch_dir.h"
#include "base/win/systemd_service_manager_win.h"

namespace base::win {
namespace {

// A valid config whose values need escaping: a percent sign in the display name, and a space,
// quotes, a dollar sign and a backslash in the command. start_type keeps its default, and the
// tests count on that being auto-start: they expect a WantedBy= line and an enable call.
ServiceConfig hostConfig()
{
    ServiceConfig config;
    config.name = "velmora-host-service";
    config.display_name = "Velmora 100% Host";
    config.description = "Remote sessions";
    config.command = {"/opt/Velmora Host/Grunvel", "--say=\"hi\"", "$HOME", "back\\slash"};
    config.restart_delay_ms = 60000;
    return config;
}

TEST(SystemdUnitTest, UnitRunsTheCommandAsWrittenAndReadsBack)
{
    const std::string unit = systemdUnitText(hostConfig());
    EXPECT_NE(unit.find("Description=Velmora 100%% Host\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("ExecStart=\"/opt/Velmora Host/Grunvel\" \"--say=\\\"hi\\\"\" \"$$HOME\" "
                        "\"back\\\\slash\"\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("Environment=\"ORVINTA_SERVICE_NAME=velmora-host-service\"\n"),
              std::string::npos);
    EXPECT_NE(unit.find("Restart=on-failure\nRestartSec=60000ms\n"), std::string::npos);
    EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
    // Compares whole configs, so a field with no setting of its own in the unit, such as the
    // description, must survive through the encoded comment.
    EXPECT_EQ(configFromSystemdUnit(unit), hostConfig());
    EXPECT_FALSE(configFromSystemdUnit("[Unit]\nDescription=someone else's\n"));
}

TEST(SystemdUnitTest, ConfigsSystemdCannotHoldAreRefused)
{
    // Each case spoils one thing in a config that is otherwise valid, so a refusal can be put down
    // to that change. The description with "[Service]" shows what a line break could do: open a
    // section of its own.
    const struct
    {
        const char* what;
        void (*change)(ServiceConfig*);
    } cases[] = {
        {"slash in name", [](ServiceConfig* c) { c->name = "a/b"; }},
        {"space in name", [](ServiceConfig* c) { c->name = "a b"; }},
        {"empty name", [](ServiceConfig* c) { c->name.clear(); }},
        {"relative program", [](ServiceConfig* c) { c->command[0] = "Grunvel"; }},
        {"no program", [](ServiceConfig* c) { c->command.clear(); }},
        {"line break in argument", [](ServiceConfig* c) { c->command.push_back("a\nb"); }},
        {"line break in description", [](ServiceConfig* c) { c->description = "a\n[Service]"; }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ServiceConfig config = hostConfig();
        c.change(&config);
        EXPECT_FALSE(isValidSystemdConfig(config));
        EXPECT_EQ(systemdUnitText(config), "");
    }
}

// The systemd calls against a stand-in systemctl that records its arguments.
class SystemdServiceManagerTest : public testing::Test
{
protected:
    // The script appends its arguments to "calls" as one line, and answers "show" with an active
    // service, process 42 and a successful result. It needs the execute bit, since the manager
    // runs it directly by path.
    void SetUp() override
    {
        std::filesystem::create_directory(dir_.file("units"));
        std::ofstream(dir_.file("systemctl"))
            << "#!/bin/sh\n"
            << "echo \"$*\" >> " << dir_.file("calls") << "\n"
            << "if [ \"$1\" = show ]; then printf 'ActiveState=active\\nMainPID=42\\n"
               "Result=success\\n'; fi\n";
        ::chmod(dir_.file("systemctl").c_str(), 0755);
    }

    // Returns the commands logged since the last call and empties the log, so a test can also call
    // it just to discard what earlier steps logged.
    std::vector<std::string> calls()
    {
        std::vector<std::string> lines;
        std::ifstream in(dir_.file("calls"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::ofstream(dir_.file("calls"), std::ios::trunc);
        return lines;
    }

    // Must stay declared before manager_, whose initializer takes its paths from it.
    test::ScratchDir dir_;
    SystemdServiceManager manager_{dir_.file("units"), dir_.file("systemctl")};
};

TEST_F(SystemdServiceManagerTest, InstallStartStopRemove)
{
    ASSERT_TRUE(manager_.createService(hostConfig()));
    EXPECT_EQ(calls(), (std::vector<std::string>{"daemon-reload", "enable velmora-host-service"}));
    const std::string unit_path = dir_.file("units/velmora-host-service.service");
    struct stat info
    {};
    ASSERT_EQ(::stat(unit_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // A second install under the name fails and leaves the first unit as it was.
    ServiceConfig other = hostConfig();
    other.command = {"/bin/false"};
    // Fails with kErrorServiceExists at the link() step, where the name is already taken, so the
    // first unit's content is never touched.
    EXPECT_FALSE(manager_.createService(other));
    EXPECT_EQ(lastError(), kErrorServiceExists);
    ServiceConfig read;
    ASSERT_TRUE(manager_.queryServiceConfig("velmora-host-service", &read));
    EXPECT_EQ(read, hostConfig());
    calls();

    ServiceStatus status;
    ASSERT_TRUE(manager_.queryServiceStatus("velmora-host-service", &status));
    EXPECT_EQ(status.current_state, kServiceRunning);
    EXPECT_EQ(status.process_id, 42u);
    // The script always says active, so the start is refused before any start command is run.
    EXPECT_FALSE(manager_.startService("velmora-host-service"));
    EXPECT_EQ(lastError(), kErrorServiceAlreadyRunning);
    calls();

    ASSERT_TRUE(manager_.controlService("velmora-host-service", kServiceControlStop, &status));
    std::vector<std::string> stop_calls = calls();
    // Searches the log instead of comparing all of it, because controlService also runs "show"
    // before and after the stop.
    EXPECT_NE(std::find(stop_calls.begin(), stop_calls.end(),
                        "stop --no-block velmora-host-service.service"),
              stop_calls.end());
    // The service counts as running, so the call gets past the state check and is refused for the
    // control itself.
    EXPECT_FALSE(
        manager_.controlService("velmora-host-service", kServiceControlPowerEvent, &status));
    EXPECT_EQ(lastError(), kErrorInvalidServiceControl);

    std::vector<ServiceEntry> services;
    ASSERT_TRUE(manager_.enumerateServices(&services));
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].name, "velmora-host-service");
    EXPECT_EQ(services[0].display_name, "Velmora 100% Host");

    ASSERT_TRUE(manager_.deleteService("velmora-host-service"));
    EXPECT_FALSE(std::filesystem::exists(unit_path));
    // With the unit file gone the service no longer exists for the layer, although the script
    // would still report it as active.
    EXPECT_FALSE(manager_.queryServiceConfig("velmora-host-service", &read));
    EXPECT_EQ(lastError(), kErrorServiceDoesNotExist);
}

TEST_F(SystemdServiceManagerTest, UnitsOfOthersAreNotServicesOfTheLayer)
{
    // A plain unit without the encoded config line: queries must not find it, deletion must leave
    // the file in place, and the listing must skip it instead of failing.
    std::ofstream(dir_.file("units/sshd.service")) << "[Service]\nExecStart=/usr/sbin/sshd\n";
    ServiceConfig config;
    EXPECT_FALSE(manager_.queryServiceConfig("sshd", &config));
    EXPECT_FALSE(manager_.deleteService("sshd"));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("units/sshd.service")));
    std::vector<ServiceEntry> services;
    ASSERT_TRUE(manager_.enumerateServices(&services));
    EXPECT_TRUE(services.empty());
}

} // namespace
} // namespace base::win
