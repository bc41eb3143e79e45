/*
 * Runs a private dbus-daemon for a test and puts dbusmock mocks or real services on it as child
 * processes. start() writes the daemon's configuration, polls until a connection is made, and then
 * points the process's bus address variable at the new socket. Mocks and services count as up once
 * their bus name has an owner, which is asked over that same connection. Calls take their
 * arguments as text and give their results back as text, converted by appendBasic() and
 * readValue(). An sd-bus connection is not thread-safe, so the bus and its mocks belong on one
 * thread. Teardown needs the connection until the last mock has stopped.
 */
#include "base/test/private_dbus.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/logging.h"

namespace base::test {

namespace {

// dbus-daemon and a Python mock under a loaded two-core machine: both usually answer within a
// second, the mock's imports take most of it.
constexpr std::chrono::seconds kStartTimeout{30};
// The pause between two tries in the wait loops below; each of them also has a deadline.
constexpr std::chrono::milliseconds kPollInterval{20};
// A call to a mock never takes long; a stuck one fails the test instead of hanging it.
constexpr uint64_t kCallTimeoutUsec = 20'000'000;

// The interpreter that has dbusmock; a python3 first on PATH may be another installation.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kMockInterface[] = "org.freedesktop.DBus.Mock";

// launch() fills in the two @ markers. The policy lets any user connect, own any name and send to
// any destination, so mocks can take well-known system names without policy files of their own.
constexpr char kConfigTemplate[] = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>@TYPE@</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";

// The search goes on behind the inserted text, so a |to| that contains |from| is not replaced
// again and the loop ends. |from| must not be empty, since an empty text is found at every
// position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A file that cannot be opened reads as an empty text, so log messages built from it need no check
// of their own.
std::string readFile(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// Reads the next complete value at the message's cursor into |out|; 0 at the end of the current
// container, negative errno on failure.
int readValue(sd_bus_message* message, std::string* out)
{
    char type = 0;
    const char* contents = nullptr;
    // Peeking leaves the cursor where it is. The 0 it gives at the end of a container is handed
    // on, and that is how the loops over containers and replies learn that they are done.
    int result = sd_bus_message_peek_type(message, &type, &contents);
    if (result <= 0)
        return result;

    // Containers are read by recursion and leave their D-Bus types out of the text. An array of
    // the numbers 1 and 2 becomes "[1, 2]", a struct "(1, 2)", and an a{sv} that maps x to the
    // number 5 "{x: 5}". A variant adds no marks, so a number 5 and a string "5" inside one look
    // the same.
    switch (type)
    {
        case SD_BUS_TYPE_ARRAY:
        case SD_BUS_TYPE_STRUCT:
        case SD_BUS_TYPE_DICT_ENTRY:
        case SD_BUS_TYPE_VARIANT:
        {
            result = sd_bus_message_enter_container(message, type, contents);
            if (result < 0)
                return result;
            // D-Bus has no dictionary type of its own: a dictionary is an array whose element
            // signature starts with a brace, as in a{sv}.
            const bool dictionary = type == SD_BUS_TYPE_ARRAY && contents[0] == '{';
            const char* open = "";
            const char* close = "";
            const char* separator = ", ";
            if (type == SD_BUS_TYPE_ARRAY)
            {
                open = dictionary ? "{" : "[";
                close = dictionary ? "}" : "]";
            }
            else if (type == SD_BUS_TYPE_STRUCT)
            {
                open = "(";
                close = ")";
            }
            else if (type == SD_BUS_TYPE_DICT_ENTRY)
            {
                separator = ": ";
            }
            *out += open;
            for (bool first = true;; first = false)
            {
                // The item is read into a text of its own because only the result tells whether
                // there was one; the separator must not be written before the end of the container
                // is ruled out.
                std::string item;
                result = readValue(message, &item);
                if (result < 0)
                    return result;
                if (result == 0)
                    break;
                if (!first)
                    *out += separator;
                *out += item;
            }
            *out += close;
            // Leaving the container moves the cursor behind it in the parent. The 1 returned
            // counts an empty container as a value read, where a 0 would end the caller's loop
            // early.
            result = sd_bus_message_exit_container(message);
            return result < 0 ? result : 1;
        }
        default:
            break;
    }

    // sd-bus writes as many bytes as the type has, so each type is read back through the member of
    // its own width. A boolean is a whole int in this interface, and a text is a pointer into the
    // message.
    union
    {
        uint8_t byte;
        int boolean;
        int16_t int16;
        uint16_t uint16;
        int32_t int32;
        uint32_t uint32;
        int64_t int64;
        uint64_t uint64;
        double number;
        const char* text;
    } value{};
    result = sd_bus_message_read_basic(message, type, &value);
    // The peek above promised a value, so a 0 here is a broken message. Passed on as 0 it would
    // look like the normal end of the container.
    if (result <= 0)
        return result < 0 ? result : -EBADMSG;
    switch (type)
    {
        case SD_BUS_TYPE_BYTE:
            *out += std::to_string(value.byte);
            break;
        case SD_BUS_TYPE_BOOLEAN:
            *out += value.boolean ? "true" : "false";
            break;
        case SD_BUS_TYPE_INT16:
            *out += std::to_string(value.int16);
            break;
        case SD_BUS_TYPE_UINT16:
            *out += std::to_string(value.uint16);
            break;
        case SD_BUS_TYPE_INT32:
        // A descriptor is shown as its number only; the descriptor itself belongs to the message
        // and is closed with it.
        case SD_BUS_TYPE_UNIX_FD:
            *out += std::to_string(value.int32);
            break;
        case SD_BUS_TYPE_UINT32:
            *out += std::to_string(value.uint32);
            break;
        case SD_BUS_TYPE_INT64:
            *out += std::to_string(value.int64);
            break;
        case SD_BUS_TYPE_UINT64:
            *out += std::to_string(value.uint64);
            break;
        case SD_BUS_TYPE_DOUBLE:
        {
            // A stream prints six significant digits and no trailing zeros: 0.5 gives "0.5", where
            // std::to_string would give "0.500000".
            std::ostringstream text;
            text << value.number;
            *out += text.str();
            break;
        }
        // The remaining basic types, string, object path and signature, all arrive as a pointer.
        // The characters are copied here, since the pointer is good only as long as the message.
        default:
            *out += value.text ? value.text : "";
            break;
    }
    return 1;
}

// The whole text must be one number that fits T. For a uint8_t, "65" gives 65, while "300" is out
// of range, "12x" leaves a rest, and an empty text, "-1" or "+5" does not parse.
template <typename T>
bool parseNumber(const std::string& text, T* value)
{
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, *value);
    return error == std::errc() && last == end;
}

// Appends |text| as one value of basic |type|; -EINVAL when it does not parse as that type.
int appendBasic(sd_bus_message* message, char type, const std::string& text)
{
    switch (type)
    {
        case SD_BUS_TYPE_STRING:
        case SD_BUS_TYPE_OBJECT_PATH:
        case SD_BUS_TYPE_SIGNATURE:
            // sd-bus checks object paths and signatures itself, so a malformed one comes back as
            // its negative errno.
            return sd_bus_message_append_basic(message, type, text.c_str());
        case SD_BUS_TYPE_BOOLEAN:
        {
            if (text != "true" && text != "false" && text != "1" && text != "0")
                return -EINVAL;
            // sd-bus reads an int behind the pointer for a boolean; the address of a C++ bool
            // would make it read past the end.
            const int value = text == "true" || text == "1";
            return sd_bus_message_append_basic(message, type, &value);
        }
        case SD_BUS_TYPE_DOUBLE:
        {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // strtod stops at the first character it cannot use, so "1.5x" leaves |end| at the x.
            // An empty text needs its own test, because there |end| already stands on the
            // terminating zero.
            if (text.empty() || *end != '\0')
                return -EINVAL;
            return sd_bus_message_append_basic(message, type, &value);
        }
        default:
            break;
    }
    // The argument serves only to choose the type: its zero is overwritten by the parsed number,
    // and its width is the one sd-bus expects for |type|.
    auto append = [&](auto value) {
        if (!parseNumber(text, &value))
            return -EINVAL;
        return sd_bus_message_append_basic(message, type, &value);
    };
    switch (type)
    {
        case SD_BUS_TYPE_BYTE:
            return append(uint8_t{});
        case SD_BUS_TYPE_INT16:
            return append(int16_t{});
        case SD_BUS_TYPE_UINT16:
            return append(uint16_t{});
        case SD_BUS_TYPE_INT32:
            return append(int32_t{});
        case SD_BUS_TYPE_UINT32:
            return append(uint32_t{});
        case SD_BUS_TYPE_INT64:
            return append(int64_t{});
        case SD_BUS_TYPE_UINT64:
            return append(uint64_t{});
        // Containers, variants and file descriptors end here, as they have no text form on the way
        // in, although readValue() can print them.
        default:
            return -EINVAL;
    }
}

// |error| is a negative errno, as sd-bus returns it. The name "errno" cannot be mistaken for an
// error sent by a peer, because D-Bus error names contain at least one dot.
PrivateDbus::Reply failedReply(int error, const std::string& what)
{
    PrivateDbus::Reply reply;
    reply.error_name = "errno";
    reply.error_message = what + ": " + std::strerror(-error);
    return reply;
}

} // namespace

// static
std::unique_ptr<PrivateDbus> PrivateDbus::start(Kind kind)
{
    // From here on the object owns whatever has been started, so each early return below takes a
    // half-built bus down through the destructor.
    std::unique_ptr<PrivateDbus> bus(new PrivateDbus(kind));
    if (bus->scratch_.path().empty())
        return nullptr;
    // Programs that a test runs as another user reach the socket too.
    ::chmod(bus->scratch_.path().c_str(), 0755);
    bus->address_ = "unix:path=" + bus->scratch_.file("bus");
    if (!bus->launch())
        return nullptr;
    // The variable is set only after the daemon has answered, so a failed start leaves the
    // environment as it was.
    bus->address_variable_ =
        std::make_unique<ScopedEnvironmentVariable>(bus->addressVariable(), bus->address_);
    return bus;
}

// Gives clients an address inside |folder| that leads to the same socket. An entry named bus that
// is already there makes symlink() fail, and the result is then an empty text. The link is not
// removed by this class's destructor.
std::string PrivateDbus::linkInto(const std::string& folder) const
{
    const std::string link = folder + "/bus";
    if (::symlink(socketPath().c_str(), link.c_str()) != 0)
    {
        PLOG(ERROR) << "Unable to link the bus into " << folder;
        return std::string();
    }
    return "unix:path=" + link;
}

// The order matters. Stopping a mock asks the daemon whether its name is gone, which needs both
// the connection and the daemon, so the connection closes after the mocks and services, and the
// daemon ends last.
PrivateDbus::~PrivateDbus()
{
    for (const std::unique_ptr<Mock>& mock : mocks_)
        mock->stop();
    services_.clear();
    if (connection_)
        sd_bus_flush_close_unref(connection_);
    daemon_.reset();
}

// The same name is used for this process's own environment and for the env words given to mocks
// and services, so both sides agree on the bus.
const char* PrivateDbus::addressVariable() const
{
    return kind_ == Kind::kSystem ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
}

bool PrivateDbus::launch()
{
    const std::string config = scratch_.file("bus.conf");
    {
        // The block closes the stream, which writes out its buffer, before the daemon is started
        // and reads the file.
        std::ofstream stream(config, std::ios::trunc);
        stream << replaceAll(
            replaceAll(kConfigTemplate, "@TYPE@", kind_ == Kind::kSystem ? "system" : "session"),
            "@SOCKET@", scratch_.file("bus"));
        if (!stream)
        {
            LOG(ERROR) << "Unable to write " << config;
            return false;
        }
    }
    // With --nofork the process started here is the daemon itself. If it went to the background,
    // the parent's exit would look like a failed start in the loop below.
    daemon_ = TestProcess::start(
        {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--nosyslog"},
        scratch_.file("daemon.log"));
    if (!daemon_)
        return false;

    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Looking for an exit first makes a daemon that refuses its configuration fail at once
        // with its log, not after the full time-out.
        if (daemon_->hasExited())
        {
            LOG(ERROR) << "dbus-daemon ended at its start: "
                       << readFile(scratch_.file("daemon.log"));
            return false;
        }
        if (connect())
            return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    LOG(ERROR) << "dbus-daemon did not answer on " << address_;
    return false;
}

// One try, repeated by launch(), since starting fails as long as nothing listens on the socket.
// connection_ is set only on success, so a failed try leaves nothing behind. The destructor
// releases the connection.
bool PrivateDbus::connect()
{
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return false;
    // Being a bus client makes sd-bus send the Hello call, without which the daemon gives the
    // connection no unique name and routes no calls for it.
    if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0)
    {
        sd_bus_unref(bus);
        return false;
    }
    connection_ = bus;
    return true;
}

// The template itself decides which name it takes and where its object lies. |bus_name| and
// |main_path| are not passed to it; they must match it, because they are what is waited for and
// what later calls go to.
PrivateDbus::Mock* PrivateDbus::startTemplate(const std::string& name, const std::string& bus_name,
                                              const std::string& main_path,
                                              const std::string& parameters_json)
{
    std::vector<std::string> args = {"--template", name};
    if (!parameters_json.empty())
    {
        args.emplace_back("--parameters");
        args.push_back(parameters_json);
    }
    return startMockProcess(std::move(args), bus_name, main_path);
}

// Unlike with a template, the name, path and interface go to dbusmock on its command line, and the
// same name is then waited for.
PrivateDbus::Mock* PrivateDbus::startMock(const std::string& bus_name, const std::string& main_path,
                                          const std::string& interface)
{
    return startMockProcess({bus_name, main_path, interface}, bus_name, main_path);
}

PrivateDbus::Mock* PrivateDbus::startMockProcess(std::vector<std::string> mock_args,
                                                 const std::string& bus_name,
                                                 const std::string& main_path)
{
    // The number is that of the mocks that came up so far; a failed start adds none, so the next
    // mock uses the same file name again.
    const std::string log_file = scratch_.file("mock-" + std::to_string(mocks_.size()) + ".log");
    // The interpreter's own variables from the test's environment could point it at another
    // installation's modules.
    std::vector<std::string> argv = {
        "env",        "-u",
        "PYTHONPATH", "-u",
        "PYTHONHOME", std::string(addressVariable()) + "=" + address_,
        kPython,      "-m",
        "dbusmock",   kind_ == Kind::kSystem ? "--system" : "--session"};
    argv.insert(argv.end(), mock_args.begin(), mock_args.end());

    std::unique_ptr<Mock> mock(new Mock(this, bus_name, main_path, log_file));
    mock->process_ = TestProcess::start(argv, log_file);
    if (!mock->process_)
        return nullptr;

    // The wait asks whether anyone owns the name, not whether this process does, so the name has
    // to be free before the start.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;)
    {
        if (hasName(bus_name))
            break;
        if (mock->process_->hasExited() || std::chrono::steady_clock::now() >= deadline)
        {
            LOG(ERROR) << "The mock for " << bus_name << " did not come up: " << mock->log();
            return nullptr;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // The list owns the mock and the caller gets a plain pointer. It stays good when the list
    // grows, because only the unique_ptr moves, and it ends with the bus.
    mocks_.push_back(std::move(mock));
    return mocks_.back().get();
}

// Returns once the service owns |bus_name|, which must be free beforehand for that to mean
// anything. |argv| needs at least the program. A service that fails to come up is not kept in
// services_.
bool PrivateDbus::startService(const std::vector<std::string>& argv, const std::string& bus_name,
                               const std::vector<std::string>& environment)
{
    std::vector<std::string> words = {"env", std::string(addressVariable()) + "=" + address_};
    // env applies its assignments from left to right, so an entry of |environment| that names the
    // bus variable again overrides the private address.
    words.insert(words.end(), environment.begin(), environment.end());
    words.insert(words.end(), argv.begin(), argv.end());
    const std::string log_file =
        scratch_.file("service-" + std::to_string(services_.size()) + ".log");
    std::unique_ptr<TestProcess> process = TestProcess::start(words, log_file);
    if (!process)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!hasName(bus_name))
    {
        if (process->hasExited() || std::chrono::steady_clock::now() >= deadline)
        {
            LOG(ERROR) << argv.front() << " did not take " << bus_name << ": "
                       << readFile(log_file);
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    services_.push_back(std::move(process));
    return true;
}

// The boolean comes back as the text that readValue() makes of it. A failed call counts as no
// owner, so wait loops simply try again.
bool PrivateDbus::hasName(const std::string& bus_name)
{
    const Reply reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", "s", {bus_name});
    return reply.ok && !reply.values.empty() && reply.values.front() == "true";
}

// The name is asked for at least once, even with a time-out of zero. The deadline is checked
// between calls, so a slow answer can make the wait longer than |timeout|.
bool PrivateDbus::waitForName(const std::string& bus_name, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (hasName(bus_name))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

// Blocks until the answer or the call time-out. Each argument goes with one character of
// |signature|: "su" takes two texts, such as "name" and "5". Array signatures do not fit this
// scheme; setProperty() builds its message by hand for that reason.
PrivateDbus::Reply PrivateDbus::call(const std::string& destination, const std::string& path,
                                     const std::string& interface, const std::string& method,
                                     const std::string& signature,
                                     const std::vector<std::string>& args)
{
    if (!connection_)
        return failedReply(-ENOTCONN, "no connection");
    if (signature.size() != args.size())
        return failedReply(-EINVAL, "only basic types are taken as text");

    sd_bus_message* message = nullptr;
    int result = sd_bus_message_new_method_call(connection_, &message, destination.c_str(),
                                                path.c_str(), interface.c_str(), method.c_str());
    if (result < 0)
        return failedReply(result, "new call");
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> message_owner(
        message, &sd_bus_message_unref);
    for (size_t i = 0; i < args.size(); ++i)
    {
        result = appendBasic(message, signature[i], args[i]);
        if (result < 0)
            return failedReply(result, "argument " + std::to_string(i) + " (" + args[i] + ")");
    }

    // sd-bus fills this in when the call fails. The errno is the fallback where it has no name or
    // message, and the error is freed once its texts have been put into the reply.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* answer = nullptr;
    result = sd_bus_call(connection_, message, kCallTimeoutUsec, &error, &answer);
    Reply reply;
    if (result < 0)
    {
        reply.error_name = error.name ? error.name : "errno";
        reply.error_message = error.message ? error.message : std::strerror(-result);
        sd_bus_error_free(&error);
        return reply;
    }
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> answer_owner(
        answer, &sd_bus_message_unref);
    // Each value at the top level of the answer becomes one text, containers included. A method
    // that returns nothing gives a successful reply without values.
    for (;;)
    {
        std::string value;
        result = readValue(answer, &value);
        if (result < 0)
            return failedReply(result, "reading the reply of " + method);
        if (result == 0)
            break;
        reply.values.push_back(std::move(value));
    }
    reply.ok = true;
    return reply;
}

// Reads the answer by hand, since readValue() would fold the whole list into one text and lose the
// border between a method and its arguments. An empty |path| means the mock's main object. An
// empty result can also mean a failure, which is logged.
std::vector<PrivateDbus::MockCall> PrivateDbus::Mock::calls(const std::string& path)
{
    std::vector<MockCall> calls;
    sd_bus* connection = bus_->connection_;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* answer = nullptr;
    int result = sd_bus_call_method(connection, bus_name_.c_str(),
                                    (path.empty() ? main_path_ : path).c_str(), kMockInterface,
                                    "GetCalls", &error, &answer, "");
    if (result < 0)
    {
        LOG(ERROR) << "GetCalls of " << bus_name_
                   << " failed: " << (error.message ? error.message : std::strerror(-result));
        sd_bus_error_free(&error);
        return calls;
    }
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> answer_owner(
        answer, &sd_bus_message_unref);

    // a(tsav): when, method, arguments.
    result = sd_bus_message_enter_container(answer, SD_BUS_TYPE_ARRAY, "(tsav)");
    // |result| carries the state through the nested loops: above zero a struct was entered, zero
    // is the end of the list, and below zero is an error that stops everything.
    while (result >= 0 &&
           (result = sd_bus_message_enter_container(answer, SD_BUS_TYPE_STRUCT, "tsav")) > 0)
    {
        uint64_t when = 0;
        const char* method = nullptr;
        // The time is not used, but sd-bus reads strictly in order, so it has to be taken to reach
        // the method's name.
        result = sd_bus_message_read(answer, "ts", &when, &method);
        if (result < 0)
            break;
        MockCall call{method, {}};
        result = sd_bus_message_enter_container(answer, SD_BUS_TYPE_ARRAY, "v");
        while (result >= 0)
        {
            std::string value;
            result = readValue(answer, &value);
            if (result <= 0)
                break;
            call.args.push_back(std::move(value));
        }
        // Two containers are open here, the argument array and the struct around it. Both must be
        // left, the inner one first, before the next struct can be entered.
        if (result < 0 || (result = sd_bus_message_exit_container(answer)) < 0 ||
            (result = sd_bus_message_exit_container(answer)) < 0)
        {
            break;
        }
        calls.push_back(std::move(call));
    }
    if (result < 0)
    {
        LOG(ERROR) << "Unreadable GetCalls reply from " << bus_name_ << ": "
                   << std::strerror(-result);
        // A reply that breaks off halfway gives no calls at all, so a test does not take the first
        // part for the complete record.
        calls.clear();
    }
    return calls;
}

bool PrivateDbus::Mock::clearCalls(const std::string& path)
{
    const Reply reply = bus_->call(bus_name_, path.empty() ? main_path_ : path, kMockInterface,
                                   "ClearCalls", "", {});
    if (!reply.ok)
        LOG(ERROR) << "ClearCalls of " << bus_name_ << " failed: " << reply.error_message;
    return reply.ok;
}

// |code| is Python that dbusmock runs whenever the method is called; what it assigns to ret
// becomes the reply, which has to fit |out_signature|.
bool PrivateDbus::Mock::addMethod(const std::string& path, const std::string& interface,
                                  const std::string& name, const std::string& in_signature,
                                  const std::string& out_signature, const std::string& code)
{
    const Reply reply =
        bus_->call(bus_name_, path.empty() ? main_path_ : path, kMockInterface, "AddMethod",
                   "sssss", {interface, name, in_signature, out_signature, code});
    if (!reply.ok)
        LOG(ERROR) << "AddMethod " << name << " on " << bus_name_
                   << " failed: " << reply.error_message;
    return reply.ok;
}

// Takes "s" with exactly one value, or "as" with any number of them, where none gives an empty
// array. A longer signature such as "a{sv}" is refused.
bool PrivateDbus::Mock::setProperty(const std::string& path, const std::string& interface,
                                    const std::string& name, const std::string& signature,
                                    const std::vector<std::string>& values)
{
    const bool array = signature.size() == 2 && signature[0] == SD_BUS_TYPE_ARRAY;
    if (signature.empty() || (!array && (signature.size() != 1 || values.size() != 1)))
    {
        LOG(ERROR) << "Property " << name << ": a basic type or an array of one is taken";
        return false;
    }
    // The mock's AddProperty and the standard Set take the same arguments; the first refuses a
    // property that exists, the second one that does not.
    auto send = [&](const char* call_interface, const char* method, sd_bus_error* error) {
        sd_bus_message* message = nullptr;
        int result = sd_bus_message_new_method_call(bus_->connection_, &message, bus_name_.c_str(),
                                                    (path.empty() ? main_path_ : path).c_str(),
                                                    call_interface, method);
        if (result < 0)
            return result;
        std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> message_owner(
            message, &sd_bus_message_unref);
        result = sd_bus_message_append(message, "ss", interface.c_str(), name.c_str());
        // The value travels in a variant, whose signature is the full one; for "as" an array with
        // the element type "s" is opened inside it. The last character of |signature| is the
        // element type in both cases. Each step runs only if the one before it succeeded.
        if (result >= 0)
            result = sd_bus_message_open_container(message, SD_BUS_TYPE_VARIANT, signature.c_str());
        if (result >= 0 && array)
            result =
                sd_bus_message_open_container(message, SD_BUS_TYPE_ARRAY, signature.c_str() + 1);
        for (size_t i = 0; result >= 0 && i < values.size(); ++i)
            result = appendBasic(message, signature.back(), values[i]);
        if (result >= 0 && array)
            result = sd_bus_message_close_container(message);
        if (result >= 0)
            result = sd_bus_message_close_container(message);
        if (result >= 0)
            result = sd_bus_call(bus_->connection_, message, kCallTimeoutUsec, error, nullptr);
        return result;
    };

    sd_bus_error error = SD_BUS_ERROR_NULL;
    int result = send(kMockInterface, "AddProperty", &error);
    // Only the end of the error's name is compared, so the interface in front of it does not
    // matter. Any other error goes straight to the log below.
    if (result < 0 && error.name && std::string_view(error.name).ends_with(".PropertyExists"))
    {
        // Freeing also resets the error to its empty state, which sd-bus requires before the same
        // variable can be handed to a second call.
        sd_bus_error_free(&error);
        result = send("org.freedesktop.DBus.Properties", "Set", &error);
    }
    if (result < 0)
    {
        LOG(ERROR) << "Setting property " << name << " on " << bus_name_
                   << " failed: " << (error.message ? error.message : std::strerror(-result));
    }
    sd_bus_error_free(&error);
    return result >= 0;
}

PrivateDbus::Reply PrivateDbus::Mock::callMock(const std::string& method,
                                               const std::string& signature,
                                               const std::vector<std::string>& args)
{
    return bus_->call(bus_name_, main_path_, kMockInterface, method, signature, args);
}

// Does nothing on a second call, so a test may stop a mock that the bus's destructor stops again.
// After the wait a new mock can take the same name. The object itself stays in the list, so the
// caller's pointer and log() still work.
void PrivateDbus::Mock::stop()
{
    if (!process_)
        return;
    process_.reset();
    // The daemon drops the name when it sees the connection close, a moment later.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (bus_->hasName(bus_name_) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPollInterval);
}

// Reads the file anew at each call, so it shows what the mock has written up to now.
std::string PrivateDbus::Mock::log() const
{
    return readFile(log_file_);
}

} // namespace base::test
