#include "base/environment.h"

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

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

// The quick look-up answers as getenv does after each way the variable can change, each step
// asked twice (the second answer comes from what the first kept).
TEST_F(EnvironmentTest, DisplayVariableFollowsEveryChange)
{
    // The process's own $DISPLAY comes back however the test ends.
    struct DisplayRestorer
    {
        std::optional<std::string> saved;
        ~DisplayRestorer()
        {
            if (saved)
                setenv("DISPLAY", saved->c_str(), 1);
            else
                unsetenv("DISPLAY");
        }
    };
    const char* initial = getenv("DISPLAY");
    const DisplayRestorer restorer{initial ? std::optional<std::string>(initial) : std::nullopt};
    // A caller's own entry, as putenv takes it: changed in place below (and set back when put, so
    // that the test runs again in the same process).
    static char own_entry[] = "DISPLAY=:7";

    struct Step
    {
        const char* what;
        std::function<void()> change;
        const char* expected;
    };
    const Step steps[] = {
        {"unset", [] { unsetenv("DISPLAY"); }, nullptr},
        {"set after another variable",
         [&] {
             set("ORVINTA_ENV_BEFORE", "x");
             setenv("DISPLAY", ":1", 1);
         },
         ":1"},
        {"new value", [] { setenv("DISPLAY", ":2", 1); }, ":2"},
        {"the first value again", [] { setenv("DISPLAY", ":1", 1); }, ":1"},
        {"an earlier variable removed", [] { unsetenv("ORVINTA_ENV_BEFORE"); }, ":1"},
        {"the environment grown",
         [&] {
             for (int i = 0; i < 64; ++i)
                 set(("ORVINTA_ENV_FILL_" + std::to_string(i)).c_str(), "y");
         },
         ":1"},
        {"an entry of the caller's",
         [] {
             own_entry[9] = '7';
             putenv(own_entry);
         },
         ":7"},
        {"that entry changed in place", [] { own_entry[9] = '8'; }, ":8"},
        {"unset again", [] { unsetenv("DISPLAY"); }, nullptr},
        {"set again", [] { setenv("DISPLAY", ":3", 1); }, ":3"},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        step.change();
        for (int ask = 0; ask < 2; ++ask)
        {
            const char* value = displayVariable();
            if (!step.expected)
            {
                EXPECT_EQ(value, nullptr);
                continue;
            }
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, step.expected);
            EXPECT_EQ(value, getenv("DISPLAY"));
        }
    }
}

} // namespace

} // namespace base
