/*
 * Plays a scripted stream and scripted request answers to a reader, without ever waiting for data.
 * The test and the device share one FakeAdcState, and its mutex guards the stream, the answers and
 * the request log, so both sides may run on different threads. Reads consume the stream from the
 * front, while answers stay in place and serve repeated requests. waitReadable() and request()
 * return the error number itself; readSome() returns -1 and leaves the number in errno.
 */
#include "FakeAdcDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace oxtest {

// Each call queues one item, and a read never joins two items. An empty list queues an item
// without bytes, which gives one read of 0.
void FakeAdcState::pushRecords(const std::vector<oxadc::SampleRecord>& records)
{
    Item item;
    item.bytes.resize(records.size() * oxadc::kRecordSize);
    for (std::size_t i = 0; i < records.size(); ++i) {
        oxadc::encodeRecord(records[i], item.bytes.data() + i * oxadc::kRecordSize);
    }
    std::lock_guard<std::mutex> lock(mutex);
    stream.push_back(std::move(item));
}

// The error must not be 0, because readSome() takes an item with error 0 as data.
void FakeAdcState::pushError(int error)
{
    Item item;
    item.error = error;
    std::lock_guard<std::mutex> lock(mutex);
    stream.push_back(std::move(item));
}

void FakeAdcState::answer(std::uint32_t number, int result, std::vector<unsigned char> argument)
{
    std::lock_guard<std::mutex> lock(mutex);
    answers[number] = Answer{result, std::move(argument)};
}

void FakeAdcState::answerWords(std::uint32_t number, const std::vector<std::uint32_t>& words)
{
    std::vector<unsigned char> block(words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        oxadc::putWord(block.data(), static_cast<int>(i), words[i]);
    }
    // answer() takes the lock itself; holding the non-recursive mutex here would deadlock.
    answer(number, 0, std::move(block));
}

std::vector<FakeAdcState::Request> FakeAdcState::made(std::uint32_t number)
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Request> out;
    for (const Request& r : requests) {
        if (r.number == number) {
            out.push_back(r);
        }
    }
    return out;
}

FakeAdcDevice::FakeAdcDevice(std::shared_ptr<FakeAdcState> state, const std::string& path)
    : AdcTransport(path)
    , mState(std::move(state))
{
}

int FakeAdcDevice::waitReadable(int /*timeoutMs*/)
{
    // Termination is checked first, so it wins over data still queued. A queued error counts as
    // readable and shows up in readSome().
    if (terminated()) {
        errno = EINTR;
        return EINTR;
    }
    std::lock_guard<std::mutex> lock(mState->mutex);
    if (mState->stream.empty()) {
        errno = ETIMEDOUT;
        return ETIMEDOUT;
    }
    return 0;
}

ssize_t FakeAdcDevice::readSome(void* buffer, std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    if (mState->stream.empty()) {
        errno = EAGAIN;
        return -1;
    }
    FakeAdcState::Item& item = mState->stream.front();
    if (item.error != 0) {
        const int e = item.error;
        mState->stream.pop_front();
        // The number was copied out because pop_front() destroys the item, and errno is set last
        // so that freeing memory cannot change it.
        errno = e;
        return -1;
    }
    // A read may end inside a record: an item of 100 bytes read with a 64-byte buffer gives 64,
    // then 36.
    const std::size_t take = std::min(bytes, item.bytes.size());
    std::memcpy(buffer, item.bytes.data(), take);
    item.bytes.erase(item.bytes.begin(), item.bytes.begin() + static_cast<long>(take));
    if (item.bytes.empty()) {
        mState->stream.pop_front();
    }
    return static_cast<ssize_t>(take);
}

int FakeAdcDevice::request(std::uint32_t requestNumber, void* argument)
{
    const oxadc::Direction dir = oxadc::requestDirection(requestNumber);
    const std::size_t size = oxadc::requestSize(requestNumber);
    std::lock_guard<std::mutex> lock(mState->mutex);
    FakeAdcState::Request made;
    made.number = requestNumber;
    if (dir == oxadc::Direction::Write && argument != nullptr) {
        const unsigned char* a = static_cast<const unsigned char*>(argument);
        made.argument.assign(a, a + size);
    }
    // Logged before the number is checked, so unknown and failing requests appear in made() too.
    mState->requests.push_back(std::move(made));
    if (!oxadc::isKnownRequest(requestNumber)) {
        errno = ENOTTY;
        return ENOTTY;
    }
    const auto it = mState->answers.find(requestNumber);
    const int result = it != mState->answers.end() ? it->second.result : 0;
    if (result == 0 && dir == oxadc::Direction::Read && argument != nullptr) {
        // Zeros first, so a short answer leaves a defined rest: 8 answered bytes for a 16-byte
        // block leave 8 zeros. A longer answer is cut to the block, and a failing one leaves the
        // block untouched.
        std::memset(argument, 0, size);
        if (it != mState->answers.end()) {
            std::memcpy(argument, it->second.argument.data(), std::min(size, it->second.argument.size()));
        }
    }
    errno = result;
    return result;
}

std::vector<oxadc::SampleRecord> makeRecords(unsigned int count, std::int32_t firstSecond, std::uint32_t quality)
{
    std::vector<oxadc::SampleRecord> out(count);
    for (unsigned int i = 0; i < count; ++i) {
        // Computed from the index, so rounding does not add up: i = 1 gives 55555 ns, i = 18000
        // exactly one second. The product needs 64 bits from i = 5 on.
        const long long ns = static_cast<long long>(i) * 1000000000LL / 18000;
        out[i].seconds = firstSecond + static_cast<std::int32_t>(ns / 1000000000LL);
        out[i].nanoseconds = static_cast<std::int32_t>(ns % 1000000000LL);
        out[i].quality = quality;
        out[i].event = i == 0 ? oxadc::kEventPeriodMark : 0;
        for (int c = 0; c < oxadc::kChannels; ++c) {
            // The cast comes before the subtraction so that results can be negative: channel 2 of
            // record 3 gives 203 - 350 = -147. Values repeat across records: channel 0 of record
            // 100 equals channel 1 of record 0.
            out[i].values[c] = static_cast<std::int32_t>(100 * c + i) - 350;
        }
    }
    return out;
}

} // namespace oxtest
