/*
 * Joins the desktop's clipboard to a remote peer, naming data by Win32 format ids and using a
 * message window while a backend's selection does the real reading and offering. A local change
 * arrives in onClipboardChanged, passes through the window to onClipboardUpdate, and leaves
 * through the delegate as text or as a format list. A peer's list becomes an offer whose data is
 * fetched only on a paste: onDataRequested blocks on a future that the peer's response fulfils.
 * offered_ ties this together, an entry without a value meaning offered but not yet fetched.
 * init() must run first, since the other paths do nothing without a selection.
 */
#include "common/clipboard_win.h"

#include "base/desktop/desktop_backend.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/strings/unicode.h"
#include "base/task_runner.h"
#include "base/win/scoped_clipboard.h"
#include "common/clipboard_file.h"
#include "common/file_uri.h"
#include "common/received_files.h"
#include "common/text_clipboard.h"
#include "common/win/clipboard_format_type_win.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace common {

namespace {

// The window messages of the clipboard listener.
constexpr base::win::UINT WM_CLIPBOARDUPDATE = 0x031D;
constexpr base::win::UINT WM_RENDERFORMAT = 0x0305;
constexpr base::win::UINT WM_RENDERALLFORMATS = 0x0306;

// A list of copied files is a few lines per file.
constexpr size_t kMaxUriListSize = size_t{4} * 1024 * 1024;

// Every CR LF pair becomes LF; a lone CR stays.
std::string replaceCrLfByLf(std::string_view in)
{
    // One pass that never looks back at its output: "a\r\r\nb" loses only the second CR and
    // becomes "a\r\nb". A CR as the last character stays, because the bounds check comes before
    // the look at the next one.
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i)
    {
        if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n')
            continue;
        out.push_back(in[i]);
    }
    return out;
}

// The clipboard's text (UTF-8, CR LF) as the peer receives CF_UNICODETEXT: UTF-16 little endian
// with its terminating NUL.
std::string unicodeTextData(const std::string& text)
{
    const std::u16string wide = base::utf16FromUtf8(text);
    std::string data;
    data.reserve(wide.size() * 2 + 2);
    for (char16_t unit : wide)
    {
        // Low byte first, whatever the host's byte order: U+20AC is written as AC 20. The final
        // size is two bytes per UTF-16 unit plus two for the NUL, so "A" gives the four bytes 41
        // 00 00 00.
        data.push_back(static_cast<char>(unit & 0xFF));
        data.push_back(static_cast<char>(unit >> 8));
    }
    data.append(2, '\0');
    return data;
}

// The reverse: up to the first NUL; nothing when it is not UTF-16.
std::optional<std::string> textFromUnicodeData(std::string_view data)
{
    std::u16string wide;
    // An odd byte at the end is ignored, and empty data gives empty text rather than a failure.
    for (size_t i = 0; i + 1 < data.size(); i += 2)
    {
        // The casts to uint8_t keep a byte of 0x80 or above from being sign-extended where char is
        // signed. AC 20 must give 0x20AC; an extended low byte would set all the high bits too.
        const char16_t unit = static_cast<char16_t>(static_cast<uint8_t>(data[i]) |
                                                    (static_cast<uint8_t>(data[i + 1]) << 8));
        if (unit == 0)
            break;
        wide.push_back(unit);
    }
    std::string text;
    if (!base::utf16ToUtf8(wide, &text))
        return std::nullopt;
    return text;
}

// The target that a clipboard owner offers its copied files under, if any: the URI list, else the
// file managers' own list.
std::optional<std::string_view> fileListTarget(const std::vector<std::string>& targets)
{
    // The order is the preference when an owner offers both. The result views the name from this
    // list, not the element of |targets|: localFileDescriptors still uses it after its own vector
    // of targets is gone.
    for (std::string_view target : {kUriListTarget, kCopiedFilesTarget})
    {
        if (std::find(targets.begin(), targets.end(), target) != targets.end())
            return target;
    }
    return std::nullopt;
}

// The local paths of a list read as |target|.
std::vector<std::filesystem::path> pathsFromFileList(std::string_view target, std::string_view list)
{
    return target == kCopiedFilesTarget ? pathsFromCopiedFiles(list) : pathsFromUriList(list);
}

// Sets |response| (a format's data or a file's contents) from |data|: its bytes, or a failure.
template <typename Response>
void setResponse(Response* response, std::optional<std::string> data)
{
    // Only a missing value is a failure. An empty string is a success with no bytes, which is how
    // a range read at the end of a file is answered.
    if (data)
    {
        response->set_result(Response::RESULT_OK);
        response->set_data(std::move(*data));
    }
    else
    {
        response->set_result(Response::RESULT_FAIL);
    }
}
} // namespace

ClipboardWin::ClipboardWin(std::string display_name) : display_name_(std::move(display_name)) {}

ClipboardWin::~ClipboardWin()
{
    // The data object and the selection were both given a pointer to this object, so they go
    // before the window and the promises that calls from them could still touch.
    releaseDataObject();
    selection_.reset();
    window_.reset();

    // A request still waiting sees a broken promise.
    std::lock_guard<std::mutex> guard(pending_lock_);
    format_data_promise_.reset();
    file_contents_promise_.reset();
}

bool ClipboardWin::runsOnClipboardThread() const
{
    // Without a task runner this is false on every thread, so callers check task_runner_ again
    // before posting and otherwise drop the call.
    return task_runner_ && task_runner_->belongsToCurrentThread();
}

void ClipboardWin::init()
{
    // The window marks initialization as done. If creating it fails it is reset, so a later call
    // tries again; once it exists, a later call returns here even if no selection was obtained.
    if (window_)
        return;

    window_ = std::make_unique<base::win::MessageWindow>();
    if (!window_->create([this](base::win::UINT message, base::win::WPARAM wparam,
                                base::win::LPARAM lparam, base::win::LRESULT& result) {
            return onMessage(message, wparam, lparam, result);
        }))
    {
        LOG(ERROR) << "Couldn't create clipboard window.";
        window_.reset();
        return;
    }

    std::shared_ptr<base::DesktopBackend> backend =
        display_name_.empty() ? base::DesktopBackend::forProcess()
                              : base::DesktopBackend::forSession({.display = display_name_});
    if (!backend->supports(base::DesktopFacility::CLIPBOARD))
    {
        // A Wayland compositor shares its clipboard with its X server (Xwayland), so a desktop
        // whose backend has none is still served through the X display it names, as before.
        std::string x_display_name;
        std::shared_ptr<base::DesktopBackend> x_display =
            base::DesktopBackend::forSessionXDisplay(&x_display_name);
        if (!x_display)
        {
            LOG(WARNING) << backend->unsupported(base::DesktopFacility::CLIPBOARD);
            return;
        }
        LOG(INFO) << backend->unsupported(base::DesktopFacility::CLIPBOARD)
                  << "; the clipboard of its X display " << x_display_name << " is used";
        backend = std::move(x_display);
    }
    // This may leave selection_ null while the window lives on, which is why the other methods
    // test selection_ separately before they use it.
    selection_ = backend->createClipboard(this, task_runner_);
    if (!selection_)
        LOG(ERROR) << "AddClipboardFormatListener failed: no clipboard on display \""
                   << display_name_ << "\"";
}

bool ClipboardWin::onMessage(base::win::UINT message, base::win::WPARAM /* wparam */,
                             base::win::LPARAM /* lparam */, base::win::LRESULT& result)
{
    switch (message)
    {
        case WM_CLIPBOARDUPDATE:
            onClipboardUpdate();
            break;
        // Formats are rendered when an application asks for them (onDataRequested); nothing
        // is left to render when the window goes, since its selection goes with it.
        case WM_RENDERFORMAT:
        case WM_RENDERALLFORMATS:
            break;
        default:
            return false;
    }
    result = 0;
    return true;
}

void ClipboardWin::onClipboardChanged()
{
    // Another client took the selection: what this window offered is gone.
    offered_.clear();
    // Both the offers and the data object are dropped before the update message is sent, so the
    // handling of the new owner's content starts with nothing left of the peer's old offer.
    releaseDataObject();
    if (window_)
        base::win::sendMessage(window_->hwnd(), WM_CLIPBOARDUPDATE, 0, 0);
}

// Decides how a new local selection is announced: plain text is read now and sent whole through
// onData, while everything else is sent as a format list and read only when the peer asks for it.
void ClipboardWin::onClipboardUpdate()
{
    if (!selection_)
        return;

    base::win::ScopedClipboard clipboard;
    if (!clipboard.init(window_->hwnd()))
    {
        PLOG(WARNING) << "Couldn't open the clipboard";
        return;
    }

    std::optional<std::vector<std::string>> targets = selection_->offeredTypes();
    if (!targets)
    {
        LOG(WARNING) << "Couldn't get data from the clipboard: the owner sent no targets";
        return;
    }

    const std::vector<std::string>& text_targets = textTargets();
    auto has = [&targets](const std::string& target) {
        return std::find(targets->begin(), targets->end(), target) != targets->end();
    };
    if (std::none_of(text_targets.begin(), text_targets.end(), has) || copiesLocalFiles(*targets))
    {
        sendFormatList();
        return;
    }

    std::optional<std::string> data;
    for (const std::string& target : text_targets)
    {
        if (!has(target))
            continue;
        // Targets are tried in the order of textTargets(). A read that fails is not final: the
        // next offered text target gets its turn, and only when all have failed is the update
        // given up.
        data = selection_->read(target, kMaxClipboardTextSize);
        if (data)
            break;
    }
    if (!data)
    {
        LOG(WARNING) << "Couldn't get data from the clipboard: the owner sent no text";
        return;
    }

    // X11 text ends lines with LF; the system clipboard holds CR LF, which the peer receives as
    // LF again. A CR LF of the X11 text so stays what it is.
    data->resize(std::min(data->size(), data->find('\0')));
    // The converted string itself is not used. The conversion only proves that the text is valid
    // UTF-8 before it is sent.
    std::u16string check;
    if (!base::utf8ToUtf16(*data, &check))
    {
        LOG(WARNING) << "Couldn't convert data to utf8";
        return;
    }
    const std::string text = replaceCrLfByLf(base::replaceLfByCrLf(*data));
    if (text.empty())
        return;
    onData(text);
}

bool ClipboardWin::copiesLocalFiles(const std::vector<std::string>& targets)
{
    const std::optional<std::string_view> target = fileListTarget(targets);
    if (!target)
        return false;
    const std::optional<std::string> list = selection_->read(*target, kMaxUriListSize);
    // A list that cannot be read now is still announced: the peer's request reads it again.
    return !list || !pathsFromFileList(*target, *list).empty();
}

// Puts the peer's text on the desktop's clipboard. Empty text is not ignored: it drops the earlier
// offer and offers an empty list of targets.
void ClipboardWin::setData(const std::string& text)
{
    if (!window_ || !selection_)
        return;

    const std::string clipboard_text = base::replaceLfByCrLf(text);
    std::u16string check;
    if (!text.empty() && !base::utf8ToUtf16(clipboard_text, &check))
    {
        LOG(WARNING) << "Couldn't convert data to unicode";
        return;
    }

    base::win::ScopedClipboard clipboard;
    if (!clipboard.init(window_->hwnd()))
    {
        PLOG(WARNING) << "Couldn't open the clipboard";
        return;
    }

    // The old offer goes only after the text has been validated and the clipboard opened, so a
    // failure in either leaves the earlier offer in place.
    offered_.clear();
    releaseDataObject();
    std::vector<std::string> targets;
    if (!text.empty())
    {
        // Although filed under CF_UNICODETEXT, the value is UTF-8 with CR LF line ends. Each
        // reader of offered_ relies on that: onDataRequested turns it back to LF, and
        // localFormatData encodes it as UTF-16 for the peer.
        offered_[CF_UNICODETEXT] = clipboard_text;
        targets = targetsForFormat(CF_UNICODETEXT);
    }
    if (!selection_->offer(std::move(targets)))
    {
        LOG(WARNING) << "Couldn't open the clipboard: the desktop kept the selection elsewhere";
        offered_.clear();
    }
}

// Answers an application's paste. The first request for a format fetches it from the peer and
// blocks meanwhile; the result is kept in offered_, so later pastes of that format, under
// whichever of its targets, ask the peer for nothing.
std::optional<std::string> ClipboardWin::onDataRequested(const std::string& target)
{
    const uint32_t format = formatForTarget(target);
    auto it = offered_.find(format);
    if (it == offered_.end())
        return std::nullopt;

    if (!it->second)
    {
        // Files need many exchanges, descriptors first and then contents in ranges, so they go
        // through the data object. Other formats take a single request.
        std::optional<std::string> data =
            format == CF_HDROP && data_object_ ? receivePeerFiles() : renderFormat(format);
        if (!data)
            return std::nullopt;
        if (format == CF_UNICODETEXT)
        {
            // The peer sends UTF-16, but offered_ keeps text as UTF-8. Data that does not convert
            // is not stored, so the next paste asks the peer again.
            data = textFromUnicodeData(*data);
            if (!data)
                return std::nullopt;
        }
        // The selection may have gone to another client while the peer answered.
        it = offered_.find(format);
        if (it == offered_.end())
            return std::nullopt;
        it->second = std::move(data);
    }

    if (format == CF_UNICODETEXT)
        return replaceCrLfByLf(*it->second);
    // The peer's files are kept as a URI list; file managers read their own list.
    if (target == kCopiedFilesTarget)
        return copiedFilesFromPaths(pathsFromUriList(*it->second));
    return *it->second;
}

// Asks the peer for one format and blocks until the answer, a replacement of the request or the
// timeout. The answer must therefore reach onFormatDataResponse without needing this thread's task
// queue, or arrive while requestFormatData is still running.
std::optional<std::string> ClipboardWin::renderFormat(uint32_t format)
{
    // While this is set, onFormatList ignores new lists, which would otherwise replace formats_
    // and offered_ underneath the paste that is waiting.
    busy_ = true;

    proto::FormatDataRequest request;
    request.set_format_id(format);
    std::promise<proto::FormatDataResponse> promise;
    std::future<proto::FormatDataResponse> future = promise.get_future();
    requestFormatData(format_list_id_, request, std::move(promise));

    std::optional<std::string> result;
    if (future.wait_for(kPeerTimeout) == std::future_status::ready)
    {
        try
        {
            proto::FormatDataResponse response = future.get();
            if (response.result() != proto::FormatDataResponse::RESULT_FAIL)
                result = std::move(*response.mutable_data());
        }
        catch (const std::future_error&)
        {
            // Replaced by a later request: nothing arrived for this one.
        }
    }
    else
    {
        // The promise stays pending after a timeout. An answer that comes later only fulfils it
        // without a listener, since the future ends with this call.
        LOG(WARNING) << "No clipboard data from the peer within " << kPeerTimeout.count()
                     << " ms (format " << format << ")";
    }

    busy_ = false;
    return result;
}

std::optional<std::string> ClipboardWin::receivePeerFiles()
{
    busy_ = true;
    // Keeps busy_ set between two files. Each finished stream calls onFileStreamEnd, which would
    // otherwise clear it while further files are still to be fetched.
    receiving_files_ = true;
    // The data object waits for each of the peer's answers on this thread.
    const base::win::ComPtr<DataObjectImpl> data_object = data_object_;
    // The local reference keeps the data object alive for the whole transfer, even if
    // releaseDataObject() drops the member in the meantime.
    std::optional<ReceivedFiles> received = receiveFiles(data_object.get(), received_files_parent_);
    receiving_files_ = false;
    busy_ = false;

    // A transfer without items counts as a failure. The CF_HDROP entry then stays without a value,
    // so another paste starts the transfer anew.
    if (!received || received->items.empty())
    {
        LOG(WARNING) << "No files from the peer's clipboard";
        return std::nullopt;
    }
    LOG(INFO) << "Pasted " << received->items.size() << " items from the peer into "
              << received->folder;
    return uriListFromPaths(received->items);
}

void ClipboardWin::releaseDataObject()
{
    if (!data_object_)
        return;
    // Resetting the member need not destroy the object, as receivePeerFiles may hold its own
    // reference, so the object is detached first.
    data_object_->detach();
    data_object_.reset();
}

void ClipboardWin::onFileStreamStart(uint32_t /* id */, uint32_t /* file_index */)
{
    busy_ = true;
}

void ClipboardWin::onFileStreamEnd(uint32_t /* id */, uint32_t /* file_index */)
{
    // Outside receivePeerFiles the end of a stream clears busy_; inside it receiving_files_ is
    // true, so busy_ stays set until the last file is done.
    busy_ = receiving_files_;
}

void ClipboardWin::requestFormatData(uint32_t id, const proto::FormatDataRequest& request,
                                     std::promise<proto::FormatDataResponse> promise)
{
    {
        // Storing a new promise destroys one still pending, whose waiter then gets the
        // std::future_error that renderFormat catches. The lock ends with this block, before the
        // delegate is called: a delegate that answers at once enters onFormatDataResponse on this
        // same thread, and the mutex cannot be taken twice.
        std::lock_guard<std::mutex> guard(pending_lock_);
        pending_format_data_id_ = id;
        format_data_promise_ = std::move(promise);
    }

    // Registered formats have different numbers on each side. If the peer lists a format as 0xC0A1
    // and it is registered here as, say, 0xC005, a request for 0xC005 leaves as 0xC0A1. An id not
    // found in formats_ is sent unchanged.
    uint32_t format_id = request.format_id();
    for (const Format& format : formats_)
    {
        if (format.local_id == request.format_id())
        {
            format_id = format.remote_id;
            break;
        }
    }

    proto::ClipboardEvent event;
    event.set_id(id);
    event.mutable_format_data_request()->set_format_id(format_id);
    if (delegate_)
        delegate_->onClipboardEvent(event);
}

void ClipboardWin::requestFileContents(uint32_t id, const proto::FileContentsRequest& request,
                                       std::promise<proto::FileContentsResponse> promise)
{
    {
        // As in requestFormatData, the lock is released before the event goes out, so that an
        // immediate answer can take it. File indexes and ranges need no translation, so the
        // request is forwarded as it is.
        std::lock_guard<std::mutex> guard(pending_lock_);
        pending_file_contents_id_ = id;
        file_contents_promise_ = std::move(promise);
    }

    proto::ClipboardEvent event;
    event.set_id(id);
    *event.mutable_file_contents_request() = request;
    if (delegate_)
        delegate_->onClipboardEvent(event);
}

// Fulfils the waiting request directly on the calling thread. Posting to the clipboard thread
// would not work, because that thread is the one blocked in the wait.
void ClipboardWin::onFormatDataResponse(uint32_t id, const proto::FormatDataResponse& response)
{
    std::lock_guard<std::mutex> guard(pending_lock_);
    // Answers to another id, or with nothing pending, are dropped. An empty pending id differs
    // from every |id|.
    if (pending_format_data_id_ != id || !format_data_promise_)
        return;
    format_data_promise_->set_value(response);
    // Setting a promise twice throws, so it is discarded once used and a duplicate answer ends at
    // the check above.
    format_data_promise_.reset();
    pending_format_data_id_.reset();
}

void ClipboardWin::onFileContentsResponse(uint32_t id, const proto::FileContentsResponse& response)
{
    std::lock_guard<std::mutex> guard(pending_lock_);
    if (pending_file_contents_id_ != id || !file_contents_promise_)
        return;
    file_contents_promise_->set_value(response);
    file_contents_promise_.reset();
    pending_file_contents_id_.reset();
}

void ClipboardWin::sendFormatList()
{
    if (!selection_)
        return;

    proto::ClipboardEvent event;
    proto::FormatList* list = event.mutable_format_list();

    std::optional<std::vector<std::string>> targets;
    {
        // The clipboard is open only while the targets are read and is released by the end of this
        // block, before the delegate runs.
        base::win::ScopedClipboard clipboard;
        if (!clipboard.init(window_->hwnd()))
        {
            PLOG(WARNING) << "Couldn't open the clipboard";
            return;
        }
        targets = selection_->offeredTypes();
    }
    if (!targets)
    {
        LOG(WARNING) << "Couldn't open the clipboard: the owner sent no targets";
        return;
    }

    // Files are announced as exactly these two formats, and any other target of the same owner is
    // left out. The peer asks for the descriptors first, then for contents by index into that
    // list.
    if (fileListTarget(*targets))
    {
        proto::FormatList::Format* descriptors = list->add_format();
        descriptors->set_id(fileDescriptorFormatId());
        descriptors->set_name(std::string(kFileDescriptorFormatNameUtf8));
        proto::FormatList::Format* contents = list->add_format();
        contents->set_id(fileContentsFormatId());
        contents->set_name(std::string(kFileContentsFormatNameUtf8));
    }
    else
    {
        std::vector<uint32_t> listed;
        for (const std::string& target : *targets)
        {
            const uint32_t format = formatForTarget(target);
            // Targets with no matching format are skipped, and a format that several targets map
            // to is listed once, at the place of the first of them.
            if (format == 0 || std::find(listed.begin(), listed.end(), format) != listed.end())
                continue;
            listed.push_back(format);
            proto::FormatList::Format* entry = list->add_format();
            entry->set_id(format);
            if (std::optional<std::string> name = clipboardFormatName(format))
                entry->set_name(*name);
        }
    }

    if (delegate_)
        delegate_->onClipboardEvent(event);
}

void ClipboardWin::sendFormatListResponse()
{
    proto::ClipboardEvent event;
    event.set_id(format_list_id_);
    event.mutable_format_list_response()->set_result(proto::FormatListResponse::RESULT_OK);
    if (delegate_)
        delegate_->onClipboardEvent(event);
}

void ClipboardWin::onClipboardCapabilities(uint32_t /* id */,
                                           const proto::ClipboardCapabilities& capabilities)
{
    peer_capabilities_ = capabilities.flags();
}

void ClipboardWin::onFormatList(uint32_t id, const proto::FormatList& list)
{
    // Tested before the change of thread and, because the posted task calls this method again,
    // once more on the clipboard thread. A list ignored here gets no response.
    if (busy_)
        return;
    if (!runsOnClipboardThread())
    {
        // The list is captured by value, since the caller's reference may be gone when the task
        // runs.
        if (task_runner_)
            task_runner_->postTask([this, id, list]() { onFormatList(id, list); });
        return;
    }
    if (!selection_)
        return;

    // Kept beyond this call: it is the id of the response and of every later renderFormat request,
    // which ties those requests to this list.
    format_list_id_ = id;
    formats_.clear();
    bool files = false;
    for (const proto::FormatList::Format& format : list.format())
    {
        Format entry;
        entry.remote_id = format.id();
        if (format.name().empty())
        {
            // A format without a name has the same number on both sides, such as 13 for
            // CF_UNICODETEXT. A named one is registered here under its name and gets a number of
            // this side's own.
            entry.local_id = entry.remote_id;
        }
        else if (base::utf8ToUtf16(format.name(), &entry.name))
        {
            entry.local_id = registerClipboardFormat(format.name());
            files = files || format.name() == kFileDescriptorFormatNameUtf8;
        }
        formats_.push_back(std::move(entry));
    }

    if (files)
    {
        // Applications here take files as a text/uri-list, file managers as their own list: the
        // data object that reads them from the peer stands behind both targets, and nothing is
        // fetched before a paste. The list is answered even when the selection cannot be had.
        releaseDataObject();
        offered_.clear();
        data_object_ = base::win::ComPtr<DataObjectImpl>::attach(
            DataObjectImpl::create(this, format_list_id_));
        // The entry and the data object are in place before the offer is made, so a paste that
        // follows at once finds them. On failure both are taken back.
        offered_[CF_HDROP] = std::nullopt;
        if (!selection_->offer(targetsForFormat(CF_HDROP)))
        {
            LOG(ERROR) << "OleSetClipboard failed";
            offered_.clear();
            releaseDataObject();
        }
        sendFormatListResponse();
        return;
    }

    base::win::ScopedClipboard clipboard;
    if (!clipboard.init(window_->hwnd()))
    {
        PLOG(WARNING) << "Couldn't open the clipboard";
        return;
    }

    offered_.clear();
    std::vector<std::string> targets;
    for (const Format& format : formats_)
    {
        std::vector<std::string> format_targets = targetsForFormat(format.local_id);
        // A format that has no local id or that no target stands for cannot be asked for by an
        // application here, so it is not offered.
        if (format.local_id == 0 || format_targets.empty())
            continue;
        offered_[format.local_id] = std::nullopt;
        for (std::string& target : format_targets)
            targets.push_back(std::move(target));
    }
    // Unlike the file branch, a refused offer ends here without a response to the peer.
    if (!selection_->offer(std::move(targets)))
    {
        LOG(WARNING) << "Couldn't open the clipboard: the desktop kept the selection elsewhere";
        offered_.clear();
        return;
    }

    sendFormatListResponse();
}

void ClipboardWin::onFormatListResponse(uint32_t /* id */,
                                        const proto::FormatListResponse& response)
{
    if (response.result() != proto::FormatListResponse::RESULT_OK)
        LOG(WARNING) << "Format list update failed";
}

void ClipboardWin::onFormatDataRequest(uint32_t id, const proto::FormatDataRequest& request)
{
    if (!runsOnClipboardThread())
    {
        if (task_runner_)
            task_runner_->postTask([this, id, request]() { onFormatDataRequest(id, request); });
        return;
    }

    proto::ClipboardEvent event;
    event.set_id(id);
    // A failure is sent as well, under the id of the request, so the peer need not wait for its
    // timeout.
    setResponse(event.mutable_format_data_response(), localFormatData(request));
    if (delegate_)
        delegate_->onClipboardEvent(event);
}

std::optional<std::string> ClipboardWin::localFormatData(const proto::FormatDataRequest& request)
{
    const uint32_t format = request.format_id();
    // Comes before the clipboard is opened below, because localFileDescriptors opens it itself.
    if (format == fileDescriptorFormatId())
        return localFileDescriptors();
    if (!selection_)
        return std::nullopt;

    base::win::ScopedClipboard clipboard;
    if (!clipboard.init(window_->hwnd()))
        return std::nullopt;

    std::optional<std::string> data;
    // When this window owns the selection, the data is taken from offered_ and not read through
    // the selection. A format still without a value came from the peer and was never pasted, so
    // the answer is a failure rather than a request back to the peer.
    if (selection_->holdsOwnOffer())
    {
        auto it = offered_.find(format);
        if (it != offered_.end() && it->second)
            data = format == CF_UNICODETEXT ? unicodeTextData(*it->second) : *it->second;
    }
    else
    {
        std::optional<std::vector<std::string>> targets = selection_->offeredTypes();
        if (!targets)
            return std::nullopt;
        for (const std::string& target : targetsForFormat(format))
        {
            if (std::find(targets->begin(), targets->end(), target) == targets->end())
                continue;
            data = selection_->read(target, kMaxFormatDataSize);
            if (!data)
                continue;
            if (format == CF_UNICODETEXT)
            {
                // Without a NUL, find() returns npos, the largest size_t, and the minimum keeps
                // the full size; with one, "ab\0c" is cut to "ab".
                data->resize(std::min(data->size(), data->find('\0')));
                // "a\nb" becomes "a\r\nb", four UTF-16 units, so the peer gets 8 bytes and the 2
                // of the NUL.
                data = unicodeTextData(base::replaceLfByCrLf(*data));
            }
            break;
        }
    }

    // Empty data is reported as a failure. Empty text read from another owner still passes, since
    // its terminating NUL makes it two bytes long.
    if (!data || data->empty())
        return std::nullopt;
    return data;
}

void ClipboardWin::onFileContentsRequest(uint32_t id, const proto::FileContentsRequest& request)
{
    // Changing to the clipboard thread also keeps files_ on one thread, as localFileDescriptors
    // replaces it there.
    if (!runsOnClipboardThread())
    {
        if (task_runner_)
            task_runner_->postTask([this, id, request]() { onFileContentsRequest(id, request); });
        return;
    }

    proto::ClipboardEvent event;
    event.set_id(id);
    setResponse(event.mutable_file_contents_response(), localFileContents(request));
    if (delegate_)
        delegate_->onClipboardEvent(event);
}

std::optional<std::string> ClipboardWin::localFileDescriptors()
{
    if (!selection_)
        return std::nullopt;

    // Declared outside the block so that the clipboard is closed again before the file system is
    // walked, which can take long for large folders.
    std::optional<std::string_view> target;
    std::optional<std::string> list;
    {
        base::win::ScopedClipboard clipboard;
        if (!clipboard.init(window_->hwnd()))
            return std::nullopt;
        std::optional<std::vector<std::string>> targets = selection_->offeredTypes();
        target = targets ? fileListTarget(*targets) : std::nullopt;
        if (!target)
            return std::nullopt;
        list = selection_->read(*target, kMaxUriListSize);
    }
    if (!list)
        return std::nullopt;

    // This snapshot gives meaning to the indexes of later contents requests. It is replaced only
    // by the next request for descriptors, so a new local selection alone does not shift them.
    files_ = listLocalFiles(pathsFromFileList(*target, *list));
    return fileDescriptorListOf(files_);
}

std::optional<std::string> ClipboardWin::localFileContents(
    const proto::FileContentsRequest& request)
{
    // Until descriptors have been requested files_ is empty, so every index is refused. The sign
    // is tested first because the cast would turn a negative index into a huge one.
    if (request.list_index() < 0 || static_cast<size_t>(request.list_index()) >= files_.size())
        return std::nullopt;
    const LocalFile& entry = files_[static_cast<size_t>(request.list_index())];

    switch (request.flags())
    {
        case proto::FILECONTENTS_SIZE:
            return fileContentsSizeData(fileSize(entry.descriptor));

        case proto::FILECONTENTS_RANGE:
        {
            if (entry.path.empty() || request.size() == 0)
            {
                LOG(ERROR) << "ReadFile Invalid Arguments.";
                return std::nullopt;
            }
            // The file is opened anew for each range, so no descriptor stays open between requests
            // and ranges may come in any order.
            const int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return std::nullopt;
            // The peer chooses the size, so it is capped before memory is allocated. An answer can
            // thus be shorter than what was asked for, even in the middle of a file.
            std::string data(std::min(request.size(), kMaxFileContentsChunk), '\0');
            const ssize_t read =
                ::pread(fd, data.data(), data.size(), static_cast<off_t>(request.position()));
            ::close(fd);
            if (read < 0)
                return std::nullopt;
            // Cuts the buffer to what was read: 10 bytes from position 96 of a 100-byte file give
            // 4. At or past the end the read gives 0, a success with empty data.
            data.resize(static_cast<size_t>(read));
            return data;
        }

        default:
            return std::nullopt;
    }
}

} // namespace common
