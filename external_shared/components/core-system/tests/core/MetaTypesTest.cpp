/*
 * Checks that the shared pointer types used as signal arguments are known to Qt's meta type
 * registry under their own names, and that copies made through the registry share one record. The
 * first test looks each type up by name before registering it again, so it depends on the
 * registration having happened before the test runs. The second creates and destroys a copy
 * through the type id and follows the use count.
 */
#include "Rms1_2Xtq.h"
#include "ScopeBuffer.h"
#include "XtqTypes.h"

#include <QMetaType>
#include <QVariant>

#include <gtest/gtest.h>

#include <functional>

namespace {

struct MetaCase
{
    const char* name;
    // Hides the pointer type behind a plain call, so that cases for different types fit in one
    // array.
    std::function<int()> registerAgain;
    int size;
};

template <typename Pointer>
MetaCase metaCase(const char* name)
{
    // The size is that of the pointer object, not of the record it points to, since the pointer is
    // what the registry copies.
    return {name, [name] { return qRegisterMetaType<Pointer>(name); }, static_cast<int>(sizeof(Pointer))};
}

} // namespace

TEST(XtqMetaTypes, PointerTypesAreRegisteredUnderTheirNamesOnce)
{
    // The plain kinds, in the order they are registered.
    const MetaCase plain[] = {
        metaCase<BtqPointer>("BtqPointer"), metaCase<DtqPointer>("DtqPointer"),
        metaCase<EtqPointer>("EtqPointer"), metaCase<ItqPointer>("ItqPointer"),
        metaCase<StqPointer>("StqPointer"), metaCase<CtqPointer>("CtqPointer"),
        metaCase<VtqPointer>("VtqPointer"), metaCase<LtqPointer>("LtqPointer"),
        metaCase<VtqExtPointer>("VtqExtPointer"),
    };
    const MetaCase structured[] = {
        metaCase<ScopePointer>("ScopePointer"),         metaCase<Rms1_2XtqPointer>("Rms1_2XtqPointer"),
        metaCase<RmsXtqPointer>("RmsXtqPointer"),       metaCase<SampleXtqPointer>("SampleXtqPointer"),
        metaCase<DigitalXtqPointer>("DigitalXtqPointer"),
    };
    // Valid ids are above 0, the value of UnknownType, so the first comparison holds for any
    // registered type.
    int previous = 0;
    auto check = [](const MetaCase& c) {
        // Registered before the test asked for anything.
        const int id = QMetaType::type(c.name);
        EXPECT_NE(id, QMetaType::UnknownType) << c.name;
        EXPECT_EQ(c.registerAgain(), id) << c.name;
        EXPECT_EQ(c.registerAgain(), id) << c.name;
        EXPECT_STREQ(QMetaType::typeName(id), c.name);
        EXPECT_EQ(QMetaType::sizeOf(id), c.size) << c.name;
        const QMetaType::TypeFlags flags = QMetaType::typeFlags(id);
        // A shared pointer has to be copied and destroyed by its own code to keep the use count
        // right; a bytewise copy would not count.
        EXPECT_TRUE(flags.testFlag(QMetaType::NeedsConstruction)) << c.name;
        EXPECT_TRUE(flags.testFlag(QMetaType::NeedsDestruction)) << c.name;
        return id;
    };
    for (const MetaCase& c : plain) {
        const int id = check(c);
        EXPECT_GT(id, previous) << c.name << " registered in order";
        previous = id;
    }
    for (const MetaCase& c : structured) {
        check(c);
    }
    // Repeating the registration must leave names and ids in agreement.
    registerXtqMetaTypes();
    registerScopeBufferMetaType();
    registerRms1_2XtqMetaType();
    registerEventRecordMetaTypes();
    EXPECT_EQ(QMetaType::type("VtqPointer"), qMetaTypeId<VtqPointer>());
    EXPECT_EQ(QMetaType::type("Rms1_2XtqPointer"), qMetaTypeId<Rms1_2XtqPointer>());
}

TEST(XtqMetaTypes, CopiesMadeThroughTheRegistryShareTheRecord)
{
    // A queued connection copies the argument through the registry and
    // destroys the copy after delivery: the record must stay shared, not
    // duplicated or leaked.
    auto record = Vtq::create(2, timespec{1, 2});
    const int id = QMetaType::type("VtqPointer");
    void* copy = QMetaType::create(id, &record);
    ASSERT_NE(copy, nullptr);
    // One count for the local pointer and one for the copy; after the destroy call it is back to
    // 1.
    EXPECT_EQ(record.use_count(), 2);
    EXPECT_EQ(static_cast<VtqPointer*>(copy)->get(), record.get());
    QMetaType::destroy(id, copy);
    EXPECT_EQ(record.use_count(), 1);

    const auto scope = ScopeBuffer::create();
    const QVariant v = QVariant::fromValue(scope);
    EXPECT_EQ(v.userType(), QMetaType::type("ScopePointer"));
    EXPECT_EQ(v.value<ScopePointer>(), scope);
}
