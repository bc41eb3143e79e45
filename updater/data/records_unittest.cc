/*
 * Checks the JSON and text forms of the updater's records and the tables behind its enums. The
 * file tests share a fixture with a scratch folder: they either write a record and compare the
 * exact bytes, or plant hand-written JSON and read it through readJsonFile(). Together they fix
 * which keys may be left out, which are ignored and what must throw. The expected texts depend on
 * key order and indentation, so a change to either in the writers shows up here.
 */
#include "base/test/scratch_dir.h"
#include "updater/data/distribution.h"
#include "updater/data/enums.h"
#include "updater/data/update_description.h"
#include "updater/data/updater_settings.h"
#include "updater/util/json_file.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace updater::data {
namespace {

using util::readJsonFile;
using util::writeJsonFile;

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened gives an
// empty text, which then fails the caller's comparison.
std::string readText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Writes the text as it is, past the record writers, so a test can plant content that they would
// never produce. The temporary stream closes before the function returns.
void writeJson(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Shared by the JSON and the text tests; its values appear literally in their expected output.
const File kAppFile{"bin/app", 1234, "app", "0123456789abcdef0123456789abcdef"};

// GoogleTest makes a new fixture object for each test, so each one starts with its own scratch
// folder.
class RecordsTest : public ::testing::Test
{
protected:
    // Writes the value, reads it back as the same type, expects the two to be equal and returns
    // the raw file text for the caller to compare. This way each written form is also proved
    // readable. EXPECT is used because ASSERT cannot return from a function that gives back a
    // value.
    template <typename T>
    std::string written(const T& value)
    {
        const std::string path = scratch_.file("record.json");
        writeJsonFile(path, value);
        const std::optional<T> back = readJsonFile<T>(path);
        EXPECT_TRUE(back && *back == value) << "does not read back: " << toString(value);
        return readText(path);
    }

    base::test::ScratchDir scratch_;
};

// A default UpdaterSettings leaves out the address, the try count and the interval, but still
// writes the four keys that the reader requires, even when they are empty.
TEST_F(RecordsTest, FreshSettingsFile)
{
    const std::string path = scratch_.file("updater-settings.json");
    // The old content is not JSON, so the write must replace it without needing to parse it.
    writeJson(path, "stale and readable by everyone");
    // Set explicitly so that the starting mode does not depend on the umask. The write has to
    // narrow the mode of a file that already exists, not just create new ones privately.
    chmod(path.c_str(), 0644);
    writeJsonFile(path, UpdaterSettings{});
    EXPECT_EQ(readText(path), R"({
    "ssl_cert_check": true,
    "proxy_url": "",
    "proxy_user": "",
    "proxy_password": ""
})");
    // The file holds the proxy password.
    struct stat status;
    // Stops the test here on failure, since status would otherwise be read without having been
    // filled.
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // st_mode also holds the file type, so the mask keeps just the permission bits.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(RecordsTest, WritesKeysInOrderLeavingOutDefaults)
{
    // The address, try count and interval are moved off their defaults, for example 5 tries
    // instead of 3 and an interval of 1 instead of 60, so their keys must now appear.
    UpdaterSettings settings;
    settings.update_url = "https://example.test/desktop";
    settings.try_count = 5;
    settings.ssl_cert_check = false;
    settings.proxy_url = "http://proxy:3128";
    settings.proxy_user = "user";
    settings.proxy_password = "secret";
    settings.update_interval = 1;
    EXPECT_EQ(written(settings), R"({
    "update_url": "https://example.test/desktop",
    "try_count": 5,
    "ssl_cert_check": false,
    "proxy_url": "http://proxy:3128",
    "proxy_user": "user",
    "proxy_password": "secret",
    "update_interval": 1
})");

    // The last pair of braces is the empty parts list, for which no key is written.
    Distribution distribution{true, "stable", "5.4.2", 542, {kAppFile}, {}};
    EXPECT_EQ(written(distribution), R"({
    "required": true,
    "mode": "stable",
    "version_name": "5.4.2",
    "version_code": 542,
    "files": [
        {
            "path": "bin/app",
            "size": 1234,
            "name": "app",
            "hash": "0123456789abcdef0123456789abcdef"
        }
    ]
})");
    // The opposite case with the same object: an empty files list is still written as [], while
    // parts, now filled, gets its key.
    distribution.files.clear();
    distribution.parts = {PartsData{"plugins", {kAppFile}}};
    EXPECT_EQ(written(distribution), R"({
    "required": true,
    "mode": "stable",
    "version_name": "5.4.2",
    "version_code": 542,
    "files": [],
    "parts": [
        {
            "path": "plugins",
            "files": [
                {
                    "path": "bin/app",
                    "size": 1234,
                    "name": "app",
                    "hash": "0123456789abcdef0123456789abcdef"
                }
            ]
        }
    ]
})");

    // The size 9007199254740993 is 2^53 + 1, which a double cannot hold; passing through one would
    // turn it into 9007199254740992. The target version -7 shows that negative numbers survive
    // too. The three lists are create, update and remove, and the empty middle one is still
    // written.
    const UpdateDescription description{
        enums::UpdateState::READY_PARTS_FOR_INSTALL,
        "5.4.3",
        "beta",
        542,
        -7,
        {UpdateAction{enums::UpdateAction::CREATE, "new", 1, "h1"}},
        {},
        {UpdateAction{enums::UpdateAction::REMOVE, "old", 9007199254740993, "h2"}}};
    EXPECT_EQ(written(description), R"({
    "state": "READY_PARTS_FOR_INSTALL",
    "updateName": "5.4.3",
    "mode": "beta",
    "updateFrom": 542,
    "updateTo": -7,
    "create": [
        {
            "action": "CREATE",
            "path": "new",
            "size": 1,
            "hash": "h1"
        }
    ],
    "update": [],
    "remove": [
        {
            "action": "REMOVE",
            "path": "old",
            "size": 9007199254740993,
            "hash": "h2"
        }
    ]
})");
}

// Covers what the reader tolerates: left-out optional keys, which take their defaults, and keys it
// does not know.
TEST_F(RecordsTest, ReadsLeniently)
{
    const std::string path = scratch_.file("read.json");

    // The null inside the unknown key does no harm, because values are checked just when a record
    // asks for them.
    writeJson(path, R"({"ssl_cert_check": false, "proxy_url": "p", "proxy_user": "",
                        "proxy_password": "", "unknown": {"a": [null]}})");
    const std::optional<UpdaterSettings> settings = readJsonFile<UpdaterSettings>(path);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->update_url, defaultUpdateUrl());
    EXPECT_EQ(settings->try_count, 3);
    EXPECT_EQ(settings->update_interval, 60);
    EXPECT_FALSE(settings->ssl_cert_check);
    EXPECT_EQ(settings->proxy_url, "p");

    // Extra keys at every level, no "parts".
    writeJson(path, R"({"extra": 1, "required": false, "mode": "stable", "version_name": "1",
                        "version_code": 1, "files": [{"path": "a", "size": 0, "name": "a",
                        "hash": "", "mtime": 5}]})");
    const std::optional<Distribution> distribution = readJsonFile<Distribution>(path);
    ASSERT_TRUE(distribution);
    // The extra mtime in the element is dropped, and the empty hash is accepted, since a text
    // field is checked for its type and not for its content.
    EXPECT_EQ(distribution->files, (std::vector<File>{File{"a", 0, "a", ""}}));
    EXPECT_TRUE(distribution->parts.empty());

    for (const char* state : {"INSTALLED", "VERIFYING", "ROLLBACKED"})
    {
        // The raw string is split around the state so that each name can be put between the
        // quotes.
        writeJson(path, std::string(R"({"state": ")") + state +
                            R"(", "updateName": "n", "mode": "m", "updateFrom": 1,
                            "updateTo": 2, "create": [], "update": [], "remove": []})");
        const std::optional<UpdateDescription> description = readJsonFile<UpdateDescription>(path);
        ASSERT_TRUE(description);
        EXPECT_EQ(enums::name(description->state), state);
    }
}

// Each case differs from readable content in one respect, so that the exception can be put down to
// that one fault.
TEST_F(RecordsTest, RefusesWhatDoesNotDecode)
{
    // The four required settings without the outer braces, so that a case can append one more key
    // before closing the object.
    const std::string settings =
        R"("ssl_cert_check": true, "proxy_url": "", "proxy_user": "", "proxy_password": "")";
    // Leaves out the state and the create list, which the cases add or, for the missing list,
    // omit.
    const std::string description_rest =
        R"("updateName": "n", "mode": "m", "updateFrom": 1, "updateTo": 2, "update": [],
           "remove": [])";
    // Must keep ending in a space and an empty list: some cases cut off these last 3 characters
    // and put their own files list there. Another ending would leave broken JSON, and the case
    // would no longer test its element.
    const std::string distribution_rest =
        R"("mode": "m", "version_name": "1", "version_code": 1, "files": [])";

    // The limits are tested one step outside: 2147483648 is one above the int32_t maximum and
    // 9223372036854775808 one above that of int64_t. A null is refused even for try_count and
    // parts, which may be missing altogether.
    const struct
    {
        const char* what;
        // Hides the record type behind one signature, so that cases for different records fit in
        // one table. The record read is discarded; what counts is the exception.
        std::function<void(const std::string&)> read;
        std::string content;
    } kCases[] = {
        {"missing password", [](auto& p) { readJsonFile<UpdaterSettings>(p); },
         R"({"ssl_cert_check": true, "proxy_url": "", "proxy_user": ""})"},
        {"missing check", [](auto& p) { readJsonFile<UpdaterSettings>(p); },
         R"({"proxy_url": "", "proxy_user": "", "proxy_password": ""})"},
        {"null text", [](auto& p) { readJsonFile<UpdaterSettings>(p); },
         R"({"ssl_cert_check": true, "proxy_url": null, "proxy_user": "", "proxy_password": ""})"},
        {"null default", [](auto& p) { readJsonFile<UpdaterSettings>(p); },
         "{" + settings + R"(, "try_count": null})"},
        {"text for a number", [](auto& p) { readJsonFile<UpdaterSettings>(p); },
         "{" + settings + R"(, "try_count": "5"})"},
        {"fraction", [](auto& p) { readJsonFile<UpdaterSettings>(p); },
         "{" + settings + R"(, "update_interval": 1.5})"},
        {"beyond 32 bits", [](auto& p) { readJsonFile<UpdaterSettings>(p); },
         "{" + settings + R"(, "try_count": 2147483648})"},
        {"number for a flag", [](auto& p) { readJsonFile<UpdaterSettings>(p); },
         R"({"ssl_cert_check": 1, "proxy_url": "", "proxy_user": "", "proxy_password": ""})"},
        {"not an object", [](auto& p) { readJsonFile<UpdaterSettings>(p); }, "[]"},
        {"object for a list", [](auto& p) { readJsonFile<Distribution>(p); },
         R"({"required": true, "mode": "m", "version_name": "1", "version_code": 1, "files": {}})"},
        {"bad element", [](auto& p) { readJsonFile<Distribution>(p); },
         R"({"required": true, )" + distribution_rest.substr(0, distribution_rest.size() - 3) +
             R"([{"path": "a", "size": "1", "name": "a", "hash": ""}]})"},
        {"beyond 64 bits", [](auto& p) { readJsonFile<Distribution>(p); },
         R"({"required": true, )" + distribution_rest.substr(0, distribution_rest.size() - 3) +
             R"([{"path": "a", "size": 9223372036854775808, "name": "a", "hash": ""}]})"},
        {"parts null", [](auto& p) { readJsonFile<Distribution>(p); },
         R"({"required": true, )" + distribution_rest + R"(, "parts": null})"},
        {"state in lower case", [](auto& p) { readJsonFile<UpdateDescription>(p); },
         R"({"state": "installed", "create": [], )" + description_rest + "}"},
        {"unknown state", [](auto& p) { readJsonFile<UpdateDescription>(p); },
         R"({"state": "DONE", "create": [], )" + description_rest + "}"},
        {"action in mixed case", [](auto& p) { readJsonFile<UpdateDescription>(p); },
         R"({"state": "BACKUP", "create": [{"action": "Create", "path": "a", "size": 1,
             "hash": ""}], )" +
             description_rest + "}"},
        {"missing list", [](auto& p) { readJsonFile<UpdateDescription>(p); },
         R"({"state": "BACKUP", )" + description_rest + "}"},
    };
    // One file serves all cases, each overwriting the content of the one before.
    const std::string path = scratch_.file("bad.json");
    for (const auto& test : kCases)
    {
        // All cases fail at the same line below, so the trace is what tells them apart.
        SCOPED_TRACE(test.what);
        writeJson(path, test.content);
        // An exception of an unrelated type fails the case as well as none at all.
        EXPECT_THROW(test.read(path), util::JsonDecodeError);
    }
}

// Needs no fixture, as no file is touched.
TEST(RecordTextTest, Forms)
{
    EXPECT_EQ(toString(Distribution{false, "stable", "1.0", 10, {kAppFile}, {}}),
              "Distribution(required=false, mode=stable, versionName=1.0, versionCode=10, "
              "files=[File(path=bin/app, size=1234, name=app, "
              "hash=0123456789abcdef0123456789abcdef)], parts=[])");
    // The same file twice shows the separator between elements and that repeated entries are kept.
    EXPECT_EQ(toString(PartsData{"p", {kAppFile, kAppFile}}),
              "PartsData(path=p, files=[File(path=bin/app, size=1234, name=app, "
              "hash=0123456789abcdef0123456789abcdef), File(path=bin/app, size=1234, name=app, "
              "hash=0123456789abcdef0123456789abcdef)])");

    UpdaterSettings settings;
    settings.proxy_user = "user";
    settings.proxy_password = "secret";
    // A password that is set appears as three asterisks, so the text does not reveal it.
    EXPECT_EQ(toString(settings), "UpdaterSettings(updateUrl=" + defaultUpdateUrl() +
                                      ", tryCount=3, sslCertCheck=true, proxyUrl=, "
                                      "proxyUser=user, proxyPassword=***, updateInterval=60)");
    // An empty password is shown as empty, which lets a reader of the text tell unset from set.
    // The comma in the search proves that nothing follows the equals sign.
    settings.proxy_password.clear();
    EXPECT_NE(toString(settings).find("proxyPassword=, "), std::string::npos);

    EXPECT_EQ(toString(UpdateDescription{enums::UpdateState::ROLLBACKED,
                                         "2.0",
                                         "stable",
                                         1,
                                         2,
                                         {},
                                         {UpdateAction{enums::UpdateAction::UPDATE, "a", 5, "h"}},
                                         {}}),
              "UpdateDescription(state=ROLLBACKED, updateName=2.0, mode=stable, updateFrom=1, "
              "updateTo=2, create=[], update=[UpdateAction(action=UPDATE, path=a, size=5, "
              "hash=h)], remove=[])");
}

// Pins just the scheme and the last path component, so the host can change without touching this
// test.
TEST(RecordTextTest, DefaultUpdateUrlIsHttpsDesktop)
{
    EXPECT_TRUE(defaultUpdateUrl().starts_with("https://"));
    EXPECT_TRUE(defaultUpdateUrl().ends_with("/desktop"));
}

TEST(EnumsTest, NamesOrdinalsAndCodes)
{
    using enums::ErrorCode;
    using enums::UpdateState;
    EXPECT_EQ(enums::name(UpdateState::READY_PARTS_FOR_DOWNLOADING), "READY_PARTS_FOR_DOWNLOADING");
    // ROLLBACKED is the last of ten states, so 9 is the highest ordinal and 10, asked for below,
    // is the first that gives nothing.
    EXPECT_EQ(enums::ordinal(UpdateState::ROLLBACKED), 9);
    EXPECT_EQ(enums::fromOrdinal<UpdateState>(8), UpdateState::INSTALLED);
    EXPECT_EQ(enums::fromOrdinal<UpdateState>(10), std::nullopt);
    EXPECT_EQ(enums::fromName<UpdateState>("INSTALLING"), UpdateState::INSTALLING);
    EXPECT_EQ(enums::fromName<UpdateState>("Installing"), std::nullopt);
    // Spelled with its namespace because updater::data also has a record called UpdateAction.
    EXPECT_EQ(enums::fromName<enums::UpdateAction>("REMOVE"), enums::UpdateAction::REMOVE);

    // The codes are written as literals instead of being computed from the ordinals. Inserting or
    // moving an enum value shifts the codes after it and fails here, even if the name table was
    // changed along with it.
    const struct
    {
        ErrorCode value;
        const char* name;
        int32_t code;
    } kCodes[] = {
        {ErrorCode::ERROR_DISTRIBUTION_INFO, "ERROR_DISTRIBUTION_INFO", -100},
        {ErrorCode::ERROR_UNSUPPORTED_OS, "ERROR_UNSUPPORTED_OS", -101},
        {ErrorCode::ERROR_GET_UPDATE_INFO, "ERROR_GET_UPDATE_INFO", -102},
        {ErrorCode::ERROR_NO_UPDATE_CHECK, "ERROR_NO_UPDATE_CHECK", -103},
        {ErrorCode::ERROR_PREPARE_UPDATE, "ERROR_PREPARE_UPDATE", -104},
        {ErrorCode::ERROR_INSTALL_FAILED, "ERROR_INSTALL_FAILED", -105},
        {ErrorCode::ERROR_ROLLBACK_FAILED, "ERROR_ROLLBACK_FAILED", -106},
        {ErrorCode::ERROR_BACKUP_FAILED, "ERROR_BACKUP_FAILED", -107},
        {ErrorCode::ERROR_DOWNLOAD_FILE, "ERROR_DOWNLOAD_FILE", -108},
    };
    for (const auto& test : kCodes)
    {
        EXPECT_EQ(enums::name(test.value), test.name);
        EXPECT_EQ(enums::code(test.value), test.code);
        // Looking the name up again must lead back to the same value, which would fail if two
        // entries shared a name.
        EXPECT_EQ(enums::fromName<ErrorCode>(test.name), test.value);
    }
}

} // namespace
} // namespace updater::data
