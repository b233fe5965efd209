// The simulator side of the seam against a scripted peer on a socket pair:
// framing, ordering of data, read errors and stream resets, and requests.

#include "AdcDeviceFormat.h"
#include "AdcSimProtocol.h"
#include "SimulatorSocketTransport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace oxadc;

class ScriptedPeer : public ::testing::Test
{
protected:
    int peer = -1;
    std::unique_ptr<SimulatorSocketTransport> t;

    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = fds[1];
        t = std::make_unique<SimulatorSocketTransport>("pair", fds[0]);
    }
    void TearDown() override
    {
        t.reset();
        if (peer >= 0) {
            ::close(peer);
        }
    }

    static std::vector<unsigned char> frame(std::uint32_t type, const std::vector<unsigned char>& payload)
    {
        std::vector<unsigned char> f(proto::kHeaderSize);
        putWord(f.data(), 0, type);
        putWord(f.data(), 1, static_cast<std::uint32_t>(payload.size()));
        f.resize(proto::kHeaderSize + payload.size());
        if (!payload.empty()) {
            std::memcpy(f.data() + proto::kHeaderSize, payload.data(), payload.size());
        }
        return f;
    }
    static std::vector<unsigned char> records(int first, int count)
    {
        std::vector<unsigned char> p(static_cast<std::size_t>(count) * kRecordSize);
        for (int i = 0; i < count; ++i) {
            SampleRecord r;
            r.seconds = first + i;
            encodeRecord(r, p.data() + static_cast<std::size_t>(i) * kRecordSize);
        }
        return p;
    }
    static std::vector<unsigned char> word(std::uint32_t w)
    {
        std::vector<unsigned char> p(4);
        putWord(p.data(), 0, w);
        return p;
    }
    void send(const std::vector<unsigned char>& bytes)
    {
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Reads one whole frame sent by the transport.
    std::vector<unsigned char> receive(std::uint32_t* type)
    {
        unsigned char h[proto::kHeaderSize];
        EXPECT_EQ(::recv(peer, h, sizeof h, MSG_WAITALL), static_cast<ssize_t>(sizeof h));
        *type = getWord(h, 0);
        std::vector<unsigned char> p(getWord(h, 1));
        if (!p.empty()) {
            EXPECT_EQ(::recv(peer, p.data(), p.size(), MSG_WAITALL), static_cast<ssize_t>(p.size()));
        }
        return p;
    }
    int readRecord(int* seconds)
    {
        unsigned char buf[kRecordSize];
        const int e = t->readExact(buf, sizeof buf, 200);
        if (e == 0) {
            *seconds = decodeRecord(buf).seconds;
        }
        return e;
    }
};

TEST_F(ScriptedPeer, DataErrorsAndResetsKeepTheirOrder)
{
    std::uint32_t type = 0;
    EXPECT_EQ(t->waitReadable(0), ETIMEDOUT);
    receive(&type);
    EXPECT_EQ(type, proto::kSubscribe); // the first wait subscribes

    // A data frame split at an odd byte, a read error, two records that a
    // stream reset then drops, and the new stream.
    std::vector<unsigned char> stream = frame(proto::kData, records(100, 2));
    const auto error = frame(proto::kReadError, word(EFBIG));
    stream.insert(stream.end(), error.begin(), error.end());
    const auto late = frame(proto::kData, records(200, 2));
    const auto reset = frame(proto::kStreamReset, {});
    const auto fresh = frame(proto::kData, records(300, 1));
    send(std::vector<unsigned char>(stream.begin(), stream.begin() + 37));
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        send(std::vector<unsigned char>(stream.begin() + 37, stream.end()));
    });
    int s = 0;
    EXPECT_EQ(readRecord(&s), 0);
    EXPECT_EQ(s, 100);
    EXPECT_EQ(readRecord(&s), 0);
    EXPECT_EQ(s, 101);
    rest.join();
    // A read error ahead: nothing is at hand for a read.
    EXPECT_EQ(t->readyBytes(), 0u);
    EXPECT_EQ(readRecord(&s), EFBIG);
    EXPECT_EQ(readRecord(&s), ETIMEDOUT);

    std::vector<unsigned char> after = late;
    after.insert(after.end(), reset.begin(), reset.end());
    after.insert(after.end(), fresh.begin(), fresh.end());
    send(after);
    EXPECT_EQ(readRecord(&s), 0);
    EXPECT_EQ(s, 300);
}

TEST_F(ScriptedPeer, RequestsAreMatchedBySequenceAcrossInterleavedData)
{
    std::thread simulator([&] {
        std::uint32_t type = 0;
        const auto req = receive(&type);
        ASSERT_EQ(type, proto::kRequest);
        ASSERT_EQ(req.size(), 8u + 4u);
        EXPECT_EQ(getWord(req.data(), 0), kReqQualityFlags);
        EXPECT_EQ(getWord(req.data() + 8, 0), 0xABCDu);
        const std::uint32_t seq = getWord(req.data(), 1);
        // A stale answer, data, then the answer.
        std::vector<unsigned char> stale(12);
        putWord(stale.data(), 0, kReqQualityFlags);
        putWord(stale.data(), 1, seq + 100);
        putWord(stale.data(), 2, EINVAL);
        std::vector<unsigned char> ok(12);
        putWord(ok.data(), 0, kReqQualityFlags);
        putWord(ok.data(), 1, seq);
        putWord(ok.data(), 2, 0);
        auto bytes = frame(proto::kResponse, stale);
        const auto data = frame(proto::kData, records(7, 1));
        const auto answer = frame(proto::kResponse, ok);
        bytes.insert(bytes.end(), data.begin(), data.end());
        bytes.insert(bytes.end(), answer.begin(), answer.end());
        send(bytes);

        const auto req2 = receive(&type);
        ASSERT_EQ(req2.size(), 8u); // read requests carry no argument
        EXPECT_EQ(getWord(req2.data(), 0), kReqPeripheral);
        std::vector<unsigned char> block(12 + 16);
        putWord(block.data(), 0, kReqPeripheral);
        putWord(block.data(), 1, getWord(req2.data(), 1));
        putWord(block.data(), 2, 0);
        putWord(block.data(), 3, 1992032);
        send(frame(proto::kResponse, block));

        receive(&type);
        std::vector<unsigned char> refused(12);
        putWord(refused.data(), 0, kReqDigitalOut);
        putWord(refused.data(), 1, 3);
        putWord(refused.data(), 2, EINVAL);
        send(frame(proto::kResponse, refused));
    });
    std::uint32_t flags = 0xABCD;
    EXPECT_EQ(t->request(kReqQualityFlags, &flags), 0);
    std::uint32_t peri[4] = {9, 9, 9, 9};
    EXPECT_EQ(t->request(kReqPeripheral, peri), 0);
    EXPECT_EQ(peri[0], 1992032u);
    std::uint32_t out = 5;
    EXPECT_EQ(t->request(kReqDigitalOut, &out), EINVAL);
    EXPECT_EQ(errno, EINVAL);
    simulator.join();
    // The data that came with the answer is kept for the reader.
    int s = 0;
    EXPECT_EQ(readRecord(&s), 0);
    EXPECT_EQ(s, 7);
}

TEST_F(ScriptedPeer, RegisterReadsAreAnsweredFromTheLastRegistersFrame)
{
    auto registers = [](std::uint32_t period, std::int32_t sumsSeconds) {
        std::vector<unsigned char> p(proto::kRegistersSize);
        putWord(p.data(), 0, period);
        putWord(p.data(), 1, 1700000000u);
        putWord(p.data(), 3, period + 1);
        SampleRecord sums;
        sums.seconds = sumsSeconds;
        sums.values[7] = 77;
        encodeRecord(sums, p.data() + proto::kRegistersPeripheralSize);
        return p;
    };
    std::uint32_t type = 0;
    EXPECT_EQ(t->waitReadable(0), ETIMEDOUT);
    receive(&type);
    ASSERT_EQ(type, proto::kSubscribe);

    // Two registers frames around data: the later one counts; the data is
    // read as sent.
    std::vector<unsigned char> bytes = frame(proto::kRegisters, registers(2000000, 10));
    const auto data = frame(proto::kData, records(40, 2));
    const auto later = frame(proto::kRegisters, registers(1999000, 11));
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.insert(bytes.end(), later.begin(), later.end());
    send(bytes);
    int s = 0;
    ASSERT_EQ(readRecord(&s), 0);
    EXPECT_EQ(s, 40);
    // The second record came with the first: at hand without waiting.
    EXPECT_EQ(t->readyBytes(), kRecordSize);

    std::uint32_t peri[4] = {};
    EXPECT_EQ(t->request(kReqPeripheral, peri), 0);
    EXPECT_EQ(peri[0], 1999000u);
    EXPECT_EQ(peri[1], 1700000000u);
    EXPECT_EQ(peri[2], 0u);
    EXPECT_EQ(peri[3], 1999001u);
    unsigned char image[kRecordSize] = {};
    EXPECT_EQ(t->request(kReqSquareSums, image), 0);
    const SampleRecord sums = decodeRecord(image);
    EXPECT_EQ(sums.seconds, 11);
    EXPECT_EQ(sums.values[7], 77);
    ASSERT_EQ(readRecord(&s), 0);
    EXPECT_EQ(s, 41);

    // Any other request still goes to the simulator: the next frame the
    // peer sees is that request, not one for the registers.
    std::thread simulator([&] {
        std::uint32_t kind = 0;
        const auto req = receive(&kind);
        ASSERT_EQ(kind, proto::kRequest);
        EXPECT_EQ(getWord(req.data(), 0), kReqDigitalIn);
        std::vector<unsigned char> answer(12 + 16);
        putWord(answer.data(), 0, kReqDigitalIn);
        putWord(answer.data(), 1, getWord(req.data(), 1));
        putWord(answer.data(), 3, 5);
        send(frame(proto::kResponse, answer));
    });
    std::uint32_t digi[4] = {};
    EXPECT_EQ(t->request(kReqDigitalIn, digi), 0);
    EXPECT_EQ(digi[0], 5u);
    simulator.join();
}

// A request that timed out is over: its answer, when it comes after all,
// is not kept (before or during the next request), and the next request
// gets its own answer.
TEST_F(ScriptedPeer, TheLateAnswerOfATimedOutRequestIsDropped)
{
    t->setRequestTimeout(50);
    auto answer = [](std::uint32_t number, std::uint32_t sequence, std::uint32_t result) {
        std::vector<unsigned char> p(12);
        putWord(p.data(), 0, number);
        putWord(p.data(), 1, sequence);
        putWord(p.data(), 2, result);
        return frame(proto::kResponse, p);
    };
    std::uint32_t type = 0;
    std::uint32_t flags = 1;
    EXPECT_EQ(t->request(kReqQualityFlags, &flags), ETIMEDOUT);
    const std::uint32_t first = getWord(receive(&type).data(), 1);
    ASSERT_EQ(type, proto::kRequest);

    // The late answer, with data behind it so that its arrival can be
    // waited for.
    std::vector<unsigned char> bytes = answer(kReqQualityFlags, first, EINVAL);
    const auto data = frame(proto::kData, records(5, 1));
    bytes.insert(bytes.end(), data.begin(), data.end());
    send(bytes);
    int s = 0;
    ASSERT_EQ(readRecord(&s), 0);
    EXPECT_EQ(s, 5);
    EXPECT_EQ(t->heldResponses(), 0u);
    receive(&type);
    ASSERT_EQ(type, proto::kSubscribe); // sent by the read

    // Sent again, answered once more late (during the next request) and
    // then in time.
    t->setRequestTimeout(SimulatorSocketTransport::kRequestTimeoutMs);
    std::thread simulator([&] {
        std::uint32_t kind = 0;
        const std::uint32_t second = getWord(receive(&kind).data(), 1);
        EXPECT_NE(second, first);
        std::vector<unsigned char> both = answer(kReqQualityFlags, first, EINVAL);
        const auto ok = answer(kReqQualityFlags, second, 0);
        both.insert(both.end(), ok.begin(), ok.end());
        send(both);
    });
    EXPECT_EQ(t->request(kReqQualityFlags, &flags), 0);
    simulator.join();
    EXPECT_EQ(t->heldResponses(), 0u);
}

// A connection that makes requests only and watches the registers: the
// register reads are answered from the last registers frame, without an
// exchange; before the first one they are ordinary requests.
TEST_F(ScriptedPeer, AWatcherAnswersRegisterReadsFromTheRegistersFrames)
{
    t->watchRegisters();
    std::uint32_t type = 0;
    receive(&type);
    ASSERT_EQ(type, proto::kWatchRegisters);

    std::thread simulator([&] {
        std::uint32_t kind = 0;
        const auto req = receive(&kind);
        ASSERT_EQ(kind, proto::kRequest);
        EXPECT_EQ(getWord(req.data(), 0), kReqPeripheral);
        std::vector<unsigned char> answer(12 + 16);
        putWord(answer.data(), 0, kReqPeripheral);
        putWord(answer.data(), 1, getWord(req.data(), 1));
        putWord(answer.data(), 3, 2000000);
        send(frame(proto::kResponse, answer));
    });
    std::uint32_t peri[4] = {};
    EXPECT_EQ(t->request(kReqPeripheral, peri), 0);
    simulator.join();
    EXPECT_EQ(peri[0], 2000000u) << "no registers yet: asked";

    for (const std::uint32_t period : {1999000u, 2001000u}) {
        SCOPED_TRACE(period);
        std::vector<unsigned char> registers(proto::kRegistersSize);
        putWord(registers.data(), 0, period);
        send(frame(proto::kRegisters, registers));
        EXPECT_EQ(t->request(kReqPeripheral, peri), 0);
        EXPECT_EQ(peri[0], period);
    }
    // Nothing was sent for those reads, and no sample stream was asked for.
    ::shutdown(peer, SHUT_WR);
    t.reset();
    unsigned char rest[64];
    EXPECT_EQ(::recv(peer, rest, sizeof rest, MSG_WAITALL), 0);
}

// A peer that takes the requests and never answers: the termination ends a
// request waiting for its answer, and a later one is not sent at all, so a
// stopping reader does not wait out the time-out of each request.
TEST_F(ScriptedPeer, TheTerminationEndsRequestsToAPeerThatDoesNotAnswer)
{
    // Far longer than any test may take: only the termination ends the wait.
    t->setRequestTimeout(600000);
    std::uint32_t flags = 1;
    int waiting = -1;
    std::thread reader([&] { waiting = t->request(kReqQualityFlags, &flags); });
    std::uint32_t type = 0;
    receive(&type);
    ASSERT_EQ(type, proto::kRequest) << "the request reached the peer";
    t->sendTerm();
    reader.join();
    EXPECT_EQ(waiting, EINTR);

    const struct
    {
        const char* name;
        std::uint32_t request;
    } cases[] = {{"a write request", kReqQualityFlags}, {"a read request", kReqDigitalIn}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char block[16] = {1};
        EXPECT_EQ(t->request(c.request, block), EINTR);
    }
    // Nothing more was sent after the first request.
    ::shutdown(peer, SHUT_WR);
    t.reset();
    unsigned char rest[64];
    EXPECT_EQ(::recv(peer, rest, sizeof rest, MSG_WAITALL), 0);
}

// The wait for samples is the receive itself: frames that carry no samples
// do not end it before its time-out, samples do, and the termination ends
// a wait without limit.
TEST_F(ScriptedPeer, AWaitForSamplesEndsWithSamplesItsTimeOutOrTheTermination)
{
    std::uint32_t type = 0;
    EXPECT_EQ(t->waitReadable(0), ETIMEDOUT);
    receive(&type);
    ASSERT_EQ(type, proto::kSubscribe);

    std::vector<unsigned char> registers(proto::kRegistersSize, 0);
    putWord(registers.data(), 0, 2000000);
    send(frame(proto::kRegisters, registers));
    const auto begin = std::chrono::steady_clock::now();
    unsigned char buf[kRecordSize];
    EXPECT_EQ(t->readExact(buf, sizeof buf, 150), ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(150));
    std::uint32_t peri[4] = {};
    EXPECT_EQ(t->request(kReqPeripheral, peri), 0);
    EXPECT_EQ(peri[0], 2000000u) << "the frame that came during the wait was taken";

    // Registers, then samples, while a reader waits without limit.
    int result = -1;
    int seconds = 0;
    std::thread reader([&] {
        result = t->readExact(buf, sizeof buf, -1);
        seconds = decodeRecord(buf).seconds;
    });
    putWord(registers.data(), 0, 1999000);
    send(frame(proto::kRegisters, registers));
    send(frame(proto::kData, records(500, 1)));
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seconds, 500);

    std::thread blocked([&] { result = t->readExact(buf, sizeof buf, -1); });
    t->sendTerm();
    blocked.join();
    EXPECT_EQ(result, EINTR);
    EXPECT_EQ(t->waitReadable(1000), EINTR);
}

TEST_F(ScriptedPeer, APeerThatIsNoSimulatorEndsTheStream)
{
    std::vector<unsigned char> bogus(proto::kHeaderSize);
    putWord(bogus.data(), 0, proto::kData);
    putWord(bogus.data(), 1, 0x7FFFFFFF);
    send(bogus);
    unsigned char buf[kRecordSize];
    EXPECT_EQ(t->readExact(buf, sizeof buf, 500), EIO);
    std::uint32_t flags = 1;
    EXPECT_EQ(t->request(kReqQualityFlags, &flags), ENODEV);
}

TEST_F(ScriptedPeer, AClosedPeerIsAGoneDeviceForRequestsAndReads)
{
    ::close(peer);
    peer = -1;
    std::uint32_t flags = 1;
    const int e = t->request(kReqQualityFlags, &flags);
    EXPECT_EQ(e, ENODEV);
    unsigned char buf[kRecordSize];
    EXPECT_EQ(t->readExact(buf, sizeof buf, 200), ENODEV);
    // Every later read says so again, at once.
    EXPECT_EQ(t->waitReadable(200), 0);
    EXPECT_EQ(t->readSome(buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENODEV);
}

// A watcher's registers that came just before the peer closed answer the
// next read; the read after it finds the connection closed.
TEST_F(ScriptedPeer, AWatcherReadsTheLastRegistersOnceAfterThePeerClosed)
{
    t->watchRegisters();
    std::uint32_t type = 0;
    receive(&type);
    ASSERT_EQ(type, proto::kWatchRegisters);
    std::vector<unsigned char> registers(proto::kRegistersSize);
    putWord(registers.data(), 0, 1999000u);
    send(frame(proto::kRegisters, registers));
    ::close(peer);
    peer = -1;
    std::uint32_t peri[4] = {};
    EXPECT_EQ(t->request(kReqPeripheral, peri), 0);
    EXPECT_EQ(peri[0], 1999000u);
    EXPECT_EQ(t->request(kReqPeripheral, peri), ENODEV);
    unsigned char sums[proto::kRegistersSize - proto::kRegistersPeripheralSize] = {};
    EXPECT_EQ(t->request(kReqSquareSums, sums), ENODEV);
}

TEST_F(ScriptedPeer, WhatCameBeforeThePeerClosedIsReadFirst)
{
    std::uint32_t type = 0;
    EXPECT_EQ(t->waitReadable(0), ETIMEDOUT);
    receive(&type);
    ASSERT_EQ(type, proto::kSubscribe);
    std::vector<unsigned char> stream = frame(proto::kData, records(7, 2));
    const auto error = frame(proto::kReadError, word(EIO));
    stream.insert(stream.end(), error.begin(), error.end());
    const auto more = frame(proto::kData, records(9, 1));
    stream.insert(stream.end(), more.begin(), more.end());
    send(stream);
    ::close(peer);
    peer = -1;
    const int expected[][2] = {{0, 7}, {0, 8}, {EIO, 0}, {0, 9}, {ENODEV, 0}, {ENODEV, 0}};
    for (const auto& e : expected) {
        int s = 0;
        EXPECT_EQ(readRecord(&s), e[0]);
        if (e[0] == 0) {
            EXPECT_EQ(s, e[1]);
        }
    }
}

} // namespace
