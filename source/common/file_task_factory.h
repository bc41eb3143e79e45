// Makes the file tasks of one side (this computer or the peer) for one producer.

#ifndef COMMON_FILE_TASK_FACTORY_H
#define COMMON_FILE_TASK_FACTORY_H

#include <cstdint>
#include <memory>
#include <string>

#include "proto/client_ui.pb.h"
#include "proto/file_transfer.pb.h"

namespace common {

class FileTask;
class FileTaskProducerProxy;

// Each operation makes a new task whose request has exactly one member set; the task's reply goes
// to the producer behind the proxy. The factory keeps no state beyond the two given here, so it
// may be used on any thread.
class FileTaskFactory
{
public:
    FileTaskFactory(std::shared_ptr<FileTaskProducerProxy> producer_proxy,
                    proto::internal::FileTaskTarget target);
    ~FileTaskFactory();

    std::shared_ptr<FileTask> driveList();
    std::shared_ptr<FileTask> fileList(const std::string& path);
    std::shared_ptr<FileTask> createDirectory(const std::string& path);
    std::shared_ptr<FileTask> rename(const std::string& old_path, const std::string& new_path);
    std::shared_ptr<FileTask> remove(const std::string& path);
    std::shared_ptr<FileTask> download(const std::string& path);
    std::shared_ptr<FileTask> upload(const std::string& path, bool overwrite);
    // |flags|: proto::FilePacketRequest::NO_FLAGS or CANCEL.
    std::shared_ptr<FileTask> packetRequest(uint32_t flags);
    std::shared_ptr<FileTask> packet(const proto::FilePacket& packet);

    proto::internal::FileTaskTarget target() const { return target_; }

private:
    std::shared_ptr<FileTask> makeTask(std::unique_ptr<proto::FileRequest> request);

    std::shared_ptr<FileTaskProducerProxy> producer_proxy_;
    const proto::internal::FileTaskTarget target_;

    FileTaskFactory(const FileTaskFactory&) = delete;
    FileTaskFactory& operator=(const FileTaskFactory&) = delete;
};

} // namespace common

#endif // COMMON_FILE_TASK_FACTORY_H
