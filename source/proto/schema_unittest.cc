/*
 * Pins the wire format and the defaults of the protobuf messages that the programs exchange, so
 * that a schema change which alters bytes on the wire or the meaning of an absent field fails
 * here. The earlier tests build a message and compare it with hand-written bytes, or parse such
 * bytes and read the fields back. The later ones walk a table in which a row knows how to fill one
 * member of an envelope, how to recognize it after parsing and which field number it must have.
 * Nothing is shared between tests: a table is built anew by the test that walks it, and its rows
 * make fresh messages when they are called.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/client_ui.pb.h"
#include "proto/clipboard.pb.h"
#include "proto/data_transfer.pb.h"
#include "proto/desktop.pb.h"
#include "proto/file_transfer.pb.h"
#include "proto/host_agent.pb.h"
#include "proto/host_ui.pb.h"
#include "proto/relay.pb.h"
#include "proto/task_manager.pb.h"

namespace proto {
namespace {

// Takes byte values instead of a string literal because the encodings contain zeros: built from
// the pointer alone, "\x40\x00" would end at its first zero and give one byte, while the iterator
// range here keeps both.
std::string bytes(std::initializer_list<uint8_t> list)
{
    return std::string(list.begin(), list.end());
}

// Turns both sides of a comparison into printable text, so that a failed expectation shows the
// differing byte rather than control characters. 0x40 0x00 becomes "40 00 ". The trailing space
// does no harm as long as both sides pass through here.
std::string hex(const std::string& data)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (char ch : data)
    {
        // The cast comes before the shift because char may be signed: 0xff would then be -1, and
        // -1 >> 4 would index before the start of kDigits. As an unsigned byte, 0xa2 gives the
        // digits at 10 and 2, "a2".
        const auto byte = static_cast<uint8_t>(ch);
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
        out += ' ';
    }
    return out;
}

// Where presence or encoding is subtle, the exact bytes on the wire.
TEST(SchemaTest, GoldenEncodings)
{
    // A row holds a function rather than a finished string, so the message is built and serialized
    // inside the loop, next to the comparison it belongs to.
    struct Case
    {
        const char* what;
        std::function<std::string()> serialize;
        // Raw bytes, not hex text; the loop converts them together with the actual result.
        std::string expected;
    };

    // To read the expected bytes: a field begins with a key, which is its number times eight plus
    // the wire type. Type 0 is a varint, 2 a length followed by that many bytes, 5 four fixed
    // bytes. So 0x40 is 64 = 8 * 8 + 0, field 8 as a varint, and 0x3a is 58 = 7 * 8 + 2, field 7
    // with a length.
    const std::vector<Case> cases = {
        {"explicit-presence bool false is written",
         [] {
             ConnectionOffer offer;
             // The false has to reach the wire: a receiver tells an offer that says no TLS from
             // one that says nothing by has_use_tls(), and ZeroBytesParseAsDefaults names the
             // second as TLS. Without presence both would be zero bytes.
             offer.set_use_tls(false);
             return offer.SerializeAsString();
         },
         bytes({0x40, 0x00})},
        {"explicit-presence empty string is written",
         [] {
             ConnectionOffer offer;
             // An empty path that was set costs two bytes, key 0x3a and length 0. It is therefore
             // a different message from an offer that leaves the path out.
             offer.set_url_path("");
             return offer.SerializeAsString();
         },
         bytes({0x3a, 0x00})},
        {"explicit-presence enum at its zero value is written",
         [] {
             Request request;
             // CONTROL is the zero value, so it would vanish if the field lost its presence. Key
             // 0x28 is 40 = 5 * 8 + 0, field 5, followed by the value 0.
             request.set_channel_kind(Request::CONTROL);
             return request.SerializeAsString();
         },
         bytes({0x28, 0x00})},
        {"explicit-presence enable false is written",
         [] {
             internal::ServiceControl control;
             // Written as field 3 with the value 0, which keeps an order to switch something off
             // distinct from an order that does not mention the switch.
             control.set_enable(false);
             return control.SerializeAsString();
         },
         bytes({0x18, 0x00})},
        {"implicit-presence defaults are not written",
         [] {
             ConnectionOffer offer;
             // Setting these three fields to their defaults leaves no trace, so a receiver cannot
             // learn whether the sender set them. A field for which that difference matters needs
             // explicit presence, like use_tls and url_path above.
             offer.set_server_port(0);
             offer.set_server_address("");
             offer.set_session_type(SESSION_TYPE_UNKNOWN);
             return offer.SerializeAsString();
         },
         ""},
        {"zero NetError is not written, SUCCESS is",
         [] {
             // The two encodings are joined with a bar so that one expected string shows which
             // message gave which bytes. Both fields of the first are zero, so nothing stands
             // before the bar; the second gives 0x10 0x01 for the state in field 2 and 0x18 0x01
             // for the error in field 3.
             ServerConnectionState unknown;
             unknown.set_state(CONNECTION_STATE_DISCONNECTED);
             unknown.set_error(NET_ERROR_UNKNOWN);
             ServerConnectionState connecting;
             connecting.set_state(CONNECTION_STATE_CONNECTING);
             // SUCCESS is 1 and not 0, so a report that carries it differs from a report whose
             // error was never filled in. Giving it the zero value would merge the two.
             connecting.set_error(NET_ERROR_SUCCESS);
             return unknown.SerializeAsString() + "|" + connecting.SerializeAsString();
         },
         "|" + bytes({0x10, 0x01, 0x18, 0x01})},
        {"negative int32 is a 10-byte varint",
         [] {
             Point point;
             // An int32 is sign-extended to 64 bits before it is encoded. At seven bits a byte,
             // the 64 one bits of -1 take nine bytes of 0xff, which hold 63 bits, and a last 0x01.
             // Changing the field to sint32 would shorten this and break peers that use the old
             // encoding.
             point.set_x(-1);
             return point.SerializeAsString();
         },
         bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {"set but empty message field is key and zero length",
         [] {
             HostToClient message;
             // The call is made for its effect: asking for the mutable member creates it and
             // selects it, although nothing is filled in. The bytes are then key 0x32, field 6
             // with a length, and the length 0.
             message.mutable_config_request();
             return message.SerializeAsString();
         },
         bytes({0x32, 0x00})},
        {"fixed32 is four little-endian bytes",
         [] {
             ClipboardEvent event;
             // Key 0x0d is field 1 with wire type 5. The value follows with its lowest byte first,
             // 04 03 02 01, and would take four bytes however small the id was.
             event.set_id(0x01020304);
             return event.SerializeAsString();
         },
         bytes({0x0d, 0x04, 0x03, 0x02, 0x01})},
        {"cleared drag id is not written",
         [] {
             DragEvent event;
             event.set_id(77);
             event.mutable_drag_action()->set_action(DRAG_ACTION_OVER);
             // The id is cleared after the drag action is set, which shows that clearing one field
             // leaves the other alone. What remains is field 2 with a length of 2, holding field 1
             // with the value 4; nothing is left of the 77.
             event.clear_id();
             return event.SerializeAsString();
         },
         bytes({0x12, 0x02, 0x08, 0x04})},
        {"repeated uint32 is packed",
         [] {
             HotkeyEvent event;
             // Packed means one key and one length for both keys: 0x0a, then 6 bytes. 0x0700e0
             // splits into seven-bit groups 0x60, 0x01, 0x1c from the low end, and a set top bit
             // on the first two gives e0 81 1c. In the same way 0x070004 gives 84 80 1c.
             event.add_keys(0x0700e0);
             event.add_keys(0x070004);
             return event.SerializeAsString();
         },
         bytes({0x0a, 0x06, 0xe0, 0x81, 0x1c, 0x84, 0x80, 0x1c})},
        {"repeated bytes are one element per occurrence",
         [] {
             AudioPacket packet;
             // A string, not a literal: GCC 12 warns falsely (-Wrestrict) of the literal's
             // copy in an optimized build.
             packet.add_data(std::string("a"));
             // An empty element still takes a key and a zero length, so the count of elements and
             // their order survive. That differs from a single field without presence, where an
             // empty value is dropped. Elements of type bytes cannot be packed, hence the repeated
             // key 0x12.
             packet.add_data("");
             return packet.SerializeAsString();
         },
         bytes({0x12, 0x01, 'a', 0x12, 0x00})},
        {"known fields are written in field order whatever the order of setting",
         [] {
             Response response;
             // Set in the order 3, 2, 1 and written as 1, 2, 3. The error is a nested message:
             // 0x1a 0x03 announces three bytes, which are its own field 2 with a length of 1 and
             // the letter x.
             response.mutable_error()->set_message("x");
             response.set_status(Response::ERR);
             response.set_connection_id("i");
             return response.SerializeAsString();
         },
         bytes({0x0a, 0x01, 'i', 0x10, 0x01, 0x1a, 0x03, 0x12, 0x01, 'x'})},
    };

    // EXPECT rather than ASSERT, so one wrong encoding does not hide the results of the rows after
    // it.
    for (const Case& c : cases)
        EXPECT_EQ(hex(c.serialize()), hex(c.expected)) << c.what;
}

// What an empty message means in our schema: the zero value of every enumeration is a state the
// programs act on, and the fields with presence read as absent.
TEST(SchemaTest, ZeroBytesParseAsDefaults)
{
    // These rows hold their own assertions. The function returns void because ASSERT_TRUE leaves
    // by a plain return; inside a row that ends only this row, and the loop goes on with the next
    // one.
    struct Case
    {
        const char* what;
        std::function<void()> check;
    };

    const std::vector<Case> cases = {
        {"an offer without use_tls or url_path: TLS to the default path",
         [] {
             ConnectionOffer offer;
             ASSERT_TRUE(offer.ParseFromString(""));
             // The presence checks matter more than the values here: use_tls() would read as false
             // for this offer too, so code that looks at the value alone takes a missing field for
             // a refusal of TLS.
             EXPECT_FALSE(offer.has_use_tls());
             EXPECT_FALSE(offer.has_url_path());
             EXPECT_FALSE(offer.has_request());
             EXPECT_FALSE(offer.has_proxy_info());
             EXPECT_EQ(offer.session_type(), SESSION_TYPE_UNKNOWN);
         }},
        {"a registration: the host's role on the control channel, the kind unsaid",
         [] {
             Request request;
             ASSERT_TRUE(request.ParseFromString(""));
             EXPECT_EQ(request.peer_role(), Request::HOST);
             // channel_kind() gives CONTROL both for a request that says so and for one that is
             // silent, as the two expectations show together. Only has_channel_kind() separates
             // them.
             EXPECT_FALSE(request.has_channel_kind());
             EXPECT_EQ(request.channel_kind(), Request::CONTROL);
         }},
        {"the relay's answer: OK, and a missing error reads as TIMEOUT",
         [] {
             Response response;
             ASSERT_TRUE(response.ParseFromString(""));
             EXPECT_EQ(response.status(), Response::OK);
             // Reading error() on a message without one is allowed and gives the default instance,
             // whose code is the zero value TIMEOUT. A reader that wants to know whether a reason
             // was given has to ask has_error() first.
             EXPECT_FALSE(response.has_error());
             EXPECT_EQ(response.error().code(), Response::Error::TIMEOUT);
         }},
        {"no proxy: a direct connection",
         [] {
             ProxyInfo proxy;
             ASSERT_TRUE(proxy.ParseFromString(""));
             EXPECT_EQ(proxy.type(), ProxyInfo::DIRECT);
         }},
        {"a connection report: disconnected, the error unknown, no reason",
         [] {
             ServerConnectionState state;
             ASSERT_TRUE(state.ParseFromString(""));
             EXPECT_EQ(state.state(), CONNECTION_STATE_DISCONNECTED);
             // The zero error is the unknown one, so a report that arrives empty can claim neither
             // success nor a particular failure.
             EXPECT_EQ(state.error(), NET_ERROR_UNKNOWN);
             EXPECT_EQ(state.reason(), "");
         }},
        {"an order of the application: no code, and neither target nor switch given",
         [] {
             internal::ServiceControl control;
             ASSERT_TRUE(control.ParseFromString(""));
             EXPECT_EQ(control.code(), internal::ServiceControl::CODE_UNKNOWN);
             // Both fields have presence, so an empty connection_id or a false enable that was
             // really sent can be told from one left out.
             EXPECT_FALSE(control.has_connection_id());
             EXPECT_FALSE(control.has_enable());
         }},
        {"an agent order: UNKNOWN, which the agents ignore",
         [] {
             internal::DesktopControl control;
             ASSERT_TRUE(control.ParseFromString(""));
             EXPECT_EQ(control.action(), internal::DesktopControl::UNKNOWN);
         }},
        {"an input state: the viewer's, unlocked",
         [] {
             InputStateEvent event;
             ASSERT_TRUE(event.ParseFromString(""));
             EXPECT_EQ(event.source(), InputStateEvent::CLIENT);
             // locked has no presence check here: an absent flag and a false one both mean
             // unlocked.
             EXPECT_FALSE(event.locked());
         }},
        {"a video packet: no known encoding, no format",
         [] {
             VideoPacket packet;
             ASSERT_TRUE(packet.ParseFromString(""));
             EXPECT_EQ(packet.encoding(), VIDEO_ENCODING_UNKNOWN);
             EXPECT_FALSE(packet.has_format());
         }},
        {"a file task: on this computer",
         [] {
             internal::WindowToFileManager message;
             ASSERT_TRUE(message.ParseFromString(""));
             EXPECT_EQ(message.target(), internal::FILE_TASK_TARGET_LOCAL);
             // The target lies outside the group of requests, so it has a value even when no
             // request came. REQUEST_NOT_SET is what a receiver sees when the message parsed but
             // asks for nothing.
             EXPECT_EQ(message.request_case(), internal::WindowToFileManager::REQUEST_NOT_SET);
         }},
        {"an envelope: no member",
         [] {
             ClientToHost message;
             // Parsing zero bytes succeeds, so success alone does not mean that something arrived.
             // The message case has to be looked at before a member is read; reading one that is
             // not set just gives defaults.
             ASSERT_TRUE(message.ParseFromString(""));
             EXPECT_EQ(message.message_case(), ClientToHost::MESSAGE_NOT_SET);
         }},
    };

    for (const Case& c : cases)
    {
        // The expectations sit inside the lambdas, where a failure would print only its own
        // expression; the trace adds the name of the row to it.
        SCOPED_TRACE(c.what);
        c.check();
    }
}

// Checks for one type that a message nobody touched has no bytes. A field with a non-zero default
// written to the wire, or a required one, would show up here.
template <class Envelope>
void expectEmptyWhenDefault()
{
    const Envelope envelope;
    // The computed size and the real output are compared separately, since a sender may use the
    // size to prepare a buffer. The type name is printed because these lines are the same for each
    // instantiation.
    EXPECT_EQ(envelope.ByteSizeLong(), 0u) << envelope.GetTypeName();
    EXPECT_EQ(envelope.SerializeAsString(), "") << envelope.GetTypeName();
}

// The fold over the comma operator runs the check once per type, from left to right, and a failed
// expectation does not stop the ones after it. A new envelope is covered by adding its name to the
// list of arguments.
template <class... Envelopes>
void expectAllEmptyWhenDefault()
{
    (expectEmptyWhenDefault<Envelopes>(), ...);
}

// Together with ZeroBytesParseAsDefaults this ties the two directions: an untouched envelope is
// sent as zero bytes, and zero bytes are read as an envelope without a member.
TEST(SchemaTest, DefaultEnvelopesAreZeroBytes)
{
    expectAllEmptyWhenDefault<
        Request, Response, ConnectionOffer, HostToClient, ClientToHost, FileRequest, FileReply,
        data_transfer::ClientToHost, data_transfer::HostToClient, task_manager::ClientToHost,
        task_manager::HostToClient, internal::UiToService, internal::ServiceToUi,
        internal::ServiceToDesktop, internal::DesktopToService, internal::ServiceToClipboard,
        internal::ClipboardToService, internal::ClientToDesktopUi>();
}

// The reading side of the explicit-presence rows in GoldenEncodings: the same bytes must come back
// as present fields with zero values, not as absent ones.
TEST(SchemaTest, ExplicitPresenceReadsBack)
{
    ConnectionOffer offer;
    // Field 8 comes before field 7 here, the reverse of what serializing would write. A parser has
    // to accept any order, so this must not be rewritten into a comparison of bytes.
    ASSERT_TRUE(offer.ParseFromString(bytes({0x40, 0x00, 0x3a, 0x00})));
    EXPECT_TRUE(offer.has_use_tls());
    EXPECT_FALSE(offer.use_tls());
    EXPECT_TRUE(offer.has_url_path());
    EXPECT_EQ(offer.url_path(), "");

    Request request;
    ASSERT_TRUE(request.ParseFromString(bytes({0x28, 0x00})));
    EXPECT_TRUE(request.has_channel_kind());
    EXPECT_EQ(request.channel_kind(), Request::CONTROL);

    // A refusal without details: the error is absent and its code reads as TIMEOUT.
    Response response;
    ASSERT_TRUE(response.ParseFromString(bytes({0x10, 0x01})));
    EXPECT_EQ(response.status(), Response::ERR);
    EXPECT_FALSE(response.has_error());
    EXPECT_EQ(response.error().code(), Response::Error::TIMEOUT);
}

// Negative values matter for coordinates and for the screen numbers, where -1 is in use; a switch
// to an unsigned or a narrower encoding would spoil them.
TEST(SchemaTest, NegativeNumbersReadBack)
{
    Point point;
    ASSERT_TRUE(point.ParseFromString(
        bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})));
    // The parser takes all ten bytes as 64 bits and keeps the low 32, which is again -1.
    EXPECT_EQ(point.x(), -1);

    // Here the message makes the whole trip through its own serializer, so the value is checked
    // but the encoding is left open, unlike the fixed bytes for the point above.
    ScreenList list;
    list.set_current_screen(-1);
    ScreenList copy;
    ASSERT_TRUE(copy.ParseFromString(list.SerializeAsString()));
    EXPECT_EQ(copy.current_screen(), -1);
}

// This is what lets a program with an older schema receive a message from a newer one and hand it
// on without losing the fields it has no names for.
TEST(SchemaTest, UnknownFieldsSurviveARoundTrip)
{
    // Field 100 (varint 5) before field 3 (443): the known field is written
    // first, the unknown bytes follow unchanged.
    const std::string input = bytes({0xa0, 0x06, 0x05, 0x18, 0xbb, 0x03});
    ConnectionOffer offer;
    // The key a0 06 is 0x20 + 6 * 128 = 800 = 100 * 8 + 0, so field 100 as a varint, with the
    // value 5. In bb 03 the low group is 59 and the next is 3 * 128 = 384, together 443.
    ASSERT_TRUE(offer.ParseFromString(input));
    EXPECT_EQ(offer.server_port(), 443u);
    // The unknown field moves behind the known one, so a message passed on in this way keeps its
    // content but not necessarily its bytes. Nothing may rely on a byte comparison, such as a
    // checksum, across a program that parses and serializes again.
    EXPECT_EQ(hex(offer.SerializeAsString()), hex(bytes({0x18, 0xbb, 0x03, 0xa0, 0x06, 0x05})));

    // Copies carry them along.
    ConnectionOffer copy(offer);
    EXPECT_EQ(copy.SerializeAsString(), offer.SerializeAsString());

    // A known number with the wrong wire type is kept as unknown bytes.
    const std::string mistyped = bytes({0x1a, 0x01, 'x'});
    // Parsing clears the message first, which is why the 443 and the unknown field 100 from above
    // are gone. Key 0x1a is field 3 with a length, while server_port is a varint, so the value
    // cannot be stored in it; the parse still succeeds and the port reads as 0.
    ASSERT_TRUE(offer.ParseFromString(mistyped));
    EXPECT_EQ(offer.server_port(), 0u);
    EXPECT_EQ(offer.SerializeAsString(), mistyped);

    // An envelope holding only an unused number has no member.
    const std::string field8 = bytes({0x42, 0x00});
    // Key 0x42 is 66 = 8 * 8 + 2, a number that lies between mouse_event, 7, and hotkey_event, 9.
    // An agent that gets a member it does not know therefore sees a good parse and
    // MESSAGE_NOT_SET, and the bytes are still there when the message is written again.
    internal::ServiceToDesktop to_desktop;
    ASSERT_TRUE(to_desktop.ParseFromString(field8));
    EXPECT_EQ(to_desktop.message_case(), internal::ServiceToDesktop::MESSAGE_NOT_SET);
    EXPECT_EQ(to_desktop.SerializeAsString(), field8);
}

// The enumerations are open: a number without a name is stored in the field as it is, not turned
// into the default and not moved to the unknown bytes. A switch over such a value therefore needs
// a branch for numbers it does not list.
TEST(SchemaTest, OpenEnumerationsKeepUnnamedValues)
{
    // sampling_rate 22050 has no name.
    const std::string input = bytes({0x20, 0xa2, 0xac, 0x01});
    AudioPacket packet;
    // Key 0x20 is field 4. The value a2 ac 01 has the groups 34, 44 and 1, which is 34 + 44 * 128
    // + 1 * 16384 = 22050.
    ASSERT_TRUE(packet.ParseFromString(input));
    EXPECT_EQ(static_cast<int>(packet.sampling_rate()), 22050);
    // The name of an unnamed value is the empty string and not an error, so a log line that prints
    // only the name shows nothing for it; the number has to be printed as well.
    EXPECT_EQ(AudioPacket::SamplingRate_Name(packet.sampling_rate()), "");
    EXPECT_EQ(packet.SerializeAsString(), input);

    EXPECT_EQ(internal::DesktopControl::Action_Name(internal::DesktopControl::ENABLE), "ENABLE");
    EXPECT_EQ(
        internal::DesktopControl::Action_Name(static_cast<internal::DesktopControl::Action>(9)),
        "");
    EXPECT_EQ(Response::Status_Name(Response::ERR), "ERR");

    // Left without a value because a successful Status_Parse fills it, and it is read only after
    // the success. The last line checks that names are matched with their case, so "ok" is not OK.
    Response::Status status;
    EXPECT_TRUE(Response::Status_Parse("OK", &status));
    EXPECT_EQ(status, Response::OK);
    EXPECT_FALSE(Response::Status_Parse("ok", &status));
}

// Which of our fields exclude each other: the members of an envelope do, while the id of a
// clipboard or drag event and the side of a file task stay beside whichever member comes, and the
// fields of an order or an offer are independent.
TEST(SchemaTest, OneofLastMemberWins)
{
    // The same shape as in ZeroBytesParseAsDefaults: the row asserts by itself, and a failed
    // ASSERT ends that row alone.
    struct Case
    {
        const char* what;
        std::function<void()> check;
    };

    const std::vector<Case> cases = {
        {"a viewer's mouse event, then a key event on the wire: the key event arrives",
         [] {
             ClientToHost message;
             // Two complete members follow each other: 0a 02 10 05 is field 1 with two bytes, and
             // 12 02 08 04 is field 2, whose own field 1 holds 4. The parser accepts both but
             // drops the first when the second arrives, so two events need two envelopes.
             ASSERT_TRUE(
                 message.ParseFromString(bytes({0x0a, 0x02, 0x10, 0x05, 0x12, 0x02, 0x08, 0x04})));
             EXPECT_EQ(message.message_case(), ClientToHost::kKeyEvent);
             EXPECT_FALSE(message.has_mouse_event());
             EXPECT_EQ(message.key_event().usb_keycode(), 4u);
         }},
        {"an agent order, then an input event: the order is gone",
         [] {
             internal::ServiceToDesktop message;
             message.mutable_control()->set_action(internal::DesktopControl::ENABLE);
             // Asking for another mutable member destroys the one that was set. A pointer obtained
             // from mutable_control() must not be used after this line, and an envelope that is
             // used again for a second event loses the first.
             message.mutable_mouse_event()->set_x(3);
             EXPECT_EQ(message.message_case(), internal::ServiceToDesktop::kMouseEvent);
             EXPECT_FALSE(message.has_control());
         }},
        {"the application's report, then a version: only the version",
         [] {
             internal::ServiceToUi message;
             message.mutable_server_connection_state()->set_reason("refused");
             // The dropped report leaves nothing behind, not even its reason, because the member
             // is removed as a whole rather than field by field.
             message.mutable_version()->set_major(3);
             EXPECT_EQ(message.message_case(), internal::ServiceToUi::kVersion);
             EXPECT_FALSE(message.has_server_connection_state());
         }},
        {"a clipboard event keeps its id across members",
         [] {
             ClipboardEvent event;
             event.set_id(7);
             event.mutable_format_list()->add_format()->set_id(13);
             // Selecting the request removes the format list with the format added to it. The id
             // was set before both and is an ordinary field beside the group, so it needs no
             // second call.
             event.mutable_file_contents_request()->set_stream_id(2);
             EXPECT_EQ(event.event_case(), ClipboardEvent::kFileContentsRequest);
             EXPECT_FALSE(event.has_format_list());
             EXPECT_EQ(event.id(), 7u);
         }},
        {"a drag event keeps its id across members",
         [] {
             DragEvent event;
             event.set_id(9);
             event.mutable_drag_action()->set_x(1);
             // drag_action and format_data_response share one group, while the id does not belong
             // to it; an answer can therefore carry the id of the event whatever member it uses.
             event.mutable_format_data_response()->set_result(FormatDataResponse::RESULT_OK);
             EXPECT_EQ(event.event_case(), DragEvent::kFormatDataResponse);
             EXPECT_FALSE(event.has_drag_action());
             EXPECT_EQ(event.id(), 9u);
         }},
        {"a file task keeps its side across requests",
         [] {
             internal::WindowToFileManager message;
             // The side is set first here and still reads as remote after two requests. Were it
             // part of the group, the first request would erase it and the task would fall back to
             // the zero value, the local side.
             message.set_target(internal::FILE_TASK_TARGET_REMOTE);
             message.mutable_file_list_request()->set_path("/home");
             message.mutable_transfer_request()->set_name("a.txt");
             EXPECT_EQ(message.request_case(), internal::WindowToFileManager::kTransferRequest);
             EXPECT_FALSE(message.has_file_list_request());
             EXPECT_EQ(message.target(), internal::FILE_TASK_TARGET_REMOTE);
         }},
        {"an order of the application carries its code, target and switch together",
         [] {
             internal::ServiceControl control;
             control.set_code(internal::ServiceControl::CODE_PAUSE);
             control.set_connection_id("c1");
             // A false is sent on purpose: has_enable() on the copy is true only because the field
             // has presence and was written as a zero. With an implicit field this row would fail
             // although the sender had set the switch.
             control.set_enable(false);
             internal::ServiceControl copy;
             ASSERT_TRUE(copy.ParseFromString(control.SerializeAsString()));
             EXPECT_EQ(copy.code(), internal::ServiceControl::CODE_PAUSE);
             EXPECT_EQ(copy.connection_id(), "c1");
             EXPECT_TRUE(copy.has_enable());
         }},
        {"an offer carries its registration and its proxy together",
         [] {
             ConnectionOffer offer;
             // Both are nested messages but not members of a group, so setting the proxy leaves
             // the registration in place. Putting them into a oneof would break an offer that
             // needs both.
             offer.mutable_request()->set_peer_role(Request::VIEWER);
             offer.mutable_proxy_info()->set_type(ProxyInfo::SOCKS);
             EXPECT_TRUE(offer.has_request());
             EXPECT_EQ(offer.proxy_info().type(), ProxyInfo::SOCKS);
         }},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        c.check();
    }
}

// The difference between the two field types decides where foreign bytes may travel: text in a
// string field has to be UTF-8 or the whole message is refused, while a bytes field takes what it
// is given.
TEST(SchemaTest, StringsAreValidatedAndBytesAreNot)
{
    // Neither 0xff nor 0xfe can occur anywhere in UTF-8, so these two bytes are invalid however
    // they are read.
    const std::string invalid_utf8 = "\xff\xfe";

    // Field 2 of ConnectionOffer is a string, field 2 of DesktopExtension bytes.
    const std::string as_field2 = bytes({0x12, 0x02}) + invalid_utf8;
    // Both messages get the same four bytes, key 0x12, length 2 and the two bad bytes, so the
    // declared type of field 2 is the only thing that can make their results differ.
    ConnectionOffer offer;
    EXPECT_FALSE(offer.ParseFromString(as_field2));

    DesktopExtension extension;
    ASSERT_TRUE(extension.ParseFromString(as_field2));
    EXPECT_EQ(extension.data(), invalid_utf8);

    // The same holds inside an envelope.
    internal::UiToService envelope;
    // 0x0a 0x04 wraps the offer as field 1 of the envelope, and 4 is the length of as_field2: key,
    // length and two bytes. The failure of the nested message becomes the failure of the outer
    // one, so one bad string costs the whole envelope.
    EXPECT_FALSE(envelope.ParseFromString(bytes({0x0a, 0x04}) + as_field2));

    // Serializing such a string complains but writes the bytes anyway.
    offer.Clear();
    // The message was cleared first so that nothing the failed parse may have stored gets into the
    // comparison below. The setter takes the bytes without a check, so a sender does not learn
    // here that its message will be refused on the other side; text of unknown origin has to be
    // checked before it is set.
    offer.set_server_address(invalid_utf8);
    EXPECT_EQ(offer.SerializeAsString(), as_field2);
}

// Every member of every envelope travels under the field number of its
// table, and comes back as the member it was.
struct EnvelopeCase
{
    std::string name;
    // Written out by hand instead of taken from the generated constants, so that renumbering a
    // field in the schema makes the test fail rather than follow the change.
    uint32_t field_number;
    // Makes a new envelope per call with this one member set and returns its bytes.
    std::function<std::string()> build;
    // False if the bytes do not parse, if another member came out, if the value is wrong or if
    // serializing again gives other bytes. Because it is false for so many reasons, it cannot
    // prove that a parse failed, which is what the separate function below is for.
    std::function<bool(const std::string&)> parse_and_check;
    // Whether the bytes parse at all as the envelope.
    std::function<bool(const std::string&)> parses;
};

// Packs the envelope type and two lambdas into a row that no longer depends on the type, so rows
// for different envelopes fit in one vector. Only Envelope has to be named by the caller. The fill
// gets a pointer to an empty envelope, the check a const reference to the parsed one.
template <class Envelope, class Fill, class Check>
EnvelopeCase member(std::string name, uint32_t field_number, Fill fill, Check check)
{
    EnvelopeCase c;
    c.name = std::move(name);
    c.field_number = field_number;
    // The callables are captured by value because the row outlives this call; a reference to the
    // parameter would dangle by the time a test runs the row.
    c.build = [fill] {
        Envelope envelope;
        fill(&envelope);
        return envelope.SerializeAsString();
    };
    // Parses into a temporary, so no content of an earlier attempt is left over, and gives back
    // only the verdict of the parser.
    c.parses = [](const std::string& data) { return Envelope().ParseFromString(data); };
    c.parse_and_check = [check, field_number](const std::string& data) {
        static_cast<void>(field_number); // read only for an envelope with a message case
        Envelope envelope;
        if (!envelope.ParseFromString(data))
            return false;
        // Some envelopes in the table, such as ConnectionOffer, have plain fields and no
        // message_case(). For those the condition is false at compile time and the branch is
        // dropped without being compiled; their field number is then checked only by
        // firstFieldNumber().
        if constexpr (requires { envelope.message_case(); })
        {
            // The values of a case enumeration are the field numbers themselves, with 0 for none
            // set, so the number in the row can be compared directly.
            if (static_cast<uint32_t>(envelope.message_case()) != field_number)
                return false;
        }
        // The comparison of the bytes catches what a check overlooks: a value that was changed,
        // dropped or added anywhere in the envelope gives a different string, even when the row
        // looks at one field only.
        return check(envelope) && envelope.SerializeAsString() == data;
    };
    return c;
}

// Decodes the key at the start of a message without the help of protobuf, so the number and the
// type are those really on the wire. Empty data gives 0 for both. The data must begin with a valid
// key, which takes at most five bytes.
uint32_t firstFieldNumber(const std::string& data, uint32_t* wire_type)
{
    uint32_t key = 0;
    int shift = 0;
    for (char ch : data)
    {
        const auto byte = static_cast<uint8_t>(ch);
        // The seven low bits of a byte are added above those read before, the lowest group first.
        // For a0 06 that is 0x20, then 6 << 7 = 768, together 800: field 100, wire type 0.
        key |= static_cast<uint32_t>(byte & 0x7f) << shift;
        shift += 7;
        // A clear top bit marks the last byte of the key. Without this stop the length and the
        // content behind it would be read into the number.
        if (!(byte & 0x80))
            break;
    }
    *wire_type = key & 7;
    // The three low bits are the wire type and the rest is the field number: 0x7a is 122, so field
    // 15 with type 2.
    return key >> 3;
}

// Builds the rows for the last two tests. A row sets a single member, since firstFieldNumber()
// looks only at the first key. A member added to a schema is not tested until it has a row here;
// nothing compares this list with the schema.
std::vector<EnvelopeCase> envelopeCases()
{
    namespace dt = data_transfer;
    namespace tm = task_manager;
    namespace in = internal;

    // A value should be one that the check can tell from an absent field: a number other than
    // zero, a flag that is true, a text that is not empty. Where a row uses a zero or false all
    // the same, its check asks for the presence of the field or the member.
    return {
        // Relay registration.
        member<ConnectionOffer>(
            "ConnectionOffer.request", 5,
            [](auto* m) { m->mutable_request()->set_connection_id(std::string(16, '\x07')); },
            [](const auto& m) { return m.request().connection_id() == std::string(16, '\x07'); }),
        member<ConnectionOffer>(
            "ConnectionOffer.proxy_info", 6,
            [](auto* m) { m->mutable_proxy_info()->set_type(ProxyInfo::HTTP); },
            [](const auto& m) {
                // ConnectionOffer has no message case to compare, so the presence of the proxy is
                // asked for here along with its type.
                return m.has_proxy_info() && m.proxy_info().type() == ProxyInfo::HTTP;
            }),
        member<Response>(
            "Response.error", 3,
            [](auto* m) { m->mutable_error()->set_code(Response::Error::INCOMPATIBLE); },
            [](const auto& m) { return m.error().code() == Response::Error::INCOMPATIBLE; }),

        // Desktop, host to viewer.
        member<HostToClient>(
            "HostToClient.video_packet", 1,
            [](auto* m) { m->mutable_video_packet()->set_encoding(VIDEO_ENCODING_VP9); },
            [](const auto& m) { return m.video_packet().encoding() == VIDEO_ENCODING_VP9; }),
        member<HostToClient>(
            "HostToClient.audio_packet", 2,
            [](auto* m) { m->mutable_audio_packet()->add_data("opus"); },
            [](const auto& m) { return m.audio_packet().data_size() == 1; }),
        member<HostToClient>(
            "HostToClient.cursor_shape", 3,
            [](auto* m) { m->mutable_cursor_shape()->set_flags(CursorShape::CACHE | 3); },
            [](const auto& m) { return m.cursor_shape().flags() == 131u; }),
        member<HostToClient>(
            "HostToClient.clipboard_event", 4,
            [](auto* m) { m->mutable_clipboard_event()->set_data("t"); },
            [](const auto& m) { return m.clipboard_event().data() == "t"; }),
        member<HostToClient>(
            "HostToClient.extension", 5,
            [](auto* m) { m->mutable_extension()->set_name("select_screen"); },
            [](const auto& m) { return m.extension().name() == "select_screen"; }),
        member<HostToClient>(
            "HostToClient.config_request", 6,
            [](auto* m) { m->mutable_config_request()->set_capabilities(30); },
            [](const auto& m) { return m.config_request().capabilities() == 30u; }),
        member<HostToClient>(
            "HostToClient.cursor_position", 7,
            [](auto* m) { m->mutable_cursor_position()->set_x(-3); },
            [](const auto& m) { return m.cursor_position().x() == -3; }),
        member<HostToClient>(
            "HostToClient.input_state", 8,
            [](auto* m) { m->mutable_input_state()->set_source(InputStateEvent::HOST); },
            [](const auto& m) { return m.input_state().source() == InputStateEvent::HOST; }),

        // Desktop, viewer to host.
        member<ClientToHost>(
            "ClientToHost.mouse_event", 1,
            [](auto* m) { m->mutable_mouse_event()->set_mask(MouseEvent::WHEEL_DOWN); },
            [](const auto& m) { return m.mouse_event().mask() == 16u; }),
        member<ClientToHost>(
            "ClientToHost.key_event", 2,
            [](auto* m) { m->mutable_key_event()->set_usb_keycode(0x070004); },
            [](const auto& m) { return m.key_event().usb_keycode() == 0x070004u; }),
        member<ClientToHost>(
            "ClientToHost.clipboard_event", 5,
            [](auto* m) {
                // The check of this row asks only whether the member is there. That the type of
                // the text came through unchanged follows from the comparison of the bytes in
                // member().
                m->mutable_clipboard_event()->set_mime_type("text/plain; charset=UTF-8");
            },
            [](const auto& m) { return m.has_clipboard_event(); }),
        member<ClientToHost>(
            "ClientToHost.extension", 6,
            [](auto* m) { m->mutable_extension()->set_data(std::string("\0\xff", 2)); },
            [](const auto& m) { return m.extension().data() == std::string("\0\xff", 2); }),
        member<ClientToHost>(
            "ClientToHost.config", 7, [](auto* m) { m->mutable_config()->set_scale_factor(75); },
            [](const auto& m) { return m.config().scale_factor() == 75u; }),
        member<ClientToHost>(
            "ClientToHost.audio_packet", 8,
            [](auto* m) { m->mutable_audio_packet()->set_channels(AudioPacket::CHANNELS_STEREO); },
            [](const auto& m) {
                return m.audio_packet().channels() == AudioPacket::CHANNELS_STEREO;
            }),
        member<ClientToHost>(
            "ClientToHost.input_state", 9,
            [](auto* m) { m->mutable_input_state()->set_locked(true); },
            [](const auto& m) { return m.input_state().locked(); }),
        member<ClientToHost>(
            "ClientToHost.file_manager_request", 10,
            [](auto* m) { m->mutable_file_manager_request()->set_connection_id("id"); },
            [](const auto& m) { return m.file_manager_request().connection_id() == "id"; }),
        member<ClientToHost>(
            "ClientToHost.hotkey_event", 11,
            [](auto* m) { m->mutable_hotkey_event()->add_keys(0x07004c); },
            [](const auto& m) { return m.hotkey_event().keys_size() == 1; }),

        // File transfer.
        member<FileRequest>(
            "FileRequest.drive_list_request", 1,
            [](auto* m) { m->mutable_drive_list_request()->set_spare_1(1); },
            [](const auto& m) { return m.has_drive_list_request(); }),
        member<FileRequest>(
            "FileRequest.file_list_request", 2,
            [](auto* m) { m->mutable_file_list_request()->set_path("C:\\"); },
            [](const auto& m) { return m.file_list_request().path() == "C:\\"; }),
        member<FileRequest>(
            "FileRequest.create_directory_request", 3,
            [](auto* m) { m->mutable_create_directory_request()->set_path("d"); },
            [](const auto& m) { return m.create_directory_request().path() == "d"; }),
        member<FileRequest>(
            "FileRequest.rename_request", 4,
            [](auto* m) { m->mutable_rename_request()->set_new_name("n"); },
            [](const auto& m) { return m.rename_request().new_name() == "n"; }),
        member<FileRequest>(
            "FileRequest.remove_request", 5,
            [](auto* m) { m->mutable_remove_request()->set_path("r"); },
            [](const auto& m) { return m.remove_request().path() == "r"; }),
        member<FileRequest>(
            "FileRequest.download_request", 6,
            [](auto* m) { m->mutable_download_request()->set_path("f"); },
            [](const auto& m) { return m.download_request().path() == "f"; }),
        member<FileRequest>(
            "FileRequest.upload_request", 7,
            [](auto* m) { m->mutable_upload_request()->set_overwrite(true); },
            [](const auto& m) { return m.upload_request().overwrite(); }),
        member<FileRequest>(
            "FileRequest.packet_request", 8,
            [](auto* m) { m->mutable_packet_request()->set_flags(FilePacketRequest::CANCEL); },
            [](const auto& m) { return m.packet_request().flags() == 1u; }),
        member<FileRequest>(
            "FileRequest.packet", 9, [](auto* m) { m->mutable_packet()->set_file_size(524289); },
            [](const auto& m) { return m.packet().file_size() == 524289u; }),
        member<FileReply>(
            "FileReply.drive_list", 2,
            [](auto* m) { m->mutable_drive_list()->add_item()->set_total_space(-1); },
            [](const auto& m) { return m.drive_list().item(0).total_space() == -1; }),
        member<FileReply>(
            "FileReply.file_list", 3,
            [](auto* m) { m->mutable_file_list()->add_item()->set_is_directory(true); },
            [](const auto& m) { return m.file_list().item(0).is_directory(); }),
        member<FileReply>(
            "FileReply.packet", 4,
            [](auto* m) { m->mutable_packet()->set_flags(FilePacket::LAST_PACKET); },
            [](const auto& m) { return m.packet().flags() == 2u; }),

        // Data transfer, both directions.
        member<dt::ClientToHost>(
            "data_transfer.ClientToHost.clipboard_event", 1,
            [](auto* m) {
                // Each mutable call creates the level it names, so this one line selects a member
                // of the data transfer envelope and, inside it, the format list of the clipboard
                // event. The row thus passes through two nested groups.
                m->mutable_clipboard_event()->mutable_format_list()->add_format()->set_id(13);
            },
            [](const auto& m) { return m.clipboard_event().format_list().format(0).id() == 13u; }),
        member<dt::ClientToHost>(
            "data_transfer.ClientToHost.drag_event", 2,
            [](auto* m) { m->mutable_drag_event()->mutable_drag_action()->set_y(9); },
            [](const auto& m) { return m.drag_event().drag_action().y() == 9; }),
        member<dt::ClientToHost>(
            "data_transfer.ClientToHost.text_clipboard_event", 15,
            [](auto* m) { m->mutable_text_clipboard_event()->set_data("x"); },
            [](const auto& m) { return m.text_clipboard_event().data() == "x"; }),
        member<dt::HostToClient>(
            "data_transfer.HostToClient.clipboard_event", 1,
            [](auto* m) { m->mutable_clipboard_event()->set_id(5); },
            [](const auto& m) { return m.clipboard_event().id() == 5u; }),
        member<dt::HostToClient>(
            "data_transfer.HostToClient.drag_event", 2,
            [](auto* m) {
                // The event stays without an id, which shows that its members can be sent and read
                // without one.
                m->mutable_drag_event()->mutable_file_contents_request()->set_size(4096);
            },
            [](const auto& m) { return m.drag_event().file_contents_request().size() == 4096u; }),
        member<dt::HostToClient>(
            "data_transfer.HostToClient.text_clipboard_event", 15,
            [](auto* m) { m->mutable_text_clipboard_event()->set_data("y"); },
            [](const auto& m) { return m.text_clipboard_event().data() == "y"; }),

        // Task manager.
        member<tm::ClientToHost>(
            "task_manager.ClientToHost.process_list_request", 1,
            [](auto* m) {
                // The check compares with the literal 1, not with the constant, so a changed value
                // of the flag fails even though both ends of the test would agree on it.
                m->mutable_process_list_request()->set_flags(tm::ProcessListRequest::RESET_CACHE);
            },
            [](const auto& m) { return m.process_list_request().flags() == 1u; }),
        member<tm::ClientToHost>(
            "task_manager.ClientToHost.end_process_request", 2,
            [](auto* m) { m->mutable_end_process_request()->set_process_id(4); },
            [](const auto& m) { return m.end_process_request().process_id() == 4u; }),
        member<tm::ClientToHost>(
            "task_manager.ClientToHost.service_list_request", 3,
            [](auto* m) { m->mutable_service_list_request(); },
            [](const auto& m) { return m.has_service_list_request(); }),
        member<tm::ClientToHost>(
            "task_manager.ClientToHost.service_request", 4,
            [](auto* m) {
                m->mutable_service_request()->set_command(tm::ServiceRequest::COMMAND_STOP);
            },
            [](const auto& m) {
                return m.service_request().command() == tm::ServiceRequest::COMMAND_STOP;
            }),
        member<tm::ClientToHost>(
            "task_manager.ClientToHost.user_list_request", 5,
            [](auto* m) { m->mutable_user_list_request(); },
            [](const auto& m) { return m.has_user_list_request(); }),
        member<tm::ClientToHost>(
            "task_manager.ClientToHost.user_request", 6,
            [](auto* m) { m->mutable_user_request()->set_session_id(4294967295u); },
            [](const auto& m) { return m.user_request().session_id() == 4294967295u; }),
        member<tm::HostToClient>(
            "task_manager.HostToClient.process_list", 1,
            [](auto* m) {
                // A delta can go down as well as up; the negative number makes sure that the field
                // stays signed.
                m->mutable_process_list()->add_process()->set_memory_working_set_delta(-4096);
            },
            [](const auto& m) {
                // Reads element 0 without asking for the size. That holds because the fill adds
                // one element, and parse_and_check returns before the check when the parse fails.
                return m.process_list().process(0).memory_working_set_delta() == -4096;
            }),
        member<tm::HostToClient>(
            "task_manager.HostToClient.service_list", 2,
            [](auto* m) {
                m->mutable_service_list()->add_service()->set_status(tm::Service::STATUS_STOPPED);
            },
            [](const auto& m) {
                return m.service_list().service(0).status() == tm::Service::STATUS_STOPPED;
            }),
        member<tm::HostToClient>(
            "task_manager.HostToClient.user_list", 3,
            [](auto* m) {
                m->mutable_user_list()->add_user()->set_connect_state(tm::User::CONNECT_STATE_INIT);
            },
            [](const auto& m) {
                return m.user_list().user(0).connect_state() == tm::User::CONNECT_STATE_INIT;
            }),

        // Desktop application and service.
        member<in::UiToService>(
            "internal.UiToService.connection_offer", 1,
            [](auto* m) { m->mutable_connection_offer()->set_use_tls(false); },
            [](const auto& m) { return m.connection_offer().has_use_tls(); }),
        member<in::UiToService>(
            "internal.UiToService.service_control", 2,
            [](auto* m) { m->mutable_service_control()->set_code(in::ServiceControl::CODE_KILL); },
            [](const auto& m) {
                return m.service_control().code() == in::ServiceControl::CODE_KILL;
            }),
        member<in::ServiceToUi>(
            "internal.ServiceToUi.connect_event", 1,
            [](auto* m) { m->mutable_connect_event()->set_id("a"); },
            [](const auto& m) { return m.connect_event().id() == "a"; }),
        member<in::ServiceToUi>(
            "internal.ServiceToUi.disconnect_event", 2,
            [](auto* m) { m->mutable_disconnect_event()->set_id("b"); },
            [](const auto& m) { return m.disconnect_event().id() == "b"; }),
        member<in::ServiceToUi>(
            "internal.ServiceToUi.video_recording_state", 3,
            [](auto* m) { m->mutable_video_recording_state()->set_started(true); },
            [](const auto& m) { return m.video_recording_state().started(); }),
        member<in::ServiceToUi>(
            "internal.ServiceToUi.server_connection_state", 4,
            [](auto* m) {
                m->mutable_server_connection_state()->set_error(NET_ERROR_SOCKET_TIMEOUT);
            },
            [](const auto& m) {
                return m.server_connection_state().error() == NET_ERROR_SOCKET_TIMEOUT;
            }),
        member<in::ServiceToUi>(
            "internal.ServiceToUi.version", 5,
            [](auto* m) { m->mutable_version()->set_revision(14149); },
            [](const auto& m) { return m.version().revision() == 14149u; }),

        // Service and desktop agent.
        member<in::ServiceToDesktop>(
            "internal.ServiceToDesktop.control", 1,
            [](auto* m) { m->mutable_control()->set_action(in::DesktopControl::LOCK); },
            [](const auto& m) { return m.control().action() == in::DesktopControl::LOCK; }),
        member<in::ServiceToDesktop>(
            "internal.ServiceToDesktop.configure", 2,
            [](auto* m) { m->mutable_configure()->set_cursor_position(true); },
            [](const auto& m) { return m.configure().cursor_position(); }),
        member<in::ServiceToDesktop>(
            "internal.ServiceToDesktop.select_source", 3,
            [](auto* m) { m->mutable_select_source()->mutable_screen()->set_id(-1); },
            [](const auto& m) { return m.select_source().screen().id() == -1; }),
        member<in::ServiceToDesktop>(
            "internal.ServiceToDesktop.next_screen_capture", 4,
            [](auto* m) { m->mutable_next_screen_capture()->set_update_interval(40); },
            [](const auto& m) { return m.next_screen_capture().update_interval() == 40u; }),
        member<in::ServiceToDesktop>(
            "internal.ServiceToDesktop.key_event", 5,
            [](auto* m) { m->mutable_key_event()->set_flags(KeyEvent::PRESSED); },
            [](const auto& m) { return m.key_event().flags() == 4u; }),
        member<in::ServiceToDesktop>(
            "internal.ServiceToDesktop.drag_event", 6,
            [](auto* m) { m->mutable_drag_event()->set_id(42); },
            [](const auto& m) { return m.drag_event().id() == 42u; }),
        member<in::ServiceToDesktop>(
            "internal.ServiceToDesktop.mouse_event", 7,
            [](auto* m) { m->mutable_mouse_event()->set_y(-7); },
            [](const auto& m) { return m.mouse_event().y() == -7; }),
        member<in::ServiceToDesktop>(
            "internal.ServiceToDesktop.hotkey_event", 9,
            [](auto* m) { m->mutable_hotkey_event()->add_keys(1); },
            [](const auto& m) { return m.hotkey_event().keys(0) == 1u; }),
        member<in::ServiceToDesktop>(
            "internal.ServiceToDesktop.input_state", 10,
            [](auto* m) { m->mutable_input_state()->set_source(InputStateEvent::DESKTOP); },
            [](const auto& m) { return m.input_state().source() == InputStateEvent::DESKTOP; }),
        member<in::DesktopToService>(
            "internal.DesktopToService.screen_list", 1,
            [](auto* m) { m->mutable_screen_list()->set_primary_screen(2); },
            [](const auto& m) { return m.screen_list().primary_screen() == 2; }),
        member<in::DesktopToService>(
            "internal.DesktopToService.shared_buffer", 2,
            [](auto* m) { m->mutable_shared_buffer()->set_type(in::SharedBuffer::RELEASE); },
            [](const auto& m) { return m.shared_buffer().type() == in::SharedBuffer::RELEASE; }),
        member<in::DesktopToService>(
            "internal.DesktopToService.screen_captured", 3,
            [](auto* m) {
                // Three levels and one repeated element are made at once. The frame and the
                // rectangle exist only because they were asked for, and only the width is written.
                m->mutable_screen_captured()->mutable_frame()->add_dirty_rect()->set_width(8);
            },
            [](const auto& m) { return m.screen_captured().frame().dirty_rect(0).width() == 8; }),
        member<in::DesktopToService>(
            "internal.DesktopToService.audio_packet", 4,
            [](auto* m) { m->mutable_audio_packet()->set_encoding(AUDIO_ENCODING_RAW); },
            [](const auto& m) { return m.audio_packet().encoding() == AUDIO_ENCODING_RAW; }),
        member<in::DesktopToService>(
            "internal.DesktopToService.cursor_position", 5,
            [](auto* m) { m->mutable_cursor_position()->set_y(11); },
            [](const auto& m) { return m.cursor_position().y() == 11; }),
        member<in::DesktopToService>(
            "internal.DesktopToService.input_state", 6,
            [](auto* m) { m->mutable_input_state()->set_locked(true); },
            [](const auto& m) { return m.input_state().locked(); }),
        member<in::DesktopToService>(
            "internal.DesktopToService.drag_event", 7,
            [](auto* m) {
                // The value needs three varint bytes, being above 16383, the largest that fits in
                // two. Cutting the message in the next test therefore also cuts in the middle of a
                // number.
                m->mutable_drag_event()->mutable_format_data_request()->set_format_id(49158);
            },
            [](const auto& m) {
                return m.drag_event().format_data_request().format_id() == 49158u;
            }),

        // Service and clipboard agent.
        member<in::ServiceToClipboard>(
            "internal.ServiceToClipboard.control", 1,
            [](auto* m) { m->mutable_control()->set_action(in::DesktopControl::DISABLE); },
            [](const auto& m) { return m.control().action() == in::DesktopControl::DISABLE; }),
        member<in::ServiceToClipboard>(
            "internal.ServiceToClipboard.clipboard_event", 2,
            [](auto* m) {
                // The answer to a format list is a member of the clipboard event, which in turn is
                // a member of the envelope, so two cases have to survive the trip; the check reads
                // the result through both.
                m->mutable_clipboard_event()->mutable_format_list_response()->set_result(
                    FormatListResponse::RESULT_OK);
            },
            [](const auto& m) {
                return m.clipboard_event().format_list_response().result() ==
                       FormatListResponse::RESULT_OK;
            }),
        member<in::ServiceToClipboard>(
            "internal.ServiceToClipboard.text_clipboard_event", 3,
            [](auto* m) { m->mutable_text_clipboard_event()->set_data("z"); },
            [](const auto& m) { return m.text_clipboard_event().data() == "z"; }),
        member<in::ClipboardToService>(
            "internal.ClipboardToService.clipboard_event", 1,
            [](auto* m) {
                // Sets a member of the inner event whose content is data of type bytes, so the
                // text here stands for any content.
                m->mutable_clipboard_event()->mutable_file_contents_response()->set_data(
                    "12345678");
            },
            [](const auto& m) {
                return m.clipboard_event().file_contents_response().data() == "12345678";
            }),
        member<in::ClipboardToService>(
            "internal.ClipboardToService.text_clipboard_event", 2,
            [](auto* m) { m->mutable_text_clipboard_event()->set_mime_type("m"); },
            [](const auto& m) { return m.text_clipboard_event().mime_type() == "m"; }),

        // Cursor windows.
        member<in::ClientToDesktopUi>(
            "internal.ClientToDesktopUi.mouse_event", 1,
            [](auto* m) { m->mutable_mouse_event()->set_x(100); },
            [](const auto& m) { return m.mouse_event().x() == 100; }),
        member<in::ClientToDesktopUi>(
            "internal.ClientToDesktopUi.client_info", 2,
            [](auto* m) { m->mutable_client_info()->set_client_name("Viewer"); },
            [](const auto& m) { return m.client_info().client_name() == "Viewer"; }),
        member<in::ClientToDesktopUi>(
            "internal.ClientToDesktopUi.current_screen", 3,
            [](auto* m) { m->mutable_current_screen()->set_screen_id(-1); },
            [](const auto& m) { return m.current_screen().screen_id() == -1; }),
        member<in::ClientToDesktopUi>(
            "internal.ClientToDesktopUi.input_state", 4,
            [](auto* m) { m->mutable_input_state()->set_locked(false); },
            [](const auto& m) { return m.has_input_state() && !m.input_state().locked(); }),
    };
}

// Every member of our envelopes is a message of its own, so a message cut short anywhere is
// refused rather than read as a shorter message: a pipe or a relay that hands over part of one
// never delivers something else. A member of a scalar type would break this.
TEST(SchemaTest, MalformedInputFailsToParse)
{
    for (const EnvelopeCase& c : envelopeCases())
    {
        SCOPED_TRACE(c.name);
        const std::string whole = c.build();
        // The full message has to be good before its pieces are tried; otherwise the refusals
        // below would prove nothing. ASSERT stops the test at the first row that fails this.
        ASSERT_TRUE(c.parse_and_check(whole));
        uint32_t wire_type = 0;
        firstFieldNumber(whole, &wire_type);
        // The declared length is what gives a cut away: the parser knows how many bytes should
        // follow and finds fewer.
        EXPECT_EQ(wire_type, 2u) << "the member is not length-delimited";
        // Starts at 1 because zero bytes are a valid envelope without a member, and stops before
        // the full length. For an offer with use_tls false the whole is 0a 02 40 00: cut at 1 the
        // length is missing, cut at 2 or 3 the promised two bytes are not all there.
        for (size_t length = 1; length < whole.size(); ++length)
            EXPECT_FALSE(c.parses(whole.substr(0, length))) << "cut at " << length;
    }

    // A string field of ours that carries text which is not UTF-8 is refused inside every
    // envelope that carries it: the report to the application, an order to the service.
    const std::string not_utf8 = "\xff\xfe";
    internal::ServiceToUi report;
    // The setter and the serializer let the bad text through, so the test can make its input by
    // ordinary means; the refusal comes when the other side parses.
    report.mutable_server_connection_state()->set_reason(not_utf8);
    EXPECT_FALSE(internal::ServiceToUi().ParseFromString(report.SerializeAsString()));
    internal::UiToService order;
    order.mutable_service_control()->set_connection_id(not_utf8);
    EXPECT_FALSE(internal::UiToService().ParseFromString(order.SerializeAsString()));
}

// The positive half of the check on the table: the bytes carry the number of the row, and the
// parsed envelope gives the same member, value and bytes again.
TEST(SchemaTest, EveryEnvelopeMemberRoundTrips)
{
    for (const EnvelopeCase& c : envelopeCases())
    {
        SCOPED_TRACE(c.name);
        const std::string data = c.build();
        // A row whose fill leaves nothing on the wire would make firstFieldNumber() return 0 and
        // blame the number; this stops with the real cause. A member that is selected but empty
        // passes, since its key and zero length are two bytes.
        ASSERT_FALSE(data.empty());

        uint32_t wire_type = 0;
        // Looks at the bytes themselves, while parse_and_check looks at the parsed result. For
        // envelopes without a message case this is the only place where the number is compared.
        EXPECT_EQ(firstFieldNumber(data, &wire_type), c.field_number);
        // Type 2 covers strings and bytes as well as nested messages, so this excludes numbers and
        // flags as direct members but does not prove that the member is a message.
        EXPECT_EQ(wire_type, 2u);
        EXPECT_TRUE(c.parse_and_check(data));
    }
}

} // namespace
} // namespace proto
