// Viewers that come and go against one host made of the real programs (apps/test/viewer_churn.h):
// a private Xvfb whose display belongs to a login session of the session table, the TLS test
// relay, and Grunvel in process mode with the real Dorsk and Skevi beside it. What the viewers
// took must come back, and the desktop agent must outlive their cursor windows.

#include "apps/test/viewer_churn.h"
#include "base/desktop/test/x11_screen.h"
#include "base/ipc/test/ipc_test_util.h"
#include "base/message_loop/message_loop.h"
#include "base/net/test/test_relay.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/xvfb.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

namespace apps {
namespace {

using test::ViewerChurn;

constexpr base::Size kChurnScreenSize(640, 480);
// The first viewers bring what every later one reuses: the codec's and the allocator's tables,
// the agent's capture buffers.
constexpr int kWarmUpViewers = 10;
// Enough viewers for a leak of a few hundred kilobytes each to show, in about a minute of a
// sanitized build.
constexpr int kViewers = 40;
// What the allocators may keep of the viewers' memory beyond the warm-up; a viewer's VP8 encoder
// alone takes about 15 MB at this size, so one that is kept shows at once, and so does a heap that
// keeps a freed encoder resident. A sanitized build's allocator moves its figure by several
// megabytes from run to run on a loaded machine (+9 MB seen without any viewer's memory kept), so it
// is held to a looser bound; the churn benchmark holds a Release build to 5 MB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kMaxGrowthBytes = int64_t{24} * 1024 * 1024;
#else
constexpr int64_t kMaxGrowthBytes = int64_t{5} * 1024 * 1024;
#endif
// The agent opens some of its X connections when a facility is first used, which in some orders of
// the tests falls after the warm-up (25 -> 26 seen once, with no viewer's descriptor kept); a
// viewer that keeps a descriptor shows forty of them.
constexpr int kLateDescriptors = 1;

double megabytes(int64_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Every lost viewer is told to the application and gives back its encoder, its buffers and its
// descriptors in the host and in the desktop agent, whether the application then orders the
// session's end (every other viewer) or not: after the warm-up, forty more viewers leave each
// program's resident memory within its bound and its descriptors where they were. Each viewer's input
// is locked and its pointer drawn in a cursor window of the agent's, made and destroyed as the
// viewers come and go: the same agent serves them all.
TEST(ViewerChurnTest, LostViewersLeaveNothingBehind)
{
    base::MessageLoop loop(base::MessageLoop::TYPE_ASIO);
    base::test::Xvfb::Options screen_options;
    screen_options.width = kChurnScreenSize.width();
    screen_options.height = kChurnScreenSize.height();
    std::unique_ptr<base::test::X11Screen> screen = base::test::X11Screen::start(screen_options);
    ASSERT_TRUE(screen);
    base::test::ScratchDir root;
    ::chmod(root.path().c_str(), 0755);
    base::test::ScopedEnvironmentVariable root_variable("ORVINTA_ROOT", root.path());
    base::test::ScopedIpcDirectory ipc;
    // Sets $ORVINTA_CA_FILE, which the host inherits.
    std::unique_ptr<base::test::TestRelay> relay = base::test::startTlsRelay();
    ASSERT_TRUE(relay);

    ViewerChurn churn(ViewerChurn::optionsFor(ORVINTA_GRUNVEL_PATH, *screen, relay.get(),
                                              /*watch_cursors=*/true));
    ASSERT_TRUE(churn.start()) << churn.error();

    for (int i = 0; i < kWarmUpViewers; ++i)
        ASSERT_TRUE(churn.churnOne(i, i % 2 == 0)) << churn.error();
    const pid_t agent = churn.agent();
    ASSERT_GT(agent, 0);
    const ViewerChurn::Usage before = churn.usage();

    for (int i = kWarmUpViewers; i < kWarmUpViewers + kViewers; ++i)
        ASSERT_TRUE(churn.churnOne(i, i % 2 == 0)) << churn.error();
    ASSERT_EQ(churn.agent(), agent) << "the desktop agent was replaced";
    const ViewerChurn::Usage after = churn.usage(&before);

    std::printf(
        "Grunvel %.1f -> %.1f MB, %d -> %d descriptors; Dorsk %.1f -> %.1f MB, %d -> %d "
        "descriptors\n",
        megabytes(before.host_bytes), megabytes(after.host_bytes), before.host_descriptors,
        after.host_descriptors, megabytes(before.agent_bytes), megabytes(after.agent_bytes),
        before.agent_descriptors, after.agent_descriptors);
    EXPECT_LT(after.host_bytes - before.host_bytes, kMaxGrowthBytes);
    EXPECT_LT(after.agent_bytes - before.agent_bytes, kMaxGrowthBytes);
    EXPECT_LE(after.host_descriptors, before.host_descriptors);
    EXPECT_LE(after.agent_descriptors, before.agent_descriptors + kLateDescriptors);
    EXPECT_TRUE(churn.end()) << "Grunvel or an agent did not end cleanly";
}

} // namespace
} // namespace apps
