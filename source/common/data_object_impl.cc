/*
 * Serves a remote peer's file list and file contents as a data object, asking for each through the
 * delegate only when a target wants it. GetData() with the descriptor format fetches the list and
 * keeps it in descriptor_block_; with the contents format it checks the index against that block
 * and hands out a stream, so the list has to come first. The stream calls back into onReadStart(),
 * readFileContents() and onReadEnd(), and GetData() refuses everything while reading_ is set. A
 * request pairs a promise given to the delegate with a future that waitForAnswer() watches for a
 * limited time.
 */
#include "common/data_object_impl.h"

#include "common/format_etc_enumerator.h"
#include "common/virtual_file_formats.h"

namespace common {

using namespace base::win;

namespace {

// The answer behind |future| when it arrives within |timeout|; nothing on time-out or when the
// promise was dropped unfulfilled.
template <class T>
std::optional<T> waitForAnswer(std::future<T>& future, std::chrono::milliseconds timeout)
{
    // A promise destroyed without a value also makes its future ready, so a dropped request gets
    // past this at once instead of using up the timeout.
    if (future.wait_for(timeout) != std::future_status::ready)
        return std::nullopt;
    // For a dropped promise get() throws future_error (broken_promise). It becomes the same empty
    // result as a time-out, so callers have one failure to handle.
    try
    {
        return future.get();
    }
    catch (const std::future_error&)
    {
        return std::nullopt;
    }
}

} // namespace

DataObjectImpl* DataObjectImpl::create(Delegate* delegate, uint32_t id)
{
    auto* object = new DataObjectImpl(delegate, id);
    // The count starts at 0, so this makes it 1: the reference the caller must give back with
    // Release().
    object->AddRef();
    return object;
}

DataObjectImpl::DataObjectImpl(Delegate* delegate, uint32_t id) : delegate_(delegate), id_(id)
{
    // The entry's medium carries only the tymed that GetData() copies into its answer; the data
    // itself is made per request.
    auto descriptor = std::make_unique<Entry>();
    descriptor->format = fileDescriptorFormat();
    descriptor->medium.tymed = TYMED_HGLOBAL;
    formats_.push_back(std::move(descriptor));

    auto contents = std::make_unique<Entry>();
    // The 0 does not limit the entry to the first file: findEntry() ignores the index, and an
    // enumerator lists the contents format once, however many files there are.
    contents->format = fileContentsFormat(0);
    contents->medium.tymed = TYMED_ISTREAM;
    formats_.push_back(std::move(contents));
}

DataObjectImpl::~DataObjectImpl()
{
    delegate_ = nullptr;
    globalFree(descriptor_block_);
    descriptor_block_ = nullptr;
    for (auto& entry : formats_)
        releaseStgMedium(&entry->medium);
}

HRESULT DataObjectImpl::QueryInterface(IID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDataObject)
    {
        *object = static_cast<IDataObject*>(this);
        AddRef();
        return S_OK;
    }
    if (iid == IID_IDataObjectAsyncCapability && async_mode_)
    {
        *object = static_cast<IDataObjectAsyncCapability*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG DataObjectImpl::AddRef()
{
    return ref_count_.fetch_add(1) + 1;
}

ULONG DataObjectImpl::Release()
{
    // fetch_sub() returns the value before the subtraction, hence the - 1. The result is kept in a
    // local because no member may be read after the delete.
    const ULONG count = ref_count_.fetch_sub(1) - 1;
    if (count == 0)
        delete this;
    return count;
}

const DataObjectImpl::Entry* DataObjectImpl::findEntry(const FORMATETC& format) const
{
    // The index is not compared: one entry stands for the contents of every file.
    for (const auto& entry : formats_)
    {
        // tymed is a set of bits: a target that accepts several media matches when the entry's
        // medium is among them.
        if (entry->format.cfFormat == format.cfFormat &&
            entry->format.dwAspect == format.dwAspect && (entry->format.tymed & format.tymed))
        {
            return entry.get();
        }
    }
    return nullptr;
}

HRESULT DataObjectImpl::GetData(FORMATETC* format, STGMEDIUM* medium)
{
    if (!format || !medium)
        return E_INVALIDARG;

    // While a file is read the target gets nothing else, so that it finishes one file first.
    if (reading_)
        return DV_E_FORMATETC;

    const Entry* entry = findEntry(*format);
    if (!entry)
        return DV_E_FORMATETC;

    medium->tymed = entry->medium.tymed;
    // Null means that the receiver itself frees the medium, so what is handed out below must
    // belong to the receiver.
    medium->pUnkForRelease = nullptr;

    if (format->cfFormat == fileDescriptorFormat().cfFormat)
    {
        // The old block goes before the new list is asked for. After a failed request there is no
        // block, and contents requests get OLE_E_NOTRUNNING until a list arrives.
        globalFree(descriptor_block_);
        descriptor_block_ = buildDescriptorBlock(format->cfFormat);
        if (!descriptor_block_)
            return OLE_E_NOTRUNNING;
        // The target gets a copy of its own; the original stays here to check the indexes of later
        // contents requests.
        medium->hGlobal = oleDuplicateData(descriptor_block_, format->cfFormat, 0);
        return S_OK;
    }

    if (format->cfFormat == fileContentsFormat(0).cfFormat)
    {
        if (!descriptor_block_)
            return OLE_E_NOTRUNNING;

        const void* data = globalLock(descriptor_block_);
        if (!data)
        {
            globalFree(descriptor_block_);
            descriptor_block_ = nullptr;
            return E_UNEXPECTED;
        }
        const size_t size = globalSize(descriptor_block_);
        // With 4 files the indexes 0 to 3 pass, while -1 and 4 are refused. The sign is tested
        // before the cast to unsigned.
        const std::optional<uint32_t> count = fileGroupDescriptorCount(data, size);
        if (!count || format->lindex < 0 || static_cast<uint32_t>(format->lindex) >= *count)
        {
            globalUnlock(descriptor_block_);
            return E_INVALIDARG;
        }
        const std::optional<std::vector<FileDescriptorRecord>> records =
            parseFileGroupDescriptor(data, size);
        globalUnlock(descriptor_block_);
        if (!records)
            return E_UNEXPECTED;

        // This object is passed twice: as the delegate the stream reads through, and as the data
        // object whose reference keeps that delegate alive. The size is taken from the list,
        // without another request.
        medium->pstm =
            VirtualFileStream::create(this, static_cast<IDataObject*>(this), format->lindex,
                                      (*records)[static_cast<size_t>(format->lindex)].fileSize());
        return S_OK;
    }

    return E_UNEXPECTED;
}

HRESULT DataObjectImpl::GetDataHere(FORMATETC* /* format */, STGMEDIUM* /* medium */)
{
    return E_NOTIMPL;
}

HRESULT DataObjectImpl::QueryGetData(FORMATETC* format)
{
    if (!format)
        return E_INVALIDARG;
    // Compares formats only. S_OK does not promise that GetData() succeeds now: a file may be in
    // the middle of a read, or the list not fetched yet.
    return findEntry(*format) ? S_OK : DV_E_FORMATETC;
}

HRESULT DataObjectImpl::GetCanonicalFormatEtc(FORMATETC* format_in, FORMATETC* format_out)
{
    if (!format_in || !format_out)
        return E_INVALIDARG;
    *format_out = *format_in;
    // The data does not depend on a target device, so the answer is the same format without one.
    format_out->ptd = nullptr;
    return DATA_S_SAMEFORMATETC;
}

HRESULT DataObjectImpl::SetData(FORMATETC* /* format */, STGMEDIUM* /* medium */,
                                BOOL /* release */)
{
    return E_NOTIMPL;
}

HRESULT DataObjectImpl::EnumFormatEtc(uint32_t direction, IEnumFORMATETC** enumerator)
{
    if (!enumerator)
        return E_INVALIDARG;
    // SetData() takes nothing, so there are no formats to list for the other direction.
    if (direction != DATADIR_GET)
        return E_NOTIMPL;

    std::vector<FORMATETC> formats;
    formats.reserve(formats_.size());
    for (const auto& entry : formats_)
        formats.push_back(entry->format);
    *enumerator = FormatEtcEnumerator::create(formats);
    return S_OK;
}

HRESULT DataObjectImpl::DAdvise(FORMATETC* /* format */, uint32_t /* advf */,
                                IAdviseSink* /* sink */, uint32_t* /* connection */)
{
    return OLE_E_ADVISENOTSUPPORTED;
}

HRESULT DataObjectImpl::DUnadvise(uint32_t /* connection */)
{
    return OLE_E_ADVISENOTSUPPORTED;
}

HRESULT DataObjectImpl::EnumDAdvise(IEnumSTATDATA** /* enumerator */)
{
    return OLE_E_ADVISENOTSUPPORTED;
}

HRESULT DataObjectImpl::SetAsyncMode(BOOL do_op_async)
{
    async_mode_ = do_op_async != 0;
    return S_OK;
}

HRESULT DataObjectImpl::GetAsyncMode(BOOL* is_op_async)
{
    if (is_op_async)
        *is_op_async = async_mode_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT DataObjectImpl::StartOperation(IBindCtx* /* reserved */)
{
    // Only InOperation() reports this flag; it does not hold back GetData() as reading_ does.
    in_operation_ = true;
    return S_OK;
}

HRESULT DataObjectImpl::InOperation(BOOL* in_async_op)
{
    if (in_async_op)
        *in_async_op = in_operation_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT DataObjectImpl::EndOperation(HRESULT /* result */, IBindCtx* /* reserved */,
                                     uint32_t /* effects */)
{
    in_operation_ = false;
    return S_OK;
}

HGLOBAL DataObjectImpl::buildDescriptorBlock(CLIPFORMAT format)
{
    if (!delegate_)
        return nullptr;

    std::promise<proto::FormatDataResponse> promise;
    // Taken before the promise is moved to the delegate, after which this function can no longer
    // reach it.
    std::future<proto::FormatDataResponse> future = promise.get_future();
    proto::FormatDataRequest request;
    request.set_format_id(format);
    delegate_->requestFormatData(id_, request, std::move(promise));

    const std::optional<proto::FormatDataResponse> response =
        waitForAnswer(future, answer_timeout_);
    if (!response || response->result() == proto::FormatDataResponse::RESULT_FAIL)
        return nullptr;

    proto::FileDescriptorList list;
    // The answer's data is a serialized FileDescriptorList, not a finished block. Bytes that do
    // not parse give null, like a refused or missing answer.
    if (!list.ParseFromString(response->data()))
        return nullptr;
    return buildFileGroupDescriptor(list);
}

void DataObjectImpl::onReadStart(uint32_t file_index)
{
    reading_ = true;
    if (delegate_)
        delegate_->onFileStreamStart(id_, file_index);
}

void DataObjectImpl::onReadEnd(uint32_t file_index)
{
    reading_ = false;
    if (delegate_)
        delegate_->onFileStreamEnd(id_, file_index);
}

std::unique_ptr<std::string> DataObjectImpl::readFileContents(uint32_t stream_id,
                                                              uint32_t file_index,
                                                              uint64_t position, uint32_t size)
{
    if (!delegate_)
        return nullptr;

    proto::FileContentsRequest request;
    request.set_stream_id(stream_id);
    request.set_list_index(static_cast<int32_t>(file_index));
    request.set_flags(proto::FILECONTENTS_RANGE);
    request.set_position(position);
    request.set_size(size);

    std::promise<proto::FileContentsResponse> promise;
    std::future<proto::FileContentsResponse> future = promise.get_future();
    delegate_->requestFileContents(id_, request, std::move(promise));

    std::optional<proto::FileContentsResponse> response = waitForAnswer(future, answer_timeout_);
    // An empty answer counts as a failure too, so the stream gets either at least one byte or
    // null. The length is not compared with |size| here.
    if (!response || response->result() == proto::FileContentsResponse::RESULT_FAIL ||
        response->data().empty())
    {
        return nullptr;
    }
    return std::make_unique<std::string>(std::move(*response->mutable_data()));
}

} // namespace common
