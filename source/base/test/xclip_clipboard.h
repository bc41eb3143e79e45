#ifndef BASE_TEST_XCLIP_CLIPBOARD_H
#define BASE_TEST_XCLIP_CLIPBOARD_H

#include "base/test/scratch_dir.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace base::test {

class TestProcess;

// Another application on the clipboard of an X server (a private Xvfb), played by xclip: it
// copies, keeping the clipboard until another application takes it, and pastes.
//
// Used on one thread; paste() may also run on another thread while that one runs its loop, as
// it touches nothing of the object but the display's name.
class XclipClipboard
{
public:
    explicit XclipClipboard(std::string display_name);
    // Ends the applications that still hold copies.
    ~XclipClipboard();

    // An application copies |contents| as |target| (xclip's own target when empty) and holds
    // the clipboard until another one takes it or this object ends; false when xclip did not
    // start.
    [[nodiscard]] bool copy(const std::string& contents, const std::string& target = {});

    // What an application pastes as |target| (xclip's own target when empty); nothing when the
    // paste fails.
    std::optional<std::string> paste(const std::string& target = {}) const;

private:
    const std::string display_name_;
    ScratchDir scratch_;
    std::vector<std::unique_ptr<TestProcess>> owners_;

    XclipClipboard(const XclipClipboard&) = delete;
    XclipClipboard& operator=(const XclipClipboard&) = delete;
};

} // namespace base::test

#endif // BASE_TEST_XCLIP_CLIPBOARD_H
