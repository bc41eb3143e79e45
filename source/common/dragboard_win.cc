/*
 * Answers the host's requests about locally dragged files from a list built when the host asks for
 * the descriptors. A format-data request walks the current file names into entries_ and sends
 * their descriptors; later contents requests pick an entry of that same list by index. The list
 * therefore has to be requested before any size or range can be served.
 */
#include "common/dragboard_win.h"

#include "base/files/file_util.h"
#include "base/logging.h"
#include "common/clipboard_file.h"

#include <algorithm>

namespace common {

std::unique_ptr<Dragboard> Dragboard::create(Delegate* delegate,
                                             std::shared_ptr<base::TaskRunner> task_runner)
{
    return std::make_unique<DragboardWin>(delegate, std::move(task_runner));
}

DragboardWin::DragboardWin(Delegate* delegate, std::shared_ptr<base::TaskRunner> task_runner)
    : delegate_(delegate), task_runner_(std::move(task_runner))
{
    LOG(INFO) << "Ctor";
}

DragboardWin::~DragboardWin() = default;

void DragboardWin::onDragEventCapabilities(const proto::DragEventCapabilities& capabilities)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    capabilities_ = capabilities.flags();
}

void DragboardWin::onFormatDataRequest(const proto::FormatDataRequest& /* request */)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Rebuilt on each request and kept, since the host's indexes count these entries, not the
    // names given to setFiles. A later setFiles leaves them unchanged until the next request.
    entries_ =
        listLocalFiles(std::vector<std::filesystem::path>(fileNames().begin(), fileNames().end()));

    proto::DragEvent event;
    event.set_id(0);
    proto::FormatDataResponse* response = event.mutable_format_data_response();
    response->set_result(proto::FormatDataResponse::RESULT_OK);
    response->set_data(fileDescriptorListOf(entries_));
    delegate_->onDragEvent(event);
}

void DragboardWin::onFileContentsRequest(const proto::FileContentsRequest& request)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    proto::DragEvent event;
    event.set_id(0);
    proto::FileContentsResponse* response = event.mutable_file_contents_response();

    // With three entries, indexes 0 to 2 pass while -1 and 3 fail; an empty list fails every
    // index.
    if (request.list_index() < 0 || static_cast<size_t>(request.list_index()) >= entries_.size())
    {
        response->set_result(proto::FileContentsResponse::RESULT_FAIL);
        delegate_->onDragEvent(event);
        return;
    }
    const LocalFile& entry = entries_[static_cast<size_t>(request.list_index())];

    switch (request.flags())
    {
        case proto::FILECONTENTS_SIZE:
            // Taken from the stored descriptor, so it agrees with the list already sent even if
            // the file has since changed on disk.
            response->set_data(fileContentsSizeData(fileSize(entry.descriptor)));
            break;

        case proto::FILECONTENTS_RANGE:
        {
            std::string data;
            // A request above kMaxRangeSize is cut to that limit and still answered as a success.
            if (!base::readFile(entry.path, &data, request.position(),
                                std::min(request.size(), kMaxRangeSize)))
            {
                response->set_result(proto::FileContentsResponse::RESULT_FAIL);
                delegate_->onDragEvent(event);
                // Leaving here keeps the code after the switch from overwriting the failure with
                // RESULT_OK.
                return;
            }
            response->set_data(std::move(data));
            break;
        }

        default:
            break;
    }
    response->set_result(proto::FileContentsResponse::RESULT_OK);
    response->set_stream_id(request.stream_id());
    delegate_->onDragEvent(event);
}

} // namespace common
