/*
 * Encodes a protobuf message into a buffer sized by ByteSizeLong(), whose cached sizes the write
 * that follows relies on.
 */
#include "host/shared/message_serialization.h"

#include <google/protobuf/message_lite.h>

namespace host {

base::ByteArray serializeMessage(const google::protobuf::MessageLite& message)
{
    const size_t size = message.ByteSizeLong();
    base::ByteArray buffer(size);
    if (size)
        message.SerializeWithCachedSizesToArray(buffer.data());
    return buffer;
}

} // namespace host
