/*
 * Exercises readJsonFile and writeJsonFile with a one-field record on real files. The cases cover
 * tolerated and rejected content, the exact bytes written, and failed writes, which must leave the
 * earlier file readable and no temporary file behind. The disk-full part needs a small mounted
 * file system and is skipped where that is not available.
 */
#include "updater/util/json_file.h"

#include "base/test/scratch_dir.h"
#include "native/test/small_file_system.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace updater::util {
namespace {

// A record of the smallest kind: one text.
struct Note
{
    std::string text;
};

// Found by argument-dependent lookup through Note. The message leaves out the path, since
// readJsonFile adds it when it rethrows.
void fromJson(const nlohmann::json& json, Note* note)
{
    if (!json.is_object() || !json.contains("text") || !json["text"].is_string())
        throw JsonDecodeError("Note: \"text\" missing");
    note->text = json["text"].get<std::string>();
}

// nlohmann reads a braced list of pairs that start with a string as an object, not as an array.
nlohmann::ordered_json toJson(const Note& note)
{
    return nlohmann::ordered_json{{"text", note.text}};
}

std::string readText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class JsonFileTest : public ::testing::Test
{
protected:
    base::test::ScratchDir scratch_;
};

TEST_F(JsonFileTest, Reads)
{
    const std::string path = scratch_.file("note.json");
    // A missing file is no error, unlike the empty file in the table below, which is not valid
    // JSON.
    EXPECT_EQ(readJsonFile<Note>(path), std::nullopt);

    // The length 23 is 15 characters of JSON, the zero byte and 7 of garbage; without it the
    // string would end at the zero byte.
    const struct
    {
        std::string content;
        std::optional<std::string> text; // nothing: a decoding error
    } kCases[] = {
        {R"({"text": "plain", "unknown": [1, {"deep": null}]})", "plain"},
        // Everything after a zero byte is ignored.
        {std::string("{\"text\": \"cut\"}\0garbage", 23), "cut"},
        // Invalid UTF-8 becomes U+FFFD.
        {"{\"text\": \"a\xFF"
         "b\"}",
         "a\xEF\xBF\xBD"
         "b"},
        {"", std::nullopt},
        {"{\"text\": \"x\",}", std::nullopt},
        {"{'text': 'x'}", std::nullopt},
        {"// comment\n{\"text\": \"x\"}", std::nullopt},
        {"{\"other\": \"x\"}", std::nullopt},
    };
    for (const auto& test : kCases)
    {
        SCOPED_TRACE(test.content);
        writeText(path, test.content);
        if (test.text)
        {
            const std::optional<Note> note = readJsonFile<Note>(path);
            ASSERT_TRUE(note);
            EXPECT_EQ(note->text, *test.text);
        }
        else
        {
            try
            {
                readJsonFile<Note>(path);
                ADD_FAILURE() << "no error";
            }
            catch (const JsonDecodeError& error)
            {
                // Holds for both sources of the error: the parser and the record's own fromJson.
                EXPECT_NE(std::string(error.what()).find(path), std::string::npos);
            }
        }
    }
}

TEST_F(JsonFileTest, WritesPrettyWithFoldersAndReplacesWhole)
{
    // Neither "a" nor "b" exists yet, so the write has to create both.
    const std::string path = scratch_.file("a/b/note.json");
    writeJsonFile(path, Note{"caf\xC3\xA9 \xFF"});
    // The valid two-byte character stays as it is and is not escaped, the lone 0xFF becomes
    // U+FFFD, and no newline follows the closing brace.
    EXPECT_EQ(readText(path), "{\n    \"text\": \"caf\xC3\xA9 \xEF\xBF\xBD\"\n}");

    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u & ~umask(umask(0)));

    writeJsonFile(path, Note{"second"});
    EXPECT_EQ(readJsonFile<Note>(path)->text, "second");
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch_.file("a/b")),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(JsonFileTest, FailedWriteKeepsTheOldFileAndSaysWhy)
{
    // A file where the folder should be.
    writeText(scratch_.file("blocker"), "");
    try
    {
        // The folder cannot be created under a regular file, so making the temporary file fails,
        // and the system's reason ends up in the message.
        writeJsonFile(scratch_.file("blocker/note.json"), Note{"x"});
        ADD_FAILURE() << "no error";
    }
    catch (const JsonWriteError& error)
    {
        EXPECT_EQ(std::string(error.what()),
                  "Failed to write " + scratch_.file("blocker/note.json") + ": Not a directory");
    }

    native::test::SmallFileSystem disk(scratch_.file("disk"), 64 * 1024);
    // The check above has already run by now, so only the disk-full part is skipped.
    if (disk.path().empty())
        GTEST_SKIP() << "needs root to mount a tmpfs";
    const std::string path = disk.path() + "/note.json";
    // Written while there is still room; this is the content that has to survive.
    writeJsonFile(path, Note{"old"});
    ASSERT_TRUE(disk.fill("filler"));

    // The new text goes to a temporary file first, so running out of space stops the write before
    // the rename touches the old note.
    EXPECT_THROW(writeJsonFile(path, Note{std::string(20000, 'n')}), JsonWriteError);
    EXPECT_EQ(readJsonFile<Note>(path)->text, "old");
    // The note and the filler make two entries; a temporary file left behind would be a third.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk.path()),
                            std::filesystem::directory_iterator()),
              2);
}

} // namespace
} // namespace updater::util
