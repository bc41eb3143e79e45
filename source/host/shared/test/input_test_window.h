#ifndef HOST_TEST_INPUT_TEST_WINDOW_H
#define HOST_TEST_INPUT_TEST_WINDOW_H

#include "base/test/test_loop.h"
#include "base/x11/connection.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace host::test {

// A window of a second X client that covers the top-left of the screen, holds the input focus
// and records the key and button events that reach it, as a local application would see them.
class InputTestWindow
{
public:
    struct Event
    {
        int type = 0; // KeyPress, KeyRelease, ButtonPress, ButtonRelease
        unsigned long keysym = 0;
        unsigned int button = 0;
        int x = 0;
        int y = 0;
    };

    static std::unique_ptr<InputTestWindow> create(int width = 800, int height = 600)
    {
        std::unique_ptr<InputTestWindow> window(new InputTestWindow());
        window->connection_ = base::x11::Connection::open();
        if (!window->connection_)
            return nullptr;

        Display* display = window->display();
        XSetWindowAttributes attributes = {};
        attributes.override_redirect = True;
        attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask |
                                ButtonReleaseMask | StructureNotifyMask;
        window->window_ = XCreateWindow(display, window->connection_->rootWindow(), 0, 0,
                                        static_cast<unsigned int>(width),
                                        static_cast<unsigned int>(height), 0, CopyFromParent,
                                        InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(display, window->window_);
        // Wait until it is mapped before it takes the focus.
        for (;;)
        {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify)
                break;
        }
        XSetInputFocus(display, window->window_, RevertToParent, CurrentTime);
        if (!window->connection_->sync())
            return nullptr;
        return window;
    }

    ~InputTestWindow()
    {
        if (connection_ && !connection_->isBroken())
            XDestroyWindow(display(), window_);
    }

    Display* display() const { return connection_->display(); }
    base::x11::Connection* connection() const { return connection_.get(); }
    unsigned long window() const { return window_; }

    // The next key or button event, or nothing within |timeout|.
    std::optional<Event> next(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Display* display = this->display();
        for (;;)
        {
            while (XPending(display) > 0)
            {
                XEvent event;
                XNextEvent(display, &event);
                Event result;
                result.type = event.type;
                if (event.type == KeyPress || event.type == KeyRelease)
                {
                    result.keysym = XkbKeycodeToKeysym(
                        display, static_cast<KeyCode>(event.xkey.keycode), 0, 0);
                    return result;
                }
                if (event.type == ButtonPress || event.type == ButtonRelease)
                {
                    result.button = event.xbutton.button;
                    result.x = event.xbutton.x_root;
                    result.y = event.xbutton.y_root;
                    return result;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd fd = {connection_->fd(), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    // Pointer position as the server has it now.
    std::pair<int, int> pointer()
    {
        Window root, child;
        int root_x = -1, root_y = -1, x, y;
        unsigned int mask;
        XQueryPointer(display(), connection_->rootWindow(), &root, &child, &root_x, &root_y, &x,
                      &y, &mask);
        return {root_x, root_y};
    }

    // Runs the calling thread's loop (which may be what carries the input on) until the pointer is
    // at (|x|, |y|) or |timeout| has passed; true when it got there.
    bool waitForPointerAt(int x, int y, std::chrono::milliseconds timeout)
    {
        return base::test::runLoopUntil([&]() { return pointer() == std::pair(x, y); }, timeout);
    }

    // The same until a press of the key |keysym| has reached the window; other events before it
    // (lock keys tapped to set the keyboard's state, releases) are passed over.
    bool waitForKeyPress(unsigned long keysym, std::chrono::milliseconds timeout)
    {
        bool pressed = false;
        return base::test::runLoopUntil(
            [&]() {
                while (!pressed)
                {
                    std::optional<Event> event = next(std::chrono::milliseconds(1));
                    if (!event)
                        break;
                    pressed = event->type == KeyPress && event->keysym == keysym;
                }
                return pressed;
            },
            timeout);
    }

private:
    InputTestWindow() = default;

    std::unique_ptr<base::x11::Connection> connection_;
    unsigned long window_ = 0;
};

} // namespace host::test

#endif // HOST_TEST_INPUT_TEST_WINDOW_H
