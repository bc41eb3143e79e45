/*
 * Plays the sending side of a file exchange from a list of entries in memory. The entries are
 * turned into descriptors for the list answer, and a contents request picks an entry by its index
 * in that list and gets a slice of its bytes. The answer mode can make both kinds of answer fail,
 * or lengthen the contents. One mutex guards entries, mode and recorded requests, so a test can
 * change or inspect them while another thread asks.
 */
#include "common/test/file_peer.h"

#include "common/clipboard_file.h"

namespace common::test {

namespace {

// Flags of a descriptor as a viewer sends them, with and without the write time.
constexpr uint32_t kFlagsWithTime = 16484;
// The two values differ by 32, the single bit that says the write time is present.
constexpr uint32_t kFlagsWithoutTime = 16452;

} // namespace

// static
std::vector<FilePeer::Entry> FilePeer::sampleEntries()
{
    std::string large(size_t{300} * 1024, '\0');
    // The first term alone repeats every 256 bytes, so a range written at a wrong multiple of 256
    // could go unnoticed. The second adds one every 977 bytes: byte 0 is 0, while byte 1024 is 1.
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return {
        {"a.txt", "first file\n", false, 133'000'000'000'000'000},
        {"b.bin", large, false, 0},
        {"d", "", true, 133'000'000'000'000'000},
        {"d\\c.txt", "inside the folder", false, 133'000'000'000'000'000},
    };
}

void FilePeer::setAnswer(Answer answer)
{
    std::scoped_lock lock(lock_);
    answer_ = answer;
}

// Requests recorded earlier are kept, and their indexes still refer to the list of their time.
void FilePeer::setEntries(std::vector<Entry> entries)
{
    std::scoped_lock lock(lock_);
    entries_ = std::move(entries);
}

std::vector<FilePeer::Entry> FilePeer::entries() const
{
    std::scoped_lock lock(lock_);
    return entries_;
}

// Unlike answerFormatData(), this ignores the answer mode and is not counted as a request.
proto::FileDescriptorList FilePeer::fileList() const
{
    std::scoped_lock lock(lock_);
    return listOf(entries_);
}

// static
proto::FileDescriptorList FilePeer::listOf(const std::vector<Entry>& entries)
{
    // Takes no lock itself: both callers already hold it, and the mutex is not recursive.
    proto::FileDescriptorList list;
    for (const Entry& entry : entries)
    {
        proto::FileDescriptor* descriptor = list.add_descriptor();
        descriptor->set_flags(entry.last_write_time ? kFlagsWithTime : kFlagsWithoutTime);
        descriptor->set_attributes(entry.folder ? proto::FileDescriptor::FILE_ATTR_DIRECTORY
                                                : proto::FileDescriptor::FILE_ATTR_ARCHIVE);
        descriptor->set_last_write_time(entry.last_write_time);
        setFileSize(entry.contents.size(), descriptor);
        descriptor->set_file_name(entry.name);
    }
    return list;
}

proto::FormatDataResponse FilePeer::answerFormatData(const proto::FormatDataRequest& /* request */)
{
    std::scoped_lock lock(lock_);
    ++format_data_requests_;
    proto::FormatDataResponse response;
    if (answer_ == Answer::FAIL)
    {
        response.set_result(proto::FormatDataResponse::RESULT_FAIL);
        return response;
    }
    response.set_result(proto::FormatDataResponse::RESULT_OK);
    // Calling fileList() here would lock the mutex a second time and hang.
    response.set_data(listOf(entries_).SerializeAsString());
    return response;
}

proto::FileContentsResponse FilePeer::answerFileContents(const proto::FileContentsRequest& request)
{
    std::scoped_lock lock(lock_);
    // Recorded before the checks, so requests that are then refused are in the list too.
    contents_requests_.push_back(request);
    proto::FileContentsResponse response;
    response.set_stream_id(request.stream_id());
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (answer_ == Answer::FAIL || request.list_index() < 0 ||
        static_cast<size_t>(request.list_index()) >= entries_.size() ||
        request.flags() != proto::FILECONTENTS_RANGE)
    {
        response.set_result(proto::FileContentsResponse::RESULT_FAIL);
        return response;
    }
    const std::string& contents = entries_[static_cast<size_t>(request.list_index())].contents;
    // A position at or past the end gives an empty, successful answer; without the test, substr()
    // would throw for a position past the end. A range that crosses the end is cut: position 8 and
    // size 4 of 10 bytes give 2.
    std::string data = request.position() < contents.size()
                           ? contents.substr(request.position(), request.size())
                           : std::string();
    if (answer_ == Answer::LONGER)
        data += "OVERRUN";
    response.set_result(proto::FileContentsResponse::RESULT_OK);
    response.set_data(data);
    return response;
}

std::vector<proto::FileContentsRequest> FilePeer::contentsRequests() const
{
    std::scoped_lock lock(lock_);
    return contents_requests_;
}

int FilePeer::formatDataRequests() const
{
    std::scoped_lock lock(lock_);
    return format_data_requests_;
}

} // namespace common::test
