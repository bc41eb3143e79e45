/*
 * Checks the search for the compositor's services against private session buses on which mocks own
 * some, all or none of the names. The list that comes back is then handed to refusalLine(), whose
 * text must name the absent services alone. Two further cases mark the borders of "missing": a bus
 * that cannot be reached gives no list at all, and a service that is present but refuses a session
 * shows up only when RemoteDesktopSession is started.
 */
#include "base/wayland/compositor_interfaces.h"

#include "base/test/private_dbus.h"
#include "base/wayland/remote_desktop_session.h"

#include <gtest/gtest.h>

namespace base::wayland {

namespace {

constexpr char kRemoteDesktop[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kScreenCast[] = "org.gnome.Mutter.ScreenCast";
constexpr char kDisplayConfig[] = "org.gnome.Mutter.DisplayConfig";

// The object path a mock is placed at, made from its service name: "org.gnome.Mutter.ScreenCast"
// becomes "/org/gnome/Mutter/ScreenCast".
std::string pathOf(const std::string& service)
{
    std::string path = "/" + service;
    for (char& c : path)
    {
        if (c == '.')
            c = '/';
    }
    return path;
}

// Desktops with some of GNOME's services or none, as other compositors are: the refusal names
// each one missing and no other.
TEST(CompositorInterfacesTest, ADesktopWithoutGnomesServicesIsRefusedNamingThem)
{
    // The missing names stand in the order of kCompositorServices, because the lists are compared
    // element by element and missingCompositorServices() keeps that order.
    const struct
    {
        const char* what;
        std::vector<std::string> present;
        std::vector<std::string> missing;
    } cases[] = {
        {"wlroots or KDE: none", {}, {kRemoteDesktop, kScreenCast, kDisplayConfig}},
        {"no remote desktop", {kScreenCast, kDisplayConfig}, {kRemoteDesktop}},
        {"no screen cast", {kRemoteDesktop, kDisplayConfig}, {kScreenCast}},
        {"all", {kRemoteDesktop, kScreenCast, kDisplayConfig}, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case gets a bus of its own, so that no name owned in an earlier case is found in a
        // later one.
        std::unique_ptr<test::PrivateDbus> bus =
            test::PrivateDbus::start(test::PrivateDbus::Kind::kSession);
        ASSERT_TRUE(bus);
        for (const std::string& service : c.present)
            ASSERT_TRUE(bus->startMock(service, pathOf(service), service));

        const std::optional<std::vector<std::string>> missing =
            missingCompositorServices(bus->address());
        ASSERT_TRUE(missing);
        EXPECT_EQ(*missing, c.missing);
        // A plain text search is enough here, since none of the three names is contained in
        // another.
        const std::string line = refusalLine(*missing);
        for (const std::string& service : c.missing)
            EXPECT_NE(line.find(service), std::string::npos) << line;
        for (const std::string& service : c.present)
            EXPECT_EQ(line.find(service), std::string::npos) << line;
    }
}

// A failed connection must give nothing rather than an empty list, which would read as a desktop
// that has every service.
TEST(CompositorInterfacesTest, NoBusAnswersNothing)
{
    EXPECT_FALSE(missingCompositorServices("unix:path=/nonexistent/orvinta-no-bus"));
}

// Every service is there, but the remote desktop refuses a session (switched off by the
// desktop's policy, say): a failure that names the refused call and the compositor's reason,
// not an absence.
TEST(CompositorInterfacesTest, ARefusedSessionNamesTheCallAndTheReason)
{
    std::unique_ptr<test::PrivateDbus> bus =
        test::PrivateDbus::start(test::PrivateDbus::Kind::kSession);
    ASSERT_TRUE(bus);
    test::PrivateDbus::Mock* display_config =
        bus->startMock(kDisplayConfig, pathOf(kDisplayConfig), kDisplayConfig);
    test::PrivateDbus::Mock* remote_desktop =
        bus->startMock(kRemoteDesktop, pathOf(kRemoteDesktop), kRemoteDesktop);
    ASSERT_TRUE(display_config && remote_desktop &&
                bus->startMock(kScreenCast, pathOf(kScreenCast), kScreenCast));
    // One primary monitor, 1280x720 at scale 1, in the form of a GetCurrentState reply.
    ASSERT_TRUE(display_config->addMethod(
        "", kDisplayConfig, "GetCurrentState", "",
        "ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}",
        "ret = (1, [(('Meta-0', 'v', 'p', 's'), [('m', 1280, 720, 60.0, 1.0, [1.0], "
        "{'is-current': dbus.Boolean(True, variant_level=1)})], {})], "
        "[(0, 0, 1.0, 0, True, [('Meta-0', 'v', 'p', 's')], {})], {})"));
    ASSERT_TRUE(remote_desktop->addMethod(
        "", kRemoteDesktop, "CreateSession", "", "o",
        "raise dbus.exceptions.DBusException('Remote desktop is switched off', "
        "name='org.freedesktop.DBus.Error.AccessDenied')"));

    const std::optional<std::vector<std::string>> missing =
        missingCompositorServices(bus->address());
    ASSERT_TRUE(missing);
    // Owning the name is all that counts as present, so the refusing remote desktop is not listed
    // as missing.
    EXPECT_TRUE(missing->empty());

    RemoteDesktopSession::Options options;
    options.bus_address = bus->address();
    // Begun as kNone so that a start which fails without setting the error is caught by the
    // comparison below.
    RemoteDesktopSession::Error error = RemoteDesktopSession::Error::kNone;
    std::string text;
    EXPECT_FALSE(RemoteDesktopSession::start(options, &error, &text));
    EXPECT_EQ(error, RemoteDesktopSession::Error::kFailed);
    EXPECT_NE(text.find("CreateSession"), std::string::npos) << text;
    EXPECT_NE(text.find("Remote desktop is switched off"), std::string::npos) << text;
}

} // namespace

} // namespace base::wayland
