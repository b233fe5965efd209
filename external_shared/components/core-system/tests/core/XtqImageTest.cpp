/*
 * Checks the byte forms of the record kinds against byte strings built by hand. A table of cases
 * pairs a maker for a filled record, a maker for an empty one of the same shape, and the expected
 * bytes; one test runs it through toBuffer and fromBuffer, another through toFile and fromFile.
 * Both write, compare, read back into the empty record and write again, so something lost while
 * reading shows as a difference in the second output. Further tests cover sizes, unusual input,
 * null positions and files that are missing or too short.
 */
#include "Rms1_2Xtq.h"
#include "ScopeBuffer.h"
#include "XtqTypes.h"

#include "OxTestSupport.h"
#include "TimeUtils.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

typedef std::vector<unsigned char> ByteVector;

// Little-endian bytes spelled out value by value, independent of how the
// records copy them.
struct Bytes
{
    // Bytes in the order they were appended. The methods return the object itself, so a case is
    // written as one chain that ends in .b.
    ByteVector b;

    // Keeps the low 8 bits of v. The file form of bool values needs it, with one byte for each
    // value.
    Bytes& u8(unsigned v)
    {
        b.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    // The low byte goes first: 0xABCD is appended as CD AB.
    Bytes& u16(std::uint16_t v)
    {
        for (int i = 0; i < 2; ++i) {
            b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
        return *this;
    }
    // Shifts by 0, 8, 16 and 24 bits, so 0x64 becomes 64 00 00 00 whatever the byte order of the
    // machine.
    Bytes& u32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
        return *this;
    }
    // The cast to unsigned wraps modulo 2^32, so -1 becomes FF FF FF FF and -2 becomes FE FF FF
    // FF.
    Bytes& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    Bytes& u64(std::uint64_t v)
    {
        for (int i = 0; i < 8; ++i) {
            b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
        return *this;
    }
    Bytes& f32(float f)
    {
        // Copies the bit pattern instead of converting the number: 1.0f is 0x3F800000 and comes
        // out as 00 00 80 3F. A cast would give 1.
        std::uint32_t u = 0;
        std::memcpy(&u, &f, 4);
        return u32(u);
    }
    Bytes& f64(double d)
    {
        std::uint64_t u = 0;
        std::memcpy(&u, &d, 8);
        return u64(u);
    }
    // The 12 bytes that start the image of a record with a status: seconds, nanoseconds, flag
    // word. An extended status puts only its flag word here.
    Bytes& head(std::int32_t seconds, std::int32_t nanoseconds, Quality quality)
    {
        return i32(seconds).i32(nanoseconds).u32(quality);
    }
    Bytes& zeros(size_t n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }
};

// One row of the table that the image test and the file test share. A new record kind is covered
// by both once it has a row here.
struct ImageCase
{
    // Goes into the failure trace and into the names of the files. The file test also compares it
    // with "ScopeBuffer" and "Rms1_2Xtq", so those two texts must stay as they are.
    const char* kind;
    // Builds a new record at each call. The file test calls it twice and compares the timestamps,
    // so a maker has to use fixed times and not the clock.
    std::function<XtqPointer()> make;
    // A record of the same shape to read the bytes back into.
    std::function<XtqPointer()> blank;
    // What toBuffer must write, byte for byte, and also what fromBuffer is given to read.
    ByteVector image;
    // The file form, where it differs from the image.
    ByteVector file;
};

// A scope record with three points set, the rest staying zero: the first point of channel 0, the
// last one of channel 3 and an early one of the last channel. A mistake in the channel stride or
// in the order of the loops would move at least one of them. scopeImage must name the same points.
std::shared_ptr<ScopeBuffer> filledScope()
{
    auto s = ScopeBuffer::create(timespec{1700000000, 123}, QualityFlags::SnapShot);
    // The end time differs from the start time in its nanoseconds, 20000123 against 123, so mixing
    // up the two would show.
    s->setEndTimestamp(1700000000L, 20000123L);
    s->setNumberOfSamples(3);
    s->getValuePointer(0)[0] = 1.0f;
    s->getValuePointer(3)[719] = -4.5f;
    s->getValuePointer(7)[2] = 8.25f;
    return s;
}

// The image that belongs to filledScope: 24 bytes in front, then 8 channels of 720 floats, one
// whole channel after the other. That is 24 + 8 * 720 * 4 = 23064 bytes.
ByteVector scopeImage()
{
    Bytes b;
    // The head takes bytes 0 to 11, the end time bytes 12 to 19 and the number of samples bytes 20
    // to 23. The test with too many samples patches the count at that offset.
    b.head(1700000000, 123, QualityFlags::SnapShot).i32(1700000000).i32(20000123).u32(3);
    // The full 720 points of each channel are written although the count says 3, so the size of
    // the image does not depend on the count.
    for (int channel = 0; channel < 8; ++channel) {
        for (int i = 0; i < 720; ++i) {
            float v = 0.0f;
            if (channel == 0 && i == 0) {
                v = 1.0f;
            } else if (channel == 3 && i == 719) {
                v = -4.5f;
            } else if (channel == 7 && i == 2) {
                v = 8.25f;
            }
            b.f32(v);
        }
    }
    return b.b;
}

// Expected bytes are spelled out here and not taken from a record, so an error made alike in
// writing and reading is still found. An empty last member means that the file form equals the
// image.
std::vector<ImageCase> imageCases()
{
    std::vector<ImageCase> cases;
    // The head is written with plain u32 calls here: 100 seconds is 0x64. With two floats the
    // image has 12 + 2 * 4 = 20 bytes.
    cases.push_back({"Vtq",
                     [] {
                         auto r = Vtq::create(2, 100L, 5L, 0x10);
                         r->setValue(1.5f, 0);
                         r->setValue(-2.0f, 1);
                         return XtqPointer(r);
                     },
                     [] { return XtqPointer(Vtq::create(2, timespec{0, 0})); },
                     Bytes().u32(0x64).u32(5).u32(0x10).f32(1.5f).f32(-2.0f).b, {}});
    // The two forms differ: a bool takes four bytes in the image and one in the file, so three
    // values give 24 bytes against 15. Value 1 is left unset and must come out as 0. The time of
    // -1 seconds checks the sign.
    cases.push_back({"Btq",
                     [] {
                         auto r = Btq::create(3, -1L, 999999999L, QualityFlags::ModuleReset);
                         r->setValue(true, 0);
                         r->setValue(true, 2);
                         return XtqPointer(r);
                     },
                     [] { return XtqPointer(Btq::create(3, timespec{0, 0})); },
                     Bytes().head(-1, 999999999, QualityFlags::ModuleReset).u32(1).u32(0).u32(1).b,
                     Bytes().head(-1, 999999999, QualityFlags::ModuleReset).u8(1).u8(0).u8(1).b});
    // A status and a value with the top bit set must pass through unchanged, so neither may go
    // through a narrower or saturating type.
    cases.push_back({"Itq",
                     [] {
                         auto r = Itq::create(2, 7L, 8L, 0xFFFFFFFFu);
                         r->setValue(0xDEADBEEFu, 0);
                         r->setValue(1u, 1);
                         return XtqPointer(r);
                     },
                     [] { return XtqPointer(Itq::create(2, timespec{0, 0})); },
                     Bytes().head(7, 8, 0xFFFFFFFFu).u32(0xDEADBEEFu).u32(1).b, {}});
    // Three 16-bit values end the image at 12 + 6 = 18 bytes, with no padding up to a multiple of
    // four.
    cases.push_back({"Stq",
                     [] {
                         auto r = Stq::create(3, 1L, 2L, 0x40);
                         r->setValue(0xABCD, 0);
                         r->setValue(2, 1);
                         r->setValue(0xFFFF, 2);
                         return XtqPointer(r);
                     },
                     [] { return XtqPointer(Stq::create(3, timespec{0, 0})); },
                     Bytes().head(1, 2, 0x40).u16(0xABCD).u16(2).u16(0xFFFF).b, {}});
    // Both extension words are set, yet the expected bytes hold just the flag word. If an
    // extension slipped into the image, 0x1111 or 0x2222 would appear and the size would no longer
    // be 12 + 8 = 20. The real part comes before the imaginary one.
    cases.push_back({"Ctq",
                     [] {
                         auto r = Ctq::create(1, 3L, 4L, QualityFlags::VoltageDip);
                         ExtendedQuality q(QualityFlags::VoltageDip);
                         q.mExtension1 = 0x1111;
                         q.mExtension2 = 0x2222;
                         r->setQuality(q);
                         r->setValue(std::complex<float>(1.25f, -3.5f), 0);
                         return XtqPointer(r);
                     },
                     [] { return XtqPointer(Ctq::create(1, timespec{0, 0})); },
                     Bytes().head(3, 4, QualityFlags::VoltageDip).f32(1.25f).f32(-3.5f).b, {}});
    // One third has no exact binary form, so a detour through float would change the low bytes and
    // fail the comparison.
    cases.push_back({"Dtq",
                     [] {
                         auto r = Dtq::create(1, 5L, 6L, 0);
                         r->setValue(-1.0 / 3.0, 0);
                         return XtqPointer(r);
                     },
                     [] { return XtqPointer(Dtq::create(1, timespec{0, 0})); },
                     Bytes().head(5, 6, 0).f64(-1.0 / 3.0).b, {}});
    // The eight bytes of the first value are all different, so swapped halves or a wrong byte
    // order show up: it is written as EF CD AB 89 67 45 23 01.
    cases.push_back({"Ltq",
                     [] {
                         auto r = Ltq::create(2, 9L, 10L, 0x20000000u);
                         r->setValue(0x0123456789ABCDEFULL, 0);
                         r->setValue(0xFFFFFFFFFFFFFFFFULL, 1);
                         return XtqPointer(r);
                     },
                     [] { return XtqPointer(Ltq::create(2, timespec{0, 0})); },
                     Bytes().head(9, 10, 0x20000000u).u64(0x0123456789ABCDEFULL).u64(0xFFFFFFFFFFFFFFFFULL).b, {}});
    // The image ends after the head although the record has a value; the file adds one zero byte
    // for it, 12 bytes against 13.
    cases.push_back({"Etq of 1",
                     [] { return XtqPointer(Etq::create(1, 11L, 12L, QualityFlags::VoltageInterrupt)); },
                     [] { return XtqPointer(Etq::create(1, timespec{0, 0})); },
                     Bytes().head(11, 12, QualityFlags::VoltageInterrupt).b,
                     Bytes().head(11, 12, QualityFlags::VoltageInterrupt).u8(0).b});
    // With three values the image is still 12 bytes long, while the file grows to 15. The count
    // therefore has to be known when the file is read.
    cases.push_back({"Etq of 3",
                     [] { return XtqPointer(Etq::create(3, 11L, 12L, 0)); },
                     [] { return XtqPointer(Etq::create(3, timespec{0, 0})); }, Bytes().head(11, 12, 0).b,
                     Bytes().head(11, 12, 0).zeros(3).b});
    // Has an extended status like Ctq but plain floats as values, so the image is 12 + 2 * 4 = 20
    // bytes.
    cases.push_back({"VtqExt",
                     [] {
                         auto r = VtqExt::create(2, 13L, 14L, QualityFlags::Overrange);
                         r->setValue(3.0f, 0);
                         r->setValue(-0.5f, 1);
                         return XtqPointer(r);
                     },
                     [] { return XtqPointer(VtqExt::create(2, timespec{0, 0})); },
                     Bytes().head(13, 14, QualityFlags::Overrange).f32(3.0f).f32(-0.5f).b, {}});
    // Each value carries its own time and flag word in front of its float, 16 bytes in all, so the
    // image has 12 + 2 * 16 = 44 bytes. The times 15, 20 and 22 differ to tell the record's head
    // from those of its values.
    cases.push_back({"RmsXtq",
                     [] {
                         auto r = RmsXtq::create(2, 15L, 16L, 0);
                         r->setValue(DataXtq<float>{timespec{20, 21}, QualityFlags::VoltageSwell, 230.5f}, 0);
                         r->setValue(DataXtq<float>{timespec{22, 23}, 0, -1.0f}, 1);
                         return XtqPointer(r);
                     },
                     [] { return XtqPointer(RmsXtq::create(2, timespec{0, 0})); },
                     Bytes()
                         .head(15, 16, 0)
                         .head(20, 21, QualityFlags::VoltageSwell)
                         .f32(230.5f)
                         .head(22, 23, 0)
                         .f32(-1.0f)
                         .b,
                     {}});
    // The value has the same 16-byte layout as in RmsXtq, with an unsigned word in place of the
    // float. Its top bit is set to show that the word is not converted.
    cases.push_back({"DigitalXtq",
                     [] {
                         auto r = DigitalXtq::create(1, 17L, 18L, 0x8u);
                         r->setValue(DataXtq<unsigned int>{timespec{30, 31}, 0x100u, 0x80000001u}, 0);
                         return XtqPointer(r);
                     },
                     [] { return XtqPointer(DigitalXtq::create(1, timespec{0, 0})); },
                     Bytes().head(17, 18, 0x8u).head(30, 31, 0x100u).u32(0x80000001u).b, {}});
    // A value is a time, a signed flag word and 11 floats: 8 + 4 + 44 = 56 bytes, which makes an
    // image of 68.
    cases.push_back({"SampleXtq",
                     [] {
                         auto r = SampleXtq::create(1, 19L, 20L, 0);
                         DataSamplesBase<float, int> s;
                         s.mTime = timespec{40, 41};
                         s.mFlags = -2;
                         // Each slot gets its index plus one half, from 0.5 to 10.5, so a shifted
                         // or skipped slot changes the bytes.
                         for (int i = 0; i < 11; ++i) {
                             s.mValues[i] = static_cast<float>(i) + 0.5f;
                         }
                         r->setValue(s, 0);
                         return XtqPointer(r);
                     },
                     [] { return XtqPointer(SampleXtq::create(1, timespec{0, 0})); },
                     [] {
                         Bytes b;
                         b.head(19, 20, 0).i32(40).i32(41).i32(-2);
                         for (int i = 0; i < 11; ++i) {
                             b.f32(static_cast<float>(i) + 0.5f);
                         }
                         return b.b;
                     }(),
                     {}});
    // The file form is just the first 8 bytes of the image, the start time. Samples, end time and
    // status do not come back from a file.
    cases.push_back({"ScopeBuffer", [] { return XtqPointer(filledScope()); },
                     [] { return XtqPointer(ScopeBuffer::create(timespec{0, 0}, 0)); }, scopeImage(),
                     Bytes().i32(1700000000).i32(123).b});
    // Status and a voltage are set on purpose, although the image holds only the 8 bytes of the
    // timestamp: setting them must not add bytes.
    cases.push_back({"Rms1_2Xtq",
                     [] {
                         auto r = Rms1_2Xtq::create(2);
                         r->setTimestamp(24L, 25L);
                         r->setQuality(QualityFlags::VoltageDip);
                         r->voltages()[0][tRms1_2_U::U1N] = 230.0f;
                         return XtqPointer(r);
                     },
                     [] { return XtqPointer(Rms1_2Xtq::create(2)); }, Bytes().i32(24).i32(25).b, {}});
    // The base has no status and no values in its image, so the time alone makes 8 bytes.
    cases.push_back({"XtqBase", [] { return XtqBase::create(26L, 27L); }, [] { return XtqBase::create(0L, 0L); },
                     Bytes().i32(26).i32(27).b, {}});
    return cases;
}

// Returns what toBuffer writes, cut to its real length. The length comes from the returned end
// position and not from getBufferSize, so that a caller can compare the two.
ByteVector imageOf(const XtqBase& record, size_t* written = nullptr)
{
    // Room behind the image, marked, to see that nothing is written there.
    ByteVector buffer(record.getBufferSize() + 64, 0xA5);
    // toBuffer returns the position behind its last byte, which lets records be placed one after
    // another in a larger buffer.
    auto* end = static_cast<unsigned char*>(record.toBuffer(buffer.data()));
    const size_t n = static_cast<size_t>(end - buffer.data());
    if (written != nullptr) {
        *written = n;
    }
    // Finds bytes written beyond the end that the record reported. If the reported end itself lies
    // too far back, this loop starts there and sees nothing; the size comparisons in the callers
    // catch that case.
    for (size_t i = n; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 0xA5) << "byte " << i << " written behind the image";
    }
    buffer.resize(n);
    return buffer;
}

// A file that cannot be opened is reported as a failure but does not end the test, because
// EXPECT_TRUE goes on where ASSERT_TRUE would return.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

// Where char is signed, a byte such as 0xA5 is negative in the QByteArray; the conversion to
// unsigned char brings it back to 165, so the vectors compare by byte value.
ByteVector toVector(const QByteArray& a)
{
    return ByteVector(a.begin(), a.end());
}

// Fixture for the tests that expect the program to stop. It has its own name because one suite
// cannot mix TEST and TEST_F.
class XtqImageDeathTest : public testing::Test
{
protected:
    // In this style the child process starts the test program afresh and runs up to the death
    // statement, instead of going on from a bare fork, which is unreliable once other threads
    // exist.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

} // namespace

TEST(XtqImage, EveryKindWritesItsExactBytesAndReadsThemBack)
{
    for (const ImageCase& c : imageCases()) {
        SCOPED_TRACE(c.kind);
        const XtqPointer record = c.make();
        size_t written = 0;
        // imageOf also checks the marked room behind the image, so this call tests more than the
        // bytes compared below.
        const ByteVector image = imageOf(*record, &written);
        EXPECT_EQ(image, c.image);
        EXPECT_EQ(written, c.image.size());
        EXPECT_EQ(record->getBufferSize(), c.image.size());

        // The case is const, so a copy is made to give fromBuffer a pointer to writable bytes.
        ByteVector source = c.image;
        const XtqPointer back = c.blank();
        auto* end = static_cast<unsigned char*>(back->fromBuffer(source.data()));
        // The end position of reading must agree with the one of writing, or the next record in
        // the same buffer would be read from the wrong place.
        EXPECT_EQ(static_cast<size_t>(end - source.data()), c.image.size());
        // Writing the record again compares status and values for every kind without a getter for
        // each type. What the image leaves out, such as the extension words, is not compared here.
        EXPECT_EQ(imageOf(*back), c.image);
        EXPECT_EQ(back->getTimestamp(), record->getTimestamp());
    }
}

// Uses larger counts than the table, where a fixed size or a wrong factor would stand out.
TEST(XtqImage, SizesFollowTheValueWidths)
{
    struct Case
    {
        const char* kind;
        XtqPointer record;
        quint32 size;
    };
    const timespec t {0, 0};
    // A size is 12 bytes of head plus count times width: 4 for Vtq, Btq and Itq, 2 for Stq, 8 for
    // Ctq, Dtq and Ltq, 16 for RmsXtq and DigitalXtq, 56 for SampleXtq. Etq stays at 12 for 1 and
    // for 100 values, and a record without values still has its head. Rms1_2Xtq keeps its 8 bytes
    // whatever it was created with.
    const Case cases[] = {
        {"Vtq 116", Vtq::create(116, t), 12 + 116 * 4},
        {"Btq 5", Btq::create(5, t), 12 + 5 * 4},
        {"Itq 34", Itq::create(34, t), 12 + 34 * 4},
        {"Stq 3", Stq::create(3, t), 18},
        {"Ctq 357", Ctq::create(357, t), 12 + 357 * 8},
        {"Dtq 2", Dtq::create(2, t), 28},
        {"Ltq 2", Ltq::create(2, t), 28},
        {"Etq 1", Etq::create(1, t), 12},
        {"Etq 100", Etq::create(100, t), 12},
        {"VtqExt 2", VtqExt::create(2, t), 20},
        {"RmsXtq 150", RmsXtq::create(150, t), 12 + 150 * 16},
        {"DigitalXtq 3", DigitalXtq::create(3, t), 12 + 3 * 16},
        {"SampleXtq 10", SampleXtq::create(10, t), 12 + 10 * 56},
        {"Vtq 0", Vtq::create(0, t), 12},
        {"ScopeBuffer", ScopeBuffer::create(), 23064},
        {"Rms1_2Xtq", Rms1_2Xtq::create(3), 8},
    };
    for (const Case& c : cases) {
        size_t written = 0;
        // The returned bytes are not needed; the call gives the written length and checks the room
        // behind it.
        imageOf(*c.record, &written);
        EXPECT_EQ(written, c.size) << c.kind;
        EXPECT_EQ(c.record->getBufferSize(), c.size) << c.kind;
    }
}

TEST(XtqImage, BoolWordsReadAnyNonZeroAsTrue)
{
    // 7 and 0xFFFFFFFF are not what toBuffer writes for true, which is 1, but they must read as
    // true. Testing only for 1 or only the lowest bit would not do: the lowest bit is set in both,
    // a comparison with 1 fails for both.
    ByteVector image = Bytes().head(1, 2, 0).u32(7).u32(0).u32(0xFFFFFFFFu).b;
    Btq record(3, timespec{0, 0});
    record.fromBuffer(image.data());
    EXPECT_TRUE(record.getValue(0));
    EXPECT_FALSE(record.getValue(1));
    EXPECT_TRUE(record.getValue(2));
}

TEST(XtqImage, ExtendedStatusTakesOnlyTheFlagWordFromAnImage)
{
    // One image of 20 bytes serves both kinds: Ctq reads the two floats as one complex value,
    // VtqExt as two separate values.
    const ByteVector image = Bytes().head(3, 4, QualityFlags::VoltageSwell).f32(1.0f).f32(2.0f).b;
    for (int kind = 0; kind < 2; ++kind) {
        // Flags and both extension words start with values that are not in the image, so
        // afterwards it is clear which were replaced and which were kept.
        ExtendedQuality before(QualityFlags::ModuleReset);
        before.mExtension1 = 0xAAAA;
        before.mExtension2 = 0xBBBB;
        ByteVector source = image;
        ExtendedQuality after;
        if (kind == 0) {
            Ctq record(1, timespec{0, 0});
            record.setQuality(before);
            record.fromBuffer(source.data());
            after = record.getQuality();
            EXPECT_EQ(record.getValue(0), std::complex<float>(1.0f, 2.0f));
        } else {
            VtqExt record(2, timespec{0, 0});
            record.setQuality(before);
            record.fromBuffer(source.data());
            after = record.getQuality();
            EXPECT_EQ(record.getValue(1), 2.0f);
        }
        EXPECT_EQ(after.mFlags, QualityFlags::VoltageSwell) << kind;
        // The image has no place for the extension words, so reading must leave the old ones and
        // not zero them.
        EXPECT_EQ(after.mExtension1, 0xAAAAu) << kind;
        EXPECT_EQ(after.mExtension2, 0xBBBBu) << kind;
    }
}

TEST(XtqImage, ScopeImageWithTooManySamplesKeepsTheCount)
{
    oxtest::LogCapture capture;
    ByteVector image = scopeImage();
    // The count sits at offset 20, low byte first: 0xD1 and 0x02 make 0x02D1 = 721, one more than
    // a channel holds. The two upper bytes are already zero.
    image[20] = 0xD1; // 721 samples per channel
    image[21] = 0x02;
    ScopeBuffer scope(0L, 0L, 0);
    // 5 is neither the 3 of the untouched image nor the 721 of the patched one, so finding it
    // again proves that the old count was kept.
    scope.setNumberOfSamples(5);
    scope.fromBuffer(image.data());
    EXPECT_EQ(scope.getNumberOfSamples(), 5u);
    // The refused count does not stop the reading: the samples behind it are still taken, here the
    // last point of channel 3.
    EXPECT_EQ(scope.getValuePointer(3)[719], -4.5f);
    EXPECT_EQ(capture.count("Number of Samples to large! value: 721 max: 720", log4cxx::Level::getError()), 1)
        << capture.dump();
}

TEST(XtqFile, EveryKindWritesItsFileFormAndReadsItBack)
{
    oxtest::TestRoot root;
    for (const ImageCase& c : imageCases()) {
        SCOPED_TRACE(c.kind);
        // An empty file form stands for "same as the image", so a kind whose file really is empty
        // could not be described this way.
        const ByteVector& expected = c.file.empty() ? c.image : c.file;
        const QString first = root.path(QStringLiteral("/tmp/first-%1").arg(c.kind));
        const QString second = root.path(QStringLiteral("/tmp/second-%1").arg(c.kind));
        root.makeDir("/tmp");
        {
            // The block ends the life of the QFile, which flushes and closes it. Without that,
            // fileBytes could read the file before its bytes are on disk.
            QFile f(first);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            c.make()->toFile(&f);
        }
        const QByteArray written = fileBytes(first);
        const bool sameAsImage = c.file.empty();
        // These two are compared with the first 8 bytes of their image, whatever the file member
        // of the case holds.
        if (std::string(c.kind) == "ScopeBuffer" || std::string(c.kind) == "Rms1_2Xtq") {
            // These two write only their start time.
            EXPECT_EQ(toVector(written), ByteVector(c.image.begin(), c.image.begin() + 8));
        } else {
            EXPECT_EQ(toVector(written), expected) << (sameAsImage ? "same bytes as the image" : "own file form");
        }

        const XtqPointer back = c.blank();
        {
            QFile f(first);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            back->fromFile(&f);
            // Reading must use up the whole file; bytes left over would be taken for the start of
            // the next record.
            EXPECT_TRUE(f.atEnd());
        }
        {
            QFile f(second);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            back->toFile(&f);
        }
        // The record that was read must produce the same file again, which compares the values a
        // file holds for every kind.
        EXPECT_EQ(fileBytes(second), written);
        EXPECT_EQ(back->getTimestamp(), c.make()->getTimestamp());
    }
}

// A file has no marks between records, so each fromFile has to stop exactly where its record ends.
TEST(XtqFile, RecordsPlacedOneAfterAnotherReadBackInOrder)
{
    oxtest::TestRoot root;
    root.makeDir("/tmp");
    const QString path = root.path("/tmp/records");
    auto a = Vtq::create(2, 1L, 2L, 0x10);
    a->setValue(1.0f, 0);
    a->setValue(2.0f, 1);
    auto b = Btq::create(2, 3L, 4L, 0x20);
    b->setValue(true, 1);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        a->toFile(&f);
        b->toFile(&f);
    }
    // Vtq takes 12 + 2 * 4 = 20 bytes and Btq 12 + 2 * 1 = 14, as its file form has one byte for
    // each bool.
    EXPECT_EQ(QFileInfo(path).size(), 20 + 14);
    Vtq a2(2, timespec{0, 0});
    Btq b2(2, timespec{0, 0});
    // Both reads share this QFile and its position: the second starts at byte 20. The order and
    // the counts must match those of writing.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    a2.fromFile(&f);
    b2.fromFile(&f);
    EXPECT_EQ(a2.getValue(1), 2.0f);
    EXPECT_EQ(a2.getQuality(), 0x10u);
    EXPECT_EQ(b2.getTimestamp(), (timespec{3, 4}));
    EXPECT_FALSE(b2.getValue(0));
    EXPECT_TRUE(b2.getValue(1));
}

TEST(XtqFile, MissingFileIsReportedWhereTheBaseIsAsked)
{
    struct Case
    {
        const char* what;
        std::function<void()> call;
        // Expected number of error messages, and equally the expected rise of the error counter.
        int messages;
    };
    // The base reports the null file, so a kind is counted where its call gets there. Vtq does so
    // when reading but not when writing, hence the single 0.
    const Case cases[] = {
        {"Vtq fromFile", [] { Vtq(1, timespec{0, 0}).fromFile(nullptr); }, 1},
        {"Vtq toFile", [] { Vtq(1, timespec{0, 0}).toFile(nullptr); }, 0},
        {"Etq fromFile", [] { Etq(1, timespec{0, 0}).fromFile(nullptr); }, 1},
        {"ScopeBuffer toFile", [] { ScopeBuffer().toFile(nullptr); }, 1},
        {"ScopeBuffer fromFile", [] { ScopeBuffer().fromFile(nullptr); }, 1},
        {"Rms1_2Xtq toFile", [] { Rms1_2Xtq(1, 1).toFile(nullptr); }, 1},
        {"XtqBase fromFile", [] { XtqBase(0).fromFile(nullptr); }, 1},
    };
    for (const Case& c : cases) {
        oxtest::LogCapture capture;
        // The counter is shared by the whole program and is not reset here, so only the difference
        // over the call is compared.
        const int errors = TrackObject::sErrorCounter;
        c.call();
        EXPECT_EQ(capture.count("File is Nullpointer", log4cxx::Level::getError()), c.messages) << c.what;
        EXPECT_EQ(TrackObject::sErrorCounter - errors, c.messages) << c.what;
    }
}

TEST(XtqFile, ShortFileIsReportedAndLeavesTheRecordAsItWas)
{
    oxtest::TestRoot root;
    // A Vtq of two values needs 20 bytes; the file ends inside the first value.
    const ByteVector bytes = Bytes().head(5, 6, 0x10).f32(1.0f).b;
    // The vector holds 16 bytes, of which 14 are written: the full head of 12 and half of the
    // first float.
    root.writeFile("/tmp/short", QByteArray(reinterpret_cast<const char*>(bytes.data()), 14));
    Vtq record(2, timespec{100, 200}, QualityFlags::ModuleReset);
    record.setValue(9.0f, 0);
    oxtest::LogCapture capture;
    QFile f(root.path("/tmp/short"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    record.fromFile(&f);
    EXPECT_EQ(capture.count("File read incomplete", log4cxx::Level::getError()), 1) << capture.dump();
    // The head was complete in the file, with time 5 and 6, yet the old time stays. A short file
    // must not leave a record that is half new and half old.
    EXPECT_EQ(record.getTimestamp(), (timespec{100, 200}));
    EXPECT_EQ(record.getQuality(), QualityFlags::ModuleReset);
    EXPECT_EQ(record.getValue(0), 9.0f);
}

// Death tests look for the given text in the error output of the child process, so the failed
// condition must be the null test itself and not some later crash.
TEST_F(XtqImageDeathTest, NullImagePositionStops)
{
    EXPECT_DEATH(Vtq(1, timespec{0, 0}).toBuffer(nullptr), "buffer != nullptr");
    EXPECT_DEATH(Etq(1, timespec{0, 0}).fromBuffer(nullptr), "buffer != nullptr");
    EXPECT_DEATH(XtqBase(0).toBuffer(nullptr), "buffer != nullptr");
    EXPECT_DEATH(ScopeBuffer().fromBuffer(nullptr), "buffer != nullptr");
    EXPECT_DEATH(Rms1_2Xtq(1, 1).toBuffer(nullptr), "buffer != nullptr");
}
