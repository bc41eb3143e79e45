/*
 * Pins down the pipe format from both sides: the exact bytes of outgoing frames, the JSON bodies
 * that incoming messages accept or refuse, and the size limits of readFrame(). Expected frames are
 * put together by small helpers here instead of the production encoder, so an error in the encoder
 * cannot hide in the expectation. ByteSource stands in for the pipe and keeps its position between
 * reads, which lets a test check how much each frame consumed.
 */
#include "updater/service/message.h"

#include <gtest/gtest.h>

#include <cstring>

namespace updater::service {
namespace {

std::vector<uint8_t> bytesOf(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> littleEndian(uint64_t value, size_t bytes)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

// A frame with any package size, code and JSON length, followed by |body|.
std::vector<uint8_t> rawFrame(int64_t package_size, int32_t code, int64_t message_size,
                              std::string_view body)
{
    // The sizes are written as given and never derived from |body|, which is what lets tests build
    // frames that contradict themselves.
    std::vector<uint8_t> frame = littleEndian(static_cast<uint64_t>(package_size), 8);
    for (auto part : {littleEndian(static_cast<uint32_t>(code), 4),
                      littleEndian(static_cast<uint64_t>(message_size), 8), bytesOf(body)})
        frame.insert(frame.end(), part.begin(), part.end());
    return frame;
}

// Reads frames from |bytes|; counts the bytes each read took.
class ByteSource
{
public:
    explicit ByteSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::function<void(std::span<uint8_t>)> reader()
    {
        // The function holds a pointer to this source, so the source must outlive it. Readers from
        // repeated calls share position_, and each goes on where the last one stopped.
        return [this](std::span<uint8_t> buffer) {
            // Running dry throws a plain runtime_error, not a MessageError, so a test that expects
            // MessageError fails if readFrame() asks for bytes that are not there.
            if (position_ + buffer.size() > bytes_.size())
                throw std::runtime_error("end of input");
            std::memcpy(buffer.data(), bytes_.data() + position_, buffer.size());
            position_ += buffer.size();
        };
    }
    size_t position() const { return position_; }

private:
    std::vector<uint8_t> bytes_;
    size_t position_ = 0;
};

TEST(MessageTest, OutgoingFramesAndTexts)
{
    const std::vector<uint8_t> greeting = MessageAboutService("Work").createByteMessage();
    // 0x1B is 27, the 12 header bytes plus 15 of JSON; 0x0C is the message code 12, and 0x0F the
    // JSON length 15. With the 8 bytes of the size field that makes 35.
    std::vector<uint8_t> expected = {0x1B, 0, 0, 0, 0, 0, 0, 0, 0x0C, 0, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> text = bytesOf("{\"mode\":\"Work\"}");
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(greeting, expected);
    EXPECT_EQ(greeting.size(), 35u);

    const std::vector<uint8_t> missing = MessageUpdateMissing().createByteMessage();
    // A message without fields still carries an empty object, hence 12 + 2 = 14 bytes after the
    // size field.
    EXPECT_EQ(missing, rawFrame(14, 2, 2, "{}"));

    struct Case
    {
        // Binds to the temporaries in the list below. Brace initialization of an aggregate keeps
        // them alive as long as the array; giving Case a constructor would leave the references
        // dangling.
        const OutgoingMessage& message;
        int32_t code;
        std::string json;
    } cases[] = {
        {MessageReadyForInstall(7, "m", true), 1, R"({"version":7,"mode":"m","required":true})"},
        {MessageReadyForDownload(8, "beta", false), 4, R"({"version":8,"mode":"beta","required":false})"},
        {MessageProcessUpdate("x", 1, 3), 10, R"({"line":"x","currentAttempt":1,"tryCount":3})"},
        {MessageProcessUpdate("a \"q\" \\ é\n", 2, 10), 10,
         R"({"line":"a \"q\" \\ é\n","currentAttempt":2,"tryCount":10})"},
        {MessageInstallUpdateFinish(), 7, "{}"},
        {MessageCommandCompletedRemoteService(), 9, "{}"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.message.action(), c.code);
        EXPECT_EQ(c.message.toJSON(), c.json);
        EXPECT_EQ(c.message.createByteMessage(),
                  rawFrame(12 + static_cast<int64_t>(c.json.size()), c.code,
                           static_cast<int64_t>(c.json.size()), c.json));
    }
    // The wire name comes from the message type and does not appear in the JSON text.
    EXPECT_EQ(MessageAboutService("Work").jsonRootName(), "about_service");
}

TEST(MessageTest, IncomingBodiesAreReadStrictly)
{
    const std::string folders = R"("appDir":"YQ==","localDirPath":"bA==","updateDir":"dQ==","workingDir":"dw==")";
    // All three base keys are present, with a tag and root name that are not the class's own, to
    // show that their values are not compared.
    const MessageCheckUpdate check("{\"logTag\":\"x\",\"action\":3,\"jsonRootName\":\"y\"," + folders + "}");
    EXPECT_EQ(check.app_dir, "YQ==");
    EXPECT_EQ(check.local_dir_path, "bA==");
    EXPECT_EQ(check.update_dir, "dQ==");
    EXPECT_EQ(check.working_dir, "dw==");
    // This 3 comes from the class's type, not from the "action" in the text.
    EXPECT_EQ(check.action(), 3);

    const MessageStartInstallUpdate install(
        R"({"appDir":"a","updateDir":"u","workingDir":"w","pid":"42","appArgs":["x","y"]})");
    EXPECT_EQ(install.pid, "42");
    EXPECT_EQ(install.app_args, (std::vector<std::string>{"x", "y"}));
    // RESTART differs from the field's default, INSTALL, so the check fails if the constructor
    // leaves the field unset.
    EXPECT_EQ(MessageCommandRemoteService(R"({"projDir":"p","localDir":"l","operation":"RESTART"})").operation,
              MessageCommandRemoteService::OperationWithService::RESTART);

    // The texts cover the separate refusals: unparsable text, a root that is not an object, a
    // missing key, an unknown key, a wrong type, null, and a base key of the wrong type.
    const char* refused_checks[] = {
        "",
        "[]",
        "{ not json",
        R"({"appDir":"a","localDirPath":"l","updateDir":"u"})",
        R"({"appDir":"a","localDirPath":"l","updateDir":"u","workingDir":"w","extra":1})",
        R"({"appDir":1,"localDirPath":"l","updateDir":"u","workingDir":"w"})",
        R"({"appDir":null,"localDirPath":"l","updateDir":"u","workingDir":"w"})",
        R"({"action":"3","appDir":"a","localDirPath":"l","updateDir":"u","workingDir":"w"})",
    };
    for (const char* text : refused_checks)
        EXPECT_THROW(MessageCheckUpdate{text}, MessageError) << text;
    // One element that is not a string is enough to refuse the whole array.
    EXPECT_THROW(MessageStartInstallUpdate(
                     R"({"appDir":"a","updateDir":"u","workingDir":"w","pid":"42","appArgs":["x",1]})"),
                 MessageError);
    // The empty appArgs is valid, so the numeric pid is the only reason for the refusal.
    EXPECT_THROW(MessageStartInstallUpdate(
                     R"({"appDir":"a","updateDir":"u","workingDir":"w","pid":42,"appArgs":[]})"),
                 MessageError);
    EXPECT_THROW(MessageCommandRemoteService(R"({"projDir":"p","localDir":"l","operation":"install"})"),
                 MessageError);
}

TEST(MessageTest, FramesAreTakenApartWithinTheirLimits)
{
    // A size of 0 takes its 8 bytes only; the next frame follows.
    std::vector<uint8_t> input = littleEndian(0, 8);
    // The package size of 16 covers the 12 header bytes, 2 of JSON and the 2 surplus bytes "xx".
    const std::vector<uint8_t> frame = rawFrame(12 + 4, 11, 2, "{}xx");
    input.insert(input.end(), frame.begin(), frame.end());
    ByteSource source(input);
    EXPECT_FALSE(readFrame(source.reader()));
    EXPECT_EQ(source.position(), 8u);
    const std::optional<Frame> read = readFrame(source.reader());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->code, 11);
    EXPECT_EQ(read->text, "{}"); // bytes beyond the JSON length are ignored
    // The surplus bytes are left out of the text but still consumed, otherwise a following frame
    // would be read from the wrong place.
    EXPECT_EQ(source.position(), input.size());

    // Invalid UTF-8 reads as U+FFFD.
    ByteSource bad_text(rawFrame(12 + 3, 3, 3, "a\xff" "b"));
    EXPECT_EQ(readFrame(bad_text.reader())->text, "a\xEF\xBF\xBD" "b");

    // The first two sizes are below the 12-byte header and the next two above the limit. The last
    // two packages have a valid size, but 14 leaves room for only 2 bytes of JSON, so lengths of 3
    // and -1 are refused.
    struct Case
    {
        int64_t package_size;
        int64_t message_size;
    } refused[] = {
        {1, 0}, {11, 0}, {int64_t{1} << 62, 2}, {kMaxPackageSize + 1, 2}, {14, 3}, {14, -1},
    };
    for (const Case& c : refused)
    {
        SCOPED_TRACE(c.package_size);
        // Only the header is there: a refused size must not wait for (or allocate) the rest.
        ByteSource header(rawFrame(c.package_size, 3, c.message_size, "{}"));
        EXPECT_THROW(readFrame(header.reader()), MessageError);
    }
}

} // namespace
} // namespace updater::service
