#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/ViewModels/Command.h"
#include "app/ViewModels/DeviceRowViewModel.h"
#include "app/ViewModels/ViewModelBase.h"
#include "core/Models/MemoryInfo.h"

namespace ostrella {

class PackManager;

// The device chooser's state: every catalogue device as a row, the rows the search text
// leaves, the selected row and the name the chooser answers with.
class DeviceSelectionViewModel : public ViewModelBase {
  Q_OBJECT

 public:
  // Rows are shared by both lists and the selection; they live as long as the view model.
  using RowList = std::vector<const DeviceRowViewModel*>;

  // Reads the catalogue's entries once, here; a failure to read them passes out. A current
  // name that matches a device exactly selects its row.
  DeviceSelectionViewModel(const PackManager& pack_manager,
                           std::optional<QString> current_device_name, QObject* parent = nullptr);
  ~DeviceSelectionViewModel() override;

  const QString& SearchText() const { return search_text_; }
  // Filters again on every set, even with the text unchanged.
  void SetSearchText(QString text);

  const DeviceRowViewModel* SelectedDevice() const { return selected_device_; }
  void SetSelectedDevice(const DeviceRowViewModel* row);
  bool HasSelectedDevice() const { return selected_device_ != nullptr; }

  // What the chooser answers on confirm: the current name it opened with until a selection
  // is confirmed.
  const std::optional<QString>& SelectedDeviceName() const { return selected_device_name_; }

  const RowList& DeviceList() const { return device_list_; }
  const RowList& FilteredList() const { return filtered_list_; }

  // Runs ConfirmSelection; executable only while a device is selected.
  Command& ConfirmCommand() const { return *confirm_command_; }
  // Does nothing itself: the window closes on it.
  Command& CancelCommand() const { return *cancel_command_; }

  // Makes the rows anew from the catalogue, by vendor and then by name.
  void BuildDeviceList();
  // Shows the rows whose vendor, name, core or size texts contain the search text, compared
  // in lower case; a search of blanks only shows every row. Leaves the selection alone.
  void FilterList();
  // Selects the first row whose name equals `device_name` exactly; otherwise changes nothing.
  void SelectDevice(const QString& device_name);
  void ConfirmSelection();

  // The sizes of memories of one kind, largest first, for example "128KB+32KB"; "-" when
  // none has a size.
  static QString FormatMemorySize(const std::vector<MemoryInfo>& memories);
  // A size as the device description writes it, read as hexadecimal with or without "0x";
  // 0 when it is empty, not a number or beyond 32 bits.
  static uint32_t ParseMemorySize(std::string_view text);
  // "1MB", "1023KB", "1023B": whole units, rounded down.
  static QString FormatSize(uint32_t bytes);

 signals:
  void SearchTextChanged(const QString& text);
  void SelectedDeviceChanged(const ostrella::DeviceRowViewModel* row);
  void HasSelectedDeviceChanged(bool has_selected_device);
  void DeviceListChanged();
  void FilteredListChanged();

 private:
  const PackManager& pack_manager_;
  QString search_text_;
  const DeviceRowViewModel* selected_device_ = nullptr;
  std::optional<QString> selected_device_name_;
  RowList device_list_;
  RowList filtered_list_;
  // The five texts of every row that a search looks at, lower-cased once when the rows are
  // made and laid end to end in list order, so that a keystroke searches them in one pass;
  // field_ends_ holds where each of them ends.
  QString search_texts_;
  std::vector<qsizetype> field_ends_;
  // Rows of an earlier build stay alive too: a view or the selection may still point at them.
  std::vector<std::unique_ptr<DeviceRowViewModel>> rows_;
  Command* confirm_command_ = nullptr;
  Command* cancel_command_ = nullptr;
};

}  // namespace ostrella
