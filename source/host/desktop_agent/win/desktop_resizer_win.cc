/*
 * Switches the resolution of the machine's screens and puts them back. Building a
 * DesktopResizerWin makes one Screen for each listed id, and the Screen's constructor reads the
 * device's modes once into a map from size to mode. A later request looks up the id, then the
 * size, and hands the stored mode to the display settings call. Modes are not read again, so one
 * that appears after construction is not offered. The maps have no lock, which is why the public
 * calls and the destructor check that they run on the resizer's own thread.
 */
#include "host/desktop_agent/win/desktop_resizer_win.h"

#include "base/logging.h"
#include "host/shared/screen_capturer.h"
#include "host/desktop_agent/win/screen_capture_utils.h"

#include <ios>

namespace host {

namespace {

using base::win::DevModeWin;

// A mode without these cannot be compared with the current one.
constexpr uint32_t kRequiredFields = base::win::DM_DISPLAYORIENTATION | base::win::DM_BITSPERPEL |
                                     base::win::DM_PELSWIDTH | base::win::DM_PELSHEIGHT |
                                     base::win::DM_DISPLAYFREQUENCY;

} // namespace

DesktopResizerWin::DesktopResizerWin()
{
    ScreenCapturer::ScreenList list;
    // A failure is only logged. The resizer is still built, and a request for an id that is not in
    // the list is later turned away with a warning.
    if (!ScreenCaptureUtils::screenList(&list))
        LOG(WARNING) << "ScreenCaptureUtils::screenList failed";
    for (const ScreenCapturer::Screen& screen : list.screens)
    {
        // Checked before the Screen is made, because its constructor walks through the device's
        // modes; emplace alone would drop a repeated id only after that work was done.
        if (!screens_.contains(screen.id))
            screens_.emplace(screen.id, std::make_unique<Screen>(screen.id));
    }
}

DesktopResizerWin::~DesktopResizerWin()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    restoreAll();
}

std::vector<base::Size> DesktopResizerWin::supportedResolutions(int64_t screen_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    auto it = screens_.find(screen_id);
    if (it == screens_.end())
    {
        LOG(WARNING) << "Specified screen not found: " << screen_id;
        return {};
    }
    return it->second->supportedResolutions();
}

bool DesktopResizerWin::setResolution(int64_t screen_id, const base::Size& resolution)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    auto it = screens_.find(screen_id);
    if (it == screens_.end())
    {
        LOG(WARNING) << "Specified screen not found: " << screen_id;
        return false;
    }
    return it->second->setResolution(resolution);
}

void DesktopResizerWin::restoreResolution(int64_t screen_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    auto it = screens_.find(screen_id);
    if (it == screens_.end())
    {
        LOG(WARNING) << "Specified screen not found: " << screen_id;
        return;
    }
    it->second->restoreResolution();
}

void DesktopResizerWin::restoreAll()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    for (auto& [id, screen] : screens_)
        screen->restoreResolution();
}

DesktopResizerWin::Screen::Screen(int64_t screen_id) : screen_id_(screen_id)
{
    base::win::DisplayDeviceWin device;
    // The range is checked before the cast, which would otherwise wrap: 4294967296 would become 0
    // and select the first device.
    if (screen_id < 0 || screen_id > UINT32_MAX ||
        !base::win::enumDisplayDevicesW(static_cast<uint32_t>(screen_id), &device))
    {
        PLOG(WARNING) << "EnumDisplayDevicesW failed";
        return;
    }

    DevModeWin current;
    if (!base::win::enumDisplaySettingsExW(device.device_name, base::win::ENUM_CURRENT_SETTINGS,
                                           &current, 0))
    {
        PLOG(WARNING) << "EnumDisplaySettingsExW failed";
        return;
    }
    device_name_ = device.device_name;
    current_size_ = base::Size(static_cast<int32_t>(current.pels_width),
                               static_cast<int32_t>(current.pels_height));

    // The first index that cannot be read ends the list. Every candidate is weighed against the
    // mode that was current at construction, even if the screen is switched later.
    for (uint32_t index = 0;; ++index)
    {
        DevModeWin candidate;
        if (!base::win::enumDisplaySettingsExW(device_name_, index, &candidate, 0))
            break;
        updateBestModeForResolution(current, candidate);
    }
}

std::vector<base::Size> DesktopResizerWin::Screen::supportedResolutions() const
{
    std::vector<base::Size> sizes;
    sizes.reserve(best_modes_.size());
    // The map's order makes the list ascend by width, then by height.
    for (const auto& [size, mode] : best_modes_)
        sizes.push_back(size);
    return sizes;
}

bool DesktopResizerWin::Screen::setResolution(const base::Size& resolution)
{
    // False here means that no switch was made, not that the display refused one.
    if (resolution == current_size_)
    {
        LOG(INFO) << "Screen #" << screen_id_ << " already has specified resolution (" << resolution
                  << ")";
        return false;
    }
    auto it = best_modes_.find(resolution);
    if (it == best_modes_.end())
    {
        LOG(WARNING) << "Specified mode " << resolution << " for screen " << screen_id_
                     << " not found";
        return false;
    }
    // Flags of 0 change the mode without storing it, so restoreResolution still has the stored
    // settings to go back to.
    const int32_t result = base::win::changeDisplaySettingsExW(device_name_, &it->second, 0);
    // Every other result counts as a failure, including the positive one that asks for a restart.
    // current_size_ then keeps its old value, so the same request can be tried again.
    if (result != base::win::DISP_CHANGE_SUCCESSFUL)
    {
        LOG(WARNING) << "ChangeDisplaySettingsW failed: " << result;
        return false;
    }
    current_size_ = resolution;
    return true;
}

void DesktopResizerWin::Screen::restoreResolution()
{
    // A null mode with flags of 0 asks for the stored settings, so the Screen need not remember
    // the mode it started from.
    const int32_t result = base::win::changeDisplaySettingsExW(device_name_, nullptr, 0);
    if (result != base::win::DISP_CHANGE_SUCCESSFUL)
        LOG(WARNING) << "ChangeDisplaySettingsW failed: " << result;
}

void DesktopResizerWin::Screen::updateBestModeForResolution(const DevModeWin& current,
                                                            const DevModeWin& candidate)
{
    // Compared with the whole mask, since a test for a nonzero result would accept a mode that has
    // a width but no refresh rate.
    if ((candidate.fields & kRequiredFields) != kRequiredFields)
    {
        LOG(INFO) << "Ignoring mode " << candidate.pels_width << "x" << candidate.pels_height
                  << ": invalid fields " << std::hex << candidate.fields;
        return;
    }
    if (candidate.bits_per_pel != current.bits_per_pel)
    {
        LOG(INFO) << "Ignoring mode " << candidate.pels_width << "x" << candidate.pels_height
                  << ": mismatched BPP: expected " << current.bits_per_pel << " but got "
                  << candidate.bits_per_pel;
        return;
    }
    if (candidate.pels_width == 0 || candidate.pels_height == 0)
        return;

    const base::Size size(static_cast<int32_t>(candidate.pels_width),
                          static_cast<int32_t>(candidate.pels_height));
    auto it = best_modes_.find(size);
    if (it != best_modes_.end())
    {
        const DevModeWin& kept = it->second;
        if (kept.display_orientation == current.display_orientation &&
            candidate.display_orientation != current.display_orientation)
        {
            LOG(INFO) << "Ignoring mode " << candidate.pels_width << "x" << candidate.pels_height
                      << ": mode matching current orientation already found.";
            return;
        }
        // With a current rate of 60 Hz and equal orientations, 60 then 75 keeps 60, and 75 then 60
        // also ends with 60, because the kept 75 does not match.
        if (kept.display_frequency == current.display_frequency &&
            candidate.display_frequency != current.display_frequency)
        {
            LOG(INFO) << "Ignoring mode " << candidate.pels_width << "x" << candidate.pels_height
                      << ": mode matching current frequency already found.";
            return;
        }
    }
    // Reached for a new size and for a candidate that was not turned away, so between equally good
    // modes the later one wins: 50 then 75, with 60 current, ends with 75.
    best_modes_[size] = candidate;
}

} // namespace host
