/*
 * Checks how Clipboard::dispatchClipboardEvent() picks a handler from the member set in an event.
 * RecordingClipboard overrides the handlers and stores a Call for each one reached, and the test
 * compares that record with the expected one. Cases use different ids, and each expects one field
 * of its own member, so a wrong handler, id or member shows up as a difference.
 */
#include "common/clipboard.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

// Records which handler each event reached, with the id and one field of the member it got.
class RecordingClipboard final : public Clipboard
{
public:
    struct Call
    {
        std::string handler;
        uint32_t id = 0;
        std::string detail;

        // Compares handler, id and detail together, so one EXPECT_EQ covers the whole record.
        bool operator==(const Call&) const = default;
    };

    std::vector<Call> calls;

    // The four functions without an event do nothing and leave no trace in calls.
    void init() final {}
    void setData(const std::string& /* text */) final {}
    void sendFormatList() final {}
    void sendFormatListResponse() final {}

    void onClipboardCapabilities(uint32_t id,
                                 const proto::ClipboardCapabilities& capabilities) final
    {
        calls.push_back({"capabilities", id, std::to_string(capabilities.flags())});
    }
    void onFormatList(uint32_t id, const proto::FormatList& list) final
    {
        // The detail is the number of formats, not an id. The test's list has one format, so it
        // expects "1".
        calls.push_back({"format_list", id, std::to_string(list.format_size())});
    }
    void onFormatListResponse(uint32_t id, const proto::FormatListResponse& response) final
    {
        calls.push_back({"format_list_response", id, std::to_string(response.result())});
    }
    void onFormatDataRequest(uint32_t id, const proto::FormatDataRequest& request) final
    {
        calls.push_back({"format_data_request", id, std::to_string(request.format_id())});
    }
    void onFormatDataResponse(uint32_t id, const proto::FormatDataResponse& response) final
    {
        calls.push_back({"format_data_response", id, response.data()});
    }
    void onFileContentsRequest(uint32_t id, const proto::FileContentsRequest& request) final
    {
        calls.push_back({"file_contents_request", id, std::to_string(request.stream_id())});
    }
    void onFileContentsResponse(uint32_t id, const proto::FileContentsResponse& response) final
    {
        calls.push_back({"file_contents_response", id, response.data()});
    }
};

TEST(ClipboardTest, EachEventCaseReachesItsOwnHandlerWithTheEventsId)
{
    // Pairs a function that sets one member of an event with the call it must lead to. The ids run
    // from 11 to 17, and the expected id is also the one put into the event.
    const struct
    {
        std::function<void(proto::ClipboardEvent*)> fill;
        RecordingClipboard::Call expected;
    } cases[] = {
        {[](proto::ClipboardEvent* e) { e->mutable_format_list()->add_format()->set_id(1); },
         {"format_list", 11, "1"}},
        {[](proto::ClipboardEvent* e) {
             e->mutable_format_list_response()->set_result(proto::FormatListResponse::RESULT_FAIL);
         },
         {"format_list_response", 12, std::to_string(proto::FormatListResponse::RESULT_FAIL)}},
        {[](proto::ClipboardEvent* e) { e->mutable_format_data_request()->set_format_id(49); },
         {"format_data_request", 13, "49"}},
        {[](proto::ClipboardEvent* e) { e->mutable_format_data_response()->set_data("png"); },
         {"format_data_response", 14, "png"}},
        {[](proto::ClipboardEvent* e) { e->mutable_file_contents_request()->set_stream_id(3); },
         {"file_contents_request", 15, "3"}},
        {[](proto::ClipboardEvent* e) { e->mutable_file_contents_response()->set_data("abc"); },
         {"file_contents_response", 16, "abc"}},
        {[](proto::ClipboardEvent* e) { e->mutable_capabilities()->set_flags(5); },
         {"capabilities", 17, "5"}},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expected.handler);
        // A new recorder for each case, so the size check below counts this event's calls alone.
        RecordingClipboard clipboard;
        proto::ClipboardEvent event;
        event.set_id(c.expected.id);
        c.fill(&event);

        clipboard.dispatchClipboardEvent(event);

        // Stops the test before calls[0] is read when no handler was reached, and also catches an
        // event that reached two.
        ASSERT_EQ(clipboard.calls.size(), 1u);
        EXPECT_EQ(clipboard.calls[0], c.expected);
    }

    // An event of no case reaches no handler.
    RecordingClipboard clipboard;
    // Has an id but no member set, so the id alone must not cause a call.
    proto::ClipboardEvent empty;
    empty.set_id(18);
    clipboard.dispatchClipboardEvent(empty);
    EXPECT_TRUE(clipboard.calls.empty());
}

} // namespace
} // namespace common
