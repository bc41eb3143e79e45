/*
 * Drives the board through the Dragboard interface over real files in a scratch folder and checks
 * the events it hands to a recording delegate. A format-data request turns the paths given to
 * setFiles() into a descriptor list, and file-contents requests then address that list by index,
 * so each test asks for a list before it asks for contents. The board gets no task runner, and its
 * answers are examined as soon as a call returns.
 */
#include "common/dragboard_win.h"

#include "base/test/scratch_dir.h"
#include "common/clipboard_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace common {
namespace {

// Compared with the whole flags field, so one extra or missing bit in a descriptor fails the test.
constexpr uint32_t kDragFlagsWithTime = 16484;
constexpr uint32_t kDragFolder = proto::FileDescriptor::FILE_ATTR_DIRECTORY;
constexpr uint32_t kDragNormal = proto::FileDescriptor::FILE_ATTR_NORMAL;
constexpr uint32_t kDragReadOnly = proto::FileDescriptor::FILE_ATTR_READONLY;

class DragEventRecorder final : public Dragboard::Delegate
{
public:
    // Keeps a copy, so the event can be examined after the call that delivered it has returned.
    void onDragEvent(const proto::DragEvent& event) final { events.push_back(event); }

    std::vector<proto::DragEvent> events;
};

using base::test::writeWholeFile;

// The board's answer to a format-data request for |files|, checked to be a whole list.
proto::FileDescriptorList listOf(Dragboard* board, DragEventRecorder* delegate,
                                 std::vector<std::string> files)
{
    board->setFiles(std::move(files));
    // Drops whatever earlier calls delivered, so that the count below is of this request alone.
    delegate->events.clear();
    board->onFormatDataRequest(proto::FormatDataRequest());
    proto::FileDescriptorList list;
    EXPECT_EQ(delegate->events.size(), 1u);
    // EXPECT_EQ does not end the function, and ASSERT_EQ cannot be used in one that returns a
    // value. This return keeps events[0] from being read when there is none.
    if (delegate->events.size() != 1)
        return list;
    const proto::DragEvent& event = delegate->events[0];
    EXPECT_EQ(event.id(), 0u);
    EXPECT_TRUE(event.has_format_data_response());
    EXPECT_EQ(event.format_data_response().result(), proto::FormatDataResponse::RESULT_OK);
    // The list travels as serialized bytes inside the response, so it needs a parse of its own.
    EXPECT_TRUE(list.ParseFromString(event.format_data_response().data()));
    return list;
}

// Keeps the list's order, so comparing the result checks the order as well as the names.
std::vector<std::string> namesOf(const proto::FileDescriptorList& list)
{
    std::vector<std::string> names;
    for (const proto::FileDescriptor& descriptor : list.descriptor())
        names.push_back(descriptor.file_name());
    return names;
}

class DragboardTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A failed ASSERT here keeps the test body from running, so no test works on paths below
        // an empty root.
        ASSERT_FALSE(scratch_.path().empty());
        root_ = scratch_.path();
        ASSERT_EQ(::mkdir((root_ + "/pics").c_str(), 0755), 0);
        writeWholeFile(root_ + "/report.txt", "quarterly figures\n");
        writeWholeFile(root_ + "/pics/x.png", std::string(300, '\x89'));
        // Done after the content is written, since a file without write permission may not open
        // for writing again. The missing write bits are what the listing test expects to see as
        // the read-only attribute.
        ASSERT_EQ(::chmod((root_ + "/report.txt").c_str(), 0444), 0);
        // 2021-01-01 00:00:00.5 UTC.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1609459200, 500000000}};
        // Sets the modification time only, and after the write, which would otherwise replace it
        // with the current time. The half second is there to show that fractions survive:
        // 500000000 ns are 5000000 units of 100 ns.
        ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/pics/x.png").c_str(), times, 0), 0);
    }

    base::test::ScratchDir scratch_;
    std::string root_;
    DragEventRecorder delegate_;
    // Declared after delegate_ and so destroyed before it: the pointer the board holds stays valid
    // for the board's whole life.
    std::unique_ptr<Dragboard> board_ = Dragboard::create(&delegate_, nullptr);
};

// Each dragged item is named by its own name, a folder's contents by the folder's name and the
// path below it with "\"; folders come before their contents, links to folders are not walked.
TEST_F(DragboardTest, ListsDraggedFilesAndFolderContents)
{
    ASSERT_EQ(::mkdir((root_ + "/pics/raw").c_str(), 0755), 0);
    writeWholeFile(root_ + "/pics/raw/y.cr2", "y");
    // A link back up would walk for ever if it were followed.
    ASSERT_EQ(::symlink("..", (root_ + "/pics/up").c_str()), 0);

    // The folder is given with a trailing slash, which must still yield the name "pics" and not an
    // empty one.
    const proto::FileDescriptorList list =
        listOf(board_.get(), &delegate_, {root_ + "/report.txt", root_ + "/pics/"});
    // A folder's whole contents come before its next sibling: raw, then y.cr2 inside it, then up
    // and x.png.
    EXPECT_EQ(namesOf(list),
              (std::vector<std::string>{"report.txt", "pics", "pics\\raw", "pics\\raw\\y.cr2",
                                        "pics\\up", "pics\\x.png"}));
    ASSERT_EQ(list.descriptor_size(), 6);

    // The indexes are those of the list above; 2, the nested folder, is left out. The text
    // "quarterly figures" with its newline makes 18 bytes. Entry 4 is the link, described as a
    // folder although its contents are not listed.
    const struct
    {
        int index;
        uint32_t attributes;
        uint64_t size;
    } kExpected[] = {{0, kDragReadOnly, 18},
                     {1, kDragFolder, 0},
                     {3, kDragNormal, 1},
                     {4, kDragFolder, 0},
                     {5, kDragNormal, 300}};
    for (const auto& e : kExpected)
    {
        SCOPED_TRACE(e.index);
        const proto::FileDescriptor& descriptor = list.descriptor(e.index);
        EXPECT_EQ(descriptor.flags(), kDragFlagsWithTime);
        EXPECT_EQ(descriptor.attributes(), e.attributes);
        EXPECT_EQ(fileSize(descriptor), e.size);
    }
    // 100-nanosecond units since 1601: 11644473600 s before 1970.
    EXPECT_EQ(list.descriptor(5).last_write_time(),
              (uint64_t{1609459200} + 11644473600u) * 10000000u + 5000000u);

    // No files, or only empty names and missing paths: an empty list, still an answer.
    for (const std::vector<std::string>& files :
         {std::vector<std::string>{}, std::vector<std::string>{"", root_ + "/missing"}})
    {
        EXPECT_EQ(listOf(board_.get(), &delegate_, files).descriptor_size(), 0);
    }
}

// Contents requests address the last list by index: sizes as 8 bytes, ranges of at most 8 MiB
// read from the file as it is now; anything else fails without a stream id.
TEST_F(DragboardTest, AnswersSizesAndRanges)
{
    const std::string big = root_ + "/pics/big.bin";
    // 100 bytes more than one answer may carry, so two requests are needed to read the file whole.
    std::string big_contents(DragboardWin::kMaxRangeSize + 100, '\0');
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a range shifted
    // by a few bytes does not match.
    for (size_t i = 0; i < big_contents.size(); ++i)
        big_contents[i] = static_cast<char>(i * 7);
    writeWholeFile(big, big_contents);
    // Also builds the list that the cases below address: 0 is report.txt, 1 pics, 2 big.bin and 3
    // x.png.
    ASSERT_EQ(namesOf(listOf(board_.get(), &delegate_, {root_ + "/report.txt", root_ + "/pics"})),
              (std::vector<std::string>{"report.txt", "pics", "pics\\big.bin", "pics\\x.png"}));

    constexpr uint32_t kSize = proto::FILECONTENTS_SIZE;
    constexpr uint32_t kRange = proto::FILECONTENTS_RANGE;
    constexpr auto kOk = proto::FileContentsResponse::RESULT_OK;
    constexpr auto kFail = proto::FileContentsResponse::RESULT_FAIL;
    // "quarterly " takes 10 bytes, so position 10 starts at "figures", and position 18 is exactly
    // the end, which is a success without data. Unknown flags also count as a success without
    // data. Index 4 is the first one past the list.
    const struct
    {
        const char* what;
        int index;
        uint32_t flags;
        uint64_t position;
        uint32_t size;
        proto::FileContentsResponse::Result result;
        std::string data;
    } kCases[] = {
        {"size of x.png", 3, kSize, 0, 0, kOk, fileContentsSizeData(300)},
        {"size of a folder", 1, kSize, 0, 0, kOk, fileContentsSizeData(0)},
        {"range inside", 0, kRange, 10, 7, kOk, "figures"},
        {"range past the end is short", 0, kRange, 10, 100, kOk, "figures\n"},
        {"range at the end is empty", 0, kRange, 18, 5, kOk, ""},
        {"the host's size is capped", 2, kRange, 0, 0xFFFFFFFF, kOk,
         big_contents.substr(0, DragboardWin::kMaxRangeSize)},
        {"the rest asked again", 2, kRange, DragboardWin::kMaxRangeSize, 0xFFFFFFFF, kOk,
         big_contents.substr(DragboardWin::kMaxRangeSize)},
        {"unknown flags", 0, 7, 0, 5, kOk, ""},
        {"index past the list", 4, kSize, 0, 0, kFail, ""},
        {"negative index", -1, kSize, 0, 0, kFail, ""},
        {"range of a folder", 1, kRange, 0, 5, kFail, ""},
    };
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.what);
        proto::FileContentsRequest request;
        // Not zero, so that an id sent back can be told from the 0 of a failure.
        request.set_stream_id(0xABCD);
        request.set_list_index(c.index);
        request.set_flags(c.flags);
        request.set_position(c.position);
        request.set_size(c.size);
        delegate_.events.clear();
        board_->onFileContentsRequest(request);
        ASSERT_EQ(delegate_.events.size(), 1u);
        const proto::DragEvent& event = delegate_.events[0];
        EXPECT_EQ(event.id(), 0u);
        ASSERT_TRUE(event.has_file_contents_response());
        const proto::FileContentsResponse& response = event.file_contents_response();
        EXPECT_EQ(response.result(), c.result);
        EXPECT_EQ(response.stream_id(), c.result == kOk ? 0xABCDu : 0u);
        // Not EXPECT_EQ, which would print both strings on a mismatch, up to 8 MiB each; the
        // length is enough.
        EXPECT_TRUE(response.data() == c.data) << response.data().size();
    }

    // The file is read when asked for: gone since the list was made, the read fails.
    ASSERT_EQ(::unlink((root_ + "/pics/x.png").c_str()), 0);
    proto::FileContentsRequest request;
    // The list is not built again, so index 3 still names the deleted x.png.
    request.set_list_index(3);
    request.set_flags(kRange);
    request.set_size(10);
    delegate_.events.clear();
    board_->onFileContentsRequest(request);
    ASSERT_EQ(delegate_.events.size(), 1u);
    EXPECT_EQ(delegate_.events[0].file_contents_response().result(), kFail);

    // Capabilities are kept and answered with nothing.
    delegate_.events.clear();
    board_->onDragEventCapabilities(proto::DragEventCapabilities());
    EXPECT_TRUE(delegate_.events.empty());
}

} // namespace
} // namespace common
