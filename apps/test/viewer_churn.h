#ifndef APPS_TEST_VIEWER_CHURN_H
#define APPS_TEST_VIEWER_CHURN_H

#include "host/shared/test/fake_ui.h"
#include "proto/desktop.pb.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace base::x11 {
class Connection;
} // namespace base::x11

namespace host::test {
class TestViewer;
} // namespace host::test

namespace base::test {
class ScratchDir;
class X11Screen;
class TestProcess;
class TestRelay;
} // namespace base::test

namespace apps::test {

// Viewers that come and go against one host made of the real programs: Grunvel in process mode,
// with the real Dorsk and Skevi beside it, serves a login session of the session table on an X
// display; the desktop application's end of its pipe is played here. Each viewer joins through
// the relay, gets its first picture and loses its connection; the application waits to hear of
// the loss and may then order the session's end, as it would. With a screen to look at, each
// viewer's input is locked by the application and the viewer moves its pointer, so that the
// desktop agent draws that pointer in a cursor window of its own. The host's and the desktop
// agent's resident memory and descriptors can be read between viewers; several viewers may be
// joined at once.
//
// The caller provides the X display, the relay and the environment the programs inherit
// ($ORVINTA_ROOT, $ORVINTA_IPC_DIR, $ORVINTA_CA_FILE). Lives on a thread with a TYPE_ASIO loop;
// the waits run that loop. Destroying it closes the pipe and ends by pid whatever it started.
class ViewerChurn
{
public:
    static constexpr std::chrono::milliseconds kTimeout{30000};

    struct Options
    {
        std::string grunvel;
        std::string display;
        base::test::TestRelay* relay = nullptr;
        proto::VideoEncoding encoding = proto::VIDEO_ENCODING_VP8;
        // Set: a connection to the display, on this thread; every viewer that joins waits until
        // its cursor window shows there.
        base::x11::Connection* cursor_screen = nullptr;
    };

    // The options of a churn of the Grunvel at |grunvel| on |screen|'s display, its viewers
    // joining through |relay|; with |watch_cursors| each viewer waits for its cursor window on
    // |screen|, which must then outlive the churn.
    static Options optionsFor(const std::string& grunvel, const base::test::X11Screen& screen,
                              base::test::TestRelay* relay, bool watch_cursors);

    // The clipboard agent that runs now; -1 unless exactly one does.
    pid_t clipboardAgent();
    pid_t host() const;

    // What a program holds; the agent's figures are those of the desktop agent.
    struct Usage
    {
        int64_t host_bytes = 0;
        int host_descriptors = 0;
        int64_t agent_bytes = 0;
        int agent_descriptors = 0;
    };

    explicit ViewerChurn(const Options& options);
    ~ViewerChurn();

    // Writes the session table, serves the pipe and starts Grunvel. False with error() set.
    bool start();
    const std::string& error() const { return error_; }

    // Viewer |index| joins, gets a picture and loses its connection; the application hears of
    // it and, with |kill|, orders the session's end. False with error() set.
    bool churnOne(int index, bool kill);

    // Viewer |index| joins and gets a picture (and its cursor window), and stays. False with
    // error() set.
    bool join(int index);
    // Every viewer that stays moves its pointer a step.
    void movePointers();
    // The viewer that joined |slot|-th of those that stay loses its connection, as in churnOne.
    bool leave(size_t slot, bool kill);
    size_t joined() const { return joined_.size(); }

    // The desktop agent that runs now; -1 unless exactly one does.
    pid_t agent();
    // What the host and its desktop agent hold now. With a |baseline|, first waits up to a few
    // seconds for their descriptors to come back to it: the agent hears of a viewer's end
    // through the service a moment later.
    Usage usage(const Usage* baseline = nullptr);

    // Closes the pipe: true when Grunvel ended with 0 and every agent seen ended after it.
    bool end();

private:
    struct Viewer
    {
        Viewer();
        Viewer(Viewer&&) noexcept;
        Viewer& operator=(Viewer&&) noexcept;
        ~Viewer();

        std::unique_ptr<host::test::TestViewer> viewer;
        std::string id;
        std::string name;
        int step = 0;
    };

    bool fail(const std::string& step);
    bool waitForCursorWindow(Viewer& viewer);

    Options options_;
    std::string error_;
    std::unique_ptr<base::test::ScratchDir> temp_;
    host::test::FakeUi ui_;
    std::unique_ptr<base::test::TestProcess> host_;
    std::set<pid_t> agents_;
    std::vector<Viewer> joined_;
};

} // namespace apps::test

#endif // APPS_TEST_VIEWER_CHURN_H
