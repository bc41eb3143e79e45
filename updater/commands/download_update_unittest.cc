/*
 * Runs the download command as a whole against a local test server and checks its exit status, its
 * progress lines, the files it leaves, the requests the server saw and the state of the plan. Most
 * cases begin with planFor(), which publishes content and writes an update.json to match it. A
 * case then bends one thing, a server rule or the plan itself, before it calls run(). Rules and
 * recorded requests live on in the server between runs, so loops clear them where a count or an
 * answer depends on it.
 */
#include "updater/commands/test/updater_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace updater::test {
namespace {

using data::enums::UpdateAction;
using data::enums::UpdateState;

class DownloadUpdateTest : public UpdaterTest
{
protected:
    // A plan of version 1.1 that creates |files|.
    data::UpdateDescription planFor(const std::map<std::string, std::string>& files)
    {
        // The same content is published and then recorded in the plan, so sizes and digests agree
        // with what the server holds until a test adds a rule or edits the plan.
        publish("1.1", 11, files);
        data::UpdateDescription description;
        description.mode = kMode;
        description.update_name = "1.1";
        description.update_from = 10;
        description.update_to = 11;
        for (const auto& [path, content] : files)
        {
            const data::File record = fileRecord(path, content);
            description.create.push_back({UpdateAction::CREATE, path, record.size, record.hash});
        }
        writePlan(description);
        return description;
    }
};

TEST_F(DownloadUpdateTest, ARetryRepairsACorruptFileAndAValidFileIsNotFetched)
{
    planFor({{"app.bin", "new app"}, {"lib/kept.so", "kept"}});
    // Already in the update folder with the planned content, so this file should pass its check
    // without a request.
    writeFile(update_dir_ + "/1.1/lib/kept.so", "kept");
    const std::string app_path = downloadPath("1.1", 11, "app.bin");
    TestUpdateServer::Rule corrupt;
    corrupt.path = app_path;
    corrupt.action = TestUpdateServer::Rule::Action::BODY;
    // As long as "new app", 7 bytes, so the size check passes and the MD5 alone gives the file
    // away.
    corrupt.body = "corrupt";
    server_->addRule(corrupt);
    TestUpdateServer::Rule good = corrupt;
    // The second attempt gets the right body; its URL is the one that ends in "?try=2".
    good.try_number = 2;
    good.body = "new app";
    server_->addRule(good);

    std::vector<std::string> progress;
    const UpdaterResult result = run(downloadArguments());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // The path starts with "/desktop", which url_ already covers, so that prefix is cut before the
    // two are joined.
    const std::string url = url_ + app_path.substr(std::string("/desktop").size());
    // The total of 11 is 7 bytes of app.bin plus 4 of kept.so: a file already present still
    // counts. Progress reads 7 after both attempts at app.bin, not 14, because a failed attempt
    // adds nothing to the next.
    const std::vector<std::string> expected = {
        "BEGIN | Updater start work",
        "STATE | INFO | Downloading update...",
        "STATE | DOWNLOADING | COUNT | 2 | Total files to download",
        "STATE | DOWNLOADING | SIZE | 11 | Total size to download",
        "STATE | DOWNLOADING | FILE | app.bin | " + url,
        "STATE | ATTEMPT | NUMBER | 1 | OF | 3",
        "STATE | ATTEMPT | URL | " + url,
        "STATE | DOWNLOADING | PROGRESS | 7",
        "STATE | DOWNLOADING | OK | app.bin",
        "STATE | DOWNLOADING | CHECK | app.bin | Exist, corrupt, need re-download",
        "ERROR | Error when download file | app.bin",
        "STATE | ATTEMPT | NUMBER | 2 | OF | 3",
        "STATE | ATTEMPT | URL | " + url + "?try=2",
        "STATE | DOWNLOADING | PROGRESS | 7",
        "STATE | DOWNLOADING | OK | app.bin",
        "STATE | DOWNLOADING | CHECK | app.bin | OK | 7",
        "STATE | DOWNLOADING | FILE | kept.so | " + url_ + "/linux/stable/versions/1.1.11/Velmora/lib/kept.so",
        "STATE | DOWNLOADING | CHECK | kept.so | OK | 4",
        "STATE | DOWNLOADING | PROGRESS | 4",
        "STATE | DOWNLOADING | OK | kept.so",
        "END | OK | Update downloaded",
    };
    EXPECT_EQ(result.lines(), expected);
    EXPECT_EQ(readFile(update_dir_ + "/1.1/app.bin"), "new app");
    EXPECT_TRUE(requestsFor(downloadPath("1.1", 11, "lib/kept.so")).empty());
    EXPECT_EQ(plan()->state, UpdateState::READY_FOR_INSTALL);
}

// The body goes to the file in a few large writes: a file of several of them arrives whole, and
// so does the small one after it.
TEST_F(DownloadUpdateTest, AFileLargerThanOneWriteArrivesWhole)
{
    // 614403 bytes: the odd 3 leaves a short tail that a write of whole blocks would miss.
    std::string big(600 * 1024 + 3, '\0');
    // Each byte follows from its offset, for example offset 8 gives 1048 >> 5 = 32, so a piece
    // written at the wrong place can show up in the comparison, which a constant fill would hide.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) >> 5);
    planFor({{"big.bin", big}, {"small.txt", "small"}});

    const UpdaterResult result = run(downloadArguments());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(readFile(update_dir_ + "/1.1/big.bin"), big);
    EXPECT_EQ(readFile(update_dir_ + "/1.1/small.txt"), "small");
    EXPECT_EQ(plan()->state, UpdateState::READY_FOR_INSTALL);
}

TEST_F(DownloadUpdateTest, AFileThatNeverArrivesGivesUp)
{
    // Two files, so that the failure of the first shows whether the second is still tried.
    planFor({{"a.bin", "a"}, {"b.bin", "b"}});
    TestUpdateServer::Rule missing;
    missing.path = downloadPath("1.1", 11, "a.bin");
    missing.status = 404;
    server_->addRule(missing);

    const UpdaterResult result = run(downloadArguments({"-t", "2"}));
    // An exit status keeps the low eight bits: 256 - 108 = 148.
    EXPECT_EQ(result.status, 148); // ERROR_DOWNLOAD_FILE, -108
    const std::vector<std::string> lines = result.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "ERROR | Download error | a.bin");
    EXPECT_EQ(lines.back(), "ERROR | Error when download file | a.bin");
    // One request for each attempt that "-t 2" allows.
    EXPECT_EQ(requestsFor(missing.path).size(), 2u);
    // The run ends at the first file that uses up its attempts, so b.bin is not asked for.
    EXPECT_TRUE(requestsFor(downloadPath("1.1", 11, "b.bin")).empty());
    // The plan keeps its state, so a later run can start the download again.
    EXPECT_EQ(plan()->state, UpdateState::READY_FOR_DOWNLOADING);

    // Without update.json: ERROR_NO_UPDATE_CHECK (-103).
    std::filesystem::remove(update_dir_ + "/update.json");
    // 256 - 103 = 153.
    EXPECT_EQ(run(downloadArguments()).status, 153);
}

TEST_F(DownloadUpdateTest, AnAnswerLongerThanPlannedIsCutShortAndRemoved)
{
    // The plan names 1 KiB; the server sends 128 MiB, its length announced or up to the close.
    // The download stops within what the connection's buffers hold.
    constexpr uint64_t kFlood = uint64_t{128} << 20;
    // A quarter of the flood: generous enough for data already in socket buffers when the client
    // stops, yet far below what a client that read to the end would take.
    constexpr uint64_t kMostSent = uint64_t{32} << 20;
    const std::string log_file = scratch_.file("download.log");
    for (const bool announced : {true, false})
    {
        SCOPED_TRACE(announced ? "length announced" : "up to the close");
        planFor({{"big.bin", std::string(1024, 'b')}});
        TestUpdateServer::Rule flood;
        flood.path = downloadPath("1.1", 11, "big.bin");
        flood.action = TestUpdateServer::Rule::Action::FLOOD;
        flood.bytes = kFlood;
        flood.announce_length = announced;
        // The rule of the previous round names the same path and has to go before the new one is
        // added.
        server_->clearRules();
        server_->addRule(flood);
        // The counter runs on over both rounds, so each round is judged by the difference.
        const uint64_t sent_before = server_->floodBytesSent();

        // A single attempt keeps the byte count to one connection. The log path is passed in
        // Base64.
        const UpdaterResult result = run(downloadArguments({"-t", "1", "-l", base64(log_file)}));
        EXPECT_EQ(result.status, 148); // ERROR_DOWNLOAD_FILE, -108
        const std::vector<std::string> lines = result.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "ERROR | Download error | big.bin");
        EXPECT_EQ(lines.back(), "ERROR | Error when download file | big.bin");
        EXPECT_LT(server_->floodBytesSent() - sent_before, kMostSent);
        // downloadAttempt() leaves what it wrote, so this checks that its caller removes the
        // partial file.
        EXPECT_FALSE(std::filesystem::exists(update_dir_ + "/1.1/big.bin"));
        EXPECT_EQ(plan()->state, UpdateState::READY_FOR_DOWNLOADING);
        const std::vector<std::string> logged = logMessages(log_file);
        EXPECT_NE(std::find(logged.begin(), logged.end(),
                            "Download of big.bin failed: the server sent more than the planned "
                            "1024 bytes"),
                  logged.end());
    }
}

TEST_F(DownloadUpdateTest, NamesThatAreNotPlainURLTextAreFetched)
{
    // Each name reaches the server whole: a blank, "#" (a fragment), "?" (a query), "%" (an
    // escape), "+" and bytes beyond ASCII, in a file's name and in a folder's.
    const std::map<std::string, std::string> files = {
        {"read me.txt", "blank"},      {"#1.bin", "hash"},
        {"what?.txt", "query"},        {"100%.txt", "percent"},
        {"a+b=c&d.txt", "signs"},      {"d\xc3\xa9j\xc3\xa0.txt", "utf-8"},
        {"my dir/#x y.bin", "folder"},
    };
    planFor(files);

    const UpdaterResult result = run(downloadArguments());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    for (const auto& [path, content] : files)
    {
        SCOPED_TRACE(path);
        EXPECT_EQ(readFile(update_dir_ + "/1.1/" + path), content);
        const std::string served = downloadPath("1.1", 11, path);
        const std::vector<TestUpdateServer::Request> requests = server_->requests();
        // Exactly one request under the full name: a name cut at "#" or "?" would be counted under
        // another path, and a failed check would bring a second request.
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [&](const TestUpdateServer::Request& request) {
                                    return request.path == served;
                                }),
                  1);
    }
    const std::vector<std::string> lines = result.lines();
    // The progress line shows the file's name as it is, while the URL has the blank as %20 and "#"
    // as %23. The slash between the folder and the file stays a separator.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "STATE | DOWNLOADING | FILE | #x y.bin | " + url_ +
                            "/linux/stable/versions/1.1.11/Velmora/my%20dir/%23x%20y.bin"),
              lines.end());
}

TEST_F(DownloadUpdateTest, PlansThatLeadOutsideAreRefusedWhole)
{
    const std::string outside = scratch_.file("outside");
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(update_dir_ + "/1.1");
    // Makes "linked/x" a path that looks harmless as text; only a look at the file system shows
    // that it leads out of the update folder.
    std::filesystem::create_symlink(outside, update_dir_ + "/1.1/linked");
    struct Case
    {
        std::string update_name;
        std::string path;
    } cases[] = {
        {"1.1", "../../outside/x"}, {"1.1", "/tmp/x"},      {"../outside", "x"},
        {"1.1", "linked/x"},         {"1.1", "a\\..\\..\\x"}, {"1.1", "a:b"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.update_name + " " + c.path);
        // The valid good.bin comes first in the plan, so an empty request list below proves that
        // the paths are checked before the first download.
        data::UpdateDescription description = planFor({{"good.bin", "good"}});
        description.update_name = c.update_name;
        // Size and digest are right for "x", which leaves the path or the update name as the one
        // reason to refuse.
        description.create.push_back({UpdateAction::CREATE, c.path, 1, md5Of("x")});
        // planFor() has already written the plan without the bad entry, so it is written again.
        writePlan(description);
        server_->clearRequests();

        const UpdaterResult result = run(downloadArguments());
        EXPECT_EQ(result.status, 148);
        // The message names the part at fault: the update name where that was changed, otherwise
        // the file's path.
        EXPECT_EQ(result.lines().back(), "ERROR | Invalid path in update info: " +
                                             (c.update_name == "1.1" ? c.path : c.update_name));
        EXPECT_TRUE(server_->requests().empty());
        EXPECT_TRUE(folderContent(outside).empty());
        // The whole plan is compared, not just its state: a refusal must leave update.json as it
        // was.
        EXPECT_EQ(plan(), description);
    }
}

} // namespace
} // namespace updater::test
