#ifndef COMMON_DRAGBOARD_WIN_H
#define COMMON_DRAGBOARD_WIN_H

#include "common/dragboard.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace common {

// The drag board over the local file system. A dragged item is named by its own name and
// everything inside a dragged folder by the folder's name and its path below, parts joined with
// "\" as the host expects. Folders are walked depth first, each entry before its contents, in
// name order; links to folders are listed but not walked. Nothing stays open between requests.
//
// A path that cannot be read is left out with everything inside it, and the rest is still listed:
// building the list never fails as a whole.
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
    struct Entry
    {
        std::filesystem::path path;
        proto::FileDescriptor descriptor;
    };

    void addPath(const std::string& file_name);
    void addFolderContents(const std::filesystem::path& folder, const std::string& relative_name);
    // False when |path| cannot be opened or described; nothing is added then.
    bool addEntry(const std::filesystem::path& path, const std::string& relative_name);

    Delegate* const delegate_;
    std::shared_ptr<base::TaskRunner> task_runner_;
    // The last descriptor list built; file-contents requests address it by index.
    std::vector<Entry> entries_;
    uint32_t capabilities_ = 0;
};

} // namespace common

#endif // COMMON_DRAGBOARD_WIN_H
