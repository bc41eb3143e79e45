#include "base/wayland/remote_desktop_clipboard.h"

#include "base/logging.h"
#include "base/task_runner.h"
#include "base/win/system_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace base::wayland {

namespace {

constexpr char kRemoteDesktopName[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kSessionInterface[] = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr char kMimeTypes[] = "mime-types";
constexpr char kSessionIsOwner[] = "session-is-owner";
// The compositor answers at once; a hung one must not stall the clipboard thread for long.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;
constexpr size_t kChunkSize = size_t{64} * 1024;
// The compositor ends a transfer a moment after its pipe has ended, and refuses a read that comes
// in between as a read in parallel (LimitsExceeded). Reading the two types of one offer one after
// the other meets that now and then; the read is asked again after this pause, within
// kReadTimeout.
constexpr std::chrono::milliseconds kBusyReadPause{5};

using MessagePointer = std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)>;

MessagePointer adopt(sd_bus_message* message)
{
    return MessagePointer(message, &sd_bus_message_unref);
}

// Appends an a{sv} with "mime-types" (as) when |mime_types| is not null.
int appendOptions(sd_bus_message* message, const std::vector<std::string>* mime_types)
{
    int result = sd_bus_message_open_container(message, 'a', "{sv}");
    if (result >= 0 && mime_types)
    {
        result = sd_bus_message_open_container(message, 'e', "sv");
        if (result >= 0)
            result = sd_bus_message_append(message, "s", kMimeTypes);
        if (result >= 0)
            result = sd_bus_message_open_container(message, 'v', "as");
        if (result >= 0)
            result = sd_bus_message_open_container(message, 'a', "s");
        for (size_t i = 0; result >= 0 && i < mime_types->size(); ++i)
            result = sd_bus_message_append(message, "s", (*mime_types)[i].c_str());
        for (int level = 0; result >= 0 && level < 3; ++level)
            result = sd_bus_message_close_container(message);
    }
    if (result >= 0)
        result = sd_bus_message_close_container(message);
    return result;
}

// Waits until |fd| is ready for |events|, for |timeout| but not past |deadline|; false on
// time-out or error.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout,
             std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    timeout = std::max(std::chrono::milliseconds(0), std::min(timeout, left));
    pollfd entry = {fd, events, 0};
    for (;;)
    {
        const int result = ::poll(&entry, 1, static_cast<int>(timeout.count()));
        if (result < 0 && errno == EINTR)
            continue;
        return result > 0;
    }
}

} // namespace

RemoteDesktopClipboard::RemoteDesktopClipboard(std::unique_ptr<RemoteDesktopSession> session,
                                               Delegate* delegate,
                                               std::shared_ptr<TaskRunner> task_runner)
    : session_(std::move(session)),
      delegate_(delegate),
      task_runner_(std::move(task_runner)),
      alive_(std::make_shared<bool>(true))
{}

// static
std::unique_ptr<RemoteDesktopClipboard> RemoteDesktopClipboard::create(
    std::unique_ptr<RemoteDesktopSession> session, Delegate* delegate,
    std::shared_ptr<TaskRunner> task_runner)
{
    if (!session || !delegate || !task_runner)
    {
        LOG(ERROR) << "The Wayland clipboard needs a remote-desktop session, a delegate and a loop";
        return nullptr;
    }
    std::unique_ptr<RemoteDesktopClipboard> clipboard(
        new RemoteDesktopClipboard(std::move(session), delegate, std::move(task_runner)));
    if (!clipboard->enable())
        return nullptr;
    return clipboard;
}

RemoteDesktopClipboard::~RemoteDesktopClipboard()
{
    *alive_ = false;
    for (sd_bus_slot* slot : slots_)
        sd_bus_slot_unref(slot);
}

bool RemoteDesktopClipboard::enable()
{
    sd_bus* bus = session_->bus();
    const std::string& path = session_->remoteDesktopPath();
    for (auto [member, handler] : {std::pair{"SelectionOwnerChanged", &onOwnerChanged},
                                   std::pair{"SelectionTransfer", &onTransfer}})
    {
        sd_bus_slot* slot = nullptr;
        const int result = sd_bus_match_signal(bus, &slot, kRemoteDesktopName, path.c_str(),
                                               kSessionInterface, member, handler, this);
        if (result < 0)
        {
            LOG(ERROR) << "Unable to watch the clipboard's " << member << ": "
                       << systemErrorText(static_cast<uint32_t>(-result));
            return false;
        }
        slots_.push_back(slot);
    }

    sd_bus_message* call = nullptr;
    int result = sd_bus_message_new_method_call(bus, &call, kRemoteDesktopName, path.c_str(),
                                                kSessionInterface, "EnableClipboard");
    MessagePointer call_owner = adopt(call);
    if (result >= 0)
        result = appendOptions(call, nullptr);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (result >= 0)
        result = sd_bus_call(bus, call, kCallTimeoutUsec, &error, nullptr);
    if (result < 0)
    {
        LOG(ERROR) << "The compositor refused the clipboard (EnableClipboard): "
                   << win::busErrorText(error, result);
        sd_bus_error_free(&error);
        return false;
    }
    return true;
}

bool RemoteDesktopClipboard::processEvents()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const bool open = session_->dispatch();
    while (!owner_changes_.empty())
    {
        OwnerChange change = std::move(owner_changes_.front());
        owner_changes_.pop_front();
        owned_ = change.session_is_owner;
        if (owned_)
            continue;
        if (change.mime_types != mime_types_)
            ++offers_changed_;
        mime_types_ = std::move(change.mime_types);
        // Changes that come before the delegate heard of the last one are told once: it looks at
        // the selection as it is then. The compositor reports a passing state too when an
        // application replaces its own selection (none, then the text the compositor kept, then
        // the new offer), which read at once would send the old text again.
        if (change_posted_)
            continue;
        change_posted_ = true;
        task_runner_->postTask([this, alive = std::weak_ptr<bool>(alive_)]() {
            const std::shared_ptr<bool> still = alive.lock();
            if (!still || !*still)
                return;
            change_posted_ = false;
            delegate_->onClipboardChanged();
        });
    }
    while (!transfers_.empty())
    {
        const Transfer transfer = transfers_.front();
        transfers_.pop_front();
        task_runner_->postTask([this, alive = std::weak_ptr<bool>(alive_), transfer]() {
            const std::shared_ptr<bool> still = alive.lock();
            if (still && *still)
                answerTransfer(transfer.serial, delegate_->onDataRequested(transfer.mime_type));
        });
    }
    return open;
}

void RemoteDesktopClipboard::answerTransfer(uint32_t serial, const std::optional<std::string>& data)
{
    sd_bus* bus = session_->bus();
    const std::string& path = session_->remoteDesktopPath();
    bool written = false;
    if (data)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int result = sd_bus_call_method(bus, kRemoteDesktopName, path.c_str(), kSessionInterface,
                                        "SelectionWrite", &error, &reply, "u", serial);
        MessagePointer reply_owner = adopt(reply);
        int fd = -1;
        if (result >= 0)
            result = sd_bus_message_read(reply, "h", &fd);
        if (result < 0 || fd < 0)
        {
            LOG(WARNING) << "The compositor gave no pipe for the clipboard's data: "
                         << win::busErrorText(error, result);
        }
        else
        {
            // The descriptor belongs to the reply; the pipe's reader sees its end when the reply
            // goes, after the write.
            const int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            size_t done = 0;
            const auto deadline = std::chrono::steady_clock::now() + kTransferTimeout;
            while (done < data->size())
            {
                if (!waitFor(fd, POLLOUT, kReadTimeout, deadline))
                    break;
                const ssize_t wrote =
                    ::write(fd, data->data() + done, std::min(kChunkSize, data->size() - done));
                if (wrote < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                if (wrote <= 0)
                    break;
                done += static_cast<size_t>(wrote);
            }
            written = done == data->size();
            if (!written)
                LOG(WARNING) << "The clipboard's data went out " << done << " of " << data->size()
                             << " bytes";
        }
        sd_bus_error_free(&error);
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call_method(bus, kRemoteDesktopName, path.c_str(), kSessionInterface,
                                          "SelectionWriteDone", &error, nullptr, "ub", serial,
                                          static_cast<int>(written));
    if (result < 0)
        LOG(WARNING) << "SelectionWriteDone: " << win::busErrorText(error, result);
    sd_bus_error_free(&error);
}

bool RemoteDesktopClipboard::offer(std::vector<std::string> mime_types)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    sd_bus* bus = session_->bus();
    sd_bus_message* call = nullptr;
    int result = sd_bus_message_new_method_call(bus, &call, kRemoteDesktopName,
                                                session_->remoteDesktopPath().c_str(),
                                                kSessionInterface, "SetSelection");
    MessagePointer call_owner = adopt(call);
    // No types at all: the compositor takes the session's selection away, as an emptied clipboard.
    if (result >= 0)
        result = appendOptions(call, mime_types.empty() ? nullptr : &mime_types);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (result >= 0)
        result = sd_bus_call(bus, call, kCallTimeoutUsec, &error, nullptr);
    if (result < 0)
    {
        LOG(WARNING) << "The compositor refused the clipboard's offer: "
                     << win::busErrorText(error, result);
        sd_bus_error_free(&error);
        return false;
    }
    owned_ = !mime_types.empty();
    mime_types_ = std::move(mime_types);
    return true;
}

std::optional<std::vector<std::string>> RemoteDesktopClipboard::offeredTypes()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    processEvents();
    if (mime_types_.empty())
        return std::nullopt;
    return mime_types_;
}

std::optional<std::string> RemoteDesktopClipboard::read(std::string_view mime_type, size_t max_size)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const std::string type(mime_type);
    // An owner change that arrived since the last look counts. The compositor passes through
    // states on the way to a new offer (none, then the text it kept of the last owner): a
    // caller that chose |type| by one of those would be handed the new owner's data under the
    // old offer's meaning, a list of files as text, say.
    const uint64_t offers_seen = offers_changed_;
    processEvents();
    // The compositor would ask this object itself while it waits for the answer.
    if (owned_)
        return delegate_->onDataRequested(type);
    auto offerChanged = [&] {
        if (offers_changed_ == offers_seen)
            return false;
        LOG(INFO) << "The clipboard's offer changed before its " << type
                  << " was read; the new offer is told as a change";
        return true;
    };
    if (offerChanged())
        return std::nullopt;
    // The compositor hands any type on to the owner, and an owner may answer one it never
    // offered.
    if (std::find(mime_types_.begin(), mime_types_.end(), type) == mime_types_.end())
    {
        LOG(INFO) << "The clipboard offers no " << type;
        return std::nullopt;
    }

    // The pipe's descriptor belongs to the reply, which is kept until the data is read.
    MessagePointer reply_owner = adopt(nullptr);
    int fd = -1;
    const auto busy_until = std::chrono::steady_clock::now() + kReadTimeout;
    for (;;)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int result = sd_bus_call_method(session_->bus(), kRemoteDesktopName,
                                        session_->remoteDesktopPath().c_str(), kSessionInterface,
                                        "SelectionRead", &error, &reply, "s", type.c_str());
        reply_owner = adopt(reply);
        fd = -1;
        if (result >= 0)
            result = sd_bus_message_read(reply, "h", &fd);
        if (result >= 0 && fd >= 0)
        {
            sd_bus_error_free(&error);
            break;
        }
        const bool busy = sd_bus_error_has_name(&error, SD_BUS_ERROR_LIMITS_EXCEEDED);
        if (!busy || std::chrono::steady_clock::now() >= busy_until)
        {
            LOG(WARNING) << "The clipboard's " << type
                         << " cannot be read: " << win::busErrorText(error, result);
            sd_bus_error_free(&error);
            return std::nullopt;
        }
        sd_bus_error_free(&error);
        std::this_thread::sleep_for(kBusyReadPause);
    }

    std::string data;
    char chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + kTransferTimeout;
    for (;;)
    {
        if (!waitFor(fd, POLLIN, kReadTimeout, deadline))
        {
            LOG(WARNING) << "The clipboard's owner did not send its " << type << " in time";
            return std::nullopt;
        }
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0)
        {
            PLOG(WARNING) << "Reading the clipboard's " << type;
            return std::nullopt;
        }
        if (got == 0)
            break;
        if (data.size() + static_cast<size_t>(got) > max_size)
        {
            LOG(WARNING) << "The clipboard's " << type << " is larger than " << max_size
                         << " bytes";
            return std::nullopt;
        }
        data.append(chunk, static_cast<size_t>(got));
    }
    // The compositor tells of a new owner before it answers a read that goes to that owner.
    processEvents();
    if (offerChanged())
        return std::nullopt;
    return data;
}

// static
int RemoteDesktopClipboard::onOwnerChanged(sd_bus_message* message, void* user_data,
                                           sd_bus_error* /* error */)
{
    auto* self = static_cast<RemoteDesktopClipboard*>(user_data);
    OwnerChange change;
    int result = sd_bus_message_enter_container(message, 'a', "{sv}");
    while (result >= 0 && (result = sd_bus_message_enter_container(message, 'e', "sv")) > 0)
    {
        const char* key = nullptr;
        result = sd_bus_message_read(message, "s", &key);
        if (result < 0)
            break;
        if (std::strcmp(key, kSessionIsOwner) == 0)
        {
            int owner = 0;
            result = sd_bus_message_read(message, "v", "b", &owner);
            change.session_is_owner = owner != 0;
        }
        else if (std::strcmp(key, kMimeTypes) == 0)
        {
            // The compositor sends the list in a structure of one, "(as)"; a bare "as" is
            // taken too.
            const char* contents = nullptr;
            result = sd_bus_message_peek_type(message, nullptr, &contents);
            const bool in_structure = result >= 0 && contents && std::strcmp(contents, "(as)") == 0;
            if (result >= 0)
                result = sd_bus_message_enter_container(message, 'v', in_structure ? "(as)" : "as");
            if (result >= 0 && in_structure)
                result = sd_bus_message_enter_container(message, 'r', "as");
            if (result >= 0)
                result = sd_bus_message_enter_container(message, 'a', "s");
            const char* type = nullptr;
            while (result >= 0 && (result = sd_bus_message_read(message, "s", &type)) > 0)
                change.mime_types.emplace_back(type);
            for (int level = in_structure ? 3 : 2; result >= 0 && level > 0; --level)
                result = sd_bus_message_exit_container(message);
        }
        else
        {
            result = sd_bus_message_skip(message, "v");
        }
        if (result >= 0)
            result = sd_bus_message_exit_container(message);
    }
    if (result < 0)
    {
        LOG(WARNING) << "Unreadable SelectionOwnerChanged: "
                     << systemErrorText(static_cast<uint32_t>(-result));
        return 0;
    }
    self->owner_changes_.push_back(std::move(change));
    return 0;
}

// static
int RemoteDesktopClipboard::onTransfer(sd_bus_message* message, void* user_data,
                                       sd_bus_error* /* error */)
{
    auto* self = static_cast<RemoteDesktopClipboard*>(user_data);
    const char* mime_type = nullptr;
    uint32_t serial = 0;
    if (sd_bus_message_read(message, "su", &mime_type, &serial) < 0)
    {
        LOG(WARNING) << "Unreadable SelectionTransfer";
        return 0;
    }
    self->transfers_.push_back(Transfer{mime_type, serial});
    return 0;
}

} // namespace base::wayland
