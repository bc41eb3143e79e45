/*
 * Checks the text form of a Location and the shortening of compiler-made signatures. The first
 * test uses one position taken through FROM_HERE and others built by hand; the second runs a table
 * of signatures through one loop. The first depends on this file's own name and line layout.
 */
#include "base/location.h"

#include <gtest/gtest.h>

namespace base {

namespace test_names {

struct Where
{
    // Both 11s in the first test are the line of this FROM_HERE, so lines added or removed above
    // it change the result.
    static Location here() { return FROM_HERE; }
};

} // namespace test_names

TEST(LocationTest, PrintsQualifiedFunctionFileAndLine)
{
    const Location location = test_names::Where::here();
    EXPECT_EQ(location.toString(), "base::test_names::Where::here@location_unittest.cc:11");
    EXPECT_EQ(location.lineNumber(), 11);
    EXPECT_NE(location.programCounter(), nullptr);

    EXPECT_EQ(Location("f", "C:\\src\\dir\\file.cc", 7, nullptr).toString(), "f@file.cc:7");

    // Only the address of the variable is used, so it needs no value.
    int marker;
    const Location unknown(nullptr, "file.cc", 1, &marker);
    char expected[32];
    std::snprintf(expected, sizeof(expected), "pc:%p", static_cast<void*>(&marker));
    EXPECT_EQ(unknown.toString(), expected);
    // How "%p" prints a null pointer differs between C libraries, so only the prefix is compared.
    EXPECT_EQ(Location("f", nullptr, 1, nullptr).toString().rfind("pc:", 0), 0u);
}

TEST(LocationTest, FunctionNameFromSignature)
{
    const struct
    {
        const char* signature;
        const char* expected;
    } kCases[] = {
        {"int main()", "main"},
        {"void base::Foo::bar(int, const char*) const", "base::Foo::bar"},
        {"ns::C<T>::C() [with T = int]", "ns::C::C"},
        {"ns::C<T>::~C() [with T = int]", "ns::C::~C"},
        {"static std::vector<int> ns::C<T>::make(T) [with T = int]", "ns::C::make"},
        {"virtual void base::{anonymous}::Impl::run() &&", "base::{anonymous}::Impl::run"},
        {"ns::C<int>::op() const &::<lambda(int)>", "ns::C::op::<lambda>"},
        {"main()::<lambda()>", "main::<lambda>"},
        {"bool ns::C<T>::operator<(const ns::C<T>&) const [with T = int]", "ns::C::operator<"},
        {"void G::operator()()", "G::operator()"},
        {"ns::C<T>::operator int() const [with T = int]", "ns::C::operator int"},
        {"std::ostream& base::operator<<(std::ostream&, const base::Rect&)", "base::operator<<"},
        {"unsigned int base::Foo::count() noexcept", "base::Foo::count"},
        {"plainName", "plainName"},
        {"", ""},
    };
    // The signature is streamed into the message because every row would fail at the same source
    // line.
    for (const auto& test : kCases)
        EXPECT_EQ(functionNameFromSignature(test.signature), test.expected) << test.signature;
}

} // namespace base
