/*
 * Captures a source position and renders it as short text. The text form relies on a single
 * left-to-right scan of the function signature that builds the name as it goes, clearing what
 * turns out to be a return type and jumping over bracket groups. A Location stores the pointers it
 * is given, so the strings behind them must outlive every copy of it.
 */
#include "base/location.h"

#include <cstdio>

namespace base {

namespace {

bool isIdentifierChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Index just past the group that opens at |begin| ("(...)" or "<...>"),
// counting both kinds of brackets together.
size_t skipGroup(std::string_view text, size_t begin)
{
    // The character at |begin| is an opening bracket, so the depth is 1 after the first pass and
    // returns to 0 at its partner; in "(std::vector<int>)" it goes 1, 2, 1, 0.
    int depth = 0;
    for (size_t i = begin; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '(' || c == '<' || c == '[')
        {
            ++depth;
        }
        else if (c == ')' || c == '>' || c == ']')
        {
            // "->" inside a group is an arrow, not a bracket.
            if (c == '>' && i > 0 && text[i - 1] == '-')
                continue;
            if (--depth == 0)
                return i + 1;
        }
    }
    // An unclosed group runs to the end of the text, which also ends the caller's scan.
    return text.size();
}

} // namespace

Location::Location() = default;

Location::Location(const char* function_name, const char* file_name, int line_number,
                   const void* program_counter)
    : function_name_(function_name),
      file_name_(file_name),
      line_number_(line_number),
      program_counter_(program_counter)
{}

// static
__attribute__((noinline)) Location Location::createFromHere(const char* function_name,
                                                            const char* file_name, int line_number)
{
    // Inlined, this would yield the return address of the caller's own frame, hence the noinline
    // above.
    return Location(function_name, file_name, line_number, __builtin_return_address(0));
}

std::string Location::toString() const
{
    if (function_name_ && file_name_)
    {
        std::string_view file(file_name_);
        size_t slash = file.find_last_of("/\\");
        if (slash != std::string_view::npos)
            file.remove_prefix(slash + 1);

        std::string result = functionNameFromSignature(function_name_);
        result += '@';
        result += file;
        result += ':';
        result += std::to_string(line_number_);
        return result;
    }

    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "pc:%p", program_counter_);
    return buffer;
}

std::string functionNameFromSignature(std::string_view signature)
{
    constexpr std::string_view kWith = " [with ";
    // The template suffix must go before the scan: the "::" in "[with T = ns::X]" would look like
    // a scope that continues after the parameter list.
    if (signature.ends_with(']'))
    {
        size_t with = signature.rfind(kWith);
        if (with != std::string_view::npos)
            signature = signature.substr(0, with);
    }

    constexpr std::string_view kOperator = "operator";
    std::string name;
    size_t i = 0;
    while (i < signature.size())
    {
        const char c = signature[i];

        // Only the whole word counts, so "my_operators" is copied as ordinary characters. This
        // test comes before those for '(', '<' and ' ' because "operator<" and "operator int"
        // contain such characters as part of the name.
        if (signature.substr(i).starts_with(kOperator) &&
            (i == 0 || !isIdentifierChar(signature[i - 1])) &&
            (i + kOperator.size() == signature.size() ||
             !isIdentifierChar(signature[i + kOperator.size()])))
        {
            // The operator's own symbol runs up to its parameter list; "()"
            // is the one symbol that looks like one.
            size_t end = i + kOperator.size();
            if (signature.substr(end).starts_with("()"))
                end += 2;
            while (end < signature.size() && signature[end] != '(')
                ++end;
            name.append(signature.substr(i, end - i));
            i = end;
            continue;
        }

        if (c == '(')
        {
            // The parameter list. What follows it is qualifiers, unless a
            // scope continues (a lambda inside the function).
            i = skipGroup(signature, i);
            size_t scope = signature.find("::", i);
            if (scope == std::string_view::npos)
                break;
            // Jumping to the scope passes over qualifiers such as " const &", whose spaces would
            // otherwise clear the name.
            i = scope;
            continue;
        }

        if (c == '<')
        {
            size_t end = skipGroup(signature, i);
            if (signature.substr(i + 1).starts_with("lambda"))
                name.append("<lambda>");
            i = end;
            continue;
        }

        if (c == ' ')
        {
            // Everything so far was the return type or a specifier.
            name.clear();
            ++i;
            continue;
        }

        name.push_back(c);
        ++i;
    }

    // A group skipped right after a scope leaves the scope dangling: "main()::<unnamed struct>"
    // gives "main::", trimmed here to "main".
    while (name.ends_with("::"))
        name.resize(name.size() - 2);
    return name;
}

} // namespace base
