#ifndef COMMON_DATA_OBJECT_IMPL_H
#define COMMON_DATA_OBJECT_IMPL_H

#include "base/win/ole_win.h"
#include "common/virtual_file_stream.h"
#include "proto/clipboard.pb.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace common {

// A data object that presents the peer's files as virtual files: "FileGroupDescriptorW" lists
// them (fetched from the peer at each request for it) and "FileContents" gives one
// VirtualFileStream per file, whose reads fetch the contents from the peer in ranges. Every
// request goes through the delegate with this object's id and blocks the calling thread until
// the peer answers or 8000 ms pass.
//
// Threads and lifetime: the object is used on the thread that made it (a thread with a window
// message loop, which it blocks while it waits); the answers arrive on another thread through the
// promises handed to the delegate. The maker holds the first reference; the object lives while
// anyone references it (its streams do too). The owner calls detach() before it goes, after
// which the object asks nothing more of anyone and answers every request with a failure.
class DataObjectImpl final : public base::win::IDataObject,
                             public base::win::IDataObjectAsyncCapability,
                             public VirtualFileStream::Delegate
{
public:
    class Delegate
    {
    public:
        // A file's contents start and stop being read.
        virtual void onFileStreamStart(uint32_t id, uint32_t file_index) = 0;
        virtual void onFileStreamEnd(uint32_t id, uint32_t file_index) = 0;
        // Send the request to the peer; fulfil |promise| with its answer, from any thread.
        // Dropping the promise unfulfilled ends the wait at once with a failure.
        virtual void requestFormatData(uint32_t id, const proto::FormatDataRequest& request,
                                       std::promise<proto::FormatDataResponse> promise) = 0;
        virtual void requestFileContents(uint32_t id, const proto::FileContentsRequest& request,
                                         std::promise<proto::FileContentsResponse> promise) = 0;

        virtual ~Delegate() = default;
    };

    // How long a request waits for the peer's answer.
    static constexpr std::chrono::milliseconds kAnswerTimeout{8000};

    // The caller takes over the first reference.
    static DataObjectImpl* create(Delegate* delegate, uint32_t id);

    // On the object's thread: no more requests reach the delegate.
    void detach() { delegate_ = nullptr; }
    uint32_t id() const { return id_; }
    // For tests of a peer that never answers.
    void setAnswerTimeout(std::chrono::milliseconds timeout) { answer_timeout_ = timeout; }

    // IUnknown: IID_IUnknown and IID_IDataObject; IID_IDataObjectAsyncCapability only in
    // asynchronous mode, which only that interface can set, so never.
    base::win::HRESULT QueryInterface(base::win::IID iid, void** object) override;
    base::win::ULONG AddRef() override;
    base::win::ULONG Release() override;

    // IDataObject.
    base::win::HRESULT GetData(base::win::FORMATETC* format, base::win::STGMEDIUM* medium) override;
    base::win::HRESULT GetDataHere(base::win::FORMATETC* format,
                                   base::win::STGMEDIUM* medium) override;
    base::win::HRESULT QueryGetData(base::win::FORMATETC* format) override;
    base::win::HRESULT GetCanonicalFormatEtc(base::win::FORMATETC* format_in,
                                             base::win::FORMATETC* format_out) override;
    base::win::HRESULT SetData(base::win::FORMATETC* format, base::win::STGMEDIUM* medium,
                               base::win::BOOL release) override;
    base::win::HRESULT EnumFormatEtc(uint32_t direction,
                                     base::win::IEnumFORMATETC** enumerator) override;
    base::win::HRESULT DAdvise(base::win::FORMATETC* format, uint32_t advf,
                               base::win::IAdviseSink* sink, uint32_t* connection) override;
    base::win::HRESULT DUnadvise(uint32_t connection) override;
    base::win::HRESULT EnumDAdvise(base::win::IEnumSTATDATA** enumerator) override;

    // IDataObjectAsyncCapability.
    base::win::HRESULT SetAsyncMode(base::win::BOOL do_op_async) override;
    base::win::HRESULT GetAsyncMode(base::win::BOOL* is_op_async) override;
    base::win::HRESULT StartOperation(base::win::IBindCtx* reserved) override;
    base::win::HRESULT InOperation(base::win::BOOL* in_async_op) override;
    base::win::HRESULT EndOperation(base::win::HRESULT result, base::win::IBindCtx* reserved,
                                    uint32_t effects) override;

    // VirtualFileStream::Delegate.
    void onReadStart(uint32_t file_index) override;
    void onReadEnd(uint32_t file_index) override;
    std::unique_ptr<std::string> readFileContents(uint32_t stream_id, uint32_t file_index,
                                                  uint64_t position, uint32_t size) override;

private:
    struct Entry
    {
        base::win::FORMATETC format;
        base::win::STGMEDIUM medium;
    };

    DataObjectImpl(Delegate* delegate, uint32_t id);
    ~DataObjectImpl() override;

    const Entry* findEntry(const base::win::FORMATETC& format) const;
    // The descriptor block from the peer's list, or null.
    base::win::HGLOBAL buildDescriptorBlock(base::win::CLIPFORMAT format);

    std::vector<std::unique_ptr<Entry>> formats_;
    base::win::HGLOBAL descriptor_block_ = nullptr;
    Delegate* delegate_;
    uint32_t id_;
    bool reading_ = false;
    bool async_mode_ = false;
    bool in_operation_ = false;
    std::atomic<uint32_t> ref_count_ = 0;
    std::chrono::milliseconds answer_timeout_ = kAnswerTimeout;
};

} // namespace common

#endif // COMMON_DATA_OBJECT_IMPL_H
