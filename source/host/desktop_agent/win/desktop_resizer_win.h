#ifndef HOST_WIN_DESKTOP_RESIZER_WIN_H
#define HOST_WIN_DESKTOP_RESIZER_WIN_H

#include "base/desktop/size.h"
#include "base/desktop/win/display_devices_win.h"
#include "base/threading/thread_checker.h"
#include "host/desktop_agent/desktop_resizer.h"

#include <map>
#include <memory>
#include <string>

namespace host {

// The display resizer over the display devices. It reads every screen's modes once, keeping one
// mode per resolution (where possible in the screen's current colour depth, orientation and
// refresh rate); changes are dynamic and last until restored. Destroying it puts every screen
// back to its stored settings. Lives on the capture thread.
class DesktopResizerWin final : public DesktopResizer
{
public:
    DesktopResizerWin();
    ~DesktopResizerWin() override;

    std::vector<base::Size> supportedResolutions(int64_t screen_id) override;
    bool setResolution(int64_t screen_id, const base::Size& resolution) override;
    void restoreResolution(int64_t screen_id) override;
    void restoreAll() override;

    // One screen: its device, its current size and the mode chosen for each size.
    class Screen
    {
    public:
        // Reads the device at |screen_id| and its modes; a device or mode that cannot be read
        // leaves the screen without modes.
        explicit Screen(int64_t screen_id);

        std::vector<base::Size> supportedResolutions() const;
        bool setResolution(const base::Size& resolution);
        void restoreResolution();

        // Keeps |candidate| for its size unless it has the wrong fields or colour depth, or a
        // mode already kept for that size matches |current|'s orientation (or refresh rate) and
        // |candidate| does not.
        void updateBestModeForResolution(const base::win::DevModeWin& current,
                                         const base::win::DevModeWin& candidate);

    private:
        struct SizeLess
        {
            bool operator()(const base::Size& a, const base::Size& b) const
            {
                return a.width() != b.width() ? a.width() < b.width() : a.height() < b.height();
            }
        };

        const int64_t screen_id_;
        std::wstring device_name_;
        base::Size current_size_;
        std::map<base::Size, base::win::DevModeWin, SizeLess> best_modes_;
    };

private:
    std::map<int64_t, std::unique_ptr<Screen>> screens_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    DesktopResizerWin(const DesktopResizerWin&) = delete;
    DesktopResizerWin& operator=(const DesktopResizerWin&) = delete;
};

} // namespace host

#endif // HOST_WIN_DESKTOP_RESIZER_WIN_H
