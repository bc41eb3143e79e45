/*
 * Pins the protobuf encoding of the messages exchanged with the desktop application. One test
 * serializes small messages and compares them with fixed bytes, so a renumbered field shows up as
 * a mismatch; the other checks that input the schema does not list comes back unchanged. In the
 * expected bytes a tag is the field number times 8 plus the wire type: 0 for varints, 2 for
 * length-prefixed data.
 */
#include "proto/client_ui.pb.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace proto::internal {
namespace {

// The range constructor keeps zero bytes, so {0x2a, 0x00} gives a string of length 2 instead of
// ending at the zero.
std::string bytes(std::initializer_list<uint8_t> list)
{
    return std::string(list.begin(), list.end());
}

// The pipe to the desktop application is a wire format the application reads: field numbers and
// the presence of empty one-of members, byte for byte.
TEST(ClientUiSchemaTest, GoldenEncodings)
{
    const struct
    {
        const char* what;
        std::function<std::string()> serialize;
        std::string expected;
    } kCases[] = {
        {"an empty one-of member keeps its case",
         [] {
             ClientSessionToApp message;
             // The mutable_ calls alone select the member: 0x3a is field 7 with length 0, inside
             // field 2 with length 2.
             message.mutable_desktop_manager_to_window()->mutable_video_buffer_updated();
             return message.SerializeAsString();
         },
         bytes({0x12, 0x02, 0x3a, 0x00})},
        {"CREATE of the desktop manager leaves out the zero action",
         [] {
             ClientSessionControl control;
             // A reader has to take a missing action as CREATE; only the session type, field 2
             // with value 1, reaches the wire.
             control.set_action(ClientSessionControl::CREATE);
             control.set_session_type(SESSION_TYPE_DESKTOP_MANAGE);
             return control.SerializeAsString();
         },
         bytes({0x10, 0x01})},
        {"a buffer of id 0 being made is an empty member",
         [] {
             DesktopManagerToWindow message;
             message.mutable_shared_video_buffer()->set_type(SharedVideoBuffer::CREATE);
             return message.SerializeAsString();
         },
         bytes({0x2a, 0x00})},
        {"destroy all, in its envelope",
         [] {
             AppToClientSession message;
             ClientSessionControl* control =
                 message.mutable_common()->mutable_client_session_control();
             control->set_action(ClientSessionControl::DESTROY);
             // Lengths nest: 0x06 covers the inner tag, its length and 4 bytes of content, the two
             // varint fields; 0x1f is SESSION_TYPE_ALL, 31.
             control->set_session_type(SESSION_TYPE_ALL);
             return message.SerializeAsString();
         },
         bytes({0x0a, 0x06, 0x12, 0x04, 0x08, 0x01, 0x10, 0x1f})},
        {"a connection report",
         [] {
             ClientSessionToApp message;
             ClientSessionState* state = message.mutable_common()->mutable_client_session_state();
             state->set_session_type(SESSION_TYPE_FILE_TRANSFER);
             state->mutable_server_connection_state()->set_state(CONNECTION_STATE_RESPONSE_OK);
             return message.SerializeAsString();
         },
         bytes({0x0a, 0x08, 0x1a, 0x06, 0x08, 0x04, 0x12, 0x02, 0x10, 0x03})},
        {"statistics with one downloaded file",
         [] {
             SessionStatistics statistics;
             statistics.set_duration(2);
             // The duration and the file's direction are both field 7 of their own message, so
             // 0x38 appears twice.
             statistics.add_file()->set_direction(SessionStatistics::File::DOWNLOAD);
             return statistics.SerializeAsString();
         },
         bytes({0x38, 0x02, 0x42, 0x02, 0x38, 0x01})},
        {"the dragged files start at number 3",
         [] {
             WindowToDesktopManager message;
             message.mutable_dragboard()->add_file()->set_filename("a");
             return message.SerializeAsString();
         },
         bytes({0x5a, 0x05, 0x1a, 0x03, 0x0a, 0x01, 'a'})},
        {"the last member of the window's messages",
         [] {
             WindowToDesktopManager message;
             // Field 12 gives 12 * 8 + 2 = 98, the tag 0x62.
             message.mutable_drag_action();
             return message.SerializeAsString();
         },
         bytes({0x62, 0x00})},
        {"a frame in a shared buffer",
         [] {
             DesktopManagerToWindow message;
             SharedVideoFrame* frame = message.mutable_shared_video_frame();
             frame->set_shared_buffer_id(7);
             frame->set_width(2);
             frame->set_height(3);
             frame->set_stride(8);
             return message.SerializeAsString();
         },
         bytes({0x32, 0x08, 0x08, 0x07, 0x10, 0x02, 0x18, 0x03, 0x20, 0x08})},
    };

    // EXPECT_EQ lets the remaining cases run after a mismatch.
    for (const auto& c : kCases)
        EXPECT_EQ(c.serialize(), c.expected) << c.what;
}

TEST(ClientUiSchemaTest, UnknownFieldsAndEnumValuesSurvive)
{
    // An unknown member (field 9, varint 5) of the envelope, and a session type nobody lists,
    // inside a known one.
    const std::string wire = bytes({0x0a, 0x04, 0x12, 0x02, 0x10, 0x63, 0x48, 0x05});
    AppToClientSession message;
    ASSERT_TRUE(message.ParseFromString(wire));
    // The enum is open: the unlisted 0x63 stays in the field as 99.
    EXPECT_EQ(message.common().client_session_control().session_type(), 99);
    // Protobuf writes unknown fields after the known ones, so this equality needs field 9 at the
    // end of the input.
    EXPECT_EQ(message.SerializeAsString(), wire);

    // Only an unknown member: the message parses and carries no case.
    AppToClientSession unknown_only;
    ASSERT_TRUE(unknown_only.ParseFromString(bytes({0x48, 0x05})));
    // A successful parse therefore does not promise a payload; code that switches on the case has
    // to expect this value.
    EXPECT_EQ(unknown_only.payload_case(), AppToClientSession::PAYLOAD_NOT_SET);
}

} // namespace
} // namespace proto::internal
