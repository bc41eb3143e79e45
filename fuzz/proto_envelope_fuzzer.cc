// The envelopes that peers and local processes parse, on any bytes: whatever parses serializes
// to bytes that parse again into the same message.

#include "fuzz_util.h"
#include "proto/client_ui.pb.h"
#include "proto/data_transfer.pb.h"
#include "proto/desktop.pb.h"
#include "proto/file_transfer.pb.h"
#include "proto/host_agent.pb.h"
#include "proto/host_ui.pb.h"
#include "proto/relay.pb.h"
#include "proto/task_manager.pb.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// The message type appears in no parameter, so callers have to name it. Comparing serialized bytes
// avoids needing an equality operator for each type.
template <class Message>
void roundTrip(const uint8_t* data, size_t size)
{
    Message message;
    // Refusing malformed bytes is a normal result, not a failure, so the input simply ends here.
    if (!message.ParseFromArray(data, static_cast<int>(size)))
        return;

    // Not compared with the input itself, since different bytes can decode to the same message:
    // the varint 1 may arrive as 01 or as 81 00.
    const std::string bytes = message.SerializeAsString();
    Message again;
    fuzz::expect(again.ParseFromString(bytes));
    fuzz::expect(again.SerializeAsString() == bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Without a first byte there is nothing to select by, and size - 1 would wrap round to a huge
    // length.
    if (size == 0)
        return 0;

    // The first byte picks the envelope, the rest is what arrived.
    const uint8_t* body = data + 1;
    const size_t body_size = size - 1;
    // Remainders 0 to 17 have their own case and 18 falls to the default; a first byte of 255
    // gives 8, for example. A new envelope needs both a new case and a larger divisor, and
    // changing the divisor makes saved inputs select other types.
    switch (data[0] % 19)
    {
        case 0:
            roundTrip<proto::Request>(body, body_size);
            break;
        case 1:
            roundTrip<proto::Response>(body, body_size);
            break;
        case 2:
            roundTrip<proto::HostToClient>(body, body_size);
            break;
        case 3:
            roundTrip<proto::ClientToHost>(body, body_size);
            break;
        case 4:
            roundTrip<proto::FileRequest>(body, body_size);
            break;
        case 5:
            roundTrip<proto::FileReply>(body, body_size);
            break;
        case 6:
            // Shares its short name with the message of case 2 but lives in another namespace, so
            // the qualification decides which one is parsed.
            roundTrip<proto::data_transfer::HostToClient>(body, body_size);
            break;
        case 7:
            roundTrip<proto::data_transfer::ClientToHost>(body, body_size);
            break;
        case 8:
            roundTrip<proto::internal::UiToService>(body, body_size);
            break;
        case 9:
            roundTrip<proto::internal::ServiceToUi>(body, body_size);
            break;
        case 10:
            roundTrip<proto::internal::ServiceToDesktop>(body, body_size);
            break;
        case 11:
            roundTrip<proto::internal::DesktopToService>(body, body_size);
            break;
        case 12:
            roundTrip<proto::internal::ServiceToClipboard>(body, body_size);
            break;
        case 13:
            roundTrip<proto::internal::ClipboardToService>(body, body_size);
            break;
        case 14:
            roundTrip<proto::internal::ClientToDesktopUi>(body, body_size);
            break;
        case 15:
            roundTrip<proto::task_manager::ClientToHost>(body, body_size);
            break;
        case 16:
            roundTrip<proto::task_manager::HostToClient>(body, body_size);
            break;
        case 17:
            roundTrip<proto::internal::AppToClientSession>(body, body_size);
            break;
        default:
            roundTrip<proto::internal::WindowToDesktopManager>(body, body_size);
            break;
    }
    return 0;
}
