/*
 * Brings a client to a running desktop session and from there to a running file-manager session,
 * acting for the application on the pipe and for the remote hosts at the relay. Each step gives an
 * order or connects a host's end, then takes the next messages and compares them with fixed texts.
 * The order of messages therefore matters, and one left unread by an earlier step makes the next
 * comparison fail. The desktop session has to come first, because its host receives the connection
 * id that the file host needs.
 */
#include "client/test/file_manager_session.h"

#include "base/net/test/test_relay.h"
#include "client/test/fake_application.h"
#include "client/test/file_host_end.h"
#include "client/test/test_host_peer.h"

#include <vector>

namespace client::test {

namespace {

// The host's end is given this same offer, with the viewer's role in it;
// RelayHostPeer::connectAsHost() changes the role in its own copy.
proto::ConnectionOffer viewerOffer(base::test::TestRelay* relay, const std::string& connection_id,
                                   proto::SessionType session_type)
{
    proto::ConnectionOffer offer = relay->offerFor(connection_id);
    offer.set_session_type(session_type);
    offer.mutable_request()->set_peer_role(proto::Request::VIEWER);
    return offer;
}

// The next |count| messages of the client as texts; fewer when they did not come.
std::vector<std::string> nextMessages(FakeApplication* app, size_t count)
{
    std::vector<std::string> texts;
    while (texts.size() < count)
    {
        // Each message has the full default timeout to itself; the first one that fails to come
        // ends the collecting.
        std::optional<proto::internal::ClientSessionToApp> message = app->waitForMessage();
        if (!message)
            break;
        texts.push_back(describe(*message));
    }
    return texts;
}

// For example, step "desktop session" with the one message "statistics" gives "desktop session:
// [statistics]"; with no messages it gives just "desktop session:".
std::string unexpected(const std::string& step, const std::vector<std::string>& messages)
{
    std::string text = step + ":";
    for (const std::string& message : messages)
        text += " [" + message + "]";
    return text;
}

} // namespace

std::string startDesktopSession(FakeApplication* app, base::test::TestRelay* relay,
                                TestHostPeer* desktop_host, unsigned char id_seed)
{
    std::string connection_id;
    // Sixteen consecutive byte values: seed 0x40 gives 0x40 to 0x4F. Sessions sharing a relay need
    // different seeds to get different ids.
    for (int i = 0; i < 16; ++i)
        connection_id += static_cast<char>(id_seed + i);
    const proto::ConnectionOffer offer =
        viewerOffer(relay, connection_id, proto::SESSION_TYPE_DESKTOP_MANAGE);
    // The host is accepted by the relay before the client hears of the offer, so the client finds
    // its other end already there.
    if (!desktop_host->connect(offer))
        return "the desktop host did not connect";

    app->sendSessionControl(proto::internal::ClientSessionControl::CREATE,
                            proto::SESSION_TYPE_DESKTOP_MANAGE);
    app->sendOffer(offer);
    // Three messages are consumed but only the last is compared, so the two before it may be of
    // any kind.
    std::vector<std::string> messages = nextMessages(app, 3);
    if (messages.size() != 3 ||
        messages.back() != "state 1 CONNECTION_STATE_RESPONSE_OK NET_ERROR_SUCCESS")
        return unexpected("desktop session", messages);

    desktop_host->requestConfig(proto::DESKTOP_CAPABILITIES_FILE_MANAGER);
    proto::internal::AppToClientSession config;
    config.mutable_window_to_desktop_manager()->mutable_config()->set_video_encoding(
        proto::VIDEO_ENCODING_VP8);
    // Sent without waiting for the client's "config request", which is taken from the queue just
    // below so that it cannot upset a later comparison.
    app->send(config);
    messages = nextMessages(app, 1);
    if (messages != std::vector<std::string>{"config request"})
        return unexpected("configuration request", messages);
    std::optional<proto::ClientToHost> answer = desktop_host->waitForMessage();
    if (!answer || !answer->has_config())
        return "the desktop host got no configuration";
    // Has to be taken here: left in the host's queue, it would be the message
    // startFileManagerSession() reads in place of "file_transfer".
    std::optional<proto::ClientToHost> word = desktop_host->waitForMessage();
    if (!word || !word->has_extension() || word->extension().name() != "video_received")
        return "the desktop host got no word that the viewer will report its video";
    return std::string();
}

std::string startFileManagerSession(FakeApplication* app, base::test::TestRelay* relay,
                                    TestHostPeer* desktop_host, FileHostEnd* file_host)
{
    app->sendSessionControl(proto::internal::ClientSessionControl::CREATE,
                            proto::SESSION_TYPE_FILE_TRANSFER);
    std::optional<proto::ClientToHost> request = desktop_host->waitForMessage();
    if (!request || !request->has_extension() || request->extension().name() != "file_transfer")
        return "the desktop host got no \"file_transfer\" extension";
    proto::FileManagerRequest file_manager_request;
    if (!file_manager_request.ParseFromString(request->extension().data()))
        return "the \"file_transfer\" extension holds no FileManagerRequest";

    // The client chose this connection id, so the file host can only connect after the extension
    // has been read.
    if (!file_host->connect(viewerOffer(relay, file_manager_request.connection_id(),
                                        proto::SESSION_TYPE_FILE_TRANSFER)))
        return "the file host did not connect";

    const std::vector<std::string> expected = {
        "state 4 CONNECTION_STATE_CONNECTING NET_ERROR_SUCCESS",
        "state 4 CONNECTION_STATE_CONNECTED NET_ERROR_SUCCESS",
        "state 4 CONNECTION_STATE_RESPONSE_OK NET_ERROR_SUCCESS", "file manager 0 1"};
    // States that came while the file host was connecting are still queued, so the comparison
    // starts from the first one. A timeout leaves the list short, which also counts as a mismatch.
    const std::vector<std::string> messages = nextMessages(app, expected.size());
    if (messages != expected)
        return unexpected("file manager session", messages);
    return std::string();
}

} // namespace client::test
