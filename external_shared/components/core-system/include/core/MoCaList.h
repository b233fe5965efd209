#pragma once
// The ordered, owning list of modules or of a module's channels. Passes the
// lifecycle calls to its items in list order and finds items by name.

#include <TrackObject.h>

#include <QList>
#include <QObject>
#include <QString>

class MoCaItem;

class MoCaList : public QObject, public TrackObject
{
public:
    explicit MoCaList(QObject* parent = nullptr);
    // Deletes every item that is present.
    ~MoCaList() override;

    MoCaList(const MoCaList&) = delete;
    MoCaList& operator=(const MoCaList&) = delete;

    // Appends the item; the list owns it from now on.
    void AddItem(MoCaItem* item);
    // Empties the list without deleting the items.
    void ClearItems();
    int getCount() const { return mItems.size(); }
    // The item at index, null outside the list.
    MoCaItem* getItem(int index) const;
    // The first item whose name equals name exactly; null when none does.
    MoCaItem* GetItemByName(const QString& name) const;

    // Configures every item in order; a failure is logged and counted and
    // the next item is configured all the same. True when all succeeded.
    virtual bool configure();
    virtual void setGlobalConfigChangedFlag();
    void checkModuleConfigChanged();
    void stop();

private:
    QList<MoCaItem*> mItems;
};
