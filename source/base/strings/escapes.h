// The byte escapes that system files and protocols write into names: hex digits and the
// backslash forms of the mount table and udev.

#ifndef BASE_STRINGS_ESCAPES_H
#define BASE_STRINGS_ESCAPES_H

#include <string>
#include <string_view>

namespace base {

// The value of one hex digit (either case), or -1 for any other character.
int hexDigitValue(char c);

// Which backslash escapes unescapeBackslashes() undoes.
enum class BackslashEscapes
{
    // "\ooo": three octal digits, the first 0-3, as the kernel's mount table writes space, tab,
    // newline and backslash in a path.
    OCTAL,
    // "\ooo" and also "\xhh", as udev writes bytes of a label in the names of its links.
    OCTAL_AND_HEX,
};

// |text| with its escapes of |forms| undone; anything else, a malformed escape included, is kept
// as it is.
std::string unescapeBackslashes(std::string_view text, BackslashEscapes forms);

} // namespace base

#endif // BASE_STRINGS_ESCAPES_H
