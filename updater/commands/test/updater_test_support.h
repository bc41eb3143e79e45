#ifndef UPDATER_COMMANDS_TEST_UPDATER_TEST_SUPPORT_H
#define UPDATER_COMMANDS_TEST_UPDATER_TEST_SUPPORT_H

#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/staged_programs.h"
#include "updater/data/distribution.h"
#include "updater/data/update_description.h"
#include "updater/test/test_update_server.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Support for the tests that run the real updater program: a scratch installation with an
// application folder and an update folder, and a test update server over TLS that serves the
// versions a test publishes.

namespace updater::test {

// What a finished run of the updater left.
struct UpdaterResult
{
    int status = -1; // the exit status (8 bits), -1 when it did not end by itself
    std::string out;
    std::string err;

    // Standard output split at CR LF (the last line break included).
    std::vector<std::string> lines() const;
};

// The updater program running in a process of its own, its output going to files.
class UpdaterProcess
{
public:
    // |user|, when set, runs the program as that user (root only), from a copy that user may
    // reach.
    UpdaterProcess(const std::vector<std::string>& arguments, const std::string& output_folder,
                   std::optional<uid_t> user = std::nullopt);
    ~UpdaterProcess();

    pid_t pid() const { return pid_; }
    // What the program has written to its standard output so far.
    std::string output() const;
    // Waits until the output holds |text|; a wait in vain reports the output.
    ::testing::AssertionResult waitForOutput(const std::string& text) const;
    UpdaterResult wait(std::chrono::seconds timeout = std::chrono::seconds(120));

private:
    base::test::StagedPrograms staged_;
    pid_t pid_ = -1;
    std::string out_file_;
    std::string err_file_;
};

std::string base64(const std::string& text);
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// Every regular file below |folder|: path relative to it -> content.
std::map<std::string, std::string> folderContent(const std::string& folder);
// The messages of an updater log file (UTF-16LE lines "<time>: <message>").
std::vector<std::string> logMessages(const std::string& path);
std::string md5Of(const std::string& content);
data::File fileRecord(const std::string& path, const std::string& content);
// How long the waits below wait: the updater and its children run as processes of their own,
// slow to start in a sanitized build on a loaded machine.
inline constexpr std::chrono::seconds kWaitTimeout{20};

// Waits until |condition| holds (kWaitTimeout at most).
::testing::AssertionResult waitFor(const std::function<bool()>& condition);

// A scratch installation and update server for one test.
class UpdaterTest : public ::testing::Test
{
protected:
    static constexpr char kMode[] = "stable";

    UpdaterTest();
    ~UpdaterTest() override;

    // Runs the updater to its end.
    UpdaterResult run(const std::vector<std::string>& arguments);

    // The installed distribution: dist.json and the files in the application folder.
    void install(const std::string& name, int32_t code, const std::map<std::string, std::string>& files,
                 const std::string& mode = kMode);
    // Offers a version on the server (its description and its files), answered for |mode|.
    data::Distribution publish(const std::string& name, int32_t code,
                               const std::map<std::string, std::string>& files,
                               const std::vector<data::PartsData>& parts = {},
                               const std::map<std::string, std::string>& part_files = {},
                               bool required = false, const std::string& mode = kMode);
    // The path the server answers the download of |path| of a version on.
    std::string downloadPath(const std::string& name, int32_t code, const std::string& path,
                             const std::string& mode = kMode) const;
    std::string versionPath(const std::string& mode = kMode) const;

    // Arguments of the commands.
    std::vector<std::string> checkArguments(std::vector<std::string> extra = {}) const;
    std::vector<std::string> downloadArguments(std::vector<std::string> extra = {}) const;

    std::optional<data::UpdateDescription> plan() const;
    void writePlan(const data::UpdateDescription& plan) const;
    // Requests the server saw for |path|, as "path?try=N" or "path".
    std::vector<std::string> requestsFor(const std::string& path) const;

    base::test::ScratchDir scratch_;
    std::string root_;
    std::unique_ptr<base::test::ScopedEnvironmentVariable> root_variable_;
    std::string app_dir_;
    std::string update_dir_;
    std::string server_dir_;
    std::unique_ptr<TestUpdateServer> server_;
    std::string url_;
};

} // namespace updater::test

#endif // UPDATER_COMMANDS_TEST_UPDATER_TEST_SUPPORT_H
