/*
 * Starts two daemons in one process and checks that their sinks, addresses and hold on
 * PULSE_SERVER stay separate, then that a restart drops added sinks but keeps the default one, and
 * that pactl fails once the daemon is stopped.
 */
#include "base/audio/test/pulse_test_server.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base::test {
namespace {

bool hasSink(PulseTestServer& server, const std::string& name)
{
    std::optional<std::string> sinks = server.pactl({"list", "short", "sinks"});
    // The tabs pin the match to a whole column, so "extra" is not found in "extra2"; a failed
    // pactl counts as no sink.
    return sinks && sinks->find("\t" + name + "\t") != std::string::npos;
}

TEST(PulseTestServerTest, DaemonsOfOneProcessStayApartAndRestartOnTheirAddress)
{
    std::unique_ptr<PulseTestServer> first = PulseTestServer::start();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->loadNullSink("extra"));
    EXPECT_TRUE(hasSink(*first, "extra"));

    {
        // The newer server owns PULSE_SERVER while it lives.
        std::unique_ptr<PulseTestServer> second = PulseTestServer::start();
        ASSERT_TRUE(second);
        EXPECT_NE(first->serverAddress(), second->serverAddress());
        EXPECT_STREQ(second->serverAddress().c_str(), std::getenv("PULSE_SERVER"));
        EXPECT_TRUE(hasSink(*second, "null"));
        EXPECT_FALSE(hasSink(*second, "extra"));
    }
    EXPECT_STREQ(first->serverAddress().c_str(), std::getenv("PULSE_SERVER"));

    ASSERT_TRUE(first->restart());
    EXPECT_TRUE(hasSink(*first, "null"));
    EXPECT_FALSE(hasSink(*first, "extra"));

    first->stop();
    EXPECT_FALSE(first->pactl({"info"}));
}

} // namespace
} // namespace base::test
