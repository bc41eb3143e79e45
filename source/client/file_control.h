// The file orders of the desktop application, one operation each.

#ifndef CLIENT_FILE_CONTROL_H
#define CLIENT_FILE_CONTROL_H

#include "proto/client_ui.pb.h"
#include "proto/file_transfer.pb.h"

namespace client {

// |target| names the side the order concerns; for a transfer the side the files are copied from.
class FileControl
{
public:
    virtual ~FileControl() = default;

    virtual void driveList(proto::internal::FileTaskTarget target) = 0;
    virtual void fileList(proto::internal::FileTaskTarget target,
                          const proto::FileListRequest& request) = 0;
    virtual void createDirectory(proto::internal::FileTaskTarget target,
                                 const proto::CreateDirectoryRequest& request) = 0;
    virtual void rename(proto::internal::FileTaskTarget target,
                        const proto::internal::RenameTaskRequest& request) = 0;
    virtual void remove(proto::internal::FileTaskTarget target,
                        const proto::internal::RemoveTaskRequest& request) = 0;
    virtual void transfer(proto::internal::FileTaskTarget target,
                          const proto::internal::TransferTaskRequest& request) = 0;
};

} // namespace client

#endif // CLIENT_FILE_CONTROL_H
