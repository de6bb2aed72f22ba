/*
 * Copies the entry's text fields into QStrings, then moves the entry into the row; entry_ is
 * declared last, so those copies are taken before the move.
 */
#include "app/ViewModels/DeviceRowViewModel.h"

#include <utility>

namespace ostrella {

DeviceRowViewModel::DeviceRowViewModel(ostrella::DeviceInfo entry, QString ram_size,
                                       QString flash_size)
    : vendor_(QString::fromStdString(entry.Vendor)),
      device_name_(QString::fromStdString(entry.DeviceName)),
      core_(QString::fromStdString(entry.Core)),
      ram_size_(std::move(ram_size)),
      flash_size_(std::move(flash_size)),
      entry_(std::move(entry)) {}

}  // namespace ostrella
