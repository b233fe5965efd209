#pragma once
// The value cutter (module type VtqCutter): packs selected parts of a float
// array record into one shorter record. ".mapping" names the parts in
// output order ("u1n:3,i1:3": id and number of values); the id of a part,
// after the source's module and channel ("rms.rms." + "u1n"), is looked up
// in the configuration store's measured-value descriptions, whose position
// gives the part's first value in the source record.
//
// The mapping is built by initialize() and stays until the next
// initialisation. A record that does not hold every part is dropped (one
// error per mapping). Everything runs in the module's thread.

#include "ChannelBaseVtqCutter.h"
#include "SelectedValue.h"

#include <cstdint>
#include <vector>

class ChannelVtqCutter : public ChannelBaseVtqCutter
{
    Q_OBJECT

public:
    // One cut part: its first value in the source record and its length.
    struct Mapping
    {
        std::int32_t offset;
        std::int32_t length;
    };
    // Bound of a part's length and of the output's size: far beyond any
    // item, and small enough that a wrong length cannot make the channel
    // allocate without measure for every record.
    static constexpr std::int32_t kMaxValues = 65536;

    explicit ChannelVtqCutter(QObject* parent = nullptr);
    ~ChannelVtqCutter() override;

    bool initialize() override;
    void applyNewConfiguration() override;
    void getNewConfiguration() override;
    quint32 getPackedNumberOfValues() override;
    void calculateEnable(const XtqInput<bool, Quality>& input) override;
    void calculateData(const XtqInput<float, Quality>& input, XtqContainer& out) override;

    // Builds the mapping list; true when it cuts at least one value.
    bool setupMapping();

    const std::vector<Mapping>& mapping() const { return mMapping; }
    std::int32_t total() const { return mTotal; }
    bool isEnabled() const { return mEnabled; }

private:
    std::vector<Mapping> mMapping;
    std::int32_t mTotal = 0;
    // Values a source record must hold: the end of the last part.
    std::int64_t mRequired = 0;
    bool mEnabled = false;
    bool mShortRecordReported = false;
    functions::OutOfRangeReport mIndexReport;
};
