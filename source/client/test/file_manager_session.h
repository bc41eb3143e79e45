#ifndef CLIENT_TEST_FILE_MANAGER_SESSION_H
#define CLIENT_TEST_FILE_MANAGER_SESSION_H

#include <string>

namespace base::test {
class TestRelay;
} // namespace base::test

namespace client::test {

class FakeApplication;
class FileHostEnd;
class TestHostPeer;

// Orders a desktop session from the client |app| runs (connection id |id_seed|, |id_seed| + 1,
// ...) with |desktop_host| at its other end, and has the host ask for the configuration offering
// the file manager, which the application answers. Empty on success, else what went wrong. The
// application's messages up to then are consumed.
std::string startDesktopSession(FakeApplication* app, base::test::TestRelay* relay,
                                TestHostPeer* desktop_host, unsigned char id_seed = 0x40);

// Then orders the file manager: the desktop session announces its connection id to the host as
// the "file_transfer" extension, and |file_host| takes the other end of that connection. Empty on
// success, when the application has received the file manager's STARTED notice.
std::string startFileManagerSession(FakeApplication* app, base::test::TestRelay* relay,
                                    TestHostPeer* desktop_host, FileHostEnd* file_host);

} // namespace client::test

#endif // CLIENT_TEST_FILE_MANAGER_SESSION_H
