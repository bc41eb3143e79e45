#ifndef UPDATER_SERVICE_MESSAGE_H
#define UPDATER_SERVICE_MESSAGE_H

#include "updater/service/updater_message_type.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The messages of the updater's pipe. A frame is: the 64-bit little-endian count of the bytes
// that follow (12 + M), the 32-bit message code, the 64-bit JSON length M, and M bytes of UTF-8
// JSON. The service writes compact JSON without the three base keys; it reads strictly.

namespace updater::service {

// A frame or a JSON body that is not what the pipe carries; it ends the client's session.
class MessageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class Message
{
public:
    virtual ~Message() = default;

    // The class's tag, code and wire name: the three base keys every message carries.
    virtual std::string_view logTag() const = 0;
    virtual UpdaterMessageType type() const = 0;
    int32_t action() const { return code(type()); }
    std::string_view jsonRootName() const { return wireName(type()); }

    // The frame of |payload| under |code|.
    static std::vector<uint8_t> createByteMessage(int32_t code, std::span<const uint8_t> payload);
};

// A message the service sends.
class OutgoingMessage : public Message
{
public:
    // Compact, keys in order, the base keys left out (they hold their defaults).
    std::string toJSON() const;
    std::vector<uint8_t> jsonToByteArray() const;
    std::vector<uint8_t> createByteMessage() const;

protected:
    virtual nlohmann::ordered_json payload() const { return nlohmann::ordered_json::object(); }
};

class MessageReadyForInstall final : public OutgoingMessage
{
public:
    MessageReadyForInstall(int32_t version, std::string mode, bool required);
    std::string_view logTag() const override { return "MessageReadyForInstall"; }
    UpdaterMessageType type() const override { return UpdaterMessageType::UPDATE_READY_FOR_INSTALL_MESSAGE; }

protected:
    nlohmann::ordered_json payload() const override;

private:
    int32_t version_;
    std::string mode_;
    bool required_;
};

class MessageReadyForDownload final : public OutgoingMessage
{
public:
    MessageReadyForDownload(int32_t version, std::string mode, bool required);
    std::string_view logTag() const override { return "MessageReadyForDownload"; }
    UpdaterMessageType type() const override { return UpdaterMessageType::UPDATE_READY_FOR_DOWNLOAD_MESSAGE; }

protected:
    nlohmann::ordered_json payload() const override;

private:
    int32_t version_;
    std::string mode_;
    bool required_;
};

class MessageUpdateMissing final : public OutgoingMessage
{
public:
    std::string_view logTag() const override { return "MessageUpdateMissing"; }
    UpdaterMessageType type() const override { return UpdaterMessageType::UPDATE_MISSING; }
};

class MessageInstallUpdateFinish final : public OutgoingMessage
{
public:
    std::string_view logTag() const override { return "MessageInstallUpdateFinish"; }
    UpdaterMessageType type() const override { return UpdaterMessageType::UPDATE_FINISH_INSTALL_MESSAGE; }
};

class MessageCommandCompletedRemoteService final : public OutgoingMessage
{
public:
    std::string_view logTag() const override { return "MessageCommandCompletedRemoteService"; }
    UpdaterMessageType type() const override
    {
        return UpdaterMessageType::REMOTE_COMMAND_COMPLETED_SERVICE_MESSAGE;
    }
};

class MessageProcessUpdate final : public OutgoingMessage
{
public:
    MessageProcessUpdate(std::string line, int32_t current_attempt, int32_t try_count);
    std::string_view logTag() const override { return "MessageProcessUpdate"; }
    UpdaterMessageType type() const override { return UpdaterMessageType::UPDATE_PROCESS_MESSAGE; }

protected:
    nlohmann::ordered_json payload() const override;

private:
    std::string line_;
    int32_t current_attempt_;
    int32_t try_count_;
};

class MessageAboutService final : public OutgoingMessage
{
public:
    explicit MessageAboutService(std::string mode);
    std::string_view logTag() const override { return "MessageAboutService"; }
    UpdaterMessageType type() const override { return UpdaterMessageType::ABOUT_SERVICE; }

protected:
    nlohmann::ordered_json payload() const override;

private:
    std::string mode_;
};

// Messages the application sends, decoded strictly from their JSON text: every payload key
// present with its type, no key the class does not have; throw MessageError.

class MessageCheckUpdate final : public Message
{
public:
    explicit MessageCheckUpdate(std::string_view json);
    std::string_view logTag() const override { return "MessageCheckUpdate"; }
    UpdaterMessageType type() const override { return UpdaterMessageType::UPDATE_CHECK; }

    std::string app_dir;
    std::string local_dir_path;
    std::string update_dir;
    std::string working_dir;
};

class MessageClearUpdate final : public Message
{
public:
    explicit MessageClearUpdate(std::string_view json);
    std::string_view logTag() const override { return "MessageClearUpdate"; }
    UpdaterMessageType type() const override { return UpdaterMessageType::UPDATE_CLEAR; }

    std::string app_dir;
    std::string update_dir;
};

class MessageStartDownloadUpdate final : public Message
{
public:
    explicit MessageStartDownloadUpdate(std::string_view json);
    std::string_view logTag() const override { return "MessageStartDownloadUpdate"; }
    UpdaterMessageType type() const override { return UpdaterMessageType::UPDATE_START_DOWNLOAD_MESSAGE; }

    std::string app_dir;
    std::string update_dir;
    std::string pid;
};

class MessageStartInstallUpdate final : public Message
{
public:
    explicit MessageStartInstallUpdate(std::string_view json);
    std::string_view logTag() const override { return "MessageStartInstallUpdate"; }
    UpdaterMessageType type() const override { return UpdaterMessageType::UPDATE_START_INSTALL_MESSAGE; }

    std::string app_dir;
    std::string update_dir;
    std::string working_dir;
    std::string pid;
    std::vector<std::string> app_args;
};

class MessageCommandRemoteService final : public Message
{
public:
    enum class OperationWithService
    {
        INSTALL,
        UNINSTALL,
        UPDATE,
        RESTART
    };

    explicit MessageCommandRemoteService(std::string_view json);
    std::string_view logTag() const override { return "MessageInstallRemoteService"; }
    UpdaterMessageType type() const override { return UpdaterMessageType::REMOTE_COMMAND_SERVICE_MESSAGE; }

    std::string proj_dir;
    std::string local_dir;
    OperationWithService operation = OperationWithService::INSTALL;
};

std::string_view operationName(MessageCommandRemoteService::OperationWithService operation);

// One frame taken off a pipe.
struct Frame
{
    int32_t code = 0;
    std::string text; // UTF-8, invalid sequences made U+FFFD
};

// A frame may carry at most this many bytes after its size field; the application's messages
// are a few hundred bytes, and a larger size ends the session before anything is allocated.
inline constexpr int64_t kMaxPackageSize = 1024 * 1024;

// Reads one frame through |read_exact| (which fills the whole span or throws). Nothing for a
// package size of 0 or less (only its 8 bytes are consumed). Throws MessageError for a package
// size of 1 to 11 or above kMaxPackageSize, and for a JSON length beyond the package. Each
// field is logged to the updater log.
std::optional<Frame> readFrame(const std::function<void(std::span<uint8_t>)>& read_exact);

} // namespace updater::service

#endif // UPDATER_SERVICE_MESSAGE_H
