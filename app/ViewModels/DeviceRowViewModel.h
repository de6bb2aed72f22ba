#pragma once

#include <QString>
#include <optional>

#include "app/ViewModels/ViewModelBase.h"
#include "core/Models/DeviceInfo.h"

namespace ostrella {

// One row of the device chooser. A row never changes after it is made, so its properties
// raise no change notifications.
class DeviceRowViewModel : public ViewModelBase {
  Q_OBJECT

 public:
  // Empty texts and no catalogue entry.
  DeviceRowViewModel() = default;
  // The row of one catalogue entry: vendor, name and core copied from it, the size texts as
  // the caller formatted them.
  DeviceRowViewModel(ostrella::DeviceInfo entry, QString ram_size, QString flash_size);

  const QString& Vendor() const { return vendor_; }
  const QString& DeviceName() const { return device_name_; }
  const QString& Core() const { return core_; }
  const QString& RamSize() const { return ram_size_; }
  const QString& FlashSize() const { return flash_size_; }
  // The catalogue entry the row was made from.
  const std::optional<ostrella::DeviceInfo>& DeviceInfo() const { return entry_; }

 private:
  QString vendor_;
  QString device_name_;
  QString core_;
  QString ram_size_;
  QString flash_size_;
  std::optional<ostrella::DeviceInfo> entry_;
};

}  // namespace ostrella
