#pragma once

#include <QDialog>
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/ViewModels/DeviceSelectionViewModel.h"

class QLabel;
class QLineEdit;
class QListView;
class QModelIndex;
class QPushButton;

namespace ostrella {

class DeviceListHeader;
class DeviceListModel;
class PackManager;

// The modal window in which the user picks the target device from the catalogue: a search
// box, the table of devices and the two buttons.
class DeviceSelectionDialog : public QDialog {
  Q_OBJECT

 public:
  // Opens the chooser over `pack_manager`'s catalogue, modal to `owner` and centred on it,
  // and completes when it has closed: with the confirmed device name, or none after "取消"
  // or any other way of closing. Fails with an ArgumentError without an owner, and with the
  // catalogue's own error when its entries cannot be read (no window is shown then). The
  // pack manager must outlive the call.
  static QCoro::Task<std::optional<QString>> ShowDialog(QWidget* owner,
                                                        const PackManager& pack_manager,
                                                        std::optional<QString> current_name);

  // Keeps the view model for its whole life.
  explicit DeviceSelectionDialog(std::unique_ptr<DeviceSelectionViewModel> view_model,
                                 QWidget* owner = nullptr);
  ~DeviceSelectionDialog() override;

  DeviceSelectionViewModel& ViewModel() const { return *view_model_; }
  // What the window closed with: the confirmed name; none until then, and after any other
  // way of closing. Only "确定" accepts the window (neither button is a default one).
  std::optional<QString> Result() const;

 private:
  void BuildLayout();
  void BindViewModel();
  // The view model's rows were built: the header makes room for their model names.
  void MeasureRows();
  // The view model's filtered rows replaced the shown ones.
  void ShowRows();
  // The view model's selection changed.
  void ShowSelection();
  // Selects the item in the list; an invalid index clears the selection.
  void SelectInView(const QModelIndex& index);
  // The user changed the list's selection.
  void TakeViewSelection();

  std::unique_ptr<DeviceSelectionViewModel> view_model_;
  // Set while the window itself changes the list, so the list's echo is not taken as the
  // user's choice.
  bool updating_view_ = false;

  QLineEdit* search_box_ = nullptr;
  DeviceListHeader* header_ = nullptr;
  QListView* list_ = nullptr;
  DeviceListModel* model_ = nullptr;
  QLabel* selection_line_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  QPushButton* confirm_button_ = nullptr;
};

}  // namespace ostrella
