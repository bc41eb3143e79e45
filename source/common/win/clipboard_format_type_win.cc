#include "common/win/clipboard_format_type_win.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace common {

namespace {

// Registered formats take numbers from here on, as the system's do.
constexpr uint32_t kFirstRegisteredFormat = 0xC000;
constexpr uint32_t kLastRegisteredFormat = 0xFFFF;

struct FormatTable
{
    std::mutex lock;
    std::map<std::string, uint32_t, std::less<>> by_name;
    std::map<uint32_t, std::string> by_id;
};

FormatTable& formatTable()
{
    static FormatTable* table = new FormatTable();
    return *table;
}

} // namespace

uint32_t registerClipboardFormat(std::string_view name)
{
    if (name.empty())
        return 0;
    FormatTable& table = formatTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.by_name.find(name);
    if (it != table.by_name.end())
        return it->second;
    const uint32_t id = kFirstRegisteredFormat + static_cast<uint32_t>(table.by_name.size());
    // The system's table is as small; names beyond it are refused there as well.
    if (id > kLastRegisteredFormat)
        return 0;
    table.by_name.emplace(std::string(name), id);
    table.by_id.emplace(id, std::string(name));
    return id;
}

std::optional<std::string> clipboardFormatName(uint32_t format)
{
    FormatTable& table = formatTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.by_id.find(format);
    if (it == table.by_id.end())
        return std::nullopt;
    return it->second;
}

uint32_t fileDescriptorFormat()
{
    static const uint32_t format = registerClipboardFormat(kFileDescriptorFormatName);
    return format;
}

uint32_t fileContentsFormat()
{
    static const uint32_t format = registerClipboardFormat(kFileContentsFormatName);
    return format;
}

const std::vector<std::string>& textTargets()
{
    static const std::vector<std::string>* targets = new std::vector<std::string>{
        "UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "text/plain"};
    return *targets;
}

std::vector<std::string> targetsForFormat(uint32_t format)
{
    if (format == CF_UNICODETEXT)
        return textTargets();
    if (format == CF_HDROP)
        return {std::string(kUriListTarget)};
    if (std::optional<std::string> name = clipboardFormatName(format))
        return {*name};
    return {};
}

uint32_t formatForTarget(std::string_view target)
{
    const std::vector<std::string>& text = textTargets();
    if (std::find(text.begin(), text.end(), target) != text.end())
        return CF_UNICODETEXT;
    if (target == kUriListTarget)
        return CF_HDROP;
    return registerClipboardFormat(target);
}

} // namespace common
