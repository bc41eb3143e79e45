#ifndef COMMON_WIN_CLIPBOARD_FORMAT_TYPE_WIN_H
#define COMMON_WIN_CLIPBOARD_FORMAT_TYPE_WIN_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Clipboard formats as the clipboard exchange numbers them: standard formats have fixed numbers
// below 0xC000, registered formats get a number of this process from their name. On X11 a
// registered format is the selection target of the same name, and the standard formats that
// X11 clients know are offered and read under their usual targets.

constexpr uint32_t CF_UNICODETEXT = 13;
constexpr uint32_t CF_HDROP = 15;

// Names of the two formats that announce files.
inline constexpr std::string_view kFileDescriptorFormatNameUtf8 = "FileGroupDescriptorW";
inline constexpr std::string_view kFileContentsFormatNameUtf8 = "FileContents";

// The number of the registered format |name| (UTF-8), the same for the same name within the process
// (base::win::registerClipboardFormat's table); 0 for an empty name. Any thread.
uint32_t registerClipboardFormat(std::string_view name);
// The name of a registered format; nothing for a standard or unknown number.
std::optional<std::string> clipboardFormatName(uint32_t format);

uint32_t fileDescriptorFormatId();
uint32_t fileContentsFormatId();

// Selection targets that carry text, the preferred first. Text travels as UTF-8 with LF line
// ends there, while the clipboard's CF_UNICODETEXT holds UTF-16 with CR LF.
const std::vector<std::string>& textTargets();
// The targets of copied files: a list of file URIs, and the list that file managers (GNOME Files,
// Thunar) read and write, with the action ("copy") first.
inline constexpr std::string_view kUriListTarget = "text/uri-list";
inline constexpr std::string_view kCopiedFilesTarget = "x-special/gnome-copied-files";

// The selection targets that offer |format| to X11 clients; empty for a standard format that has
// no counterpart there.
std::vector<std::string> targetsForFormat(uint32_t format);
// The format that a selection target stands for (the registered one of its name, unless it is a
// text or file-list target).
uint32_t formatForTarget(std::string_view target);

} // namespace common

#endif // COMMON_WIN_CLIPBOARD_FORMAT_TYPE_WIN_H
