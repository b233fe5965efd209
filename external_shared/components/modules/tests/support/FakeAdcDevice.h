#pragma once
// A scripted sampling device behind the driver seam, for tests that drive a
// reader without a device file: a queue of sample records and read errors,
// answers per request number, and a record of every request made.

#include "AdcDeviceFormat.h"
#include "AdcTransport.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace oxtest {

struct FakeAdcState
{
    struct Item
    {
        std::vector<unsigned char> bytes; // record images
        int error = 0;                    // a read error instead of data
    };
    struct Answer
    {
        int result = 0;                      // 0 or an error number
        std::vector<unsigned char> argument; // block of a read request
    };
    struct Request
    {
        std::uint32_t number = 0;
        std::vector<unsigned char> argument; // what a write request carried
    };

    std::mutex mutex;
    std::deque<Item> stream;
    std::map<std::uint32_t, Answer> answers; // unanswered requests succeed with zeros
    std::vector<Request> requests;

    void pushRecords(const std::vector<oxadc::SampleRecord>& records);
    void pushError(int error);
    void answer(std::uint32_t number, int result, std::vector<unsigned char> argument = {});
    void answerWords(std::uint32_t number, const std::vector<std::uint32_t>& words);
    // Requests of one number made so far.
    std::vector<Request> made(std::uint32_t number);
    int count(std::uint32_t number) { return static_cast<int>(made(number).size()); }
};

class FakeAdcDevice final : public oxadc::AdcTransport
{
public:
    explicit FakeAdcDevice(std::shared_ptr<FakeAdcState> state, const std::string& path = "fake-adc");

    Kind kind() const override { return Kind::CharDevice; }
    // No data queued: an immediate time-out (the script decides, not a clock).
    int waitReadable(int timeoutMs) override;
    ssize_t readSome(void* buffer, std::size_t bytes) override;
    int request(std::uint32_t requestNumber, void* argument) override;

private:
    std::shared_ptr<FakeAdcState> mState;
};

// Records with increasing times (1/18000 s apart) and distinct raw values.
std::vector<oxadc::SampleRecord> makeRecords(unsigned int count, std::int32_t firstSecond = 1798761570,
                                             std::uint32_t quality = 0);

} // namespace oxtest
