/*
 * Builds the main window's rows (device, interface and speed; file, address and actions; download;
 * log and hex view; progress) and binds them to a MainWindowViewModel. ShowViewModel shows each
 * property at once and then follows its change signal, TakeUserInput hands the user's combo and
 * address edits back, and BindCommands ties buttons and menu actions to commands whose CanExecute
 * enables them. Every connection made to a view model is kept in view_model_connections_, so
 * SetViewModel can drop them all when the model is swapped. The file and device questions are
 * answered only between Activate, on show, and Deactivate, on close or swap. ShowOutputColumns
 * picks, from the mode and whether a file is loaded, whether the log fills the row or sits at
 * log_width_ beside the splitter and the hex view.
 */
#include "app/Views/MainWindow.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "app/Controls/ColumnSplitter.h"
#include "app/Controls/CustomOffsetColumn.h"
#include "app/Controls/ElidedLabel.h"
#include "app/Controls/HexView.h"
#include "app/ViewModels/Command.h"
#include "app/ViewModels/MainWindowViewModel.h"
#include "app/Views/Assets.h"
#include "app/Views/EqualColumnsLayout.h"
#include "app/Views/NonDefaultButton.h"
#include "app/Views/Style.h"
#include "core/Utils/TextUtils.h"

namespace ostrella {

namespace {

using namespace Qt::StringLiterals;

// The starting size, also used to centre the window on the screen in the constructor.
constexpr int kWidth = 800;
constexpr int kHeight = 450;
constexpr int kRowMargin = 4;
constexpr int kCellGap = 20;
constexpr int kDeviceTextMargin = 5;
constexpr int kSelectButtonWidth = 60;
constexpr int kOpenButtonWidth = 40;
constexpr int kComboMinimumWidth = 100;
constexpr int kModeButtonMargin = 5;
constexpr int kOutputMargin = 2;
// The log column's starting width beside the hex view, and the log part of OutputRow's minimum
// width.
constexpr int kLogColumnWidth = 200;
// The log and the hex view.
constexpr int kOutputFontPixels = 12;
// The splitter's fixed width; it counts both in OutputRow's minimum width and in the room a drag
// may give the log.
constexpr int kSplitterWidth = 4;
constexpr int kProgressHeight = 4;
// The bar runs from 0 to this; the view model's percentage is rounded into it.
constexpr int kProgressMaximum = 100;

// The style classes given to every combo box and to most buttons through SetStyleClasses.
const QStringList kPrimarySmall = {u"Primary"_s, u"Small"_s};
// Shown in the device label whenever no target is selected, including before any view model is
// set.
const QString kDevicePlaceholder = u"请选择器件..."_s;
const QColor kDeviceTextColour{0x80, 0x80, 0x80};

// The label gets its parent when a layout adds it to a cell.
QLabel* Caption(const QString& text) { return new QLabel(text); }

// One of a row's three equal columns: every column gets the same share of the row whatever
// its content asks for, and none less than its content needs.
QHBoxLayout* EqualColumn(EqualColumnsLayout& row, int left_margin) {
  auto* cell = new QWidget;
  auto* layout = new QHBoxLayout(cell);
  // Only a left margin: the second and third columns use it as the gap to the column before them.
  layout->setContentsMargins(left_margin, 0, 0, 0);
  layout->setSpacing(0);
  // The cell goes into the row; the caller fills the cell's own layout, which is returned.
  row.addWidget(cell);
  return layout;
}

EqualColumnsLayout* RowOfColumns(QWidget& row) {
  // The layout is installed on the row and keeps the same margin on all four sides.
  auto* layout = new EqualColumnsLayout(&row);
  layout->setContentsMargins(kRowMargin, kRowMargin, kRowMargin, kRowMargin);
  return layout;
}

QComboBox* Choice(const QString& object_name, const QStringList& items) {
  auto* box = new QComboBox;
  box->setObjectName(object_name);
  box->addItems(items);
  // A minimum width keeps a short list such as the single interface item from shrinking the box
  // below a usable size.
  box->setMinimumWidth(kComboMinimumWidth);
  SetStyleClasses(*box, kPrimarySmall);
  return box;
}

QPushButton* Button(const QString& object_name, const QString& caption) {
  // Every button of the window is a NonDefaultButton; the object name is set here so the caller
  // only picks the caption.
  auto* button = new NonDefaultButton(caption);
  button->setObjectName(object_name);
  return button;
}

// The row of the log and the hex view. While the hex view shows, the row is never narrower than
// the log's column at its starting width beside the whole width of the hex view's offsets,
// bytes and characters. (A log column that the user widens takes its room from the hex view.)
class OutputRow final : public QWidget {
 public:
  void SetHexView(const HexView* hex_view) { hex_view_ = hex_view; }

  // With margins of 2 and a hex view hinting 500 pixels, the minimum width is 2 + 200 + 4 + 500 +
  // 2 = 708, unless the layout already asks for more.
  QSize minimumSizeHint() const override {
    QSize size = QWidget::minimumSizeHint();
    if (hex_view_ && !hex_view_->isHidden()) {
      const QMargins margins = layout()->contentsMargins();
      size.setWidth(std::max(size.width(), margins.left() + kLogColumnWidth + kSplitterWidth +
                                               hex_view_->sizeHint().width() + margins.right()));
    }
    return size;
  }

 private:
  const HexView* hex_view_ = nullptr;
};

// The extension of a file name from its last dot on, lower-cased; empty without a dot.
QString LowerExtension(const QString& path) {
  // Only the part after the last '/' is searched for a dot, so "out.d/image" has no extension
  // while "dir/Image.HEX" gives ".hex".
  const QString name = path.mid(path.lastIndexOf(u'/') + 1);
  const qsizetype dot = name.lastIndexOf(u'.');
  if (dot < 0) return {};
  return QString::fromStdString(ToLowerCulture(name.mid(dot).toStdString()));
}

}  // namespace

// Set at the end of the constructor, and cleared by the destructor or the first close, each only
// while it still points at that window.
MainWindow* MainWindow::instance_ = nullptr;

// dialogs_ gets a function that returns this window as the owner of its pickers, and
// mode_converter_ holds the mode button's two captions.
MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      dialogs_([this] { return static_cast<QWidget*>(this); }),
      mode_converter_(u"切换至简单模式"_s, u"切换至高级模式"_s),
      log_width_(kLogColumnWidth) {
  setWindowTitle(u"Ostrella"_s);
  setWindowIcon(LogoIcon());
  resize(kWidth, kHeight);
  // With no primary screen the window stays where the platform puts it.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - QPoint(kWidth / 2, kHeight / 2));
  }
  // Lets dragEnterEvent, dragMoveEvent and dropEvent below decide which drags the window takes.
  setAcceptDrops(true);

  BuildMenu();
  auto* content = new QWidget(this);
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  rows->addWidget(BuildChoiceRow());
  rows->addWidget(BuildFileRow());
  rows->addWidget(BuildDownloadRow());
  // Only the output row stretches, so extra height goes to the log and the hex view while the
  // other rows keep their size.
  rows->addWidget(BuildOutputRow(), 1);
  rows->addWidget(BuildProgressRow());
  setCentralWidget(content);

  // Made once, before any view model exists; each handler checks view_model_ at the time of the
  // input.
  TakeUserInput();
  // The rows must be built first: ShowMode reaches the menu, the mode button, the splitter, the
  // hex view and the log box through ShowOutputColumns.
  ShowSelectedTarget(std::nullopt);
  ShowMode(false);
  instance_ = this;
}

MainWindow::~MainWindow() {
  // A later window may already have replaced instance_, and closing this one must not clear that
  // one.
  if (instance_ == this) instance_ = nullptr;
}

MainWindow* MainWindow::Instance() { return instance_; }

// --- Layout -----------------------------------------------------------------------------------

void MainWindow::BuildMenu() {
  // The whole menu bar is shown only in the advanced mode, through ShowMode.
  QMenu* file = menuBar()->addMenu(u"文件"_s);
  open_action_ = file->addAction(u"打开"_s);
  open_action_->setObjectName(u"openAction"_s);
  save_as_action_ = file->addAction(u"另存为"_s);
  save_as_action_->setObjectName(u"saveAsAction"_s);
  QMenu* operations = menuBar()->addMenu(u"操作"_s);
  read_chip_action_ = operations->addAction(u"整片读取"_s);
  read_chip_action_->setObjectName(u"readFullChipAction"_s);
}

QWidget* MainWindow::BuildChoiceRow() {
  auto* row = new QWidget;
  EqualColumnsLayout* columns = RowOfColumns(*row);

  // The first column needs no gap; the next two use kCellGap.
  QHBoxLayout* device = EqualColumn(*columns, 0);
  device->addWidget(Caption(u"器件："_s));
  // Whole, however long the name: the window is never narrower than the name needs.
  device_text_ = new QLabel;
  device_text_->setObjectName(u"deviceText"_s);
  device_text_->setTextFormat(Qt::PlainText);
  device_text_->setContentsMargins(kDeviceTextMargin, 0, kDeviceTextMargin, 0);
  // The grey belongs to the text itself, whatever the look.
  QPalette grey = device_text_->palette();
  grey.setColor(QPalette::WindowText, kDeviceTextColour);
  device_text_->setPalette(grey);
  // The stretch gives the label the column's spare room, pushing the select button to the column's
  // right edge.
  device->addWidget(device_text_, 1);
  select_device_button_ = Button(u"selectDeviceButton"_s, u"选择"_s);
  select_device_button_->setFixedWidth(kSelectButtonWidth);
  SetStyleClasses(*select_device_button_, kPrimarySmall);
  device->addSpacing(kDeviceTextMargin);
  device->addWidget(select_device_button_);

  QHBoxLayout* probe = EqualColumn(*columns, kCellGap);
  probe->addWidget(Caption(u"接口："_s));
  // The box's index follows the view model's SelectedInterfaceIndex in both directions.
  interface_box_ = Choice(u"interfaceBox"_s, {u"SWD"_s});
  probe->addWidget(interface_box_, 1);

  QHBoxLayout* speed = EqualColumn(*columns, kCellGap);
  speed->addWidget(Caption(u"速度："_s));
  // The order of these items is the index the view model stores as SelectedSpeedIndex.
  speed_box_ = Choice(u"speedBox"_s, {u"100kHz"_s, u"500kHz"_s, u"1MHz"_s, u"4MHz"_s});
  speed->addWidget(speed_box_, 1);
  return row;
}

QWidget* MainWindow::BuildFileRow() {
  auto* row = new QWidget;
  EqualColumnsLayout* columns = RowOfColumns(*row);

  QHBoxLayout* file = EqualColumn(*columns, 0);
  file->addWidget(Caption(u"文件："_s));
  // Cut in the middle where it does not fit, so a long path never widens the window.
  file_path_text_ = new ElidedLabel;
  file_path_text_->setObjectName(u"filePathText"_s);
  file->addWidget(file_path_text_, 1);
  open_file_button_ = Button(u"openFileButton"_s, u"..."_s);
  open_file_button_->setFixedWidth(kOpenButtonWidth);
  SetStyleClasses(*open_file_button_, kPrimarySmall);
  file->addWidget(open_file_button_);

  QHBoxLayout* address = EqualColumn(*columns, kCellGap);
  address->addWidget(Caption(u"编程地址："_s));
  address_box_ = new QLineEdit;
  address_box_->setObjectName(u"programAddressBox"_s);
  // Files dropped on the box go to the window, as on every other control.
  address_box_->setAcceptDrops(false);
  SetStyleClasses(*address_box_, kPrimarySmall);
  address->addWidget(address_box_, 1);

  // This column takes no cell margin; the same gap is added inside it before the erase button
  // instead, and the mode button after it gets the rest of the column.
  QHBoxLayout* actions = EqualColumn(*columns, 0);
  erase_button_ = Button(u"eraseChipButton"_s, u"整片擦除"_s);
  SetStyleClasses(*erase_button_, kPrimarySmall);
  actions->addSpacing(kCellGap);
  actions->addWidget(erase_button_);
  auto* mode = new QHBoxLayout;
  mode->setContentsMargins(kModeButtonMargin, kModeButtonMargin, kModeButtonMargin,
                           kModeButtonMargin);
  // The caption stays empty until ShowMode, called at the end of the constructor, sets it from
  // mode_converter_.
  mode_button_ = Button(u"modeButton"_s, QString());
  mode->addWidget(mode_button_);
  actions->addLayout(mode, 1);
  return row;
}

QWidget* MainWindow::BuildDownloadRow() {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(kOutputMargin, kOutputMargin, kOutputMargin, kOutputMargin);
  download_button_ = Button(u"downloadButton"_s, u"下载"_s);
  SetStyleClasses(*download_button_, kPrimarySmall);
  layout->addWidget(download_button_);
  return row;
}

QWidget* MainWindow::BuildOutputRow() {
  // An OutputRow, so the window cannot be made narrower than the log column and the whole hex view
  // need.
  auto* row = new OutputRow;
  output_grid_ = new QGridLayout(row);
  output_grid_->setContentsMargins(kOutputMargin, kOutputMargin, kOutputMargin, kOutputMargin);
  output_grid_->setSpacing(0);
  // Column 2, the hex view, takes the spare width; the log in column 0 is held at log_width_ while
  // it shares the row.
  output_grid_->setColumnStretch(2, 1);

  // Not placed in the grid here: log_span_ starts at 0, so the first ShowOutputColumns always adds
  // the log box with its span.
  log_box_ = new QPlainTextEdit;
  log_box_->setObjectName(u"tbLog"_s);
  log_box_->setReadOnly(true);
  log_box_->setAcceptDrops(false);
  log_box_->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont log_font = log_box_->font();
  log_font.setPixelSize(kOutputFontPixels);
  log_box_->setFont(log_font);

  splitter_ = new ColumnSplitter;
  splitter_->setObjectName(u"logSplitter"_s);
  splitter_->setFixedWidth(kSplitterWidth);
  // A drag's distance is counted from where it started, so the width at its start is kept.
  connect(splitter_, &ColumnSplitter::DragStarted, this,
          [this] { log_width_at_drag_ = log_box_->width(); });
  // In a row 800 wide with margins of 2, the room is 800 - 2 - 2 - 4 = 792; from 200, a distance
  // of -250 gives 0 and of 700 gives 792.
  connect(splitter_, &ColumnSplitter::Dragged, this, [this](int distance) {
    const QMargins margins = output_grid_->contentsMargins();
    const int room =
        output_grid_->parentWidget()->width() - margins.left() - margins.right() - kSplitterWidth;
    log_width_ = std::clamp(log_width_at_drag_ + distance, 0, std::max(0, room));
    // Has an effect only while the log shares the row with the hex view, where its span is 1.
    ApplyLogWidth();
  });

  hex_view_ = new HexView;
  hex_view_->setObjectName(u"hexEditor"_s);
  // At the log's size the offset, hexadecimal and text columns all fit beside the log at the
  // window's starting width; at the application's size the text column would be cut off.
  QFont hex_font = hex_view_->font();
  hex_font.setPixelSize(kOutputFontPixels);
  hex_view_->setFont(hex_font);
  // The returned offset column is kept, so the view model's base address can be set on it later.
  offset_column_ = hex_view_->AddColumn(std::make_unique<CustomOffsetColumn>());
  hex_view_->AddColumn(std::make_unique<HexadecimalColumn>());
  hex_view_->AddColumn(std::make_unique<TextColumn>());
  // Lets the row's minimum width follow the hex view's width and visibility.
  row->SetHexView(hex_view_);

  // The log box is absent here; ShowOutputColumns places it in column 0 with the span it needs.
  output_grid_->addWidget(splitter_, 0, 1);
  output_grid_->addWidget(hex_view_, 0, 2);
  return row;
}

QWidget* MainWindow::BuildProgressRow() {
  progress_bar_ = new QProgressBar;
  progress_bar_->setObjectName(u"progressBar"_s);
  progress_bar_->setRange(0, kProgressMaximum);
  progress_bar_->setTextVisible(false);
  progress_bar_->setFixedHeight(kProgressHeight);
  progress_row_ = new QWidget;
  auto* layout = new QHBoxLayout(progress_row_);
  layout->setContentsMargins(kOutputMargin, kOutputMargin, kOutputMargin, kOutputMargin);
  layout->addWidget(progress_bar_);
  // Hidden with its margins, so it takes no room while nothing runs.
  progress_row_->setVisible(false);
  return progress_row_;
}

// --- Bindings ---------------------------------------------------------------------------------

void MainWindow::SetViewModel(MainWindowViewModel* view_model) {
  // Setting the same model again would only drop and rebuild the same bindings.
  if (view_model == view_model_) return;
  // Deactivate releases the answers registered with the old model; Activate registers them with
  // the new one, and only if the window was already answering.
  const bool was_active = active_;
  Deactivate();
  DropViewModelConnections();
  view_model_ = view_model;
  if (view_model_) {
    ShowViewModel();
    BindCommands();
  } else {
    // Without a model the window goes back to the placeholder and the simple mode, which also
    // hides the hex view.
    ShowSelectedTarget(std::nullopt);
    ShowMode(false);
  }
  if (was_active) Activate();
}

MainWindowViewModel* MainWindow::ViewModel() const { return view_model_; }

void MainWindow::ShowViewModel() {
  MainWindowViewModel* vm = view_model_;
  using VM = MainWindowViewModel;
  // Shows the current value, then every change of it.
  const auto follow = [this, vm](auto signal, auto show, const auto& now) {
    show(now);
    view_model_connections_.push_back(connect(vm, signal, this, show));
  };
  follow(
      &VM::SelectedTargetChanged,
      [this](const std::optional<QString>& target) { ShowSelectedTarget(target); },
      vm->SelectedTarget());
  follow(
      &VM::SelectedInterfaceIndexChanged,
      [this](int index) { interface_box_->setCurrentIndex(index); }, vm->SelectedInterfaceIndex());
  follow(
      &VM::SelectedSpeedIndexChanged, [this](int index) { speed_box_->setCurrentIndex(index); },
      vm->SelectedSpeedIndex());
  follow(
      &VM::SelectedFilePathChanged, [this](const QString& path) { file_path_text_->setText(path); },
      vm->SelectedFilePath());
  follow(
      &VM::ProgramAddressChanged,
      [this](const std::optional<QString>& address) { ShowProgramAddress(address); },
      vm->ProgramAddress());
  follow(
      &VM::IsProgramAddressReadOnlyChanged,
      [this](bool read_only) { address_box_->setReadOnly(read_only); },
      vm->IsProgramAddressReadOnly());
  follow(
      &VM::LogTextChanged, [this](const QString& text) { ShowLog(text); }, vm->LogText());
  // Appends have no current value to show first; LogTextChanged above has already shown the whole
  // text.
  view_model_connections_.push_back(
      connect(vm, &VM::LogTextAppended, this, [this](const QString& added) { AppendLog(added); }));
  follow(
      &VM::IsAdvancedModeChanged, [this](bool advanced) { ShowMode(advanced); },
      vm->IsAdvancedMode());
  // The flag itself is not used: ShowOutputColumns reads both the mode and the loaded state from
  // the model.
  follow(
      &VM::IsFileLoadedChanged, [this](bool) { ShowOutputColumns(); }, vm->IsFileLoaded());
  follow(
      &VM::DocumentChanged, [this](HexDocument* document) { hex_view_->SetDocument(document); },
      vm->Document());
  follow(
      &VM::BaseAddressChanged, [this](quint64 address) { offset_column_->SetBaseAddress(address); },
      vm->BaseAddress());
  follow(
      &VM::IsDownloadingChanged, [this](bool busy) { progress_row_->setVisible(busy); },
      vm->IsDownloading());
  // A percentage of 42.5 is shown as 43 by qRound.
  follow(
      &VM::DownloadProgressChanged,
      [this](double percent) { progress_bar_->setValue(qRound(percent)); }, vm->DownloadProgress());
}

void MainWindow::TakeUserInput() {
  // activated and textEdited come only from the user, not from setCurrentIndex or setText, so
  // showing a model value never writes it back to the model.
  connect(interface_box_, &QComboBox::activated, this, [this](int index) {
    if (view_model_) view_model_->SetSelectedInterfaceIndex(index);
  });
  connect(speed_box_, &QComboBox::activated, this, [this](int index) {
    if (view_model_) view_model_->SetSelectedSpeedIndex(index);
  });
  connect(address_box_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (view_model_) view_model_->SetProgramAddress(text);
  });
}

void MainWindow::BindCommands() {
  MainWindowViewModel& vm = *view_model_;
  // The open file command is bound twice, to this button and to the menu's open action, so both
  // follow its enabled state.
  BindCommand(select_device_button_, &QPushButton::clicked, vm.SelectDeviceCommand());
  BindCommand(open_file_button_, &QPushButton::clicked, vm.OpenFileCommand());
  BindCommand(erase_button_, &QPushButton::clicked, vm.EraseChipCommand());
  BindCommand(mode_button_, &QPushButton::clicked, vm.SwitchModeCommand());
  BindCommand(download_button_, &QPushButton::clicked, vm.DownloadCommand());
  BindCommand(open_action_, &QAction::triggered, vm.OpenFileCommand());
  BindCommand(save_as_action_, &QAction::triggered, vm.SaveAsCommand());
  BindCommand(read_chip_action_, &QAction::triggered, vm.ReadFullChipCommand());
}

template <typename Control, typename Trigger>
void MainWindow::BindCommand(Control* control, Trigger trigger, Command* command) {
  // Sets the enabled state at once; the connection below follows later changes.
  control->setEnabled(command->CanExecute());
  // The command is the connection's context, so the connection goes away with the command.
  view_model_connections_.push_back(
      connect(control, trigger, command, [this, command] { RunCommand(command); }));
  view_model_connections_.push_back(
      connect(command, &Command::CanExecuteChanged, control, &Control::setEnabled));
}

QCoro::Task<> MainWindow::RunCommand(Command* command) {
  // The window may be destroyed while the command runs; the QPointer then reads null after the
  // await.
  const QPointer<MainWindow> self(this);
  const QPointer<QWidget> starter = focusWidget();
  QCoro::Task<> run = command->Execute();
  // A command disables its controls while it runs, which moves the focus on from one of them.
  const QPointer<QWidget> moved_to = focusWidget();
  co_await run;
  // Nothing to restore when the window or the starting control is gone, or when the focus never
  // left the control.
  if (!self || !starter || starter == moved_to) co_return;
  // Unless the user has put the focus elsewhere meanwhile, it goes back to where the command
  // started, once its dialogs have closed and its controls are enabled again.
  if (focusWidget() == moved_to && starter->isEnabled() && starter->isVisible()) {
    // The focus moves back without the user, so it is shown where it lands. Styles frame the
    // focused control only in a window that Qt marks as worked from the keyboard, which it
    // does for Tab and shortcuts alone: after a click and a dialog there would be no frame.
    starter->window()->setAttribute(Qt::WA_KeyboardFocusChange);
    starter->setFocus(Qt::OtherFocusReason);
  }
}

void MainWindow::DropViewModelConnections() {
  // Drops both the shown values and the command bindings of the previous model; TakeUserInput's
  // connections are not in the list and stay.
  for (const QMetaObject::Connection& connection : view_model_connections_) {
    disconnect(connection);
  }
  view_model_connections_.clear();
}

// --- Showing values ---------------------------------------------------------------------------

void MainWindow::ShowSelectedTarget(const std::optional<QString>& target) {
  device_text_->setText(target.value_or(kDevicePlaceholder));
}

void MainWindow::ShowProgramAddress(const std::optional<QString>& address) {
  // Only a change from elsewhere is shown: setting the text the user is typing would move
  // the cursor.
  const QString text = address.value_or(QString());
  // While the user types, the model's new value equals the box's text, so the text and cursor are
  // left alone.
  if (address_box_->text() != text) address_box_->setText(text);
}

void MainWindow::ShowLog(const QString& text) {
  // The change that follows an append: AppendLog has shown it.
  if (std::exchange(log_appended_, false)) return;
  log_box_->setPlainText(text);
}

void MainWindow::AppendLog(const QString& added) {
  QScrollBar* scroll = log_box_->verticalScrollBar();
  // Read before inserting: afterwards the maximum has grown and the box would no longer count as
  // at its end.
  const bool at_end = scroll->value() == scroll->maximum();
  QTextCursor end(log_box_->document());
  end.movePosition(QTextCursor::End);
  end.insertText(added);
  log_appended_ = true;
  // A box the user has scrolled up keeps its place.
  if (at_end) scroll->setValue(scroll->maximum());
}

void MainWindow::ShowMode(bool advanced) {
  menuBar()->setVisible(advanced);
  mode_button_->setText(mode_converter_.Convert(advanced));
  ShowOutputColumns();
}

void MainWindow::ShowOutputColumns() {
  // Without a model the window counts as simple mode with no file loaded, so the hex view is
  // hidden.
  const bool advanced = view_model_ && view_model_->IsAdvancedMode();
  const bool loaded = view_model_ && view_model_->IsFileLoaded();
  const bool hex_shown = advanced && loaded;
  splitter_->setVisible(hex_shown);
  hex_view_->setVisible(hex_shown);
  // The row's minimum width follows the hex view.
  output_grid_->parentWidget()->updateGeometry();
  // Only a changed span moves the log box, by taking it out of the grid and adding it again with
  // the new span.
  const int span = span_converter_.Convert({!advanced, !loaded});
  if (span != log_span_) {
    output_grid_->removeWidget(log_box_);
    output_grid_->addWidget(log_box_, 0, 0, 1, span);
    log_span_ = span;
  }
  ApplyLogWidth();
}

void MainWindow::ApplyLogWidth() {
  // Beside the hex view the log is held at log_width_; spanning the row it may grow and shrink
  // freely.
  if (log_span_ == 1) {
    log_box_->setFixedWidth(log_width_);
  } else {
    log_box_->setMinimumWidth(0);
    log_box_->setMaximumWidth(QWIDGETSIZE_MAX);
  }
}

// --- Questions of the view model ---------------------------------------------------------------

void MainWindow::Activate() {
  // Guards against registering twice, and against registering with no model to ask.
  if (active_ || !view_model_) return;
  active_ = true;
  // The registrations are held until Deactivate releases them, so answers stop at close or at a
  // change of model.
  open_file_registration_ =
      view_model_->OpenFileInteraction().RegisterHandler([this] { return DoSelectFileAsync(); });
  select_device_registration_ = view_model_->SelectDeviceInteraction().RegisterHandler(
      [this] { return DoSelectDeviceAsync(); });
}

void MainWindow::Deactivate() {
  open_file_registration_.Release();
  select_device_registration_.Release();
  active_ = false;
}

QCoro::Task<std::optional<QString>> MainWindow::DoSelectFileAsync() {
  return dialogs_.PickOpenFile();
}

QCoro::Task<std::optional<QString>> MainWindow::DoSelectDeviceAsync() {
  // Answers with no device when the model has gone while the question was pending.
  if (!view_model_) co_return std::nullopt;
  co_return co_await dialogs_.ChooseDevice(view_model_->Packs(), view_model_->SelectedTarget());
}

// --- Window events ----------------------------------------------------------------------------

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Cleared on each show, so a close after the window is shown again saves the settings again.
  closed_ = false;
  // Answers the model's questions only from the time the window is visible.
  Activate();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  // Never cancelled, also while a chip operation runs: that one ends on its own.
  event->accept();
  // closeEvent can run more than once; the settings are saved, the answers released and Closed
  // emitted only the first time.
  if (!closed_) {
    closed_ = true;
    if (view_model_) view_model_->SaveSettings();
    Deactivate();
    if (instance_ == this) instance_ = nullptr;
    emit Closed();
  }
}

std::optional<QString> MainWindow::DroppableFile(const QMimeData& data) {
  if (!data.hasUrls()) return std::nullopt;
  const QList<QUrl> urls = data.urls();
  // Only the first URL is looked at, so a drag of several files is judged by its first one alone.
  if (urls.isEmpty() || !urls.first().isLocalFile()) return std::nullopt;
  const QString path = urls.first().toLocalFile();
  const QString extension = LowerExtension(path);
  // Compared after lower-casing, so "IMAGE.BIN" is taken as well.
  if (extension != u".bin"_s && extension != u".hex"_s) return std::nullopt;
  // The path is handed on with the platform's native separators.
  return QDir::toNativeSeparators(path);
}

// Entering is judged like moving, so a drag the window will not take is refused from its start.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) { dragMoveEvent(event); }

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
  if (DroppableFile(*event->mimeData())) {
    // A copy action tells the source that its file stays where it is.
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void MainWindow::dropEvent(QDropEvent* event) {
  const std::optional<QString> file = DroppableFile(*event->mimeData());
  // A file that would be taken is still refused when no model is there to open it.
  if (!file || !view_model_) {
    event->ignore();
    return;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
  // Goes on after the drop event has returned; the view model reports its own failures.
  view_model_->HandleFileOpen(*file, MainWindowViewModel::PathForm::LocalPath);
}

}  // namespace ostrella
