/*
 * Exposes the properties of a record type as list model roles by reading its meta-object, so a
 * subclass supplies the rows and writes no role table. roleNames, field and changed_roles share
 * one numbering and must change together.
 */
#include "vellicast_ui/models.hpp"

#include <QMetaProperty>

namespace vellicast_ui {

RecordListModelBase::RecordListModelBase(const QMetaObject& record, QObject* parent)
    : QAbstractListModel(parent), meta_(record) {}

QHash<int, QByteArray> RecordListModelBase::roleNames() const {
    QHash<int, QByteArray> names;
    names.insert(kRecordRole, QByteArrayLiteral("record"));
    for (int i = meta_.propertyOffset(); i < meta_.propertyCount(); ++i) {
        // The role uses the absolute property index, inherited properties counted but not listed:
        // property 2 gets kRecordRole + 3, and field subtracts the same amount.
        names.insert(kRecordRole + 1 + i, QByteArray(meta_.property(i).name()));
    }
    return names;
}

QVariant RecordListModelBase::get(int row) const {
    return record_at(row);
}

QVariant RecordListModelBase::field(const void* record, int role) const {
    const int property = role - kRecordRole - 1;
    if (property < meta_.propertyOffset() || property >= meta_.propertyCount()) {
        return {};
    }
    return meta_.property(property).readOnGadget(record);
}

QList<int> RecordListModelBase::changed_roles(const void* a, const void* b) const {
    QList<int> roles;
    for (int i = meta_.propertyOffset(); i < meta_.propertyCount(); ++i) {
        const QMetaProperty p = meta_.property(i);
        if (p.readOnGadget(a) != p.readOnGadget(b)) {
            roles.append(kRecordRole + 1 + i);
        }
    }
    return roles;
}

}  // namespace vellicast_ui
