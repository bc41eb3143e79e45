#ifndef BASE_DESKTOP_X11_X11_SELECTION_H
#define BASE_DESKTOP_X11_X11_SELECTION_H

#include "base/threading/thread_checker.h"
#include "base/x11/connection.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace base {
class TaskRunner;
} // namespace base

namespace base::x11 {

// The X11 CLIPBOARD selection, as the clipboard window sees the system clipboard: a hidden
// window of its own connection that takes the selection to offer data (rendered only when another
// client asks, as delayed rendering does), reads what the current owner offers, and is told by
// XFixes when another client takes the selection over.
//
// Lives on one thread, whose loop waits on fd() and calls processEvents() when it is readable.
// Reads wait for the owner's answer (at most kReadTimeout) and keep the other events that arrive
// meanwhile for the next processEvents(), which they post to |task_runner|.
class X11Selection
{
public:
    class Delegate
    {
    public:
        // Another client became the selection's owner.
        virtual void onSelectionOwnerChanged() = 0;
        // A client asks for |target| of what this window offers; nothing refuses it.
        virtual std::optional<std::string> onSelectionRequest(const std::string& target) = 0;

    protected:
        ~Delegate() = default;
    };

    // How long a read waits for the owner's answer (each step of an incremental transfer too).
    static constexpr std::chrono::milliseconds kReadTimeout{2000};

    // Null after a log line when the display cannot be reached or lacks XFixes. An empty
    // |display_name| means $DISPLAY. |delegate| must outlive the object.
    static std::unique_ptr<X11Selection> open(Delegate* delegate,
                                              std::shared_ptr<TaskRunner> task_runner,
                                              std::string_view display_name = {});
    ~X11Selection();

    int fd() const;
    // Handles every event that has arrived.
    void processEvents();

    // Makes the window the selection's owner, offering |targets| (an empty list offers nothing,
    // as an emptied clipboard). False when the server does not make it the owner.
    bool own(std::vector<std::string> targets);
    bool isOwner() const { return owned_; }

    // Whether some client owns the selection.
    bool hasOwner();
    // The targets the owner offers (without the protocol's own, TARGETS and the like); nothing
    // when there is no owner or it does not answer.
    std::optional<std::vector<std::string>> targets();
    // The owner's data for |target|; nothing when it refuses, does not answer or sends more than
    // |max_size| bytes.
    std::optional<std::string> read(std::string_view target, size_t max_size);

private:
    X11Selection(std::unique_ptr<Connection> connection, Delegate* delegate,
                 std::shared_ptr<TaskRunner> task_runner);

    XId atom(std::string_view name);
    std::string atomName(XId atom);
    // Asks the owner to convert the selection to |target| and waits for the notification.
    // Answers the property's type and bytes, or nothing.
    bool convert(XId target, size_t max_size, XId* type, std::string* data, int* format);
    bool waitForEvent(const std::function<bool(const void* event)>& matches, void* event_out);
    bool readProperty(size_t max_size, bool incremental, XId* type, std::string* data, int* format);
    void handleEvent(void* event);
    void answerRequest(const void* request);
    void scheduleDeferred();

    std::unique_ptr<Connection> connection_;
    Delegate* delegate_;
    std::shared_ptr<TaskRunner> task_runner_;
    XId window_ = 0;
    XId clipboard_atom_ = 0;
    XId property_atom_ = 0;
    bool owned_ = false;
    std::vector<std::string> offered_;
    // Events taken off the connection while a read waited.
    std::deque<std::vector<char>> deferred_;
    std::unordered_map<std::string, XId> atoms_;
    // Lets posted tasks know whether the object still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    [[no_unique_address]] ThreadChecker thread_checker_;

    X11Selection(const X11Selection&) = delete;
    X11Selection& operator=(const X11Selection&) = delete;
};

} // namespace base::x11

#endif // BASE_DESKTOP_X11_X11_SELECTION_H
