/*
 * Answers OLE's questions during a drag and manages the object's lifetime by an atomic reference
 * count.
 */
#include "common/drop_source_impl.h"

namespace common {

using namespace base::win;

DropSourceImpl* DropSourceImpl::create()
{
    auto* source = new DropSourceImpl();
    // The count starts at 0, so this makes it 1: the caller's reference.
    source->AddRef();
    return source;
}

HRESULT DropSourceImpl::QueryInterface(IID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDropSource)
    {
        *object = static_cast<IDropSource*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG DropSourceImpl::AddRef()
{
    return ref_count_.fetch_add(1) + 1;
}

ULONG DropSourceImpl::Release()
{
    // fetch_sub() returns the old value. The local copy is needed because members are gone after
    // the delete.
    const ULONG count = ref_count_.fetch_sub(1) - 1;
    if (count == 0)
        delete this;
    return count;
}

HRESULT DropSourceImpl::QueryContinueDrag(BOOL escape_pressed, uint32_t key_state)
{
    // Tested before the buttons, so cancelling wins over a release.
    if (escape_pressed || cancelled_)
        return DRAGDROP_S_CANCEL;
    if (key_state & (MK_LBUTTON | MK_RBUTTON))
        return S_OK;
    return DRAGDROP_S_DROP;
}

HRESULT DropSourceImpl::GiveFeedback(uint32_t /* effect */)
{
    return DRAGDROP_S_USEDEFAULTCURSORS;
}

} // namespace common
