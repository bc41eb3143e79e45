/*
 * Presents one remote file of known size as a COM stream. Each Read turns the current position
 * into a request to the delegate, copies the answer into the caller's buffer and moves the
 * position on, while Seek only moves it. Around the requests the stream tells the delegate when
 * reading starts and ends, and its reference count decides when the last of these notices goes
 * out. An end can be reported more than once, for instance by a short read and again by the last
 * release, so the delegate has to bear repeats.
 */
#include "common/virtual_file_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace common {

using namespace base::win;

namespace {

// The access-mode word that Stat reports for these streams.
constexpr uint32_t kStreamAccessMode = 0x80000000;

} // namespace

VirtualFileStream* VirtualFileStream::create(Delegate* delegate, IUnknown* owner,
                                             int32_t file_index, uint64_t size)
{
    auto* stream = new VirtualFileStream(delegate, owner, file_index, size);
    // The count starts at 0, so this makes it 1, the reference that the caller gets.
    stream->AddRef();
    return stream;
}

VirtualFileStream::VirtualFileStream(Delegate* delegate, IUnknown* owner, int32_t file_index,
                                     uint64_t size)
    : delegate_(delegate),
      owner_(owner),
      file_index_(file_index),
      // The low 32 bits of the steady clock in nanoseconds name the stream to the peer.
      stream_id_(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count())),
      size_(size)
{}

VirtualFileStream::~VirtualFileStream() = default;

HRESULT VirtualFileStream::QueryInterface(IID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IStream || iid == IID_ISequentialStream)
    {
        *object = static_cast<IStream*>(this);
        // The pointer handed out counts as a new reference, which the caller has to release.
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG VirtualFileStream::AddRef()
{
    return ref_count_.fetch_add(1) + 1;
}

ULONG VirtualFileStream::Release()
{
    // fetch_sub returns the value before the change, so exactly one thread sees the count reach 0
    // and deletes the stream.
    const ULONG count = ref_count_.fetch_sub(1) - 1;
    if (count == 0)
    {
        // Must come before the delete: that drops the reference to the owner, and the delegate may
        // go with it.
        if (delegate_)
            delegate_->onReadEnd(static_cast<uint32_t>(file_index_));
        delete this;
    }
    return count;
}

HRESULT VirtualFileStream::Read(void* buffer, ULONG count, ULONG* read)
{
    if (!buffer || !read)
        return E_INVALIDARG;
    *read = 0;

    if (!delegate_)
        return E_FAIL;

    const auto file_index = static_cast<uint32_t>(file_index_);
    // The position decides, not a flag: a Read after seeking back to 0 reports a start again. An
    // empty file reports its start here and its end just below.
    if (position_ == 0)
        delegate_->onReadStart(file_index);

    if (position_ >= size_)
    {
        delegate_->onReadEnd(file_index);
        return S_FALSE;
    }

    // Never asks past the end: with size 1000, position 900 and count 200, it asks for 100. The
    // smaller value is at most count, so it fits 32 bits.
    const auto asked = static_cast<uint32_t>(std::min<uint64_t>(count, size_ - position_));
    std::unique_ptr<std::string> data =
        delegate_->readFileContents(stream_id_, file_index, position_, asked);
    if (!data)
    {
        // The position stays where it was, and the count given back is still 0.
        delegate_->onReadEnd(file_index);
        return E_FAIL;
    }

    // A peer that answers more than it was asked for is cut to the request: the buffer holds no
    // more, and the bytes beyond belong to the next request.
    const size_t length = std::min<size_t>(data->size(), asked);
    std::memcpy(buffer, data->data(), length);
    *read = static_cast<ULONG>(length);
    position_ += length;
    // Compared with what the caller wanted, not with what was asked of the peer, so the 100 bytes
    // of that example return S_FALSE with the data. A Read of exactly 100 there returns S_OK, and
    // the next one finds the end with 0 bytes.
    if (length < count)
    {
        delegate_->onReadEnd(file_index);
        return S_FALSE;
    }
    return S_OK;
}

HRESULT VirtualFileStream::Write(const void* /* buffer */, ULONG /* count */, ULONG* /* written */)
{
    return E_NOTIMPL;
}

HRESULT VirtualFileStream::Seek(int64_t move, uint32_t origin, uint64_t* new_position)
{
    uint64_t base_position = 0;
    switch (origin)
    {
        case STREAM_SEEK_SET:
            base_position = 0;
            break;
        case STREAM_SEEK_CUR:
            base_position = position_;
            break;
        case STREAM_SEEK_END:
            base_position = size_;
            break;
        default:
            return E_INVALIDARG;
    }

    // Unsigned arithmetic: a target before the start wraps to a huge number and fails below.
    const uint64_t target = base_position + static_cast<uint64_t>(move);
    // On failure neither the position nor the caller's variable changes. With a size of 0 no
    // target passes, not even 0.
    if (target >= size_)
        return E_FAIL;

    position_ = target;
    if (new_position)
        *new_position = target;
    return S_OK;
}

HRESULT VirtualFileStream::SetSize(uint64_t /* new_size */)
{
    return E_NOTIMPL;
}

HRESULT VirtualFileStream::CopyTo(IStream* /* stream */, uint64_t /* count */, uint64_t* /* read */,
                                  uint64_t* /* written */)
{
    return E_NOTIMPL;
}

HRESULT VirtualFileStream::Commit(uint32_t /* flags */)
{
    return E_NOTIMPL;
}

HRESULT VirtualFileStream::Revert()
{
    return E_NOTIMPL;
}

HRESULT VirtualFileStream::LockRegion(uint64_t /* offset */, uint64_t /* count */,
                                      uint32_t /* lock_type */)
{
    return E_NOTIMPL;
}

HRESULT VirtualFileStream::UnlockRegion(uint64_t /* offset */, uint64_t /* count */,
                                        uint32_t /* lock_type */)
{
    return E_NOTIMPL;
}

HRESULT VirtualFileStream::Stat(STATSTG* stat, uint32_t flag)
{
    // The structure is reset before the flag is looked at, so it holds default values when the
    // flag is refused.
    if (!stat)
        return STG_E_INVALIDPOINTER;
    *stat = STATSTG();

    // The default flag asks for the name as well, which this stream cannot supply; callers have to
    // pass STATFLAG_NONAME to learn the size.
    if (flag == STATFLAG_DEFAULT)
        return STG_E_INSUFFICIENTMEMORY;
    if (flag != STATFLAG_NONAME)
        return STG_E_INVALIDFLAG;

    stat->type = STGTY_STREAM;
    // The size given at creation, not a count of bytes received.
    stat->cbSize = size_;
    stat->grfMode = kStreamAccessMode;
    stat->grfLocksSupported = LOCK_EXCLUSIVE;
    stat->grfStateBits = 0;
    return S_OK;
}

HRESULT VirtualFileStream::Clone(IStream** /* clone */)
{
    return E_NOTIMPL;
}

} // namespace common
