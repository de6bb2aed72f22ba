#pragma once

#include <QAbstractListModel>

#include "app/ViewModels/DeviceSelectionViewModel.h"

namespace ostrella {

// The rows the chooser shows, one item per device. Each of the five texts has a role of its
// own for the row delegate; the display text is the device name, which the view's
// type-ahead looks at.
class DeviceListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    kVendorRole = Qt::UserRole + 1,
    kDeviceNameRole,
    kCoreRole,
    kRamSizeRole,
    kFlashSizeRole,
  };
  // The role of the text in one of the table's columns, vendor (0) to flash (4).
  static int ColumnRole(int column) { return kVendorRole + column; }

  using QAbstractListModel::QAbstractListModel;

  // Replaces every row at once: the filter rebuilds the whole list on each keystroke.
  void SetRows(DeviceSelectionViewModel::RowList rows);

  const DeviceRowViewModel* Row(const QModelIndex& index) const;
  // The item showing `row`; invalid when the row is not shown.
  QModelIndex IndexOf(const DeviceRowViewModel* row) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  DeviceSelectionViewModel::RowList rows_;
};

}  // namespace ostrella
