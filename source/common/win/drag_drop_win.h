#ifndef COMMON_WIN_DRAG_DROP_WIN_H
#define COMMON_WIN_DRAG_DROP_WIN_H

#include "base/desktop/rect.h"
#include "base/win/message_queue_win.h"
#include "base/win/ole_win.h"
#include "base/x11/connection.h"

#include <atomic>
#include <memory>
#include <string_view>

// Our stand-in for OLE drag and drop from a window of a window-message thread, over the X display
// of the process ($DISPLAY):
//
// - A window of the thread can be shown as a real top-level X window (override-redirect, so it
//   appears at once where asked and above the others, with no taskbar entry): left-button
//   presses and releases on it reach its window procedure as WM_LBUTTONDOWN and WM_LBUTTONUP,
//   through the thread's message queue (the X connection joins the thread's wait).
// - DoDragDrop is an XDND source (protocol version 5): it grabs the pointer and the keyboard,
//   follows the pointer to the XdndAware window under it, and asks the drop source whether to go
//   on at every change of the pointer or keys and every 50 ms. A drop target on X takes real
//   files (text/uri-list), not virtual ones: when the target asks for the data, the files of the
//   data object are read through its "FileGroupDescriptorW" and "FileContents" formats into a
//   fresh private folder (common/received_files.h) and their paths handed over.
//
// Everything here is used on one thread, which keeps one X connection for it.
namespace common::win {

// Shows |hwnd| (a window of the calling thread) at |rect| of the root window with the given
// class and title, on top of the others. False (with a log line) without a display.
bool showDragWindow(base::win::HWND hwnd, const base::Rect& rect, std::string_view class_name,
                    std::string_view title);
// Removes the X window of |hwnd|, when it has one.
void hideDragWindow(base::win::HWND hwnd);
// The X window of |hwnd|; 0 when it is not shown. For tests.
base::x11::XId dragWindowXId(base::win::HWND hwnd);

// Drags |data_object| until the drop source says drop or cancel, or the pointer cannot be
// grabbed. DRAGDROP_S_DROP with |effect| DROPEFFECT_COPY when a target took the drop,
// DRAGDROP_S_CANCEL with DROPEFFECT_NONE otherwise, E_UNEXPECTED when there is no display or
// the pointer is held by another client. Returns only after the target has finished with the
// data (or gave no sign of life for 30 s).
base::win::HRESULT doDragDrop(base::win::IDataObject* data_object,
                              base::win::IDropSource* drop_source, uint32_t ok_effects,
                              uint32_t* effect);

// A flag that makes every drag of the calling thread end at once (as cancelled) once it is set,
// from any thread: for an owner that goes away while its drag thread is inside doDragDrop.
std::shared_ptr<std::atomic<bool>> dragAbortFlag();

} // namespace common::win

#endif // COMMON_WIN_DRAG_DROP_WIN_H
