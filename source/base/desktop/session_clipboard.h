#ifndef BASE_DESKTOP_SESSION_CLIPBOARD_H
#define BASE_DESKTOP_SESSION_CLIPBOARD_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The clipboard of the session's desktop, as the clipboard agent serves it: data under MIME
// types ("text/plain;charset=utf-8", "text/uri-list" for files, and the desktop's own file
// types such as "x-special/gnome-copied-files"), offered lazily: the data of a type is made
// only when another program asks for it. Made by DesktopBackend::createClipboard and used on one
// thread, where the delegate is called through the task runner given with it.
class SessionClipboard
{
public:
    class Delegate
    {
    public:
        // Another program put something on the clipboard (or emptied it).
        virtual void onClipboardChanged() = 0;
        // A program asks for |mime_type| of what this clipboard offered; nothing refuses.
        virtual std::optional<std::string> onDataRequested(const std::string& mime_type) = 0;

    protected:
        virtual ~Delegate() = default;
    };

    virtual ~SessionClipboard() = default;

    // Offers |mime_types| in place of what the clipboard holds (none empties it). False when the
    // desktop does not take the offer.
    virtual bool offer(std::vector<std::string> mime_types) = 0;

    // Whether what the clipboard holds now is this object's offer.
    virtual bool holdsOwnOffer() const = 0;

    // The types another program offers; nothing when the clipboard is empty or its owner does
    // not answer.
    virtual std::optional<std::vector<std::string>> offeredTypes() = 0;

    // The data of |mime_type|; nothing when the owner refuses, does not answer in time or sends
    // more than |max_size| bytes. A clipboard that hears of changes as they come also gives
    // nothing when the offered types change during the call: the caller chose |mime_type| by an
    // offer that is gone, and hears of the new one as of any change.
    virtual std::optional<std::string> read(std::string_view mime_type, size_t max_size) = 0;
};

} // namespace base

#endif // BASE_DESKTOP_SESSION_CLIPBOARD_H
