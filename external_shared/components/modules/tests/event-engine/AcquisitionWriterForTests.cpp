/*
 * Lets tests feed raw samples through the real SampleBufferWriter, which the constructor
 * initializes and configures before blocks are converted and passed on.
 */
#include "AcquisitionWriterForTests.h"

#include "SampleBufferWriter.h"

#include <vector>

namespace seamtest {

struct AcquisitionWriter::Impl
{
    SampleBufferWriter writer;
    bool ready = false;
};

AcquisitionWriter::AcquisitionWriter()
    : mImpl(std::make_unique<Impl>())
{
    mImpl->ready = mImpl->writer.initialize(true);
    mImpl->writer.config(static_cast<EnumSystemType>(10), SystemDirectionNormal, false, false, 360);
}

// Defined here because destroying the unique_ptr needs the complete Impl.
AcquisitionWriter::~AcquisitionWriter() = default;

bool AcquisitionWriter::ready() const
{
    return mImpl->ready;
}

// times must hold count entries and raw eight times as many, sample by sample: channel 3 of sample
// 2 is raw[19].
void AcquisitionWriter::writeBlock(const timespec* times, const std::int32_t* raw, unsigned int count)
{
    std::vector<struct_pru_sample> block(count);
    for (unsigned int k = 0; k < count; ++k) {
        block[k].seconds = static_cast<std::int32_t>(times[k].tv_sec);
        block[k].nanoseconds = static_cast<std::int32_t>(times[k].tv_nsec);
        for (int c = 0; c < 8; ++c) {
            block[k].values[c] = raw[k * 8 + static_cast<unsigned int>(c)];
        }
    }
    mImpl->writer.adjustAndCopySamplesToRingbuffer(block.data(), count);
}

float AcquisitionWriter::voltageFactor()
{
    return 0.02365f;
}

float AcquisitionWriter::currentFactor()
{
    return 0.0003637754f;
}

} // namespace seamtest
