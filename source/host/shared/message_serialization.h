#ifndef HOST_MESSAGE_SERIALIZATION_H
#define HOST_MESSAGE_SERIALIZATION_H

#include "base/memory/byte_array.h"

namespace google::protobuf {
class MessageLite;
} // namespace google::protobuf

namespace host {

// |message| in the standard encoding, the unit the service's pipes carry.
base::ByteArray serializeMessage(const google::protobuf::MessageLite& message);

} // namespace host

#endif // HOST_MESSAGE_SERIALIZATION_H
