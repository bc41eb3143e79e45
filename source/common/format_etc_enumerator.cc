/*
 * Walks a fixed list of clipboard formats for a COM caller. The constructor copies the formats it
 * is given, and Next, Skip and Reset then move one shared cursor over that list, which no method
 * alters afterwards. Lifetime follows the reference count: the Release that brings it to zero
 * deletes the object.
 */
#include "common/format_etc_enumerator.h"

namespace common {

using namespace base::win;

FormatEtcEnumerator* FormatEtcEnumerator::create(const std::vector<FORMATETC>& formats,
                                                 size_t cursor)
{
    auto* enumerator = new FormatEtcEnumerator(formats, cursor);
    // The count starts at 0, so this makes it 1; without it the caller's Release would wrap below
    // zero and never delete.
    enumerator->AddRef();
    return enumerator;
}

FormatEtcEnumerator::FormatEtcEnumerator(const std::vector<FORMATETC>& formats, size_t cursor)
    : cursor_(cursor)
{
    formats_.reserve(formats.size());
    for (const FORMATETC& format : formats)
    {
        auto owned = std::make_unique<OwnedFormat>();
        owned->format = format;
        owned->device.reset(copyTargetDevice(format.ptd));
        // Points at the copy held by device, not at the caller's memory, which may go away first.
        owned->format.ptd = owned->device.get();
        formats_.push_back(std::move(owned));
    }
}

FormatEtcEnumerator::~FormatEtcEnumerator() = default;

HRESULT FormatEtcEnumerator::QueryInterface(IID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IEnumFORMATETC)
    {
        *object = static_cast<IEnumFORMATETC*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG FormatEtcEnumerator::AddRef()
{
    return ref_count_.fetch_add(1) + 1;
}

ULONG FormatEtcEnumerator::Release()
{
    // Kept in a local because members can't be read after the delete.
    const ULONG count = ref_count_.fetch_sub(1) - 1;
    if (count == 0)
        delete this;
    return count;
}

HRESULT FormatEtcEnumerator::Next(ULONG count, FORMATETC* formats, ULONG* fetched)
{
    if (!formats && count > 0)
        return E_INVALIDARG;

    ULONG copied = 0;
    while (copied < count && cursor_ < formats_.size())
    {
        formats[copied] = formats_[cursor_]->format;
        // The assignment above copied only the pointer, which this object still owns and will
        // free.
        formats[copied].ptd = copyTargetDevice(formats_[cursor_]->format.ptd);
        ++copied;
        ++cursor_;
    }
    if (fetched)
        *fetched = copied;
    return copied == count ? S_OK : S_FALSE;
}

HRESULT FormatEtcEnumerator::Skip(ULONG count)
{
    // Not clamped: with 3 formats and the cursor at 2, Skip(1) gives S_OK and Skip(2) S_FALSE.
    cursor_ += count;
    return cursor_ > formats_.size() ? S_FALSE : S_OK;
}

HRESULT FormatEtcEnumerator::Reset()
{
    cursor_ = 0;
    return S_OK;
}

HRESULT FormatEtcEnumerator::Clone(IEnumFORMATETC** clone)
{
    if (!clone)
        return E_INVALIDARG;
    std::vector<FORMATETC> formats;
    formats.reserve(formats_.size());
    // These ptd pointers are borrowed; create copies the devices before returning.
    for (const auto& owned : formats_)
        formats.push_back(owned->format);
    *clone = create(formats, cursor_);
    return S_OK;
}

} // namespace common
