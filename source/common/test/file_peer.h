#ifndef COMMON_TEST_FILE_PEER_H
#define COMMON_TEST_FILE_PEER_H

#include "proto/clipboard.pb.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace common::test {

// The viewer's side of a file exchange for tests: it offers a list of files and folders and
// answers the requests for the list and for ranges of contents as a viewer would, from memory.
// Thread-safe.
class FilePeer
{
public:
    struct Entry
    {
        // As the viewer sends it: relative, with backslashes.
        std::string name;
        std::string contents;
        bool folder = false;
        // 0: the descriptor carries no write time.
        uint64_t last_write_time = 0;
    };

    // How the peer misbehaves, for the failure paths.
    enum class Answer
    {
        NORMAL,
        FAIL,   // RESULT_FAIL to everything
        LONGER, // contents answers carry 7 bytes more than asked
    };

    explicit FilePeer(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    // Two files and a folder holding a third: "a.txt", "b.bin" (300 KiB, more than one read),
    // "d" and "d\c.txt".
    static std::vector<Entry> sampleEntries();

    void setAnswer(Answer answer);
    void setEntries(std::vector<Entry> entries);

    proto::FileDescriptorList fileList() const;
    proto::FormatDataResponse answerFormatData(const proto::FormatDataRequest& request);
    proto::FileContentsResponse answerFileContents(const proto::FileContentsRequest& request);

    // The contents requests answered so far.
    std::vector<proto::FileContentsRequest> contentsRequests() const;
    int formatDataRequests() const;

    std::vector<Entry> entries() const;

private:
    static proto::FileDescriptorList listOf(const std::vector<Entry>& entries);

    std::vector<Entry> entries_;
    mutable std::mutex lock_;
    Answer answer_ = Answer::NORMAL;
    std::vector<proto::FileContentsRequest> contents_requests_;
    int format_data_requests_ = 0;
};

} // namespace common::test

#endif // COMMON_TEST_FILE_PEER_H
