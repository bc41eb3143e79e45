/*
 * Turns the service's messages into pipe frames and turns received bytes back into checked
 * messages. On the way out, a message's payload() becomes compact JSON, and createByteMessage()
 * puts the sizes and the message code in front of it. On the way in, readFrame() takes one frame
 * off the pipe and returns its code and text without parsing the text. The constructors taking
 * JSON then check that text through decodeStrictly() and copy out the fields, so choosing the
 * class that fits the code is left to the caller. Refused input surfaces as MessageError on both
 * incoming steps.
 */
#include "updater/service/message.h"

#include "base/strings/unicode.h"
#include "updater/util/byte_buffer.h"
#include "updater/util/logger.h"

#include <array>
#include <cstring>

namespace updater::service {

namespace {

using OperationWithService = MessageCommandRemoteService::OperationWithService;

constexpr size_t kSizeField = 8;
constexpr size_t kCodeField = 4;
// The leading size field is not part of this count, so a frame with M bytes of JSON takes 8 + 12 +
// M bytes on the pipe.
constexpr size_t kHeader = kCodeField + kSizeField; // code and JSON length

// The order must match the enumerators of OperationWithService: the index is cast to the enum when
// a command is decoded and back again in operationName().
constexpr std::array<std::string_view, 4> kOperationNames = {"INSTALL", "UNINSTALL", "UPDATE",
                                                             "RESTART"};

enum class Kind
{
    STRING,
    // An array whose elements are all strings; an empty array passes.
    STRINGS
};

struct Key
{
    std::string_view name;
    Kind kind;
};

// Writes the lowest byte first whatever the host's byte order: 27 in 8 bytes becomes 1B followed
// by seven zeros.
void appendLittleEndian(std::vector<uint8_t>* out, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The JSON object of |json|, every key of |keys| present with its kind, no other key but the
// three base keys (string, integer, string).
nlohmann::json decodeStrictly(std::string_view json, std::string_view tag,
                              std::initializer_list<Key> keys)
{
    nlohmann::json object;
    try
    {
        // Empty text fails here too, as a parse error. The library's exception is turned into
        // MessageError so that callers have one type to catch for a bad body.
        object = nlohmann::json::parse(json);
    }
    catch (const nlohmann::json::exception& error)
    {
        throw MessageError(std::string(tag) + ": " + error.what());
    }
    if (!object.is_object())
        throw MessageError(std::string(tag) + ": not a JSON object");

    for (const auto& [name, value] : object.items())
    {
        // The base keys may be absent. When present only their type is checked; their values are
        // not compared with the class's own tag, code or wire name.
        if (name == "logTag" || name == "jsonRootName")
        {
            if (!value.is_string())
                throw MessageError(std::string(tag) + ": " + name + " is not a string");
            continue;
        }
        if (name == "action")
        {
            if (!value.is_number_integer())
                throw MessageError(std::string(tag) + ": action is not an integer");
            continue;
        }
        bool known = false;
        for (const Key& key : keys)
            known = known || key.name == name;
        if (!known)
            throw MessageError(std::string(tag) + ": unknown key " + name);
    }
    // The first loop refuses surplus keys, this one missing or mistyped ones. A key holding null
    // is found, but fails the type check.
    for (const Key& key : keys)
    {
        const auto value = object.find(key.name);
        if (value == object.end())
            throw MessageError(std::string(tag) + ": missing key " + std::string(key.name));
        bool right = false;
        if (key.kind == Kind::STRING)
        {
            right = value->is_string();
        }
        else if (value->is_array())
        {
            right = true;
            for (const nlohmann::json& item : *value)
                right = right && item.is_string();
        }
        if (!right)
            throw MessageError(std::string(tag) + ": " + std::string(key.name) + " has the wrong type");
    }
    return object;
}

// To be used only after decodeStrictly() has accepted the object: at() and get() would otherwise
// throw the library's exceptions instead of MessageError.
std::string text(const nlohmann::json& object, std::string_view key)
{
    return object.at(key).get<std::string>();
}

} // namespace

// static
std::vector<uint8_t> Message::createByteMessage(int32_t code, std::span<const uint8_t> payload)
{
    std::vector<uint8_t> frame;
    frame.reserve(kSizeField + kHeader + payload.size());
    // For a 15-byte payload this writes 27 (12 + 15), then the code, then 15, and the frame is 35
    // bytes long.
    appendLittleEndian(&frame, kHeader + payload.size(), kSizeField);
    appendLittleEndian(&frame, static_cast<uint32_t>(code), kCodeField);
    appendLittleEndian(&frame, payload.size(), kSizeField);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::string OutgoingMessage::toJSON() const
{
    return payload().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<uint8_t> OutgoingMessage::jsonToByteArray() const
{
    const std::string json = toJSON();
    return std::vector<uint8_t>(json.begin(), json.end());
}

std::vector<uint8_t> OutgoingMessage::createByteMessage() const
{
    // The qualified name is needed, because this class's own createByteMessage() hides the static
    // one of the base class.
    return Message::createByteMessage(action(), jsonToByteArray());
}

MessageReadyForInstall::MessageReadyForInstall(int32_t version, std::string mode, bool required)
    : version_(version), mode_(std::move(mode)), required_(required)
{
}

nlohmann::ordered_json MessageReadyForInstall::payload() const
{
    // The ordered JSON type keeps the keys in the order written here, so the text is the same for
    // every run.
    return {{"version", version_}, {"mode", mode_}, {"required", required_}};
}

MessageReadyForDownload::MessageReadyForDownload(int32_t version, std::string mode, bool required)
    : version_(version), mode_(std::move(mode)), required_(required)
{
}

nlohmann::ordered_json MessageReadyForDownload::payload() const
{
    return {{"version", version_}, {"mode", mode_}, {"required", required_}};
}

MessageProcessUpdate::MessageProcessUpdate(std::string line, int32_t current_attempt,
                                           int32_t try_count)
    : line_(std::move(line)), current_attempt_(current_attempt), try_count_(try_count)
{
}

nlohmann::ordered_json MessageProcessUpdate::payload() const
{
    return {{"line", line_}, {"currentAttempt", current_attempt_}, {"tryCount", try_count_}};
}

MessageAboutService::MessageAboutService(std::string mode) : mode_(std::move(mode)) {}

nlohmann::ordered_json MessageAboutService::payload() const
{
    // Both pairs of braces matter: a list of pairs that start with a string becomes an object,
    // while the inner pair alone would become an array of two strings.
    return {{"mode", mode_}};
}

MessageCheckUpdate::MessageCheckUpdate(std::string_view json)
{
    // Calling the virtual logTag() is sound in this constructor, since the class is final and its
    // own override is the one that runs. A refusal throws, so no partly filled message is ever
    // seen.
    const nlohmann::json object =
        decodeStrictly(json, logTag(),
                       {{"appDir", Kind::STRING}, {"localDirPath", Kind::STRING},
                        {"updateDir", Kind::STRING}, {"workingDir", Kind::STRING}});
    // The folder strings are stored exactly as they came, without decoding or path checks.
    app_dir = text(object, "appDir");
    local_dir_path = text(object, "localDirPath");
    update_dir = text(object, "updateDir");
    working_dir = text(object, "workingDir");
}

MessageClearUpdate::MessageClearUpdate(std::string_view json)
{
    const nlohmann::json object =
        decodeStrictly(json, logTag(), {{"appDir", Kind::STRING}, {"updateDir", Kind::STRING}});
    app_dir = text(object, "appDir");
    update_dir = text(object, "updateDir");
}

MessageStartDownloadUpdate::MessageStartDownloadUpdate(std::string_view json)
{
    const nlohmann::json object = decodeStrictly(
        json, logTag(), {{"appDir", Kind::STRING}, {"updateDir", Kind::STRING}, {"pid", Kind::STRING}});
    app_dir = text(object, "appDir");
    update_dir = text(object, "updateDir");
    // The pid stays text; a JSON number is refused by the check above.
    pid = text(object, "pid");
}

MessageStartInstallUpdate::MessageStartInstallUpdate(std::string_view json)
{
    const nlohmann::json object =
        decodeStrictly(json, logTag(),
                       {{"appDir", Kind::STRING}, {"updateDir", Kind::STRING},
                        {"workingDir", Kind::STRING}, {"pid", Kind::STRING}, {"appArgs", Kind::STRINGS}});
    app_dir = text(object, "appDir");
    update_dir = text(object, "updateDir");
    working_dir = text(object, "workingDir");
    pid = text(object, "pid");
    // The STRINGS check has already looked at each element, so this conversion cannot meet a
    // non-string.
    app_args = object.at("appArgs").get<std::vector<std::string>>();
}

MessageCommandRemoteService::MessageCommandRemoteService(std::string_view json)
{
    const nlohmann::json object =
        decodeStrictly(json, logTag(),
                       {{"projDir", Kind::STRING}, {"localDir", Kind::STRING}, {"operation", Kind::STRING}});
    proj_dir = text(object, "projDir");
    local_dir = text(object, "localDir");
    const std::string name = text(object, "operation");
    for (size_t i = 0; i < kOperationNames.size(); ++i)
    {
        // The match is exact and case-sensitive: "RESTART" gives index 3, while "restart" matches
        // nothing and ends in the throw below.
        if (kOperationNames[i] == name)
        {
            operation = static_cast<OperationWithService>(i);
            return;
        }
    }
    throw MessageError(std::string(logTag()) + ": unknown operation " + name);
}

std::string_view operationName(OperationWithService operation)
{
    // The index is not checked, so the value must be one of the four enumerators.
    return kOperationNames[static_cast<size_t>(operation)];
}

// Exceptions thrown by |read_exact| pass through unchanged, so a caller can tell a broken pipe
// from a malformed frame.
std::optional<Frame> readFrame(const std::function<void(std::span<uint8_t>)>& read_exact)
{
    std::array<uint8_t, kSizeField> size_field;
    read_exact(size_field);
    const int64_t package_size = util::read8BytesFromBuffer(size_field);
    util::Logger::log("Read package size: " + std::to_string(package_size));
    // This is not an error: the pipe now stands at the next size field, and the caller may read
    // again.
    if (package_size <= 0)
        return std::nullopt;
    if (package_size < static_cast<int64_t>(kHeader))
        throw MessageError("Package too short: " + std::to_string(package_size));
    // Has to come before the vector below, which allocates as many bytes as the sender claims.
    if (package_size > kMaxPackageSize)
        throw MessageError("Package too large: " + std::to_string(package_size));

    std::vector<uint8_t> package(static_cast<size_t>(package_size));
    // The whole package is taken at once, including any bytes beyond the JSON, so the next read
    // starts at a frame boundary.
    read_exact(package);
    Frame frame;
    uint32_t code = 0;
    // Each byte is widened before the shift; as a plain int, a high byte moved by 24 bits could
    // run into the sign bit.
    for (size_t i = 0; i < kCodeField; ++i)
        code |= static_cast<uint32_t>(package[i]) << (8 * i);
    frame.code = static_cast<int32_t>(code);
    util::Logger::log("Read code: " + std::to_string(frame.code));
    const int64_t message_size =
        util::read8BytesFromBuffer(std::span<const uint8_t>(package).subspan(kCodeField));
    util::Logger::log("Read message size: " + std::to_string(message_size));
    // A package of 14 leaves room for 2 bytes of JSON, so a length of 3 is refused, while a
    // smaller length just leaves surplus bytes. The negative test protects the cast to size_t
    // below, where -1 would become a huge length. A length of 0 passes and yields empty text.
    if (message_size < 0 || message_size > package_size - static_cast<int64_t>(kHeader))
        throw MessageError("Message size beyond the package: " + std::to_string(message_size));
    const std::string_view bytes(reinterpret_cast<const char*>(package.data()) + kHeader,
                                 static_cast<size_t>(message_size));
    // The round trip through UTF-16 replaces invalid sequences, and the result is a copy that
    // outlives |package|.
    frame.text = base::utf8FromUtf16(base::utf16FromUtf8(bytes));
    util::Logger::log("Read message: " + frame.text);
    return frame;
}

} // namespace updater::service
