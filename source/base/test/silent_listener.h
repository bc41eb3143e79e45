#ifndef BASE_TEST_SILENT_LISTENER_H
#define BASE_TEST_SILENT_LISTENER_H

#include <cstdint>
#include <memory>
#include <string>

namespace base::test {

// A listening socket that never accepts: a client's connection stays in its queue, where the test
// finds it (reached()), and a client that waits for the server's first words waits for ever. For
// tests that show something is never connected to, or that a peer which never answers is given up.
class SilentListener
{
public:
    // A socket at |path| that every user may connect to; null (logged) on failure.
    static std::unique_ptr<SilentListener> atPath(const std::string& path);
    // A socket of the abstract namespace named |name|.
    static std::unique_ptr<SilentListener> abstract(const std::string& name);
    // A TCP port of the loopback, set in |*port|.
    static std::unique_ptr<SilentListener> tcp(uint16_t* port);

    ~SilentListener();

    // Whether anyone connected (takes one connection off the queue).
    bool reached() const;

private:
    explicit SilentListener(int fd);

    int fd_;

    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
};

} // namespace base::test

#endif // BASE_TEST_SILENT_LISTENER_H
