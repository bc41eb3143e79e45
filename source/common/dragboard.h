#ifndef COMMON_DRAGBOARD_H
#define COMMON_DRAGBOARD_H

#include "proto/clipboard.pb.h"

#include <memory>
#include <string>
#include <vector>

namespace base {
class TaskRunner;
} // namespace base

namespace common {

// The viewer's end of a drag of its own files into the remote desktop. The application says which
// local files are dragged (setFiles); while the host performs the drop it asks for their
// descriptor list (folders walked) and, per listed file, its size or a range of its contents. Each
// request is answered through the delegate before the call returns, as a DragEvent with id 0.
//
// Made, used and destroyed on the owner's thread; the delegate must outlive the board.
class Dragboard
{
public:
    class Delegate
    {
    public:
        // An answer for the host.
        virtual void onDragEvent(const proto::DragEvent& event) = 0;

        virtual ~Delegate() = default;
    };

    // The board of this system.
    static std::unique_ptr<Dragboard> create(Delegate* delegate,
                                             std::shared_ptr<base::TaskRunner> task_runner);

    virtual ~Dragboard() = default;

    // The host's drag capabilities; kept, answered with nothing.
    virtual void onDragEventCapabilities(const proto::DragEventCapabilities& capabilities) = 0;
    // Answers the descriptor list of the dragged files; the request's format is not looked at.
    virtual void onFormatDataRequest(const proto::FormatDataRequest& request) = 0;
    // Answers the size or a range of one file of the last descriptor list.
    virtual void onFileContentsRequest(const proto::FileContentsRequest& request) = 0;

    // Replaces the dragged files: full local paths, UTF-8, in the application's order. The next
    // format-data request lists them.
    void setFiles(std::vector<std::string> file_names) { file_names_ = std::move(file_names); }

protected:
    Dragboard() = default;

    const std::vector<std::string>& fileNames() const { return file_names_; }

private:
    std::vector<std::string> file_names_;

    Dragboard(const Dragboard&) = delete;
    Dragboard& operator=(const Dragboard&) = delete;
};

} // namespace common

#endif // COMMON_DRAGBOARD_H
