#ifndef BASE_WIN_OLE_WIN_H
#define BASE_WIN_OLE_WIN_H

#include "base/win/com_result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// Our stand-in for the OLE data-transfer interfaces: the same objects and calls (data objects,
// format enumerators, streams, drop sources) as plain C++ abstract classes with the reference
// counting of COM, movable memory blocks for HGLOBAL, and the process's table of registered
// clipboard formats. There is no OLE runtime: objects are called directly, on the thread that
// their owner says. Codes and constants carry the values Windows gives them, so the callers'
// logic and their tests read as they would there. Drag and drop itself (DoDragDrop) goes out
// through XDND: see common/win/drag_drop_win.h.
namespace base::win {

using ULONG = uint32_t;
using LONG = int32_t;
using BOOL = int32_t;
using CLIPFORMAT = uint16_t;

// Interface identifiers, in place of the GUIDs that name them on Windows.
enum class IID
{
    UNKNOWN,
    DATA_OBJECT,
    DATA_OBJECT_ASYNC_CAPABILITY,
    ENUM_FORMATETC,
    SEQUENTIAL_STREAM,
    STREAM,
    DROP_SOURCE,
};

inline constexpr IID IID_IUnknown = IID::UNKNOWN;
inline constexpr IID IID_IDataObject = IID::DATA_OBJECT;
inline constexpr IID IID_IDataObjectAsyncCapability = IID::DATA_OBJECT_ASYNC_CAPABILITY;
inline constexpr IID IID_IEnumFORMATETC = IID::ENUM_FORMATETC;
inline constexpr IID IID_ISequentialStream = IID::SEQUENTIAL_STREAM;
inline constexpr IID IID_IStream = IID::STREAM;
inline constexpr IID IID_IDropSource = IID::DROP_SOURCE;

// Results of the data-transfer interfaces.
inline constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = static_cast<HRESULT>(0x80040003);
inline constexpr HRESULT OLE_E_NOTRUNNING = static_cast<HRESULT>(0x80040005);
inline constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064);
inline constexpr HRESULT DATA_S_SAMEFORMATETC = static_cast<HRESULT>(0x00040130);
inline constexpr HRESULT STG_E_INSUFFICIENTMEMORY = static_cast<HRESULT>(0x80030008);
inline constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009);
inline constexpr HRESULT STG_E_INVALIDFLAG = static_cast<HRESULT>(0x800300FF);
inline constexpr HRESULT DRAGDROP_S_DROP = static_cast<HRESULT>(0x00040100);
inline constexpr HRESULT DRAGDROP_S_CANCEL = static_cast<HRESULT>(0x00040101);
inline constexpr HRESULT DRAGDROP_S_USEDEFAULTCURSORS = static_cast<HRESULT>(0x00040102);

// Storage medium kinds (bits).
inline constexpr uint32_t TYMED_NULL = 0;
inline constexpr uint32_t TYMED_HGLOBAL = 1;
inline constexpr uint32_t TYMED_FILE = 2;
inline constexpr uint32_t TYMED_ISTREAM = 4;
inline constexpr uint32_t TYMED_ISTORAGE = 8;

inline constexpr uint32_t DVASPECT_CONTENT = 1;

inline constexpr uint32_t DATADIR_GET = 1;
inline constexpr uint32_t DATADIR_SET = 2;

inline constexpr uint32_t STREAM_SEEK_SET = 0;
inline constexpr uint32_t STREAM_SEEK_CUR = 1;
inline constexpr uint32_t STREAM_SEEK_END = 2;

inline constexpr uint32_t STATFLAG_DEFAULT = 0;
inline constexpr uint32_t STATFLAG_NONAME = 1;
inline constexpr uint32_t STGTY_STREAM = 2;
inline constexpr uint32_t LOCK_EXCLUSIVE = 2;

inline constexpr BOOL VARIANT_TRUE = -1;
inline constexpr BOOL VARIANT_FALSE = 0;

inline constexpr uint32_t DROPEFFECT_NONE = 0;
inline constexpr uint32_t DROPEFFECT_COPY = 1;
inline constexpr uint32_t DROPEFFECT_MOVE = 2;
inline constexpr uint32_t DROPEFFECT_LINK = 4;

// Key state bits that QueryContinueDrag receives.
inline constexpr uint32_t MK_LBUTTON = 0x0001;
inline constexpr uint32_t MK_RBUTTON = 0x0002;
inline constexpr uint32_t MK_SHIFT = 0x0004;
inline constexpr uint32_t MK_CONTROL = 0x0008;
inline constexpr uint32_t MK_MBUTTON = 0x0010;

inline constexpr uint32_t GMEM_MOVEABLE = 0x0002;
inline constexpr uint32_t GMEM_ZEROINIT = 0x0040;

// A movable memory block (HGLOBAL): made by globalAlloc, read and written between globalLock and
// globalUnlock, freed by globalFree. Any thread may use a block, one at a time.
struct GlobalBlock;
using HGLOBAL = GlobalBlock*;

// Null (last error ENOMEM) when the size cannot be had. Blocks are zeroed whatever the flags.
HGLOBAL globalAlloc(uint32_t flags, size_t size);
// The block's bytes, null for a null block. Every lock is paired with an unlock.
void* globalLock(HGLOBAL block);
// False when the block is no longer locked afterwards (as the system answers).
bool globalUnlock(HGLOBAL block);
size_t globalSize(HGLOBAL block);
// Null: freed. A null block is ignored.
HGLOBAL globalFree(HGLOBAL block);

// Memory handed across an interface for the receiver to free (target devices in FORMATETC).
void* coTaskMemAlloc(size_t size);
void coTaskMemFree(void* memory);

// A target device description: |tdSize| bytes in all, this header included.
struct DVTARGETDEVICE
{
    uint32_t tdSize;
    uint16_t tdDriverNameOffset;
    uint16_t tdDeviceNameOffset;
    uint16_t tdPortNameOffset;
    uint16_t tdExtDevmodeOffset;
    uint8_t tdData[1];
};

struct FORMATETC
{
    CLIPFORMAT cfFormat = 0;
    DVTARGETDEVICE* ptd = nullptr;
    uint32_t dwAspect = DVASPECT_CONTENT;
    LONG lindex = -1;
    uint32_t tymed = TYMED_NULL;
};

// A copy of |device| in memory from coTaskMemAlloc; null for null.
DVTARGETDEVICE* copyTargetDevice(const DVTARGETDEVICE* device);

struct STATSTG
{
    char16_t* pwcsName = nullptr;
    uint32_t type = 0;
    uint64_t cbSize = 0;
    uint64_t mtime = 0;
    uint64_t ctime = 0;
    uint64_t atime = 0;
    uint32_t grfMode = 0;
    uint32_t grfLocksSupported = 0;
    uint8_t clsid[16] = {};
    uint32_t grfStateBits = 0;
    uint32_t reserved = 0;
};

// The base of every interface: reference counting and interface lookup. An object is deleted by
// its last Release; its maker holds the first reference.
class IUnknown
{
public:
    virtual HRESULT QueryInterface(IID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

class IStream;

struct STGMEDIUM
{
    uint32_t tymed = TYMED_NULL;
    union
    {
        HGLOBAL hGlobal;
        IStream* pstm;
    };
    IUnknown* pUnkForRelease = nullptr;

    STGMEDIUM() : hGlobal(nullptr) {}
};

// Frees what the medium holds (by its tymed) and releases pUnkForRelease; leaves it empty.
void releaseStgMedium(STGMEDIUM* medium);

// A copy of |source| (a new block of the same bytes); null for a null source or no memory.
HGLOBAL oleDuplicateData(HGLOBAL source, CLIPFORMAT format, uint32_t flags);

class IEnumFORMATETC : public IUnknown
{
public:
    virtual HRESULT Next(ULONG count, FORMATETC* formats, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumFORMATETC** clone) = 0;
};

// Advise sinks are never supported here; the types exist for the signatures.
class IAdviseSink;
class IEnumSTATDATA;
class IBindCtx;

class IDataObject : public IUnknown
{
public:
    virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT QueryGetData(FORMATETC* format) = 0;
    virtual HRESULT GetCanonicalFormatEtc(FORMATETC* format_in, FORMATETC* format_out) = 0;
    virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
    virtual HRESULT EnumFormatEtc(uint32_t direction, IEnumFORMATETC** enumerator) = 0;
    virtual HRESULT DAdvise(FORMATETC* format, uint32_t advf, IAdviseSink* sink,
                            uint32_t* connection) = 0;
    virtual HRESULT DUnadvise(uint32_t connection) = 0;
    virtual HRESULT EnumDAdvise(IEnumSTATDATA** enumerator) = 0;
};

class IDataObjectAsyncCapability : public IUnknown
{
public:
    virtual HRESULT SetAsyncMode(BOOL do_op_async) = 0;
    virtual HRESULT GetAsyncMode(BOOL* is_op_async) = 0;
    virtual HRESULT StartOperation(IBindCtx* reserved) = 0;
    virtual HRESULT InOperation(BOOL* in_async_op) = 0;
    virtual HRESULT EndOperation(HRESULT result, IBindCtx* reserved, uint32_t effects) = 0;
};

class ISequentialStream : public IUnknown
{
public:
    virtual HRESULT Read(void* buffer, ULONG count, ULONG* read) = 0;
    virtual HRESULT Write(const void* buffer, ULONG count, ULONG* written) = 0;
};

class IStream : public ISequentialStream
{
public:
    virtual HRESULT Seek(int64_t move, uint32_t origin, uint64_t* new_position) = 0;
    virtual HRESULT SetSize(uint64_t new_size) = 0;
    virtual HRESULT CopyTo(IStream* stream, uint64_t count, uint64_t* read, uint64_t* written) = 0;
    virtual HRESULT Commit(uint32_t flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(uint64_t offset, uint64_t count, uint32_t lock_type) = 0;
    virtual HRESULT UnlockRegion(uint64_t offset, uint64_t count, uint32_t lock_type) = 0;
    virtual HRESULT Stat(STATSTG* stat, uint32_t flag) = 0;
    virtual HRESULT Clone(IStream** clone) = 0;
};

class IDropSource : public IUnknown
{
public:
    virtual HRESULT QueryContinueDrag(BOOL escape_pressed, uint32_t key_state) = 0;
    virtual HRESULT GiveFeedback(uint32_t effect) = 0;
};

// Holds one reference to a COM object; copies add references, destruction releases.
template <class T>
class ComPtr
{
public:
    ComPtr() = default;
    // Takes a reference of its own.
    explicit ComPtr(T* object) : object_(object)
    {
        if (object_)
            object_->AddRef();
    }
    ComPtr(const ComPtr& other) : ComPtr(other.object_) {}
    ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes over a reference the caller already holds (a fresh object's first one).
    static ComPtr attach(T* object)
    {
        ComPtr result;
        result.object_ = object;
        return result;
    }

    void reset()
    {
        if (T* object = std::exchange(object_, nullptr))
            object->Release();
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// The process-wide table of registered clipboard formats: a name (compared without regard to
// ASCII case) gets the same id, from 0xC000 on, every time in the process. 0 for an empty name.
uint32_t registerClipboardFormat(std::wstring_view name);
// The name of a registered format; empty for an id never registered.
std::wstring clipboardFormatName(uint32_t format);

} // namespace base::win

#endif // BASE_WIN_OLE_WIN_H
