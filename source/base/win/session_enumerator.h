#ifndef BASE_WIN_SESSION_ENUMERATOR_H
#define BASE_WIN_SESSION_ENUMERATOR_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/win/login_session_win.h"

namespace base::win {

// A snapshot of this computer's sessions, walked with a cursor. Empty (count 0) when the
// sessions could not be read. Used on one thread.
class SessionEnumerator
{
public:
    SessionEnumerator();
    ~SessionEnumerator();

    bool isAtEnd() const { return current_ >= count_; }
    void advance() { ++current_; }

    // Of the current record; call only while not at the end.
    uint32_t sessionId() const;
    uint32_t connectState() const;
    std::string sessionName() const;
    std::string hostName() const;
    std::string userName() const;
    std::string domainName() const;

private:
    std::vector<LoginSession> info_;
    uint32_t count_ = 0;
    uint32_t current_ = 0;

    SessionEnumerator(const SessionEnumerator&) = delete;
    SessionEnumerator& operator=(const SessionEnumerator&) = delete;
};

} // namespace base::win

#endif // BASE_WIN_SESSION_ENUMERATOR_H
