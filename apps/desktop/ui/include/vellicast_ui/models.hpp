// List models of records. Every field of the record is a role of its own name,
// and "record" gives the whole record. Rows are changed in place: replacing a
// row with an equal record signals nothing, a changed row signals dataChanged
// for that row and the roles that changed, and only added or removed rows are
// inserted or removed.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QVariant>

#include <algorithm>
#include <utility>
#include <vector>

#include "vellicast_ui/records.hpp"

namespace vellicast_ui {

class RecordListModelBase : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)

  public:
    static constexpr int kRecordRole = Qt::UserRole;

    int count() const { return rowCount(); }
    QHash<int, QByteArray> roleNames() const override;
    // The whole record of a row (an empty value outside the rows).
    Q_INVOKABLE QVariant get(int row) const;

  signals:
    void countChanged();

  protected:
    RecordListModelBase(const QMetaObject& record, QObject* parent);

    QVariant field(const void* record, int role) const;
    // Roles whose fields differ between two records of this model's type.
    QList<int> changed_roles(const void* a, const void* b) const;
    virtual QVariant record_at(int row) const = 0;

  private:
    const QMetaObject& meta_;
};

template <class T>
class RecordListModel final : public RecordListModelBase {
  public:
    explicit RecordListModel(QObject* parent = nullptr)
        : RecordListModelBase(T::staticMetaObject, parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) {
            return {};
        }
        const T& r = rows_[static_cast<std::size_t>(index.row())];
        if (role == kRecordRole) {
            return QVariant::fromValue(r);
        }
        return field(&r, role);
    }

    const std::vector<T>& rows() const { return rows_; }
    const T& row(int i) const { return rows_.at(static_cast<std::size_t>(i)); }

    // Replaces one row; true when it changed.
    bool set_row(int i, const T& record) {
        if (i < 0 || i >= rowCount()) {
            return false;
        }
        T& old = rows_[static_cast<std::size_t>(i)];
        if (old == record) {
            return false;
        }
        QList<int> roles = changed_roles(&old, &record);
        roles.append(kRecordRole);
        old = record;
        const QModelIndex idx = index(i);
        emit dataChanged(idx, idx, roles);
        return true;
    }

    void insert_row(int i, T record) {
        if (i < 0 || i > rowCount()) {
            i = rowCount();
        }
        beginInsertRows(QModelIndex(), i, i);
        rows_.insert(rows_.begin() + i, std::move(record));
        endInsertRows();
        emit countChanged();
    }

    void append(T record) { insert_row(rowCount(), std::move(record)); }

    void remove_row(int i) {
        if (i < 0 || i >= rowCount()) {
            return;
        }
        beginRemoveRows(QModelIndex(), i, i);
        rows_.erase(rows_.begin() + i);
        endRemoveRows();
        emit countChanged();
    }

    // Makes the rows equal to the given ones: rows at the same position are
    // compared and replaced only when they differ; the surplus is appended or
    // removed at the end.
    void set_rows(std::vector<T> rows) {
        const int common = std::min(rowCount(), static_cast<int>(rows.size()));
        for (int i = 0; i < common; ++i) {
            set_row(i, rows[static_cast<std::size_t>(i)]);
        }
        if (static_cast<int>(rows.size()) > rowCount()) {
            const int first = rowCount();
            beginInsertRows(QModelIndex(), first, static_cast<int>(rows.size()) - 1);
            for (std::size_t i = static_cast<std::size_t>(first); i < rows.size(); ++i) {
                rows_.push_back(std::move(rows[i]));
            }
            endInsertRows();
            emit countChanged();
        } else if (static_cast<int>(rows.size()) < rowCount()) {
            beginRemoveRows(QModelIndex(), static_cast<int>(rows.size()), rowCount() - 1);
            rows_.resize(rows.size());
            endRemoveRows();
            emit countChanged();
        }
    }

    void clear() { set_rows({}); }

    // Replaces every row, also those that stay equal: views drop what they
    // made for the old rows and build anew.
    void replace_rows(std::vector<T> rows) {
        const int before = rowCount();
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        if (rowCount() != before) emit countChanged();
    }

  protected:
    QVariant record_at(int row) const override {
        if (row < 0 || row >= rowCount()) {
            return {};
        }
        return QVariant::fromValue(rows_[static_cast<std::size_t>(row)]);
    }

  private:
    std::vector<T> rows_;
};

using HostRowModel = RecordListModel<HostRow>;
using ProblemRowModel = RecordListModel<ProblemRow>;
using EditorDataModel = RecordListModel<EditorData>;
using TabDataModel = RecordListModel<TabData>;
using TransferRowModel = RecordListModel<TransferRow>;

}  // namespace vellicast_ui
