#ifndef CLIENT_CLIENT_FILE_MANAGER_H
#define CLIENT_CLIENT_FILE_MANAGER_H

#include "client/client.h"
#include "client/file_control.h"
#include "client/file_remover.h"
#include "client/file_transfer.h"
#include "common/file_task_consumer.h"
#include "common/file_task_producer.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace common {
class FileTaskConsumerProxy;
class FileTaskFactory;
class FileTaskProducerProxy;
class FileWorker;
} // namespace common

namespace client {

// The file-manager session (type 4): the application's two file panels, this computer's and the
// host's, on a relay connection of its own whose offer the session agent copies from the desktop
// manager's. Every order becomes file tasks: local ones run on a file worker on this thread,
// remote ones go to the host one at a time and take its replies in order. Removals and transfers
// run as a FileRemover and a FileTransfer (one of each at a time) whose reports become
// FileManagerToWindow messages; the files copied are kept for the session's figures.
//
// Lives on the main thread with everything it owns: the application's orders, the host's
// replies, the file worker's results and the transfer's stop timer all come there. Orders that
// come before the relay accepted the session are logged and dropped.
class ClientFileManager final : public Client,
                                public FileControl,
                                public FileRemover::Delegate,
                                public FileTransfer::Delegate,
                                public common::FileTaskConsumer,
                                public common::FileTaskProducer
{
public:
    ClientFileManager(std::shared_ptr<base::TaskRunner> task_runner,
                      std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy,
                      proto::internal::ClientSessionToApp* outgoing_message);
    ~ClientFileManager() final;

    // Client.
    void processIpcMsg(const google::protobuf::MessageLite& message) final;
    void collectStatistics(proto::internal::SessionStatistics* statistics) final;

    // FileControl.
    void driveList(proto::internal::FileTaskTarget target) final;
    void fileList(proto::internal::FileTaskTarget target,
                  const proto::FileListRequest& request) final;
    void createDirectory(proto::internal::FileTaskTarget target,
                         const proto::CreateDirectoryRequest& request) final;
    void rename(proto::internal::FileTaskTarget target,
                const proto::internal::RenameTaskRequest& request) final;
    void remove(proto::internal::FileTaskTarget target,
                const proto::internal::RemoveTaskRequest& request) final;
    void transfer(proto::internal::FileTaskTarget target,
                  const proto::internal::TransferTaskRequest& request) final;

    // FileRemover::Delegate.
    void onRemoveStarted() final;
    void onRemoveFinished(proto::internal::FileTaskTarget target) final;
    void onRemoveError(proto::internal::FileTaskTarget target, const std::string& path,
                       proto::FileError error_code, uint32_t actions) final;
    void onRemoveProgress(proto::internal::FileTaskTarget target, const std::string& name,
                          const std::string& path, int32_t percent) final;

    // FileTransfer::Delegate.
    void onTransferStarted(const std::string& name, const std::string& source,
                           const std::string& target, bool is_directory) final;
    void onTransferFinished() final;
    void onFolderTask(const std::string& name, const std::string& source, const std::string& target,
                      uint64_t size) final;
    void onFileTask(const std::string& name, const std::string& source,
                    const std::string& target) final;
    void onTransferProgress(uint64_t bytes, int32_t percent) final;
    void onTransferError(const FileTransfer::Error& error) final;

    // common::FileTaskConsumer.
    void doTask(std::shared_ptr<common::FileTask> task) final;

    // common::FileTaskProducer: the session's own single requests.
    void onTaskDone(std::shared_ptr<common::FileTask> task) final;

protected:
    // Client.
    void onSessionStarted() final;
    void onMessageReceived(const base::ByteArray& buffer) final;

private:
    struct TransferredFile
    {
        std::string name;
        std::string source_folder;
        std::string target_folder;
        uint64_t size = 0;
        uint64_t start_time = 0;
        uint64_t end_time = 0;
        proto::internal::SessionStatistics::File::Direction direction =
            proto::internal::SessionStatistics::File::UPLOAD;
    };

    common::FileTaskFactory* factoryFor(proto::internal::FileTaskTarget target) const;
    void onTransferTaskControl(const proto::internal::TransferTaskControl& control);
    void onRemoveTaskControl(const proto::internal::RemoveTaskControl& control);
    void onTransferItemDone();
    // Clears the outgoing message's FileManagerToWindow member and returns it, filled with
    // |type| and |status|.
    proto::internal::FileManagerToWindow* report(proto::internal::FileTaskType type,
                                                 proto::internal::FileTaskStatus status);
    void sendReport();

    std::shared_ptr<common::FileTaskConsumerProxy> consumer_proxy_;
    std::shared_ptr<common::FileTaskProducerProxy> producer_proxy_;
    std::unique_ptr<common::FileTaskFactory> local_factory_;
    std::unique_ptr<common::FileTaskFactory> remote_factory_;
    std::deque<std::shared_ptr<common::FileTask>> remote_queue_;
    std::unique_ptr<common::FileWorker> file_worker_;
    std::unique_ptr<FileRemover> remover_;
    std::unique_ptr<FileTransfer> transfer_;
    std::vector<TransferredFile> transferred_files_;

    ClientFileManager(const ClientFileManager&) = delete;
    ClientFileManager& operator=(const ClientFileManager&) = delete;
};

} // namespace client

#endif // CLIENT_CLIENT_FILE_MANAGER_H
