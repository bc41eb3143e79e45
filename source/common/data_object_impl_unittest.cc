/*
 * Tests the data object with its streams and format enumerator, and the descriptor block they rely
 * on, with test::FilePeer playing the remote side. TestDelegate passes requests to the peer,
 * answers, keeps or drops the promises according to its mode, and logs the start and end of
 * streams as text. The fixture ties peer, delegate and an object with id 77 together, so a logged
 * event reads like "start 77 0". Tests call getList() before they expect a stream from
 * getStream(), because contents are refused without a list.
 */
#include "common/data_object_impl.h"

#include "common/test/file_peer.h"
#include "common/virtual_file_formats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace common {
namespace {

using namespace base::win;

// The data object's owner as the clipboard or the drag client is: it sends the requests to the
// peer and fulfils the promises from another thread when the answers come.
class TestDelegate : public DataObjectImpl::Delegate
{
public:
    // One mode for each way a wait can end: with a value, by time-out, or early through a broken
    // promise.
    enum class Mode
    {
        ANSWER, // answered from another thread
        SILENT, // kept, never fulfilled
        DROP,   // dropped unfulfilled
    };

    explicit TestDelegate(test::FilePeer* peer) : peer_(peer) {}
    ~TestDelegate() override
    {
        // The answering threads use this delegate and its peer, so they must finish before either
        // goes. A thread still joinable when destroyed would also end the program.
        for (std::thread& thread : threads_)
            thread.join();
    }

    void onFileStreamStart(uint32_t id, uint32_t file_index) override
    {
        events.push_back("start " + std::to_string(id) + " " + std::to_string(file_index));
    }
    void onFileStreamEnd(uint32_t id, uint32_t file_index) override
    {
        events.push_back("end " + std::to_string(id) + " " + std::to_string(file_index));
    }
    void requestFormatData(uint32_t /* id */, const proto::FormatDataRequest& request,
                           std::promise<proto::FormatDataResponse> promise) override
    {
        last_format_id = request.format_id();
        // The request is captured by value: the caller's object may be gone, after a time-out for
        // example, while the thread still works on its answer.
        answer(std::move(promise), [this, request] { return peer_->answerFormatData(request); });
    }
    void requestFileContents(uint32_t /* id */, const proto::FileContentsRequest& request,
                             std::promise<proto::FileContentsResponse> promise) override
    {
        answer(std::move(promise), [this, request] { return peer_->answerFileContents(request); });
    }

    Mode mode = Mode::ANSWER;
    std::vector<std::string> events;
    uint32_t last_format_id = 0;

private:
    template <class T, class F>
    void answer(std::promise<T> promise, F make_answer)
    {
        switch (mode)
        {
            case Mode::ANSWER:
                // A promise can only be moved, so it moves into the thread's function, which is
                // mutable because set_value() changes it.
                threads_.emplace_back([promise = std::move(promise), make_answer]() mutable {
                    promise.set_value(make_answer());
                });
                break;
            case Mode::SILENT:
                // Keeping the promise alive leaves its future unready, which forces a time-out
                // instead of a broken promise. shared_ptr<void> lets one vector hold promises of
                // both answer types and still destroy each correctly.
                silent_.push_back(std::make_shared<std::promise<T>>(std::move(promise)));
                break;
            case Mode::DROP:
                // |promise| is a by-value parameter, so leaving the function destroys it and the
                // waiting side wakes with broken_promise.
                break;
        }
    }

    test::FilePeer* peer_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<void>> silent_;
};

class DataObjectImplTest : public testing::Test
{
protected:
    // attach() takes over the reference that create() returns, without adding another.
    DataObjectImplTest()
        : peer_(test::FilePeer::sampleEntries()),
          delegate_(&peer_),
          object_(ComPtr<DataObjectImpl>::attach(DataObjectImpl::create(&delegate_, 77)))
    {}

    // Runs before the members are destroyed, so whatever the object does on its last release no
    // longer reaches the delegate.
    ~DataObjectImplTest() override { object_->detach(); }

    HRESULT getList()
    {
        FORMATETC format = fileDescriptorFormat();
        STGMEDIUM medium;
        const HRESULT result = object_->GetData(&format, &medium);
        // Frees only the copy handed out. The object keeps its own block, which getStream()
        // depends on.
        releaseStgMedium(&medium);
        return result;
    }

    // The stream of file |index|, or null with the result in |result|.
    ComPtr<IStream> getStream(LONG index, HRESULT* result = nullptr)
    {
        FORMATETC format = fileContentsFormat(index);
        STGMEDIUM medium;
        const HRESULT answer = object_->GetData(&format, &medium);
        if (result)
            *result = answer;
        // After a failure the medium holds no stream, so pstm must not be read.
        if (FAILED(answer))
            return {};
        EXPECT_EQ(medium.tymed, TYMED_ISTREAM);
        // The medium's reference passes to the returned pointer, so the medium is not released
        // here as well.
        return ComPtr<IStream>::attach(medium.pstm);
    }

    // The order matters: the delegate points to the peer and the object to the delegate, and
    // members are destroyed in reverse, the object first.
    test::FilePeer peer_;
    TestDelegate delegate_;
    ComPtr<DataObjectImpl> object_;
};

uint32_t readUint32(const uint8_t* data)
{
    uint32_t value = 0;
    std::memcpy(&value, data, 4); // little-endian host
    return value;
}

// Builds one block from five descriptors, checks it at fixed byte offsets, then reads it back with
// the parser. Targets rely on this binary layout, so an offset that moves is an error even if
// builder and parser still agree.
TEST(FileGroupDescriptorTest, RecordsFollowTheLayoutByteForByte)
{
    struct Case
    {
        const char* what;
        std::string name;
        std::u16string expected_name;
        uint32_t flags;
        uint64_t write_time;
    };
    const std::string long_name(300, 'n');
    // The name field has 260 units, one of them for the closing zero, so 259 remain. In the fourth
    // case 130 letters, two characters of two units each and the first 125 of the 200 letters fill
    // them: 130 + 4 + 125 = 259.
    const Case cases[] = {
        {"plain name with write time", "dir\\file.txt", u"dir\\file.txt", 16484,
         0x01D9'0000'1234'5678},
        {"no write time", "x", u"x", 16452, 0},
        {"name cut at 259 units", long_name, std::u16string(259, u'n'), 16484, 1},
        // Two units per character beyond the basic plane: the cut counts units, and may split a
        // pair, as the system's does.
        {"units, not characters",
         std::string(130, 'a') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80" + std::string(200, 'b'),
         std::u16string(130, u'a') + u"\U0001F600\U0001F600" + std::u16string(125, u'b'), 16484, 2},
        // A zero would make "a" of it: the name is left empty, which readers refuse.
        {"name holding a zero", std::string("a\0b", 3), u"", 16484, 3},
    };

    proto::FileDescriptorList list;
    for (const Case& test_case : cases)
    {
        proto::FileDescriptor* descriptor = list.add_descriptor();
        descriptor->set_flags(test_case.flags);
        descriptor->set_attributes(0x20);
        descriptor->set_last_write_time(test_case.write_time);
        // The halves differ, so swapping them would show: together they must read back as
        // 0x1122334455667788.
        descriptor->set_file_size_high(0x11223344);
        descriptor->set_file_size_low(0x55667788);
        descriptor->set_file_name(test_case.name);
    }

    HGLOBAL block = buildFileGroupDescriptor(list);
    ASSERT_TRUE(block);
    // A 4-byte count is followed by 592 bytes per record: 4 + 5 * 592 = 2964 bytes here.
    ASSERT_EQ(globalSize(block), 4 + std::size(cases) * 592);
    const auto* data = static_cast<const uint8_t*>(globalLock(block));
    EXPECT_EQ(readUint32(data), std::size(cases));

    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].what);
        // Records follow each other without gaps: the first starts at byte 4, the second at 596.
        const uint8_t* record = data + 4 + i * 592;
        EXPECT_EQ(readUint32(record + 0), cases[i].flags);
        EXPECT_EQ(readUint32(record + 36), 0x20u);
        // The low half comes first: 0x01D9000012345678 is stored as 0x12345678 at 56 and
        // 0x01D90000 at 60.
        EXPECT_EQ(readUint32(record + 56), static_cast<uint32_t>(cases[i].write_time));
        EXPECT_EQ(readUint32(record + 60), static_cast<uint32_t>(cases[i].write_time >> 32));
        EXPECT_EQ(readUint32(record + 64), 0x11223344u);
        EXPECT_EQ(readUint32(record + 68), 0x55667788u);

        std::u16string name;
        // The name starts at byte 72 and takes 260 units of two bytes, low byte first: 72 + 520 =
        // 592, exactly the end of the record.
        for (size_t unit = 0; unit < 260; ++unit)
        {
            const auto value =
                static_cast<char16_t>(record[72 + 2 * unit] | (record[73 + 2 * unit] << 8));
            if (value == 0)
                break;
            name.push_back(value);
        }
        EXPECT_EQ(name, cases[i].expected_name);

        // Class id, icon size and place, creation and access times, and everything after the
        // name's zero stay zero.
        for (size_t offset : {4, 20, 28, 40, 48})
        {
            for (size_t byte = offset; byte < offset + 8 && byte < 36; ++byte)
                EXPECT_EQ(record[byte], 0) << "byte " << byte;
        }
        for (size_t byte = 40; byte < 56; ++byte)
            EXPECT_EQ(record[byte], 0) << "byte " << byte;
        // Even a name of 259 units leaves something to check: it ends at 72 + 518 = 590, and the
        // last two bytes are its closing zero.
        for (size_t byte = 72 + 2 * name.size(); byte < 592; ++byte)
            ASSERT_EQ(record[byte], 0) << "byte " << byte;
    }

    const auto records = parseFileGroupDescriptor(data, globalSize(block));
    ASSERT_TRUE(records);
    EXPECT_EQ((*records)[2].file_name, cases[2].expected_name);
    EXPECT_EQ((*records)[0].fileSize(), 0x1122334455667788u);
    // A block shorter than its count says is refused.
    EXPECT_FALSE(parseFileGroupDescriptor(data, globalSize(block) - 1));
    // |data| is valid only while the block is locked, so this waits until the last parse is done.
    globalUnlock(block);
    globalFree(block);
}

// Needs no answer from the peer: which formats are offered is fixed when the object is made,
// before a list is fetched.
TEST_F(DataObjectImplTest, OffersTheDescriptorAndContentsFormats)
{
    IEnumFORMATETC* raw = nullptr;
    EXPECT_EQ(object_->EnumFormatEtc(DATADIR_SET, &raw), E_NOTIMPL);
    ASSERT_EQ(object_->EnumFormatEtc(DATADIR_GET, &raw), S_OK);
    ComPtr<IEnumFORMATETC> enumerator = ComPtr<IEnumFORMATETC>::attach(raw);

    FORMATETC formats[3];
    ULONG fetched = 0;
    // Three are asked for and two exist, so Next() delivers both and says S_FALSE; S_OK would mean
    // the full number was delivered.
    EXPECT_EQ(enumerator->Next(3, formats, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(formats[0].cfFormat, registerClipboardFormat(L"FileGroupDescriptorW"));
    EXPECT_EQ(formats[0].tymed, TYMED_HGLOBAL);
    EXPECT_EQ(formats[0].lindex, -1);
    EXPECT_EQ(formats[1].cfFormat, registerClipboardFormat(L"FileContents"));
    EXPECT_EQ(formats[1].tymed, TYMED_ISTREAM);
    EXPECT_EQ(formats[1].lindex, 0);
    EXPECT_EQ(enumerator->Next(1, formats, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);

    // A clone starts where its original stands; Reset and Skip move the cursor.
    EXPECT_EQ(enumerator->Reset(), S_OK);
    EXPECT_EQ(enumerator->Skip(1), S_OK);
    IEnumFORMATETC* clone_raw = nullptr;
    ASSERT_EQ(enumerator->Clone(&clone_raw), S_OK);
    ComPtr<IEnumFORMATETC> clone = ComPtr<IEnumFORMATETC>::attach(clone_raw);
    // The clone was taken after one entry was skipped, so it delivers the second format, the
    // contents, and then has nothing left to skip.
    EXPECT_EQ(clone->Next(1, formats, nullptr), S_OK);
    EXPECT_EQ(formats[0].tymed, TYMED_ISTREAM);
    EXPECT_EQ(clone->Skip(1), S_FALSE);

    // Matching compares format, aspect and a shared medium bit, not the index.
    FORMATETC query = fileContentsFormat(5);
    EXPECT_EQ(object_->QueryGetData(&query), S_OK);
    // Contents come only as a stream, so a request for a memory block shares no medium bit with
    // the entry.
    query.tymed = TYMED_HGLOBAL;
    EXPECT_EQ(object_->QueryGetData(&query), DV_E_FORMATETC);
    EXPECT_EQ(object_->QueryGetData(nullptr), E_INVALIDARG);

    void* interface = nullptr;
    // Asynchronous mode was not switched on, so the interface is not given out and the pointer
    // must come back null.
    EXPECT_EQ(object_->QueryInterface(IID_IDataObjectAsyncCapability, &interface), E_NOINTERFACE);
    EXPECT_EQ(interface, nullptr);
    EXPECT_EQ(object_->QueryInterface(IID_IStream, &interface), E_NOINTERFACE);
    ASSERT_EQ(object_->QueryInterface(IID_IDataObject, &interface), S_OK);
    // Gives back the reference QueryInterface() added. The void pointer is cast to the interface
    // that was asked for, as it points to that base of the object.
    static_cast<IDataObject*>(interface)->Release();
}

TEST_F(DataObjectImplTest, ContentsNeedTheListAndAnIndexInsideIt)
{
    HRESULT result = S_OK;
    // No list has been fetched yet, so there is no block to check the index against.
    EXPECT_FALSE(getStream(0, &result));
    EXPECT_EQ(result, OLE_E_NOTRUNNING);

    ASSERT_EQ(getList(), S_OK);
    EXPECT_EQ(delegate_.last_format_id, registerClipboardFormat(L"FileGroupDescriptorW"));
    EXPECT_FALSE(getStream(4, &result)); // the list holds 4 entries
    EXPECT_EQ(result, E_INVALIDARG);
    EXPECT_FALSE(getStream(-1, &result));
    EXPECT_EQ(result, E_INVALIDARG);

    // While one file is read, nothing else is handed out.
    ComPtr<IStream> stream = getStream(0);
    ASSERT_TRUE(stream);
    char buffer[4];
    ULONG read = 0;
    // Having the stream does not yet block other requests; its first Read() does, by reporting the
    // start to the object.
    ASSERT_EQ(stream->Read(buffer, sizeof(buffer), &read), S_OK);
    EXPECT_FALSE(getStream(1, &result));
    EXPECT_EQ(result, DV_E_FORMATETC);
    EXPECT_EQ(getList(), DV_E_FORMATETC);
    // Its last release ends the read.
    stream.reset();
    EXPECT_TRUE(getStream(1));
    // The stream for file 1 was a temporary, released unread at the end of its statement. It
    // therefore logs an end without a start, and a delegate has to accept that.
    EXPECT_EQ(delegate_.events, (std::vector<std::string>{"start 77 0", "end 77 0", "end 77 1"}));
}

TEST_F(DataObjectImplTest, ReadsAskThePeerInRangesAndStopAtTheEnd)
{
    peer_.setEntries({{"ten", "0123456789"}});
    ASSERT_EQ(getList(), S_OK);
    ComPtr<IStream> stream = getStream(0);
    ASSERT_TRUE(stream);

    struct Step
    {
        HRESULT result;
        std::string data;
    };
    // Ten bytes read four at a time: 0 to 3, 4 to 7, then 8 and 9, then none. A read that delivers
    // less than asked returns S_FALSE, not an error.
    const Step steps[] = {{S_OK, "0123"}, {S_OK, "4567"}, {S_FALSE, "89"}, {S_FALSE, ""}};
    for (const Step& step : steps)
    {
        char buffer[4] = {};
        // Starts at a wrong value to show that Read() sets the count even when it delivers
        // nothing.
        ULONG read = 99;
        EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &read), step.result);
        EXPECT_EQ(std::string(buffer, read), step.data);
    }

    const std::vector<proto::FileContentsRequest> requests = peer_.contentsRequests();
    ASSERT_EQ(requests.size(), 3u); // none for the read at the end
    const uint64_t positions[] = {0, 4, 8};
    // The last request is cut to what is left of the file, 10 - 8 = 2 bytes, although the buffer
    // has room for 4.
    const uint32_t sizes[] = {4, 4, 2};
    for (size_t i = 0; i < requests.size(); ++i)
    {
        EXPECT_EQ(requests[i].position(), positions[i]);
        EXPECT_EQ(requests[i].size(), sizes[i]);
        EXPECT_EQ(requests[i].flags(), static_cast<uint32_t>(proto::FILECONTENTS_RANGE));
        EXPECT_EQ(requests[i].list_index(), 0);
        EXPECT_EQ(requests[i].stream_id(), requests[0].stream_id());
    }
    // The stream is still held at this point, so both ends come from reads and neither from its
    // release.
    EXPECT_EQ(delegate_.events, (std::vector<std::string>{"start 77 0", "end 77 0", "end 77 0"}));
}

TEST_F(DataObjectImplTest, SeekAndStatKeepInsideTheFile)
{
    peer_.setEntries({{"ten", "0123456789"}, {"empty", ""}});
    ASSERT_EQ(getList(), S_OK);
    ComPtr<IStream> stream = getStream(0);
    ASSERT_TRUE(stream);

    struct Case
    {
        int64_t move;
        uint32_t origin;
        HRESULT result;
        uint64_t position; // after the call
    };
    // Each case starts where the one before left off. A position must stay from 0 to 9 in this
    // file of ten bytes: from 9, a move by -10 would give -1, and position 10, the end itself, is
    // refused too. A refused seek leaves the position as it was.
    const Case cases[] = {
        {3, STREAM_SEEK_SET, S_OK, 3},     {2, STREAM_SEEK_CUR, S_OK, 5},
        {0, STREAM_SEEK_END, E_FAIL, 5},   {-1, STREAM_SEEK_END, S_OK, 9},
        {-10, STREAM_SEEK_CUR, E_FAIL, 9}, {10, STREAM_SEEK_SET, E_FAIL, 9},
        {0, 3, E_INVALIDARG, 9},
    };
    for (const Case& test_case : cases)
    {
        uint64_t position = 12345;
        EXPECT_EQ(stream->Seek(test_case.move, test_case.origin, &position), test_case.result)
            << test_case.move << " from " << test_case.origin;
        uint64_t now = 0;
        // A move by 0 from the current position reports where the stream stands without changing
        // it.
        ASSERT_EQ(stream->Seek(0, STREAM_SEEK_CUR, &now), S_OK);
        EXPECT_EQ(now, test_case.position);
    }

    STATSTG stat;
    EXPECT_EQ(stream->Stat(nullptr, STATFLAG_NONAME), STG_E_INVALIDPOINTER);
    // The default flag also asks for the stream's name, which is not provided; callers have to
    // pass STATFLAG_NONAME.
    EXPECT_EQ(stream->Stat(&stat, STATFLAG_DEFAULT), STG_E_INSUFFICIENTMEMORY);
    EXPECT_EQ(stream->Stat(&stat, 2), STG_E_INVALIDFLAG);
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.type, STGTY_STREAM);
    EXPECT_EQ(stat.cbSize, 10u);
    EXPECT_EQ(stat.grfMode, 0x80000000u);
    EXPECT_EQ(stat.grfLocksSupported, LOCK_EXCLUSIVE);
    EXPECT_EQ(stream->Write("x", 1, nullptr), E_NOTIMPL);

    // Any seek in an empty file fails.
    stream.reset();
    ComPtr<IStream> empty = getStream(1);
    ASSERT_TRUE(empty);
    // A position has to be below the size, and with a size of 0 not even position 0 is.
    EXPECT_EQ(empty->Seek(0, STREAM_SEEK_SET, nullptr), E_FAIL);
}

TEST_F(DataObjectImplTest, PeerFailuresEndTheRead)
{
    // An answer longer than asked is cut to the request, never written past the buffer.
    peer_.setEntries({{"ten", "0123456789"}});
    peer_.setAnswer(test::FilePeer::Answer::LONGER);
    ASSERT_EQ(getList(), S_OK);
    ComPtr<IStream> stream = getStream(0);
    ASSERT_TRUE(stream);
    // Twice as large as the read and filled with zeros, so bytes written past the four asked for
    // would show in the second half.
    char buffer[8] = {};
    ULONG read = 0;
    EXPECT_EQ(stream->Read(buffer, 4, &read), S_OK);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(std::string(buffer, 8), std::string("0123\0\0\0\0", 8));

    // RESULT_FAIL, a dropped promise and silence each fail the read and end it.
    const struct
    {
        const char* what;
        TestDelegate::Mode mode;
        test::FilePeer::Answer answer;
    } cases[] = {
        {"RESULT_FAIL", TestDelegate::Mode::ANSWER, test::FilePeer::Answer::FAIL},
        {"promise dropped", TestDelegate::Mode::DROP, test::FilePeer::Answer::NORMAL},
        {"no answer in time", TestDelegate::Mode::SILENT, test::FilePeer::Answer::NORMAL},
    };
    // The silent case waits out the full time for the read and again for the list; with the
    // default each wait would take 8000 ms.
    object_->setAnswerTimeout(std::chrono::milliseconds(50));
    for (const auto& test_case : cases)
    {
        SCOPED_TRACE(test_case.what);
        delegate_.mode = test_case.mode;
        peer_.setAnswer(test_case.answer);
        delegate_.events.clear();
        EXPECT_EQ(stream->Read(buffer, 4, &read), E_FAIL);
        EXPECT_EQ(read, 0u);
        // Only an end is logged in each round: the start belongs to the first read above and was
        // cleared with the events, and later reads do not report it again.
        EXPECT_EQ(delegate_.events, (std::vector<std::string>{"end 77 0"}));
        // The code tells two things apart: DV_E_FORMATETC would mean the failed read still blocks
        // the object, while OLE_E_NOTRUNNING shows that the list was asked for and failed in the
        // same way.
        EXPECT_EQ(getList(), OLE_E_NOTRUNNING);
    }
}

TEST_F(DataObjectImplTest, StreamKeepsItsDataObjectAndStopsAskingOnceDetached)
{
    peer_.setEntries({{"ten", "0123456789"}});
    ASSERT_EQ(getList(), S_OK);
    ComPtr<IStream> stream = getStream(0);
    ASSERT_TRUE(stream);

    // The owner lets go of the object: the stream still reads through it.
    DataObjectImpl* raw = object_.get();
    object_.reset();
    char buffer[4];
    ULONG read = 0;
    EXPECT_EQ(stream->Read(buffer, 4, &read), S_OK);

    // Detached, it asks nothing more.
    raw->detach();
    EXPECT_EQ(stream->Read(buffer, 4, &read), E_FAIL);
    // Only the read before detach() reached the peer; the second failed inside the object.
    EXPECT_EQ(peer_.contentsRequests().size(), 1u);
    stream.reset(); // the last reference: both go, without a call to the delegate
    // The fixture's destructor calls detach() through object_, so it must point to an object
    // again.
    object_ = ComPtr<DataObjectImpl>::attach(DataObjectImpl::create(&delegate_, 78));
}

} // namespace
} // namespace common
