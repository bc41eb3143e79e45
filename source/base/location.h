#ifndef BASE_LOCATION_H
#define BASE_LOCATION_H

#include <string>
#include <string_view>

namespace base {

// A source position (function, file, line) passed along with state changes,
// disconnects and error reports. Holds only pointers to static text, so it is
// cheap to copy between threads.
class Location
{
public:
    Location();
    // |function_name| is the compiler's signature of the function
    // (__PRETTY_FUNCTION__) or a plain name; |file_name| the source path as
    // compiled in. Either may be null.
    Location(const char* function_name, const char* file_name, int line_number,
             const void* program_counter);

    // Records the address of the code that calls it as the program counter.
    static Location createFromHere(const char* function_name, const char* file_name,
                                   int line_number);

    const char* functionName() const { return function_name_; }
    const char* fileName() const { return file_name_; }
    int lineNumber() const { return line_number_; }
    const void* programCounter() const { return program_counter_; }

    // "namespace::Class::method@file.cc:42" (the file without its folders), or
    // "pc:0x..." when the function or the file is unknown.
    std::string toString() const;

private:
    const char* function_name_ = nullptr;
    const char* file_name_ = nullptr;
    int line_number_ = -1;
    const void* program_counter_ = nullptr;
};

// "namespace::Class::method" from a compiler-made function signature such as
// "static void base::Foo<T>::bar(int) const [with T = int]": return type,
// specifiers, parameters, template arguments and qualifiers go; a lambda
// shows as "<lambda>" after its enclosing function.
std::string functionNameFromSignature(std::string_view signature);

} // namespace base

#define FROM_HERE ::base::Location::createFromHere(__PRETTY_FUNCTION__, __FILE__, __LINE__)

#endif // BASE_LOCATION_H
