// Packets of real files in a scratch folder, cut by the packetizer and put together again by the
// depacketizer.

#include "common/file_depacketizer.h"
#include "common/file_packetizer.h"

#include "base/test/log_capture.h"
#include "base/test/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace common {
namespace {

constexpr uint32_t kFirst = proto::FilePacket::FIRST_PACKET;
constexpr uint32_t kLast = proto::FilePacket::LAST_PACKET;

std::string randomBytes(size_t size)
{
    std::mt19937 generator(static_cast<uint32_t>(size));
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

using base::test::pathExists;
using base::test::readWholeFile;
using base::test::writeWholeFile;

// The packetizer of the file at |path|, opened as the file worker opens a download: without
// waiting for a FIFO's writer.
std::unique_ptr<FilePacketizer> packetizerOf(const std::string& path)
{
    base::win::ScopedHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.isValid())
        return nullptr;
    return FilePacketizer::create(std::move(file));
}

// The depacketizer of the file |path| names, made as the file worker makes an upload's file: its
// folder held, the file opened there with the depacketizer's flags. Null with errno as the open
// left it.
std::unique_ptr<FileDepacketizer> depacketizerOf(const std::string& path, bool overwrite)
{
    const std::filesystem::path file_path(path);
    const std::string name = file_path.filename().string();
    base::win::ScopedHandle folder(
        ::open(file_path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isValid())
        return nullptr;
    base::win::ScopedHandle file(::openat(folder, name.c_str(),
                                          FileDepacketizer::openFlags(overwrite),
                                          FileDepacketizer::kNewFileMode));
    if (!file.isValid())
        return nullptr;
    return FileDepacketizer::create(std::move(folder), name, std::move(file));
}

proto::FilePacket packet(uint32_t flags, const std::string& data, uint64_t file_size = 0)
{
    proto::FilePacket result;
    result.set_flags(flags);
    result.set_data(data);
    if (flags & kFirst)
        result.set_file_size(file_size);
    return result;
}

// Each size is cut into the expected packets, and the packets make the same file again.
TEST(FilePacketizerTest, FilesTravelWholeInPacketsOfHalfAMebibyte)
{
    struct Case
    {
        size_t size;
        std::vector<size_t> packet_sizes;
    };
    const Case cases[] = {
        {0, {0}},
        {1, {1}},
        {524288, {524288}},
        {524289, {524288, 1}},
        {1048577, {524288, 524288, 1}},
    };

    base::test::ScratchDir scratch;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        const std::string source = scratch.file("source");
        const std::string target = scratch.file("target");
        const std::string bytes = randomBytes(c.size);
        writeWholeFile(source, bytes);

        std::unique_ptr<FilePacketizer> packetizer = packetizerOf(source);
        ASSERT_TRUE(packetizer);
        std::unique_ptr<FileDepacketizer> depacketizer = depacketizerOf(target, false);
        ASSERT_TRUE(depacketizer);

        for (size_t i = 0; i < c.packet_sizes.size(); ++i)
        {
            std::unique_ptr<proto::FilePacket> next =
                packetizer->readNextPacket(proto::FilePacketRequest());
            ASSERT_TRUE(next);
            EXPECT_EQ(next->data().size(), c.packet_sizes[i]);
            const uint32_t flags =
                (i == 0 ? kFirst : 0) | (i + 1 == c.packet_sizes.size() ? kLast : 0);
            EXPECT_EQ(next->flags(), flags);
            EXPECT_EQ(next->file_size(), i == 0 ? c.size : 0);
            EXPECT_TRUE(depacketizer->writeNextPacket(*next));
        }

        // The completed file stays when its depacketizer goes.
        depacketizer.reset();
        EXPECT_EQ(readWholeFile(target), bytes);
        ASSERT_EQ(::unlink(target.c_str()), 0);
    }
}

// A cancel request yields an empty last packet, which the receiving side takes as the end of a
// transfer whose partial file it deletes.
TEST(FilePacketizerTest, CancelEndsTheTransferAndLeavesNoPartialFile)
{
    base::test::ScratchDir scratch;
    writeWholeFile(scratch.file("source"), randomBytes(600000));
    std::unique_ptr<FilePacketizer> packetizer = packetizerOf(scratch.file("source"));
    ASSERT_TRUE(packetizer);
    std::unique_ptr<FileDepacketizer> depacketizer = depacketizerOf(scratch.file("target"), false);
    ASSERT_TRUE(depacketizer);

    std::unique_ptr<proto::FilePacket> first = packetizer->readNextPacket({});
    ASSERT_TRUE(first);
    ASSERT_TRUE(depacketizer->writeNextPacket(*first));

    proto::FilePacketRequest cancel;
    cancel.set_flags(proto::FilePacketRequest::CANCEL);
    std::unique_ptr<proto::FilePacket> last = packetizer->readNextPacket(cancel);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->flags(), kLast);
    EXPECT_TRUE(last->data().empty());
    EXPECT_TRUE(depacketizer->writeNextPacket(*last));

    depacketizer.reset();
    EXPECT_FALSE(pathExists(scratch.file("target")));
}

TEST(FilePacketizerTest, AFileThatShrinksWhileSentFailsTheReadThatPassesItsEnd)
{
    base::test::LogCapture log;
    base::test::ScratchDir scratch;
    writeWholeFile(scratch.file("source"), randomBytes(1048577));
    std::unique_ptr<FilePacketizer> packetizer = packetizerOf(scratch.file("source"));
    ASSERT_TRUE(packetizer);
    ASSERT_TRUE(packetizer->readNextPacket({}));

    ASSERT_EQ(::truncate(scratch.file("source").c_str(), 600000), 0);
    EXPECT_FALSE(packetizer->readNextPacket({}));
    EXPECT_TRUE(log.contains("Unable to read file"));
}

TEST(FilePacketizerTest, OnlyRegularFilesAreOpened)
{
    base::test::ScratchDir scratch;
    ASSERT_EQ(::mkfifo(scratch.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(scratch.file("folder").c_str(), 0700), 0);

    // Neither open waits for a writer or a reader of the FIFO.
    EXPECT_FALSE(packetizerOf(scratch.file("fifo")));
    EXPECT_FALSE(packetizerOf(scratch.file("folder")));
    EXPECT_FALSE(packetizerOf(scratch.file("missing")));
    EXPECT_FALSE(depacketizerOf(scratch.file("fifo"), true));
    EXPECT_FALSE(depacketizerOf(scratch.file("folder"), true));
    EXPECT_TRUE(pathExists(scratch.file("fifo")));
}

TEST(FileDepacketizerTest, WithoutOverwriteAnExistingNameOrLinkIsRefused)
{
    base::test::ScratchDir scratch;
    writeWholeFile(scratch.file("existing"), "keep");
    ASSERT_EQ(::symlink(scratch.file("target-of-link").c_str(), scratch.file("link").c_str()), 0);

    EXPECT_FALSE(depacketizerOf(scratch.file("existing"), false));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readWholeFile(scratch.file("existing")), "keep");
    // A dangling link is a name that pathExists: nothing is made where it points.
    EXPECT_FALSE(depacketizerOf(scratch.file("link"), false));
    EXPECT_FALSE(pathExists(scratch.file("target-of-link")));

    // With overwrite the file is truncated, and a completed transfer keeps the new content.
    std::unique_ptr<FileDepacketizer> depacketizer = depacketizerOf(scratch.file("existing"), true);
    ASSERT_TRUE(depacketizer);
    EXPECT_TRUE(depacketizer->writeNextPacket(packet(kFirst | kLast, "new", 3)));
    depacketizer.reset();
    EXPECT_EQ(readWholeFile(scratch.file("existing")), "new");
}

// Packets that do not describe exactly one whole file are refused, and the file they began is
// deleted when the depacketizer goes: a short or padded file is never kept.
TEST(FileDepacketizerTest, PacketsThatDoNotMakeTheAnnouncedFileAreRefused)
{
    struct Case
    {
        const char* name;
        std::vector<proto::FilePacket> accepted;
        proto::FilePacket refused;
        const char* log_text;
    };
    const Case cases[] = {
        {"empty packet without flags",
         {packet(kFirst, "ab", 4)},
         packet(0, ""),
         "Wrong packet size"},
        {"second first packet",
         {packet(kFirst, "ab", 4)},
         packet(kFirst, "cd", 4),
         "Second first packet"},
        {"no first packet", {}, packet(0, "ab"), "Packet before the first packet"},
        {"data beyond the size",
         {packet(kFirst, "ab", 4)},
         packet(kLast, "cde"),
         "Packet runs past the file size"},
        {"first packet beyond its size",
         {},
         packet(kFirst, "abcde", 4),
         "Packet runs past the file size"},
        {"last packet leaves the file short",
         {packet(kFirst, "ab", 4)},
         packet(kLast, "c"),
         "Last packet leaves the file short"},
        {"empty file that announces bytes",
         {},
         packet(kFirst | kLast, "", 4),
         "Last packet leaves the file short"},
        {"packet after the last",
         {packet(kFirst | kLast, "ab", 2)},
         packet(kLast, "c"),
         "Packet after the last packet"},
    };

    base::test::ScratchDir scratch;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        base::test::LogCapture log;
        const std::string target = scratch.file("target");
        std::unique_ptr<FileDepacketizer> depacketizer = depacketizerOf(target, false);
        ASSERT_TRUE(depacketizer);
        for (const proto::FilePacket& accepted : c.accepted)
            ASSERT_TRUE(depacketizer->writeNextPacket(accepted));

        EXPECT_FALSE(depacketizer->writeNextPacket(c.refused));
        EXPECT_TRUE(log.contains(c.log_text));

        const bool completed = !c.accepted.empty() && (c.accepted.back().flags() & kLast);
        depacketizer.reset();
        EXPECT_EQ(pathExists(target), completed);
        ::unlink(target.c_str());
    }
}

// The depacketizer deletes only the file it made: a file put under the name meanwhile stays.
TEST(FileDepacketizerTest, AnAbandonedTransferDeletesOnlyItsOwnFile)
{
    base::test::ScratchDir scratch;
    const std::string target = scratch.file("target");
    std::unique_ptr<FileDepacketizer> depacketizer = depacketizerOf(target, false);
    ASSERT_TRUE(depacketizer);
    ASSERT_TRUE(depacketizer->writeNextPacket(packet(kFirst, "ab", 4)));

    ASSERT_EQ(::rename(target.c_str(), scratch.file("moved").c_str()), 0);
    writeWholeFile(target, "someone else's");
    depacketizer.reset();
    EXPECT_EQ(readWholeFile(target), "someone else's");
}

} // namespace
} // namespace common
