/*
 * Turns service records into lists of text fields and those lists into single lines, and back. A
 * sender appends a record's fields and then calls encodeLine(); a receiver calls decodeLine() and
 * reads records by moving an index through the list. Fields carry no names, so each append
 * function and its read function must keep the same order.
 */
#include "base/win/service_protocol_win.h"

#include "base/strings/escapes.h"

#include <charconv>
#include <cstdlib>

namespace base::win::service_protocol {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// Must equal the number of values in appendStatus() and readStatus(): the length check relies on
// it before the fields are indexed.
constexpr size_t kStatusFieldCount = 9;
constexpr char kStatePath[] = "/var/lib/orvinta/services";
constexpr char kSocketName[] = "supervisor.sock";

// Tab and newline end fields and lines, and the percent sign begins an escape. decodeLine() also
// refuses a raw carriage return.
bool mustEscape(char c)
{
    return c == '%' || c == '\t' || c == '\n' || c == '\r' || c == '\0';
}

std::string field(uint32_t value)
{
    return std::to_string(value);
}

} // namespace

// The fields "a<tab>b" and "c" become a%09b, a tab, c and a newline. An empty list and a list of
// one empty string both give a bare newline, so a reader cannot tell them apart.
std::string encodeLine(const std::vector<std::string>& fields)
{
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i)
    {
        if (i > 0)
            line.push_back('\t');
        for (char c : fields[i])
        {
            if (mustEscape(c))
            {
                line.push_back('%');
                line.push_back(kHexDigits[static_cast<unsigned char>(c) >> 4]);
                line.push_back(kHexDigits[static_cast<unsigned char>(c) & 0xF]);
            }
            else
            {
                line.push_back(c);
            }
        }
    }
    line.push_back('\n');
    return line;
}

std::optional<std::vector<std::string>> decodeLine(std::string_view line)
{
    // Starts with one field because n tabs separate n + 1 fields; back() below thus always has an
    // element.
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i)
    {
        const char c = line[i];
        if (c == '\t')
        {
            fields.emplace_back();
        }
        else if (c == '%')
        {
            // Both digits must lie inside the line: "%4" is refused (0 + 2 >= 2), while "%41"
            // yields 4 * 16 + 1 = 65, the letter A.
            if (i + 2 >= line.size())
                return std::nullopt;
            const int high = hexDigitValue(line[i + 1]);
            const int low = hexDigitValue(line[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            fields.back().push_back(static_cast<char>(high * 16 + low));
            i += 2;
        }
        else if (c == '\n' || c == '\r')
        {
            return std::nullopt;
        }
        else
        {
            fields.back().push_back(c);
        }
    }
    return fields;
}

bool parseUint32(std::string_view text, uint32_t* value)
{
    if (text.empty())
        return false;
    // from_chars() takes no sign, space or prefix here and reports overflow, so 4294967296 fails.
    // The end check refuses trailing text such as "12x", though |value| already holds 12 by then.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

void appendStatus(const ServiceStatus& status, std::vector<std::string>* fields)
{
    for (uint32_t value :
         {status.service_type, status.current_state, status.controls_accepted,
          status.win32_exit_code, status.service_specific_exit_code, status.check_point,
          status.wait_hint, status.process_id, status.service_flags})
    {
        fields->push_back(field(value));
    }
}

bool readStatus(const std::vector<std::string>& fields, size_t* index, ServiceStatus* status)
{
    if (fields.size() < *index + kStatusFieldCount)
        return false;
    uint32_t* targets[] = {&status->service_type,
                           &status->current_state,
                           &status->controls_accepted,
                           &status->win32_exit_code,
                           &status->service_specific_exit_code,
                           &status->check_point,
                           &status->wait_hint,
                           &status->process_id,
                           &status->service_flags};
    for (uint32_t* target : targets)
    {
        // The index moves with each field, so after a bad number it stays just past that field.
        if (!parseUint32(fields[(*index)++], target))
            return false;
    }
    return true;
}

void appendConfig(const ServiceConfig& config, std::vector<std::string>* fields)
{
    fields->push_back(config.name);
    fields->push_back(config.display_name);
    fields->push_back(config.description);
    fields->push_back(field(config.service_type));
    fields->push_back(field(config.start_type));
    fields->push_back(field(config.error_control));
    fields->push_back(field(config.restart_delay_ms));
    // The count goes ahead of the arguments so that readConfig() knows where the command ends.
    fields->push_back(field(static_cast<uint32_t>(config.command.size())));
    for (const std::string& argument : config.command)
        fields->push_back(argument);
}

bool readConfig(const std::vector<std::string>& fields, size_t* index, ServiceConfig* config)
{
    constexpr size_t kFixedFields = 8;
    if (fields.size() < *index + kFixedFields)
        return false;
    // Works on a copy, so |index| moves only on success.
    size_t i = *index;
    config->name = fields[i++];
    config->display_name = fields[i++];
    config->description = fields[i++];
    uint32_t command_size = 0;
    if (!parseUint32(fields[i++], &config->service_type) ||
        !parseUint32(fields[i++], &config->start_type) ||
        !parseUint32(fields[i++], &config->error_control) ||
        !parseUint32(fields[i++], &config->restart_delay_ms) ||
        !parseUint32(fields[i++], &command_size))
    {
        return false;
    }
    // The check above guarantees i <= fields.size(), so the subtraction cannot wrap, and a count
    // larger than the fields left is refused before the iterators are formed.
    if (fields.size() - i < command_size)
        return false;
    // With 10 fields read from index 0 and a count of 2, i is 8 here: the command takes fields 8
    // and 9, and |index| becomes 10.
    config->command.assign(fields.begin() + static_cast<ptrdiff_t>(i),
                           fields.begin() + static_cast<ptrdiff_t>(i + command_size));
    *index = i + command_size;
    return true;
}

std::string stateFolder()
{
    // Read again on each call; unset and empty both give the absolute path from the file system
    // root.
    const char* root = std::getenv("ORVINTA_ROOT");
    return std::string(root ? root : "") + kStatePath;
}

std::string supervisorSocketPath()
{
    // The fixed part is 41 characters long, so under the 107 that call() accepts on Linux the root
    // may have up to 66.
    return stateFolder() + "/" + kSocketName;
}

} // namespace base::win::service_protocol
