#ifndef COMMON_DRAGBOARD_WIN_H
#define COMMON_DRAGBOARD_WIN_H

#include "base/threading/thread_checker.h"
#include "common/dragboard.h"
#include "common/local_file_list.h"

#include <cstdint>
#include <string>
#include <vector>

namespace common {

// The drag board over the local file system. The dragged files are listed as listLocalFiles()
// says (common/local_file_list.h), anew for every format-data request. Nothing stays open
// between requests.
class DragboardWin final : public Dragboard
{
public:
    // Largest data of one range answer. A relay message stops at 16 MiB, and the size is the
    // host's number: a larger request gets this much, and the host asks again for the rest.
    static constexpr uint32_t kMaxRangeSize = 8 * 1024 * 1024;

    DragboardWin(Delegate* delegate, std::shared_ptr<base::TaskRunner> task_runner);
    ~DragboardWin() final;

    // Dragboard implementation.
    void onDragEventCapabilities(const proto::DragEventCapabilities& capabilities) final;
    void onFormatDataRequest(const proto::FormatDataRequest& request) final;
    void onFileContentsRequest(const proto::FileContentsRequest& request) final;

private:
    Delegate* const delegate_;
    std::shared_ptr<base::TaskRunner> task_runner_;
    // The last descriptor list built; file-contents requests address it by index.
    std::vector<LocalFile> entries_;
    uint32_t capabilities_ = 0;

    [[no_unique_address]] base::ThreadChecker thread_checker_;
};

} // namespace common

#endif // COMMON_DRAGBOARD_WIN_H
