/*
 * Holds the chooser's shown rows as a flat list of row pointers and serves them to the view.
 * SetRows swaps the whole list inside a model reset, Row turns an item back into its row, IndexOf
 * finds a row's item by pointer, and data hands out each column's text under its own role.
 */
#include "app/Views/DeviceListModel.h"

#include <algorithm>
#include <utility>

namespace ostrella {

void DeviceListModel::SetRows(DeviceSelectionViewModel::RowList rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

const DeviceRowViewModel* DeviceListModel::Row(const QModelIndex& index) const {
  // IndexIsValid also rejects an index of another model or one past the end, so the cast and
  // subscript below stay inside rows_.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return nullptr;
  return rows_[static_cast<size_t>(index.row())];
}

QModelIndex DeviceListModel::IndexOf(const DeviceRowViewModel* row) const {
  if (row == nullptr) return {};
  const auto found = std::find(rows_.begin(), rows_.end(), row);
  if (found == rows_.end()) return {};
  return index(static_cast<int>(found - rows_.begin()));
}

int DeviceListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
  const DeviceRowViewModel* row = Row(index);
  if (row == nullptr) return {};
  switch (role) {
    case Qt::DisplayRole:
    case kDeviceNameRole:
      return row->DeviceName();
    case kVendorRole:
      return row->Vendor();
    case kCoreRole:
      return row->Core();
    case kRamSizeRole:
      return row->RamSize();
    case kFlashSizeRole:
      return row->FlashSize();
    default:
      return {};
  }
}

}  // namespace ostrella
