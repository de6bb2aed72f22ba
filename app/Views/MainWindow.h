#pragma once

#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/Converters/BoolConverterToString.h"
#include "app/Converters/BoolToIntConverter.h"
#include "app/ViewModels/Interaction.h"
#include "app/Views/WidgetUiServices.h"

class QAction;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QMimeData;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace ostrella {

class ColumnSplitter;
class Command;
class CustomOffsetColumn;
class HexView;
class MainWindowViewModel;

// The window a user works the tool from. Its controls show the state of a
// MainWindowViewModel and hand the user's input back to it; the buttons and the menu run its
// commands. It answers the view model's two questions (which file: the open picker; which
// device: the device chooser) while it is shown, takes ".bin" and ".hex" files dropped on it,
// and saves the settings when it closes. The menu, the splitter and the hex view show only in
// the advanced mode.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // The open main window: the one made last, until it closes or goes; null when there is none.
  static MainWindow* Instance();

  // The view model whose state the window shows; the window does not own it. Null shows
  // nothing of any view model. Set it before the window is shown.
  void SetViewModel(MainWindowViewModel* view_model);
  MainWindowViewModel* ViewModel() const;

  // The local path of the file that a drag carries, when the window takes it: the first of its
  // files, when its extension is ".bin" or ".hex" in any letter case. None for anything else.
  static std::optional<QString> DroppableFile(const QMimeData& data);

 signals:
  // The window has closed; its settings are saved.
  void Closed();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void BuildMenu();
  QWidget* BuildChoiceRow();
  QWidget* BuildFileRow();
  QWidget* BuildDownloadRow();
  QWidget* BuildOutputRow();
  QWidget* BuildProgressRow();

  // The two directions of the bindings: every view model change the window shows, and every
  // user input the window hands to the view model.
  void ShowViewModel();
  void TakeUserInput();
  // Buttons and menu entries run their commands and are enabled while those can run.
  void BindCommands();
  // The control's trigger signal (a button's clicked, an action's triggered) runs the command.
  template <typename Control, typename Trigger>
  void BindCommand(Control* control, Trigger trigger, Command* command);
  // Runs the command and, once it has ended, gives the focus back to the control that had it
  // when the command started.
  QCoro::Task<> RunCommand(Command* command);
  void DropViewModelConnections();

  void ShowSelectedTarget(const std::optional<QString>& target);
  void ShowProgramAddress(const std::optional<QString>& address);
  void ShowLog(const QString& text);
  // Adds text at the end of the log box; a box scrolled to its end stays there.
  void AppendLog(const QString& added);
  void ShowMode(bool advanced);
  // The log box's span and the hex view's visibility, from the mode and whether bytes are
  // loaded.
  void ShowOutputColumns();
  void ApplyLogWidth();

  // The view model's questions, answered while the window is shown.
  void Activate();
  void Deactivate();
  QCoro::Task<std::optional<QString>> DoSelectFileAsync();
  QCoro::Task<std::optional<QString>> DoSelectDeviceAsync();

  static MainWindow* instance_;

  QPointer<MainWindowViewModel> view_model_;
  std::vector<QMetaObject::Connection> view_model_connections_;
  Interaction<QString>::Registration open_file_registration_;
  Interaction<QString>::Registration select_device_registration_;
  bool active_ = false;
  // Set by the first close after a show, so the settings are saved once.
  bool closed_ = false;

  // The pickers and the chooser, owned by this window.
  WidgetUiServices dialogs_;
  const BoolConverterToString mode_converter_;
  const BoolToIntConverter span_converter_{};

  QAction* open_action_ = nullptr;
  QAction* save_as_action_ = nullptr;
  QAction* read_chip_action_ = nullptr;
  QLabel* device_text_ = nullptr;
  QPushButton* select_device_button_ = nullptr;
  QComboBox* interface_box_ = nullptr;
  QComboBox* speed_box_ = nullptr;
  QLabel* file_path_text_ = nullptr;
  QPushButton* open_file_button_ = nullptr;
  QLineEdit* address_box_ = nullptr;
  QPushButton* erase_button_ = nullptr;
  QPushButton* mode_button_ = nullptr;
  QPushButton* download_button_ = nullptr;
  QGridLayout* output_grid_ = nullptr;
  QPlainTextEdit* log_box_ = nullptr;
  ColumnSplitter* splitter_ = nullptr;
  HexView* hex_view_ = nullptr;
  CustomOffsetColumn* offset_column_ = nullptr;
  QWidget* progress_row_ = nullptr;
  QProgressBar* progress_bar_ = nullptr;

  // Set by an append until the change of the whole text that follows it.
  bool log_appended_ = false;
  int log_span_ = 0;
  // The width of the log box's column beside the hex view; the splitter changes it.
  int log_width_;
  int log_width_at_drag_ = 0;
};

}  // namespace ostrella
