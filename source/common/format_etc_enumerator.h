#ifndef COMMON_FORMAT_ETC_ENUMERATOR_H
#define COMMON_FORMAT_ETC_ENUMERATOR_H

#include "base/win/ole_win.h"

#include <atomic>
#include <memory>
#include <vector>

namespace common {

// Lists copies of a data object's formats (IEnumFORMATETC). Each format's target device is a
// copy of its own. Reference counts may be touched from any thread; the rest is used on one.
class FormatEtcEnumerator final : public base::win::IEnumFORMATETC
{
public:
    // Holds one reference, which the caller takes over.
    static FormatEtcEnumerator* create(const std::vector<base::win::FORMATETC>& formats,
                                       size_t cursor = 0);

    base::win::HRESULT QueryInterface(base::win::IID iid, void** object) override;
    base::win::ULONG AddRef() override;
    base::win::ULONG Release() override;

    // S_OK when all |count| were copied, S_FALSE when the list ended first. A copied format's
    // target device is memory from coTaskMemAlloc for the caller to free.
    base::win::HRESULT Next(base::win::ULONG count, base::win::FORMATETC* formats,
                            base::win::ULONG* fetched) override;
    // S_FALSE when the cursor now lies beyond the list.
    base::win::HRESULT Skip(base::win::ULONG count) override;
    base::win::HRESULT Reset() override;
    // A new enumerator with the same formats and cursor.
    base::win::HRESULT Clone(base::win::IEnumFORMATETC** clone) override;

private:
    struct TargetDeviceFree
    {
        void operator()(base::win::DVTARGETDEVICE* device) const
        {
            base::win::coTaskMemFree(device);
        }
    };
    struct OwnedFormat
    {
        base::win::FORMATETC format;
        std::unique_ptr<base::win::DVTARGETDEVICE, TargetDeviceFree> device;
    };

    FormatEtcEnumerator(const std::vector<base::win::FORMATETC>& formats, size_t cursor);
    ~FormatEtcEnumerator() override;

    std::vector<std::unique_ptr<OwnedFormat>> formats_;
    size_t cursor_;
    std::atomic<uint32_t> ref_count_ = 0;
};

} // namespace common

#endif // COMMON_FORMAT_ETC_ENUMERATOR_H
