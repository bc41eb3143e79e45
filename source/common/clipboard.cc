/*
 * Passes clipboard content between the peer and the platform's subclass. Text from the peer is
 * decoded on the clipboard thread and placed with setData(); local text comes in through onData()
 * and goes to the delegate. last_injected_text_ links the two directions and stops the peer's own
 * text from echoing back. Other events are only routed to the subclass's handlers. start() must
 * come first.
 */
#include "common/clipboard.h"

#include "base/logging.h"
#include "base/task_runner.h"
#include "common/text_clipboard.h"

namespace common {

Clipboard::~Clipboard() = default;

void Clipboard::start(std::shared_ptr<base::TaskRunner> task_runner, Delegate* delegate)
{
    // Both are set before init(), so the subclass can already use them there.
    task_runner_ = std::move(task_runner);
    delegate_ = delegate;
    init();
}

void Clipboard::injectClipboardEvent(const proto::TextOnlyClipboardEvent& event)
{
    // Before start() there is no thread to move to, so the event is dropped.
    if (!task_runner_)
        return;
    if (!task_runner_->belongsToCurrentThread())
    {
        // The clipboard object dies on its own thread after its loop ended; a task that comes
        // too late is destroyed unrun.
        task_runner_->postTask([this, event]() { injectClipboardEvent(event); });
        return;
    }

    std::optional<std::string> text = decodeTextClipboardEvent(event);
    if (!text)
        return;
    // A compressed text that declares no content is nothing to place.
    if (text->empty() && event.mime_type() == kMimeTypeTextUtf8Zstd)
        return;

    // Remembered before it is placed, because setData() may lead to onData() with this same text,
    // which must already compare equal.
    last_injected_text_ = std::move(*text);
    setData(last_injected_text_);
}

void Clipboard::dispatchClipboardEvent(const proto::ClipboardEvent& event)
{
    const uint32_t id = event.id();
    switch (event.event_case())
    {
        case proto::ClipboardEvent::kFormatList:
            onFormatList(id, event.format_list());
            break;
        case proto::ClipboardEvent::kFormatListResponse:
            onFormatListResponse(id, event.format_list_response());
            break;
        case proto::ClipboardEvent::kFormatDataRequest:
            onFormatDataRequest(id, event.format_data_request());
            break;
        case proto::ClipboardEvent::kFormatDataResponse:
            onFormatDataResponse(id, event.format_data_response());
            break;
        case proto::ClipboardEvent::kFileContentsRequest:
            onFileContentsRequest(id, event.file_contents_request());
            break;
        case proto::ClipboardEvent::kFileContentsResponse:
            onFileContentsResponse(id, event.file_contents_response());
            break;
        case proto::ClipboardEvent::kCapabilities:
            onClipboardCapabilities(id, event.capabilities());
            break;
        // Also reached when the event has no member set.
        default:
            break;
    }
}

void Clipboard::onData(const std::string& text)
{
    DCHECK(!task_runner_ || task_runner_->belongsToCurrentThread());
    if (text == last_injected_text_)
        return;

    proto::TextOnlyClipboardEvent event;
    // Text that cannot be encoded is not reported to the delegate.
    if (!encodeTextClipboardEvent(text, &event))
        return;
    if (delegate_)
        delegate_->onClipboardEvent(event);
}

} // namespace common
