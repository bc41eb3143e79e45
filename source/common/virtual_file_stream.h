#ifndef COMMON_VIRTUAL_FILE_STREAM_H
#define COMMON_VIRTUAL_FILE_STREAM_H

#include "base/win/ole_win.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace common {

// The stream over one file of the peer (the "FileContents" of a data object): reads ask the
// delegate for the bytes at the stream's position and wait for them. Only Read, Seek and Stat do
// anything. Made by its data object, which it keeps alive: every reference to a stream is also a
// reference to its data object, so a stream never calls into a data object that has gone. Used on
// the data object's thread; the reference count may be touched from any thread.
class VirtualFileStream final : public base::win::IStream
{
public:
    // What a stream asks of its data object.
    class Delegate
    {
    public:
        // The read of |file_index| starts (first Read at position 0) and ends (end of the file, a
        // short read, a failure or the stream's last release).
        virtual void onReadStart(uint32_t file_index) = 0;
        virtual void onReadEnd(uint32_t file_index) = 0;
        // The bytes from |position| on, at most |size| of them asked for; null when there are
        // none. Blocks until the peer answers or gives up.
        virtual std::unique_ptr<std::string> readFileContents(uint32_t stream_id,
                                                              uint32_t file_index,
                                                              uint64_t position, uint32_t size) = 0;

    protected:
        virtual ~Delegate() = default;
    };

    // Holds one reference, which the caller takes over. |owner| is the data object behind
    // |delegate|; the stream holds a reference to it until its own last release.
    static VirtualFileStream* create(Delegate* delegate, base::win::IUnknown* owner,
                                     int32_t file_index, uint64_t size);

    uint32_t streamId() const { return stream_id_; }
    uint64_t position() const { return position_; }

    // IUnknown: IID_IUnknown, IID_IStream and IID_ISequentialStream.
    base::win::HRESULT QueryInterface(base::win::IID iid, void** object) override;
    base::win::ULONG AddRef() override;
    // The last release ends a read in progress (onReadEnd) before the stream goes.
    base::win::ULONG Release() override;

    base::win::HRESULT Read(void* buffer, base::win::ULONG count, base::win::ULONG* read) override;
    base::win::HRESULT Write(const void* buffer, base::win::ULONG count,
                             base::win::ULONG* written) override;
    // A target at or beyond the size fails (E_FAIL), the very end included.
    base::win::HRESULT Seek(int64_t move, uint32_t origin, uint64_t* new_position) override;
    base::win::HRESULT SetSize(uint64_t new_size) override;
    base::win::HRESULT CopyTo(base::win::IStream* stream, uint64_t count, uint64_t* read,
                              uint64_t* written) override;
    base::win::HRESULT Commit(uint32_t flags) override;
    base::win::HRESULT Revert() override;
    base::win::HRESULT LockRegion(uint64_t offset, uint64_t count, uint32_t lock_type) override;
    base::win::HRESULT UnlockRegion(uint64_t offset, uint64_t count, uint32_t lock_type) override;
    // STATFLAG_NONAME only: there is no name to hand out.
    base::win::HRESULT Stat(base::win::STATSTG* stat, uint32_t flag) override;
    base::win::HRESULT Clone(base::win::IStream** clone) override;

private:
    VirtualFileStream(Delegate* delegate, base::win::IUnknown* owner, int32_t file_index,
                      uint64_t size);
    ~VirtualFileStream() override;

    Delegate* delegate_;
    base::win::ComPtr<base::win::IUnknown> owner_;
    int32_t file_index_;
    uint32_t stream_id_;
    std::atomic<uint32_t> ref_count_ = 0;
    uint64_t size_;
    uint64_t position_ = 0;
};

} // namespace common

#endif // COMMON_VIRTUAL_FILE_STREAM_H
