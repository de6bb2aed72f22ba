#include "app/ViewModels/DeviceSelectionViewModel.h"

#include <QCollator>
#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <functional>
#include <iterator>
#include <numeric>
#include <utility>

#include "shared/PackManager.h"

namespace ostrella {

namespace {

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * 1024;

// The memory kinds as the catalogue writes them; any other spelling counts as neither.
constexpr std::string_view kRamType = "RAM";
constexpr std::string_view kFlashType = "Flash";

std::vector<MemoryInfo> MemoriesOfType(const std::vector<MemoryInfo>& memories,
                                       std::string_view type) {
  std::vector<MemoryInfo> result;
  std::copy_if(memories.begin(), memories.end(), std::back_inserter(result),
               [type](const MemoryInfo& memory) { return memory.Type == type; });
  return result;
}

bool IsBlank(const QString& text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); });
}

// The blanks a hexadecimal number may carry at either end.
bool IsNumberBlank(QChar c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

std::optional<int> HexDigit(QChar c) {
  if (c >= u'0' && c <= u'9') return c.unicode() - u'0';
  if (c >= u'a' && c <= u'f') return c.unicode() - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c.unicode() - u'A' + 10;
  return std::nullopt;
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
  QCollator collator{QLocale()};
  std::vector<QCollatorSortKey> vendor_keys;
  std::vector<QCollatorSortKey> name_keys;
  vendor_keys.reserve(entries.size());
  name_keys.reserve(entries.size());
  for (const auto& entry : entries) {
    vendor_keys.push_back(collator.sortKey(QString::fromStdString(entry.Vendor)));
    name_keys.push_back(collator.sortKey(QString::fromStdString(entry.DeviceName)));
  }
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (const int by_vendor = vendor_keys[a].compare(vendor_keys[b]); by_vendor != 0) {
      return by_vendor < 0;
    }
    return name_keys[a].compare(name_keys[b]) < 0;
  });

  const QLocale locale;
  RowList list;
  std::vector<SearchFields> fields;
  list.reserve(entries.size());
  fields.reserve(entries.size());
  for (const size_t index : order) {
    ostrella::DeviceInfo& entry = entries[index];
    QString ram_size = FormatMemorySize(MemoriesOfType(entry.Memories, kRamType));
    QString flash_size = FormatMemorySize(MemoriesOfType(entry.Memories, kFlashType));
    auto row = std::make_unique<DeviceRowViewModel>(std::move(entry), std::move(ram_size),
                                                    std::move(flash_size));
    fields.push_back({locale.toLower(row->Vendor()), locale.toLower(row->DeviceName()),
                      locale.toLower(row->Core()), locale.toLower(row->RamSize()),
                      locale.toLower(row->FlashSize())});
    list.push_back(row.get());
    rows_.push_back(std::move(row));
  }

  device_list_ = std::move(list);
  search_fields_ = std::move(fields);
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
    for (size_t i = 0; i < device_list_.size(); ++i) {
      const SearchFields& fields = search_fields_[i];
      if (std::any_of(fields.begin(), fields.end(),
                      [&needle](const QString& field) { return field.contains(needle); })) {
        kept.push_back(device_list_[i]);
      }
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
  std::vector<uint32_t> sizes;
  for (const MemoryInfo& memory : memories) {
    if (const uint32_t size = ParseMemorySize(memory.Size); size != 0) sizes.push_back(size);
  }
  if (sizes.empty()) return QStringLiteral("-");
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  QStringList texts;
  for (const uint32_t size : sizes) texts.push_back(FormatSize(size));
  return texts.join(u'+');
}

uint32_t DeviceSelectionViewModel::ParseMemorySize(std::string_view text) {
  QString rest = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
  rest.remove(QStringLiteral("0x"));
  rest.remove(QStringLiteral("0X"));
  qsizetype begin = 0;
  qsizetype end = rest.size();
  while (begin < end && IsNumberBlank(rest[begin])) ++begin;
  while (end > begin && IsNumberBlank(rest[end - 1])) --end;
  if (begin == end) return 0;
  uint64_t value = 0;
  for (qsizetype i = begin; i < end; ++i) {
    const std::optional<int> digit = HexDigit(rest[i]);
    if (!digit) return 0;
    value = value * 16 + static_cast<uint64_t>(*digit);
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

QString DeviceSelectionViewModel::FormatSize(uint32_t bytes) {
  if (bytes >= kMiB) return QString::number(bytes / kMiB) + QStringLiteral("MB");
  if (bytes >= kKiB) return QString::number(bytes / kKiB) + QStringLiteral("KB");
  return QString::number(bytes) + QStringLiteral("B");
}

}  // namespace ostrella
