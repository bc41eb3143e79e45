/*
 * Runs check-update against an installed folder and a distribution published on a test server,
 * then judges it from outside: by exit status, progress lines, the requests the server saw and the
 * update.json left behind. The first test follows one full plan line by line; the second tables
 * how version, channel, parts and an earlier plan change the outcome; the last two cover repeated
 * tries and refusals. Folders and server come from the fixture, so a loop that reuses them has to
 * reset what the previous pass changed.
 */
#include "updater/commands/test/updater_test_support.h"
#include "updater/util/json_file.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace updater::test {
namespace {

using data::enums::UpdateAction;
using data::enums::UpdateState;

class CheckUpdateTest : public UpdaterTest
{
protected:
    // Turns plan entries into "ACTION path" texts, so one comparison checks kind, path and order.
    std::vector<std::string> actions(const std::vector<data::UpdateAction>& list) const
    {
        std::vector<std::string> result;
        for (const data::UpdateAction& action : list)
            result.push_back(std::string(data::enums::name(action.action)) + " " + action.path);
        return result;
    }
};

TEST_F(CheckUpdateTest, PlansANewerVersionAndLogsEveryLine)
{
    // The entries have different fates: app.bin changes content, same.txt matches the offer and
    // must stay out of the plan, gone.txt is no longer offered, and the last two are exempt from
    // removal although the offer lacks them.
    install("1.0", 10,
            {{"app.bin", "old app"},
             {"same.txt", "same"},
             {"gone.txt", "gone"},
             {"app.bin.old", "set aside"},
             {"vkt_log/today.txt", "log"}});
    // Code 11 against the installed 10 makes the update due. The closing true goes with the
    // UPDATE_REQUIRED line expected below; the outcome table publishes with false and its endings
    // lack that line.
    const data::Distribution offered =
        publish("1.1", 11, {{"app.bin", "new app"}, {"same.txt", "same"}, {"lib/new.so", "new"}},
                {}, {}, true);
    // Written after install(), so it lies on disk as a leftover for the bat clean-up step. The
    // removal list below has no entry for it, since the file is deleted by the check itself and
    // not by the plan.
    writeFile(app_dir_ + "/stale.bat", "@echo off");
    const std::string log_file = scratch_.file("logs/check.log");

    const UpdaterResult result = run(checkArguments({"-l", base64(log_file)}));
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> expected = {
        "BEGIN | Updater start work",
        "STATE | CHECK | Remove bat file...",
        "STATE | CHECK | Checking update...",
        "STATE | CHECK | Reading app dist info...",
        "STATE | CHECK | Reading update dist info...",
        "STATE | ATTEMPT | NUMBER | 1 | OF | 3",
        "STATE | CHECK | Reading update info...",
        "STATE | PREPARE | Prepare update info...",
        "STATE | PREPARE | Diff updates...",
        "STATE | PREPARE | Write update info...",
        "STATE | UPDATE_NEED_DOWNLOADING",
        "STATE | UPDATE_REQUIRED",
        "END | OK | Update checked",
    };
    EXPECT_EQ(result.lines(), expected);
    std::vector<std::string> logged = expected;
    logged.insert(logged.begin(), "Init logger...");
    EXPECT_EQ(logMessages(log_file), logged);
    EXPECT_FALSE(std::filesystem::exists(app_dir_ + "/stale.bat"));
    EXPECT_EQ(requestsFor(versionPath()), (std::vector<std::string>{versionPath() + "?try=1"}));

    const std::optional<data::UpdateDescription> written = plan();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->state, UpdateState::READY_FOR_DOWNLOADING);
    EXPECT_EQ(written->update_name, "1.1");
    EXPECT_EQ(written->update_from, 10);
    EXPECT_EQ(written->update_to, 11);
    EXPECT_EQ(actions(written->create), (std::vector<std::string>{"CREATE lib/new.so"}));
    EXPECT_EQ(actions(written->update), (std::vector<std::string>{"UPDATE app.bin"}));
    // dist.json and the disk both list gone.txt; the exempt files stay.
    EXPECT_EQ(actions(written->remove),
              (std::vector<std::string>{"REMOVE gone.txt", "REMOVE dist.json", "REMOVE gone.txt"}));
    EXPECT_EQ(util::readJsonFile<data::Distribution>(update_dir_ + "/update-dist.json"), offered);
}

TEST_F(CheckUpdateTest, OutcomesOfTheComparison)
{
    struct Case
    {
        const char* name;
        int32_t offered_code;
        const char* offered_mode;
        std::vector<std::string> extra;
        std::optional<UpdateState> existing; // a plan left by an earlier run
        // Read only when |existing| is set; the 0 in the other rows has no effect.
        int32_t existing_to;
        std::vector<std::string> tail;          // the last lines
        std::optional<UpdateState> final_state; // of update.json afterwards
    } cases[] = {
        {"up to date", 10, kMode, {}, {}, 0, {"STATE | UPDATE_MISSING", "END | OK | Update checked"}, {}},
        {"another channel", 11, "beta", {}, {}, 0, {"STATE | UPDATE_MISSING", "END | OK | Update checked"}, {}},
        {"channel in other case", 11, "STABLE", {}, {}, 0,
         {"STATE | UPDATE_NEED_DOWNLOADING", "END | OK | Update checked"}, UpdateState::READY_FOR_DOWNLOADING},
        {"parts only", 10, kMode, {"--parts-check"}, {}, 0,
         {"STATE | PREPARE | Download only the parts", "STATE | PREPARE | Write update info...",
          "STATE | UPDATE_NEED_PARTS_DOWNLOADING", "END | OK | Update checked"},
         UpdateState::READY_PARTS_FOR_DOWNLOADING},
        {"rolled back older plan", 11, kMode, {}, UpdateState::ROLLBACKED, 10,
         {"STATE | ROLLBACKED", "END | OK | Update checked"}, {}},
        {"interrupted download", 11, kMode, {}, UpdateState::DOWNLOADING, 11,
         {"STATE | PREPARE | Diff updates...", "STATE | PREPARE | Write update info...",
          "STATE | UPDATE_NEED_DOWNLOADING", "END | OK | Update checked"},
         UpdateState::READY_FOR_DOWNLOADING},
        {"downloaded", 11, kMode, {}, UpdateState::READY_FOR_INSTALL, 11,
         {"STATE | PREPARE | Update already downloading or ready to install",
          "STATE | UPDATE_READY_FOR_INSTALL", "END | OK | Update checked"},
         UpdateState::READY_FOR_INSTALL},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Plans and files of the previous row would otherwise change this one's result: a plan
        // ready for install, for example, is kept instead of rebuilt.
        std::filesystem::remove_all(update_dir_);
        std::filesystem::remove_all(app_dir_);
        install("1.0", 10, {{"app.bin", "old app"}});
        // This part is published in every row; in the row with --parts-check and equal codes, 10
        // and 10, it makes up the whole plan, with folder and file name joined to plugins/p.bin.
        data::PartsData part;
        part.path = "plugins";
        part.files.push_back(fileRecord("p.bin", "plugin"));
        publish("1.1", c.offered_code, {{"app.bin", "new app"}}, {part}, {{"plugins/p.bin", "plugin"}},
                false, c.offered_mode);
        // The server answers the installed channel's query.
        if (std::string(c.offered_mode) != kMode)
            std::filesystem::copy_file(server_dir_ + versionPath(c.offered_mode),
                                       server_dir_ + versionPath(),
                                       std::filesystem::copy_options::overwrite_existing);
        if (c.existing)
        {
            // State and target together decide the row: with target 11, equal to the offer, a
            // finished download is kept and an unfinished one planned anew; target 10 lies behind
            // the offer, and the rolled-back plan is dropped with its folder.
            data::UpdateDescription existing;
            existing.state = *c.existing;
            existing.mode = kMode;
            existing.update_name = "1.1";
            existing.update_to = c.existing_to;
            existing.create.push_back({UpdateAction::CREATE, "old.txt", 1, "x"});
            writePlan(existing);
        }

        const UpdaterResult result = run(checkArguments(c.extra));
        EXPECT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> lines = result.lines();
        ASSERT_GE(lines.size(), c.tail.size()) << result.out;
        EXPECT_EQ(std::vector<std::string>(lines.end() - c.tail.size(), lines.end()), c.tail)
            << result.out;
        const std::optional<data::UpdateDescription> written = plan();
        EXPECT_EQ(written.has_value(), c.final_state.has_value());
        if (written && c.final_state)
        {
            EXPECT_EQ(written->state, *c.final_state);
        }
        // Compared as std::string, as == on two char pointers would compare addresses. The text
        // must match the table: renaming the row would silently drop these checks.
        if (std::string(c.name) == "parts only")
        {
            ASSERT_TRUE(written);
            EXPECT_EQ(actions(written->create), (std::vector<std::string>{"CREATE plugins/p.bin"}));
            EXPECT_TRUE(written->update.empty());
            EXPECT_TRUE(written->remove.empty());
        }
        if (std::string(c.name) == "rolled back older plan")
        {
            EXPECT_FALSE(std::filesystem::exists(update_dir_));
        }
    }
}

TEST_F(CheckUpdateTest, AttemptsAndGivingUp)
{
    install("1.0", 10, {{"app.bin", "old app"}});
    TestUpdateServer::Rule broken;
    broken.path = versionPath();
    broken.status = 500;
    broken.body = "not a distribution";
    server_->addRule(broken);

    struct Case
    {
        std::vector<std::string> extra;
        // Query strings after the version path. With one try the request carries none; with more,
        // the first is already ?try=1. The limit is held to 1..10, so 0 gives one request and 50
        // gives ten.
        std::vector<std::string> requests;
    } cases[] = {
        {{}, {"?try=1", "?try=2", "?try=3"}},
        {{"-t", "1"}, {""}},
        {{"-t", "0"}, {""}},
        {{"-t", "50"},
         {"?try=1", "?try=2", "?try=3", "?try=4", "?try=5", "?try=6", "?try=7", "?try=8", "?try=9",
          "?try=10"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        server_->clearRequests();
        const UpdaterResult result = run(checkArguments(c.extra));
        // A process status keeps the low eight bits: -102 becomes 256 - 102 = 154.
        EXPECT_EQ(result.status, 154) << result.out; // ERROR_GET_UPDATE_INFO, -102
        std::vector<std::string> expected;
        for (const std::string& query : c.requests)
            expected.push_back(versionPath() + query);
        EXPECT_EQ(requestsFor(versionPath()), expected);
        const std::vector<std::string> lines = result.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with("ERROR | Reading update info failed. ")) << lines.back();
        // The line before the error belongs to the last try, so its number equals the limit in
        // force: 3 of 3 by default, 10 of 10 for 50.
        EXPECT_EQ(lines[lines.size() - 2],
                  "STATE | ATTEMPT | NUMBER | " + std::to_string(c.requests.size()) + " | OF | " +
                      std::to_string(c.requests.size()));
    }

    // A good answer on the second try ends the attempts.
    TestUpdateServer::Rule good;
    good.path = versionPath();
    // Holds for the second try alone, so the first still meets the 500 rule and a third must not
    // be asked for.
    good.try_number = 2;
    good.action = TestUpdateServer::Rule::Action::BODY;
    publish("1.1", 11, {{"app.bin", "new app"}});
    good.body = readFile(server_dir_ + versionPath());
    server_->addRule(good);
    server_->clearRequests();
    const UpdaterResult result = run(checkArguments());
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(requestsFor(versionPath()),
              (std::vector<std::string>{versionPath() + "?try=1", versionPath() + "?try=2"}));
}

TEST_F(CheckUpdateTest, FailuresOfTheInstallationAndTheAnswer)
{
    // No dist.json: ERROR_DISTRIBUTION_INFO (-100).
    UpdaterResult result = run(checkArguments());
    // -100 leaves as 256 - 100 = 156.
    EXPECT_EQ(result.status, 156);
    EXPECT_EQ(result.lines().back(), "ERROR | Reading distribution info failed");

    // A dist.json that is not JSON: a message and status 1, no crash.
    writeFile(app_dir_ + "/dist.json", "{ not json");
    result = run(checkArguments());
    // Unlike a missing file, a malformed one has no error code of its own here; the message must
    // name the file.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("dist.json"), std::string::npos) << result.err;

    // An answer whose paths lead outside counts as undecodable.
    install("1.0", 10, {{"app.bin", "old app"}});
    // Ways to leave the folder or break the path form: a parent step at the start, an absolute
    // path, parent steps hidden after a folder, a drive letter, an empty segment, and the
    // backslash form of a parent step.
    for (const char* path : {"../escape.txt", "/etc/passwd", "a/../../b", "c:\\x", "a//b", "..\\up"})
    {
        SCOPED_TRACE(path);
        data::Distribution hostile;
        hostile.mode = kMode;
        hostile.version_name = "1.1";
        hostile.version_code = 11;
        hostile.files.push_back(fileRecord(path, "x"));
        util::writeJsonFile(server_dir_ + versionPath(), hostile);
        result = run(checkArguments({"-t", "1"}));
        EXPECT_EQ(result.status, 154);
        EXPECT_EQ(result.lines().back(),
                  std::string("ERROR | Reading update info failed. Invalid path in update info: ") +
                      path);
        // Refused before anything is planned: even one bad path leaves no update.json.
        EXPECT_FALSE(std::filesystem::exists(update_dir_ + "/update.json"));
    }
}

} // namespace
} // namespace updater::test
