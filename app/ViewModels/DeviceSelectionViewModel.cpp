#include "app/ViewModels/DeviceSelectionViewModel.h"

#include <QCollator>
#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Utils/TextUtils.h"
#include "shared/PackManager.h"

namespace ostrella {

namespace {

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * 1024;

// The memory kinds as the catalogue writes them; any other spelling counts as neither.
constexpr std::string_view kRamType = "RAM";
constexpr std::string_view kFlashType = "Flash";

// Vendor, name, core, RAM and flash texts.
constexpr size_t kSearchedFields = 5;

// FormatMemorySize of the memories of the type, or of all without one; the memories of a row
// are picked here rather than copied out of its entry.
QString FormatSizes(const std::vector<MemoryInfo>& memories, std::optional<std::string_view> type) {
  std::vector<uint32_t> sizes;
  for (const MemoryInfo& memory : memories) {
    if (type && memory.Type != *type) continue;
    const uint32_t size = DeviceSelectionViewModel::ParseMemorySize(memory.Size);
    if (size != 0) sizes.push_back(size);
  }
  if (sizes.empty()) return QStringLiteral("-");
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  QStringList texts;
  for (const uint32_t size : sizes) texts.push_back(DeviceSelectionViewModel::FormatSize(size));
  return texts.join(u'+');
}

// Each entry's vendor as a rank in the collator's order; vendors that it counts as equal
// share a rank. A catalogue has few vendors, so each is compared once, not once per entry.
std::vector<int> VendorRanks(const std::vector<ostrella::DeviceInfo>& entries,
                             const QCollator& collator) {
  std::map<std::string, int> rank_of;
  for (const auto& entry : entries) rank_of.emplace(entry.Vendor, 0);
  std::vector<std::pair<QString, int*>> vendors;
  for (auto& [vendor, rank] : rank_of) vendors.emplace_back(QString::fromStdString(vendor), &rank);
  std::sort(vendors.begin(), vendors.end(), [&collator](const auto& a, const auto& b) {
    return collator.compare(a.first, b.first) < 0;
  });
  int rank = 0;
  for (size_t i = 0; i < vendors.size(); ++i) {
    if (i > 0 && collator.compare(vendors[i - 1].first, vendors[i].first) != 0) ++rank;
    *vendors[i].second = rank;
  }
  std::vector<int> ranks;
  ranks.reserve(entries.size());
  for (const auto& entry : entries) ranks.push_back(rank_of[entry.Vendor]);
  return ranks;
}

// The linguistic order of the user's culture. The C locale (LANG=C, C.UTF-8, POSIX) names no
// language, and Qt's collator for it compares code points, every capital before every small
// letter ("NXP" before "Nordic"); the language-neutral root order of Unicode's collation stands
// in for it there. English asks for that order: CLDR tailors nothing for English.
QCollator UserCollator() {
  const QLocale locale;
  return QCollator(locale.language() == QLocale::C ? QLocale(QLocale::English) : locale);
}

bool IsBlank(const QString& text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); });
}

}  // namespace

DeviceSelectionViewModel::DeviceSelectionViewModel(const PackManager& pack_manager,
                                                   std::optional<QString> current_device_name,
                                                   QObject* parent)
    : ViewModelBase(parent),
      pack_manager_(pack_manager),
      selected_device_name_(std::move(current_device_name)) {
  confirm_command_ = Command::Immediate([this] { ConfirmSelection(); }, this);
  confirm_command_->SetCondition([this] { return HasSelectedDevice(); });
  cancel_command_ = Command::Immediate([] {}, this);
  BuildDeviceList();
  if (selected_device_name_ && !selected_device_name_->isEmpty()) {
    SelectDevice(*selected_device_name_);
  }
}

DeviceSelectionViewModel::~DeviceSelectionViewModel() = default;

void DeviceSelectionViewModel::SetSearchText(QString text) {
  const bool changed = text != search_text_;
  search_text_ = std::move(text);
  FilterList();
  if (changed) emit SearchTextChanged(search_text_);
}

void DeviceSelectionViewModel::SetSelectedDevice(const DeviceRowViewModel* row) {
  if (row == selected_device_) return;
  selected_device_ = row;
  confirm_command_->RefreshCanExecute();
  emit SelectedDeviceChanged(row);
  emit HasSelectedDeviceChanged(HasSelectedDevice());
}

void DeviceSelectionViewModel::BuildDeviceList() {
  std::vector<ostrella::DeviceInfo> entries = pack_manager_.GetAllDeviceInfos();

  // Sort keys make the comparisons cheap: a large pack folder holds thousands of devices.
  const QCollator collator = UserCollator();
  const std::vector<int> vendor_ranks = VendorRanks(entries, collator);
  std::vector<QCollatorSortKey> name_keys;
  name_keys.reserve(entries.size());
  for (const auto& entry : entries) {
    name_keys.push_back(collator.sortKey(QString::fromStdString(entry.DeviceName)));
  }
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (vendor_ranks[a] != vendor_ranks[b]) return vendor_ranks[a] < vendor_ranks[b];
    return name_keys[a].compare(name_keys[b]) < 0;
  });

  const QLocale locale;
  RowList list;
  QString search_texts;
  std::vector<qsizetype> field_ends;
  list.reserve(entries.size());
  field_ends.reserve(entries.size() * kSearchedFields);
  for (const size_t index : order) {
    ostrella::DeviceInfo& entry = entries[index];
    QString ram_size = FormatSizes(entry.Memories, kRamType);
    QString flash_size = FormatSizes(entry.Memories, kFlashType);
    auto row = std::make_unique<DeviceRowViewModel>(std::move(entry), std::move(ram_size),
                                                    std::move(flash_size));
    // Each text is lower-cased on its own: casing may look at the letters around.
    for (const QString* field :
         {&row->Vendor(), &row->DeviceName(), &row->Core(), &row->RamSize(), &row->FlashSize()}) {
      search_texts += locale.toLower(*field);
      field_ends.push_back(search_texts.size());
    }
    list.push_back(row.get());
    rows_.push_back(std::move(row));
  }

  device_list_ = std::move(list);
  search_texts_ = std::move(search_texts);
  field_ends_ = std::move(field_ends);
  filtered_list_ = device_list_;
  emit DeviceListChanged();
  emit FilteredListChanged();
}

void DeviceSelectionViewModel::FilterList() {
  RowList kept;
  if (IsBlank(search_text_)) {
    kept = device_list_;
  } else {
    const QString needle = QLocale().toLower(search_text_);
    size_t field = 0;
    qsizetype from = 0;
    for (qsizetype hit = search_texts_.indexOf(needle, from); hit >= 0;
         hit = search_texts_.indexOf(needle, from)) {
      while (field_ends_[field] <= hit) ++field;
      if (hit + needle.size() > field_ends_[field]) {
        // The match runs on into the next text: only matches inside one text count.
        from = hit + 1;
        continue;
      }
      const size_t row = field / kSearchedFields;
      kept.push_back(device_list_[row]);
      field = (row + 1) * kSearchedFields;
      if (field == field_ends_.size()) break;
      from = field_ends_[field - 1];
    }
  }
  filtered_list_ = std::move(kept);
  emit FilteredListChanged();
}

void DeviceSelectionViewModel::SelectDevice(const QString& device_name) {
  const auto found = std::find_if(
      device_list_.begin(), device_list_.end(),
      [&device_name](const DeviceRowViewModel* row) { return row->DeviceName() == device_name; });
  if (found != device_list_.end()) SetSelectedDevice(*found);
}

void DeviceSelectionViewModel::ConfirmSelection() {
  if (selected_device_ != nullptr && selected_device_->DeviceInfo()) {
    selected_device_name_ = QString::fromStdString(selected_device_->DeviceInfo()->DeviceName);
  }
}

QString DeviceSelectionViewModel::FormatMemorySize(const std::vector<MemoryInfo>& memories) {
  return FormatSizes(memories, std::nullopt);
}

uint32_t DeviceSelectionViewModel::ParseMemorySize(std::string_view text) {
  QString rest = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
  rest.remove(QStringLiteral("0x"));
  rest.remove(QStringLiteral("0X"));
  return ParseHexDigits32(rest.toStdString()).value_or(0);
}

QString DeviceSelectionViewModel::FormatSize(uint32_t bytes) {
  if (bytes >= kMiB) return QString::number(bytes / kMiB) + QStringLiteral("MB");
  if (bytes >= kKiB) return QString::number(bytes / kKiB) + QStringLiteral("KB");
  return QString::number(bytes) + QStringLiteral("B");
}

}  // namespace ostrella
