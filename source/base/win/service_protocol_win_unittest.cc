/*
 * Round-trip checks of the service protocol's text form: whole lines through encodeLine and
 * decodeLine, then a config and a status appended to one field list and read back through a shared
 * index. Both tests also feed damaged input, which the readers must refuse.
 */
#include "base/win/service_protocol_win.h"

#include <gtest/gtest.h>

namespace base::win {
namespace {

TEST(ServiceProtocolTest, AnyTextSurvivesALine)
{
    // The explicit length 8 keeps the NUL inside the string; without it the text would end at
    // "nul".
    const std::vector<std::string> fields = {
        "create", "", "tab\there", "line\nbreak\r", "100% sure", std::string("nul\0byte", 8),
        "ünï"};
    const std::string line = service_protocol::encodeLine(fields);
    // The only raw newline is the last character, so those inside fields must be escaped. It is
    // cut off before decoding, since decodeLine refuses a raw newline.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    auto decoded = service_protocol::decodeLine(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, fields);

    // In turn: an escape with no digits, one with a single digit, one with a non-hex digit, and a
    // raw newline.
    for (const char* bad : {"a%", "a%4", "a%G0", "a\nb"})
        EXPECT_FALSE(service_protocol::decodeLine(bad)) << bad;
}

TEST(ServiceProtocolTest, ConfigAndStatusRoundTrip)
{
    ServiceConfig config;
    config.name = "velmora-host-service";
    config.display_name = "Velmora Host";
    config.description = "Accepts remote sessions";
    config.command = {"/opt/Velmora/Grunvel", "--arg with space", ""};
    config.start_type = kServiceDemandStart;
    config.restart_delay_ms = 60000;
    ServiceStatus status{0x30, kServiceRunning, 0xC5, 0, 0, 0, 0, 4242, 0};

    // The leading "x" makes reading start at 1, and the trailing "end" shows that the two readers
    // together consume exactly what was appended.
    std::vector<std::string> fields = {"x"};
    service_protocol::appendConfig(config, &fields);
    service_protocol::appendStatus(status, &fields);
    fields.push_back("end");

    size_t index = 1;
    ServiceConfig config_read;
    ServiceStatus status_read;
    ASSERT_TRUE(service_protocol::readConfig(fields, &index, &config_read));
    ASSERT_TRUE(service_protocol::readStatus(fields, &index, &status_read));
    EXPECT_EQ(config_read, config);
    EXPECT_EQ(status_read, status);
    EXPECT_EQ(fields[index], "end");

    // A command count beyond the fields, or a number that is not one, is refused.
    std::vector<std::string> short_fields(fields.begin(), fields.begin() + 9);
    // The index is set back before each read because the earlier reads moved it.
    index = 1;
    EXPECT_FALSE(service_protocol::readConfig(short_fields, &index, &config_read));
    std::vector<std::string> bad_number = fields;
    bad_number[4] = "-1";
    index = 1;
    EXPECT_FALSE(service_protocol::readConfig(bad_number, &index, &config_read));
}

} // namespace
} // namespace base::win
