/*
 * Builds the device chooser and keeps it in step with its view model both ways. The search box
 * feeds the filter, and the view model's list, filter and selection signals refresh the header,
 * rows and selection line. The list's selection flows back as the user's choice, except while
 * updating_view_ marks a change the window makes itself. ShowDialog runs the window modally as a
 * coroutine, reads its result, then deletes it.
 */
#include "app/Views/DeviceSelectionDialog.h"

#include <QBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <utility>

#include "app/Views/DeviceListHeader.h"
#include "app/Views/DeviceListModel.h"
#include "app/Views/DeviceRowDelegate.h"
#include "app/Views/ModalDialog.h"
#include "app/Views/NonDefaultButton.h"
#include "app/Views/Style.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 500;
constexpr int kMargin = 10;
constexpr int kSearchFontPixels = 14;
constexpr int kButtonWidth = 80;
const QColor kSelectionLineColour{0x80, 0x80, 0x80};

// The list of devices. Entered by the keyboard with nothing selected, a list puts its focus on
// its first row without selecting it; here the first Up or Down then selects the row with the
// focus rather than moving on from it.
class DeviceList final : public QListView {
 public:
  using QListView::QListView;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    const bool up_or_down = event->key() == Qt::Key_Up || event->key() == Qt::Key_Down;
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    // Only a plain Up or Down (a keypad modifier allowed), with a current item and nothing
    // selected, is taken here. Every other key, and any Up or Down once a row is selected, goes to
    // the list's usual handling.
    if (up_or_down && plain && currentIndex().isValid() && !selectionModel()->hasSelection()) {
      // Returning here keeps the list from also moving the current item, so the first arrow
      // selects the focused row itself.
      selectionModel()->select(currentIndex(), QItemSelectionModel::ClearAndSelect);
      return;
    }
    QListView::keyPressEvent(event);
  }
};

}  // namespace

QCoro::Task<std::optional<QString>> DeviceSelectionDialog::ShowDialog(
    QWidget* owner, const PackManager& pack_manager, std::optional<QString> current_name) {
  if (owner == nullptr) throw ArgumentNullError("owner");
  // Held in a QPointer because the window, a child of its owner, may be destroyed while the
  // coroutine waits; after the wait the pointer tells whether it still exists.
  const QPointer<DeviceSelectionDialog> dialog = new DeviceSelectionDialog(
      std::make_unique<DeviceSelectionViewModel>(pack_manager, std::move(current_name)), owner);
  co_await ShowModal(dialog);
  std::optional<QString> result;
  // Dropped before the answer goes out: the owner keeps no closed chooser behind.
  if (dialog) {
    result = dialog->Result();
    delete dialog;
  }
  co_return result;
}

DeviceSelectionDialog::DeviceSelectionDialog(std::unique_ptr<DeviceSelectionViewModel> view_model,
                                             QWidget* owner)
    : QDialog(owner), view_model_(std::move(view_model)) {
  setWindowTitle(QStringLiteral("选择器件"));
  resize(kWidth, kHeight);
  BuildLayout();
  BindViewModel();
}

DeviceSelectionDialog::~DeviceSelectionDialog() = default;

std::optional<QString> DeviceSelectionDialog::Result() const {
  // Reject, Escape and the window's close button all leave the result other than Accepted, so no
  // name is given.
  if (result() != Accepted) return std::nullopt;
  return view_model_->SelectedDeviceName();
}

void DeviceSelectionDialog::BuildLayout() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  layout->setSpacing(0);

  search_box_ = new QLineEdit(this);
  search_box_->setObjectName(QStringLiteral("searchBox"));
  search_box_->setPlaceholderText(QStringLiteral("搜索器件名称、厂家或核心类型..."));
  QFont search_font = search_box_->font();
  search_font.setPixelSize(kSearchFontPixels);
  search_box_->setFont(search_font);
  layout->addWidget(search_box_);
  layout->addSpacing(kMargin);

  list_ = new DeviceList(this);
  list_->setObjectName(QStringLiteral("deviceList"));
  list_->setFrameShape(QFrame::NoFrame);
  // Every row has the delegate's same height, so the view may measure one row instead of each of
  // thousands.
  list_->setUniformItemSizes(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setItemDelegate(new DeviceRowDelegate(list_));
  model_ = new DeviceListModel(this);
  list_->setModel(model_);
  // The header is built from the list, whose viewport and vertical scroll bar it follows; added
  // just before the list with zero spacing, it sits flush on the rows.
  header_ = new DeviceListHeader(list_, this);
  layout->addWidget(header_);
  layout->addWidget(list_, 1);
  layout->addSpacing(kMargin);

  auto* bottom = new QHBoxLayout;
  bottom->setSpacing(kMargin);
  selection_line_ = new QLabel(this);
  selection_line_->setObjectName(QStringLiteral("selectionLine"));
  QPalette grey = selection_line_->palette();
  grey.setColor(QPalette::WindowText, kSelectionLineColour);
  selection_line_->setPalette(grey);
  selection_line_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QSizePolicy keeps_its_place = selection_line_->sizePolicy();
  // The hidden label keeps its room, so the buttons do not shift as a selection comes and goes.
  keeps_its_place.setRetainSizeWhenHidden(true);
  selection_line_->setSizePolicy(keeps_its_place);
  cancel_button_ = new NonDefaultButton(QStringLiteral("取消"), this);
  cancel_button_->setObjectName(QStringLiteral("cancelButton"));
  cancel_button_->setFixedWidth(kButtonWidth);
  confirm_button_ = new NonDefaultButton(QStringLiteral("确定"), this);
  confirm_button_->setObjectName(QStringLiteral("confirmButton"));
  confirm_button_->setFixedWidth(kButtonWidth);
  // Neither button is a default one: Enter typed in the search box would confirm the row that
  // happens to be selected while the user is still searching.
  SetStyleClasses(*confirm_button_, {QStringLiteral("Primary")});
  bottom->addWidget(selection_line_, 1);
  bottom->addWidget(cancel_button_);
  bottom->addWidget(confirm_button_);
  layout->addLayout(bottom);
}

void DeviceSelectionDialog::BindViewModel() {
  DeviceSelectionViewModel* view_model = view_model_.get();

  // Connections into the view model use it as their context: it goes before the widgets
  // when the window is destroyed, and takes these connections with it.
  search_box_->setText(view_model->SearchText());
  connect(search_box_, &QLineEdit::textChanged, view_model,
          &DeviceSelectionViewModel::SetSearchText);
  connect(view_model, &DeviceSelectionViewModel::SearchTextChanged, this,
          [this](const QString& text) {
            // Only a different text is written back, which ends the round trip box to view model
            // to box.
            if (search_box_->text() != text) search_box_->setText(text);
          });

  connect(view_model, &DeviceSelectionViewModel::DeviceListChanged, this,
          &DeviceSelectionDialog::MeasureRows);
  connect(view_model, &DeviceSelectionViewModel::FilteredListChanged, this,
          &DeviceSelectionDialog::ShowRows);
  connect(view_model, &DeviceSelectionViewModel::SelectedDeviceChanged, this,
          &DeviceSelectionDialog::ShowSelection);
  connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, view_model,
          [this] { TakeViewSelection(); });

  Command& confirm = view_model->ConfirmCommand();
  Command& cancel = view_model->CancelCommand();
  confirm_button_->setEnabled(confirm.CanExecute());
  connect(&confirm, &Command::CanExecuteChanged, confirm_button_, &QPushButton::setEnabled);
  cancel_button_->setEnabled(cancel.CanExecute());
  connect(&cancel, &Command::CanExecuteChanged, cancel_button_, &QPushButton::setEnabled);
  // The buttons only run their commands; the window closes when a command reports Executed.
  connect(confirm_button_, &QPushButton::clicked, &confirm, [&confirm] { confirm.Execute(); });
  connect(cancel_button_, &QPushButton::clicked, &cancel, [&cancel] { cancel.Execute(); });
  connect(&confirm, &Command::Executed, this, &QDialog::accept);
  connect(&cancel, &Command::Executed, this, &QDialog::reject);

  // Order matters: the header measures every name first, then the filtered rows are shown, then
  // the view model's selection is marked in them.
  MeasureRows();
  ShowRows();
  ShowSelection();
}

void DeviceSelectionDialog::MeasureRows() {
  QStringList names;
  names.reserve(static_cast<qsizetype>(view_model_->DeviceList().size()));
  for (const DeviceRowViewModel* row : view_model_->DeviceList()) names << row->DeviceName();
  header_->SetModelNames(std::move(names));
}

void DeviceSelectionDialog::ShowRows() {
  // Set across the reset so that any selection change the list makes while its rows are replaced
  // is not taken as the user's choice.
  updating_view_ = true;
  model_->SetRows(view_model_->FilteredList());
  updating_view_ = false;
  // The selected row stays selected while it is still shown; a row the search hides cannot
  // stay chosen unseen, so the selection goes with it.
  const QModelIndex selected = model_->IndexOf(view_model_->SelectedDevice());
  // The reset dropped the list's selection, so a chosen row still among the filtered ones is
  // selected again. A row the filter hid gives an invalid index and is unchosen in the view model
  // too.
  if (selected.isValid()) {
    SelectInView(selected);
  } else {
    view_model_->SetSelectedDevice(nullptr);
  }
}

void DeviceSelectionDialog::ShowSelection() {
  const DeviceRowViewModel* selected = view_model_->SelectedDevice();
  selection_line_->setVisible(selected != nullptr);
  selection_line_->setText(
      selected != nullptr ? QStringLiteral("已选择: %1").arg(selected->DeviceName()) : QString());
  SelectInView(model_->IndexOf(selected));
}

void DeviceSelectionDialog::SelectInView(const QModelIndex& index) {
  QItemSelectionModel* selection = list_->selectionModel();
  const QModelIndexList shown = selection->selectedIndexes();
  // Returns when exactly this item is already the only selection, as after the user's own click
  // comes back through SelectedDeviceChanged, so the list is neither reselected nor scrolled.
  if (shown.size() == 1 && shown.first() == index) return;
  updating_view_ = true;
  if (index.isValid()) {
    // Moves the current item along with the selection, so arrow keys continue from the chosen row.
    selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    list_->scrollTo(index);
  } else {
    selection->clearSelection();
  }
  updating_view_ = false;
}

void DeviceSelectionDialog::TakeViewSelection() {
  if (updating_view_) return;
  const QModelIndexList selected = list_->selectionModel()->selectedIndexes();
  // Single selection leaves at most one index here; an empty selection unchooses the device.
  view_model_->SetSelectedDevice(selected.isEmpty() ? nullptr : model_->Row(selected.first()));
}

}  // namespace ostrella
