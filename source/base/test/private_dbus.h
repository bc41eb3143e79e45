#ifndef BASE_TEST_PRIVATE_DBUS_H
#define BASE_TEST_PRIVATE_DBUS_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_process.h"

struct sd_bus;

namespace base::test {

// A private D-Bus daemon for one test, standing in for the system bus or a session bus: its own
// configuration and socket in a scratch folder, a policy that lets everyone own any name and call
// anything, and services on it played by python3-dbusmock (its templates, or a bare mock object).
// While the object lives, DBUS_SYSTEM_BUS_ADDRESS (or DBUS_SESSION_BUS_ADDRESS) of this process
// names the private bus, so sd-bus, GLib and the programs the test starts reach it and no other.
// Make it before any thread reads the environment. Used on one thread. The mocks are ended first,
// then the daemon, each by its pid, when the object goes; the scratch folder goes with them.
class PrivateDbus
{
public:
    enum class Kind
    {
        kSystem,
        kSession,
    };

    // A reply's fields, or the error the callee answered, each value in text form: "true"/"false"
    // for booleans, decimal numbers, strings and object paths as they are, "[a, b]" for arrays,
    // "(a, b)" for structures, "{k: v, ...}" for dictionaries, a variant as its content.
    struct Reply
    {
        bool ok = false;
        std::string error_name;
        std::string error_message;
        std::vector<std::string> values;
    };

    // One method call a mock received, its arguments in the text form above.
    struct MockCall
    {
        std::string method;
        std::vector<std::string> args;

        bool operator==(const MockCall&) const = default;
        // "Method(arg, arg)", for a failing test's messages.
        friend std::ostream& operator<<(std::ostream& stream, const MockCall& call)
        {
            stream << call.method << '(';
            for (size_t i = 0; i < call.args.size(); ++i)
                stream << (i ? ", " : "") << call.args[i];
            return stream << ')';
        }
    };

    // A python3-dbusmock process owning one name on the bus. Owned by the bus; the pointer
    // stays valid until the bus goes, even after stop().
    class Mock
    {
    public:
        const std::string& busName() const { return bus_name_; }
        const std::string& mainPath() const { return main_path_; }
        pid_t pid() const { return process_ ? process_->pid() : -1; }

        // The calls made on |path| (the main object when empty) since the start or the last
        // clearCalls(), in order. Empty after a log line when the mock cannot be asked.
        std::vector<MockCall> calls(const std::string& path = std::string());
        bool clearCalls(const std::string& path = std::string());

        // Adds method |name| to |interface| of object |path| (empty: the main object); |code| is
        // the Python body dbusmock runs ("ret = ..." sets the reply; raising
        // dbus.exceptions.DBusException answers an error).
        bool addMethod(const std::string& path, const std::string& interface,
                       const std::string& name, const std::string& in_signature,
                       const std::string& out_signature, const std::string& code);

        // Adds or changes property |name| of |interface| on object |path| (empty: the main
        // object): |signature| is a basic type with one value, or "a" and a basic type with any
        // number of values.
        bool setProperty(const std::string& path, const std::string& interface,
                         const std::string& name, const std::string& signature,
                         const std::vector<std::string>& values);

        // Calls one of the mock's own methods (org.freedesktop.DBus.Mock, which holds the
        // templates' helpers such as AddSession or AddMockUnit) on its main object.
        Reply callMock(const std::string& method, const std::string& signature,
                       const std::vector<std::string>& args);

        // Ends the process and waits until its name has left the bus.
        void stop();

        // The mock's own output, for a failing test's messages.
        std::string log() const;

    private:
        friend class PrivateDbus;
        Mock(PrivateDbus* bus, std::string bus_name, std::string main_path, std::string log_file)
            : bus_(bus),
              bus_name_(std::move(bus_name)),
              main_path_(std::move(main_path)),
              log_file_(std::move(log_file))
        {}

        PrivateDbus* bus_;
        std::string bus_name_;
        std::string main_path_;
        std::string log_file_;
        std::unique_ptr<TestProcess> process_;
    };

    // Null after a log line when the daemon cannot be started or does not answer in time.
    static std::unique_ptr<PrivateDbus> start(Kind kind = Kind::kSystem);
    ~PrivateDbus();

    Kind kind() const { return kind_; }
    // "unix:path=<folder>/bus", the value of the bus's environment variable.
    const std::string& address() const { return address_; }
    // The bus's socket, which address() names.
    std::string socketPath() const { return scratch_.file("bus"); }
    // Makes |folder|/bus a link to the bus's socket and answers the address that names it: the
    // bus as a session names it, in the session's own runtime folder. Empty (logged) on failure.
    std::string linkInto(const std::string& folder) const;
    const std::string& folder() const { return scratch_.path(); }
    // DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS.
    const char* addressVariable() const;
    pid_t daemonPid() const { return daemon_ ? daemon_->pid() : -1; }

    // Starts dbusmock's template |name| ("logind", "systemd", ...) on this bus, with
    // |parameters_json| as its parameters when not empty, and waits until it owns |bus_name|.
    // |main_path| is the template's main object. Null after a log line on failure.
    Mock* startTemplate(const std::string& name, const std::string& bus_name,
                        const std::string& main_path, const std::string& parameters_json = {});
    // Starts a bare mock owning |bus_name| with one empty object |main_path| implementing
    // |interface|; methods and properties are added afterwards through its Mock interface.
    Mock* startMock(const std::string& bus_name, const std::string& main_path,
                    const std::string& interface);

    // Starts |argv| with the bus's address in its environment (and |environment|, "NAME=value"
    // words) and waits until it owns |bus_name|: a real service on the private bus. It is ended
    // with the mocks. False after a log line on failure.
    bool startService(const std::vector<std::string>& argv, const std::string& bus_name,
                      const std::vector<std::string>& environment = {});

    // True once |bus_name| has an owner on the bus; false when |timeout| passes first.
    bool waitForName(const std::string& bus_name, std::chrono::milliseconds timeout);
    bool hasName(const std::string& bus_name);

    // Calls |method| with arguments given as text for a |signature| of basic types only
    // ("b" takes "true"/"false"/"1"/"0"; numbers in decimal).
    Reply call(const std::string& destination, const std::string& path,
               const std::string& interface, const std::string& method,
               const std::string& signature, const std::vector<std::string>& args);

private:
    explicit PrivateDbus(Kind kind) : kind_(kind) {}
    bool launch();
    bool connect();
    Mock* startMockProcess(std::vector<std::string> mock_args, const std::string& bus_name,
                           const std::string& main_path);

    Kind kind_;
    ScratchDir scratch_;
    std::string address_;
    std::unique_ptr<TestProcess> daemon_;
    std::unique_ptr<ScopedEnvironmentVariable> address_variable_;
    sd_bus* connection_ = nullptr;
    std::vector<std::unique_ptr<Mock>> mocks_;
    std::vector<std::unique_ptr<TestProcess>> services_;

    PrivateDbus(const PrivateDbus&) = delete;
    PrivateDbus& operator=(const PrivateDbus&) = delete;
};

} // namespace base::test

#endif // BASE_TEST_PRIVATE_DBUS_H
