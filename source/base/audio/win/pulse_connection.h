#ifndef BASE_AUDIO_WIN_PULSE_CONNECTION_H
#define BASE_AUDIO_WIN_PULSE_CONNECTION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;

namespace base::win {

// One connection to the PulseAudio server, served by libpulse's own event thread. Backs the
// Core Audio stand-ins: every object they make on one enumerator shares its connection.
//
// The context and every stream made on it are touched only under a Lock; libpulse runs its
// callbacks, and the observers below, on the event thread with the lock held. The connection is
// held by shared pointers and must not be released on its own event thread.
class PulseConnection
{
public:
    class Observer
    {
    public:
        // The server's defaults (sink, source) may have changed.
        virtual void onServerChanged() {}
        // Sink |index| was added, changed or removed.
        virtual void onSinkChanged(uint32_t /* index */) {}
        // The server went away; nothing made on this connection works any more.
        virtual void onConnectionLost() {}

    protected:
        ~Observer() = default;
    };

    class Lock
    {
    public:
        explicit Lock(const PulseConnection& connection);
        ~Lock();

    private:
        pa_threaded_mainloop* const mainloop_;

        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
    };

    // Connects to the server that libpulse's client configuration names (PULSE_SERVER, else the
    // user's own server); never starts a server. Null after a log line when none answers.
    static std::shared_ptr<PulseConnection> create();
    ~PulseConnection();

    // The rest: with the lock held.
    pa_context* context() const { return context_; }
    bool isReady() const;
    // libpulse's text for the context's last error.
    std::string errorText() const;

    // Waits for |operation| to end and releases it; false when it did not complete (the
    // connection was lost). Callbacks that finish an operation need not signal.
    bool wait(pa_operation* operation);
    // Wakes wait() and waitForChange(); for stream state callbacks.
    void signal();
    // Waits until some callback signals.
    void waitForChange();

    void addObserver(Observer* observer);
    void removeObserver(Observer* observer);

private:
    PulseConnection() = default;
    bool connect();

    static void onContextState(pa_context* context, void* self);
    static void onSubscriptionEvent(pa_context* context, uint32_t event, uint32_t index,
                                    void* self);

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    bool was_ready_ = false;
    std::vector<Observer*> observers_;

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;
};

} // namespace base::win

#endif // BASE_AUDIO_WIN_PULSE_CONNECTION_H
