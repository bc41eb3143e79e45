/*
 * Maps clipboard format numbers to X11 selection target names and back. Text and copied files are
 * matched against fixed names first; other values go through the process's registration table, so
 * that lookup has to stay last. Because several targets share one format, the way back from "TEXT"
 * through CF_UNICODETEXT yields the whole text list, not just "TEXT".
 */
#include "common/win/clipboard_format_type_win.h"

#include "base/strings/unicode.h"
#include "base/win/ole_win.h"

#include <algorithm>

namespace common {

uint32_t registerClipboardFormat(std::string_view name)
{
    // One table for the process, the one the drag-and-drop data objects number their formats by.
    return base::win::registerClipboardFormat(base::wideFromUtf8(name));
}

std::optional<std::string> clipboardFormatName(uint32_t format)
{
    std::wstring name = base::win::clipboardFormatName(format);
    if (name.empty())
        return std::nullopt;
    return base::utf8FromWide(name);
}

uint32_t fileDescriptorFormatId()
{
    static const uint32_t format = registerClipboardFormat(kFileDescriptorFormatNameUtf8);
    return format;
}

uint32_t fileContentsFormatId()
{
    static const uint32_t format = registerClipboardFormat(kFileContentsFormatNameUtf8);
    return format;
}

const std::vector<std::string>& textTargets()
{
    // Allocated once and never freed, so the returned reference stays valid even while other
    // statics are destroyed at exit.
    static const std::vector<std::string>* targets = new std::vector<std::string>{
        "UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "text/plain"};
    return *targets;
}

std::vector<std::string> targetsForFormat(uint32_t format)
{
    if (format == CF_UNICODETEXT)
        return textTargets();
    if (format == CF_HDROP)
        return {std::string(kUriListTarget), std::string(kCopiedFilesTarget)};
    if (std::optional<std::string> name = clipboardFormatName(format))
        return {*name};
    return {};
}

uint32_t formatForTarget(std::string_view target)
{
    const std::vector<std::string>& text = textTargets();
    if (std::find(text.begin(), text.end(), target) != text.end())
        return CF_UNICODETEXT;
    if (target == kUriListTarget || target == kCopiedFilesTarget)
        return CF_HDROP;
    // Reached only by names outside both fixed groups, which therefore never become registered
    // formats through this function.
    return registerClipboardFormat(target);
}

} // namespace common
