#include "app/Models/AppSettings.h"

#include <QStringDecoder>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/Logging/LogManager.h"
#include "core/Utils/PathUtils.h"
#include "core/Utils/TextUtils.h"
#include "shared/AtomicFile.h"
#include "shared/BinaryFile.h"

namespace ostrella {
namespace {

using nlohmann::json;

// The member that a key of the file fills: a text, a number, or nothing for a key of another
// name (its value is skipped, whatever it holds).
struct Slot {
  std::optional<QString> AppSettings::*text = nullptr;
  int32_t AppSettings::*number = nullptr;
};

struct StoredKey {
  const char* name;
  Slot slot;
};

// The file's keys, in the order they are written.
constexpr StoredKey kStoredKeys[] = {
    {"SelectedTarget", {.text = &AppSettings::SelectedTarget}},
    {"SelectedInterfaceIndex", {.number = &AppSettings::SelectedInterfaceIndex}},
    {"SelectedSpeedIndex", {.number = &AppSettings::SelectedSpeedIndex}},
    {"SelectedFilePath", {.text = &AppSettings::SelectedFilePath}},
    {"ProgramAddress", {.text = &AppSettings::ProgramAddress}},
};

Slot SlotOf(const std::string& key) {
  for (const StoredKey& stored : kStoredKeys) {
    if (key == stored.name) return stored.slot;
  }
  return {};
}

// Fills the settings key by key in the order of the file, the way the stored format is read:
// the first value of a wrong type stops the reading (returning false, with the reason kept),
// even where a later duplicate of its key would have been right; otherwise a repeated key
// takes its last value.
class SettingsReader final : public json::json_sax_t {
 public:
  explicit SettingsReader(AppSettings& settings) : settings_(settings) {}

  bool IsNull() const { return is_null_; }
  const std::string& Failure() const { return failure_; }

  bool null() override {
    if (depth_ == 0) return is_null_ = true;
    if (!AtKnownKey()) return true;
    if (!slot_.text) return WrongValue();
    settings_.*slot_.text = std::nullopt;
    return true;
  }

  bool boolean(bool) override { return AcceptIfSkipped(); }

  bool number_integer(number_integer_t value) override {
    return Number(value >= std::numeric_limits<int32_t>::min() &&
                      value <= std::numeric_limits<int32_t>::max(),
                  value);
  }

  bool number_unsigned(number_unsigned_t value) override {
    const bool fits = value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    return Number(fits, fits ? static_cast<int64_t>(value) : 0);
  }

  // 1.0 is not an integer to this format, even though its value is.
  bool number_float(number_float_t, const string_t&) override { return AcceptIfSkipped(); }

  bool string(string_t& value) override {
    if (depth_ == 0) return WrongValue();
    if (!AtKnownKey()) return true;
    if (!slot_.text) return WrongValue();
    settings_.*slot_.text = QString::fromStdString(value);
    return true;
  }

  bool binary(binary_t&) override { return WrongValue(); }

  bool start_object(std::size_t) override {
    if (AtKnownKey()) return WrongValue();
    ++depth_;
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ == 0 || AtKnownKey()) return WrongValue();
    ++depth_;
    return true;
  }

  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& name) override {
    if (depth_ == 1) {
      slot_ = SlotOf(name);
      key_ = std::move(name);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    failure_ = error.what();
    return false;
  }

 private:
  // Inside the settings object, at the value of one of the five keys.
  bool AtKnownKey() const { return depth_ == 1 && (slot_.text || slot_.number); }
  // Takes a value that only a skipped key may hold; at the top level nothing but an object or
  // null is allowed.
  bool AcceptIfSkipped() { return depth_ > 0 && !AtKnownKey() ? true : WrongValue(); }

  bool Number(bool fits, int64_t value) {
    if (depth_ == 0) return WrongValue();
    if (!AtKnownKey()) return true;
    if (!slot_.number || !fits) return WrongValue();
    settings_.*slot_.number = static_cast<int32_t>(value);
    return true;
  }

  // Stops the reading at a value that the format does not allow where it stands.
  bool WrongValue() {
    if (depth_ == 0) {
      failure_ = "the settings are not a JSON object";
    } else {
      failure_ = "the value of \"" + key_ + "\" is not " +
                 (slot_.text ? "a string or null" : "a 32-bit integer");
    }
    return false;
  }

  bool Close() {
    --depth_;
    return true;
  }

  AppSettings& settings_;
  int depth_ = 0;
  Slot slot_;
  std::string key_;
  bool is_null_ = false;
  std::string failure_;
};

// The file's text, decoded as the platform reads a text file: UTF-8 unless a byte-order mark
// names another Unicode form; the mark itself is dropped and bytes that are not valid UTF-8
// become U+FFFD.
std::string DecodeText(std::span<const uint8_t> bytes) {
  const QByteArrayView data(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QStringDecoder decoder(QStringConverter::encodingForData(data).value_or(QStringConverter::Utf8));
  const QString text = decoder(data);
  return text.toStdString();
}

// The choices that a file's bytes hold, or why they hold none.
struct Reading {
  AppSettings settings;
  std::optional<std::string> failure;
};

Reading ReadSettings(std::span<const uint8_t> bytes) {
  Reading reading;
  SettingsReader reader(reading.settings);
  if (!json::sax_parse(DecodeText(bytes), &reader, json::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false)) {
    return {AppSettings(), reader.Failure()};
  }
  if (reader.IsNull()) reading.settings = AppSettings();
  return reading;
}

std::filesystem::path BackupPath(const std::filesystem::path& path) {
  std::filesystem::path backup = path;
  backup += ".bak";
  return backup;
}

bool Exists(const std::filesystem::path& path) {
  std::error_code error;
  // A file that cannot even be looked at counts as there: reading it reports why.
  return std::filesystem::exists(path, error) || error;
}

// A file that Load could not use may still hold choices that the user wants back, typed by
// hand or left by another version. Before the first save replaces it, it is kept beside it;
// when it cannot be kept, it must not be replaced either, so the failure passes on.
void KeepUnusableFile(const std::filesystem::path& path) {
  if (!Exists(path)) return;
  const std::vector<uint8_t> bytes = BinaryFile::ReadAllBytes(path);
  if (!ReadSettings(bytes).failure) return;
  AtomicFile::WriteAll(BackupPath(path), bytes);
}

std::span<const uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void LogWarning(const std::string& text) { LogManager::GetLogger<AppSettings>()->LogWarning(text); }

void AppendUnicodeEscape(std::string& out, char16_t unit) {
  out += "\\u";
  out += HexUpper(unit, 4);
}

// A JSON string as the web-safe encoder writes it: printable ASCII as it is, except the
// characters that are unsafe in HTML; the usual short escapes; everything else, every
// character outside ASCII included, as \u escapes of its UTF-16 units.
std::string JsonText(const std::optional<QString>& value) {
  if (!value) return "null";
  std::string out = "\"";
  const QString& text = *value;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i].unicode();
    switch (unit) {
      case u'\\':
        out += "\\\\";
        continue;
      case u'\b':
        out += "\\b";
        continue;
      case u'\f':
        out += "\\f";
        continue;
      case u'\n':
        out += "\\n";
        continue;
      case u'\r':
        out += "\\r";
        continue;
      case u'\t':
        out += "\\t";
        continue;
      case u'"':
      case u'&':
      case u'\'':
      case u'+':
      case u'<':
      case u'>':
      case u'`':
        AppendUnicodeEscape(out, unit);
        continue;
      default:
        break;
    }
    if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
               text[i + 1].isLowSurrogate()) {
      AppendUnicodeEscape(out, unit);
      AppendUnicodeEscape(out, text[++i].unicode());
    } else if (QChar::isSurrogate(unit)) {
      // Half a pair is no character; written as it is, the file would no longer parse.
      AppendUnicodeEscape(out, u'\uFFFD');
    } else {
      AppendUnicodeEscape(out, unit);
    }
  }
  out += '"';
  return out;
}

std::string JsonNumber(int32_t value) { return std::to_string(value); }

std::string ToJson(const AppSettings& settings) {
  std::string out = "{";
  for (const StoredKey& stored : kStoredKeys) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += stored.name;
    out += "\":";
    out += stored.slot.text ? JsonText(settings.*stored.slot.text)
                            : JsonNumber(settings.*stored.slot.number);
  }
  out += '}';
  return out;
}

std::optional<std::filesystem::path>& OverriddenPath() {
  static std::optional<std::filesystem::path> path;
  return path;
}

}  // namespace

AppSettings AppSettings::Load() {
  const std::filesystem::path path = FilePath();
  if (!Exists(path)) return AppSettings();
  std::string why;
  try {
    Reading reading = ReadSettings(BinaryFile::ReadAllBytes(path));
    if (!reading.failure) return std::move(reading.settings);
    why = std::move(*reading.failure);
  } catch (const std::exception& error) {
    why = error.what();
  }
  LogWarning("无法读取设置文件 '" + PathToUtf8(path) + "'，使用默认设置: " + why);
  return AppSettings();
}

void AppSettings::Save() const {
  const std::string text = ToJson(*this);
  const std::filesystem::path path = FilePath();
  try {
    // Checked first so that a file that stays as it is gets no backup either.
    AtomicFile::RequireReplaceable(path);
    KeepUnusableFile(path);
    AtomicFile::WriteAll(path, AsBytes(text));
  } catch (const std::exception& error) {
    // Saving happens while the window closes, where a message could no longer be acted on;
    // the previous file is still whole, so the next start finds the previous choices.
    LogWarning(std::string("无法保存设置文件: ") + error.what());
  }
}

std::filesystem::path AppSettings::FilePath() {
  if (OverriddenPath()) return *OverriddenPath();
  static const std::filesystem::path fixed = ExecutableDirectory() / "settings.json";
  return fixed;
}

AppSettings::ScopedFilePath::ScopedFilePath(std::filesystem::path path)
    : previous_(std::exchange(OverriddenPath(), std::move(path))) {}

AppSettings::ScopedFilePath::~ScopedFilePath() { OverriddenPath() = std::move(previous_); }

}  // namespace ostrella
