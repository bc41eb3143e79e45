#include "base/environment.h"

#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace base {

namespace {

// Sets variables for one test and removes them afterwards.
class EnvironmentTest : public testing::Test
{
protected:
    void set(const char* name, const char* value)
    {
        ASSERT_EQ(setenv(name, value, 1), 0);
        names_.push_back(name);
    }

    void TearDown() override
    {
        for (const std::string& name : names_)
            unsetenv(name.c_str());
    }

private:
    std::vector<std::string> names_;
};

} // namespace

TEST_F(EnvironmentTest, LooksUpWithCaseFallback)
{
    set("ORVINTA_ENV_UPPER", "upper value");
    set("orvinta_env_lower", "lower value");
    set("ORVINTA_ENV_EMPTY", "");

    std::string value;
    EXPECT_TRUE(getEnvironmentVariable("ORVINTA_ENV_UPPER", &value));
    EXPECT_EQ(value, "upper value");
    EXPECT_TRUE(getEnvironmentVariable("orvinta_env_upper", &value));
    EXPECT_EQ(value, "upper value");
    EXPECT_TRUE(getEnvironmentVariable("ORVINTA_ENV_LOWER", &value));
    EXPECT_EQ(value, "lower value");
    EXPECT_TRUE(getEnvironmentVariable("ORVINTA_ENV_EMPTY", &value));
    EXPECT_EQ(value, "");
    EXPECT_TRUE(getEnvironmentVariable("ORVINTA_ENV_UPPER", nullptr));

    // Only a whole-name flip is tried, and only after a letter.
    EXPECT_FALSE(getEnvironmentVariable("Orvinta_Env_Upper", &value));
    EXPECT_FALSE(getEnvironmentVariable("_ORVINTA_ENV_UPPER", &value));
    EXPECT_FALSE(getEnvironmentVariable("ORVINTA_ENV_MISSING", &value));
    EXPECT_FALSE(getEnvironmentVariable("", &value));
    EXPECT_FALSE(getEnvironmentVariable(std::string_view("ORVINTA_ENV_UPPER\0x", 19), &value));
}

TEST_F(EnvironmentTest, ListsPairsSplitAtFirstSeparator)
{
    set("ORVINTA_ENV_PAIR", "a=b=c");
    set("ORVINTA_ENV_BLANK", "");

    const auto variables = environmentVariables();
    auto find = [&](const std::string& name) {
        return std::find_if(variables.begin(), variables.end(),
                            [&](const auto& pair) { return pair.first == name; });
    };
    auto pair = find("ORVINTA_ENV_PAIR");
    ASSERT_NE(pair, variables.end());
    EXPECT_EQ(pair->second, "a=b=c");
    EXPECT_EQ(find("ORVINTA_ENV_BLANK"), variables.end());
}

} // namespace base
