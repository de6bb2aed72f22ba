/*
 * The main window's view model: it reads the device catalogue and the saved settings when it is
 * made, and offers commands to open a file, pick a device, save shown bytes and run chip
 * operations (download, erase, whole or partial read) through FlashOperationService. Every command
 * body runs inside RunGuarded, which logs a failure and shows it in a box; chip commands also pass
 * through RunChipCommand, whose busy flag disables every chip command until the operation ends.
 * Progress and log lines from the operation's thread are posted to the UI thread behind a QPointer
 * guard. Files and reads reach the hex view through ShowInHexView, which keeps file_content_, the
 * document, base_address_ and is_file_loaded_ in step.
 */
#include "app/ViewModels/MainWindowViewModel.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "app/Models/AppSettings.h"
#include "app/ViewModels/Worker.h"
#include "core/Logging/LogManager.h"
#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/PathUtils.h"
#include "core/Utils/TextUtils.h"
#include "shared/AtomicFile.h"
#include "shared/BinaryFile.h"
#include "shared/IntelHexParser.h"
#include "shared/IntelHexWriter.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using FlashOptions = FlashOperationService::FlashOptions;

// Message box titles.
const QString kNotice = QStringLiteral("提示");
const QString kError = QStringLiteral("错误");
const QString kInputError = QStringLiteral("输入错误");
const QString kSaved = QStringLiteral("保存成功");

// Logged after every read that returns a result, whether or not that result carries bytes.
const QString kReadDone = QStringLiteral("读取完成，可以通过\"保存\"菜单将数据保存到文件");

QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }
QString AddressText(uint32_t address) { return Text(FormatAddress(address)); }
// A QString becomes a path by way of UTF-8, the same encoding PathToUtf8 gives back in
// ExtensionOf.
fs::path LocalPath(const QString& path) { return Utf8ToPath(path.toStdString()); }

// The file name's part from its last dot on, dot included, lower-cased; empty without a dot.
// Unlike fs::path::extension, a name that is all extension (".bin") still has one.
QString ExtensionOf(const QString& path) {
  const std::string name = PathToUtf8(LocalPath(path).filename());
  // rfind takes the last dot: "app.v2.HEX" gives ".hex", ".bin" gives ".bin", "Makefile" gives an
  // empty string.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? QString() : Text(ToLowerCulture(name.substr(dot)));
}

// The failure's text as the user reads it.
QString MessageOf(const std::exception& error) { return QString::fromUtf8(error.what()); }

}  // namespace

MainWindowViewModel::PackReadAhead MainWindowViewModel::PackReadAhead::Start(
    const std::optional<fs::path>& packs_directory) {
  // Asks for two read-aheads; index 0 feeds the service's catalogue and index 1 this view model's
  // own PackManager.
  constexpr size_t kServiceThenOwn = 2;
  std::vector<std::unique_ptr<CatalogueReadAhead>> read_aheads =
      PackManager::ReadAhead(packs_directory, kServiceThenOwn);
  // Relies on ReadAhead returning one read-ahead per requested count.
  return {std::move(read_aheads[0]), std::move(read_aheads[1])};
}

// Starts reading the catalogues ahead from the environment's default packs directory, then hands
// the read-ahead to the other constructor.
MainWindowViewModel::MainWindowViewModel(UiServices& ui,
                                         FlashOperationService::Environment environment,
                                         QObject* parent)
    : MainWindowViewModel(ui, environment, PackReadAhead::Start(environment.DefaultPacksDirectory),
                          parent) {}

MainWindowViewModel::MainWindowViewModel(UiServices& ui,
                                         FlashOperationService::Environment environment,
                                         PackReadAhead read_ahead, QObject* parent)
    : ViewModelBase(parent), ui_(ui) {
  logger_ = LogManager::GetLogger<MainWindowViewModel>();
  // Copied now, because the environment is moved into the service on the next line.
  const std::optional<fs::path> packs_directory = environment.DefaultPacksDirectory;
  // The service's catalogue is built, and saved, before this one loads the file: the lines
  // and the file are those of building the two one after the other.
  service_ = std::make_unique<FlashOperationService>(std::move(environment),
                                                     std::move(read_ahead.Service));
  // The view model's own catalogue is completed from its read-ahead; LoadTargets needs it.
  packs_ = PackManager::AfterReadAhead(packs_directory, std::move(read_ahead.Own));
  // Settings are applied only after both catalogues exist, so that the target list is filled
  // before the saved target is selected.
  AppSettings settings = AppSettings::Load();
  logger_->LogInformation("MainWindowViewModel初始化开始");

  LoadTargets();

  // Restored through the setters, so each value emits its change signal as it would after a user
  // edit.
  SetSelectedTarget(std::move(settings.SelectedTarget));
  SetSelectedInterfaceIndex(settings.SelectedInterfaceIndex);
  SetSelectedSpeedIndex(settings.SelectedSpeedIndex);
  // Only the path comes back: the file is not read here, so the hex view stays empty and the
  // read-only flag of the address is not derived from the file.
  SetSelectedFilePath(settings.SelectedFilePath.value_or(QString()));
  SetProgramAddress(std::move(settings.ProgramAddress));

  // Chip commands share the busy condition and are refreshed by SetIsDownloading; the others can
  // run while an operation is busy.
  download_command_ = MakeChipCommand(&MainWindowViewModel::OnDownload);
  open_file_command_ = MakeCommand(&MainWindowViewModel::OnOpenFile);
  erase_chip_command_ = MakeChipCommand(&MainWindowViewModel::OnEraseChip);
  select_device_command_ = MakeCommand(&MainWindowViewModel::OnSelectDevice);
  read_full_chip_command_ = MakeChipCommand(&MainWindowViewModel::OnReadFullChip);
  read_partial_chip_command_ = MakeChipCommand(&MainWindowViewModel::OnReadPartialChip);
  save_as_command_ = MakeCommand(&MainWindowViewModel::OnSaveAs);
  // Runs synchronously and outside RunGuarded, since flipping the mode cannot fail.
  switch_mode_command_ =
      Command::Immediate([this] { SetIsAdvancedMode(!is_advanced_mode_); }, this);

  // The advanced mode is off at the start whatever the settings hold; it is not part of
  // AppSettings.
  SetIsAdvancedMode(false);
  logger_->LogInformation("MainWindowViewModel初始化完成");
}

MainWindowViewModel::~MainWindowViewModel() = default;

// --- Commands ------------------------------------------------------------------------------

Command* MainWindowViewModel::MakeCommand(Body body) {
  // The body is a member coroutine; wrapping it in RunGuarded keeps an exception from escaping the
  // command and shows it to the user instead.
  return new Command([this, body] { return RunGuarded(body); }, this);
}

Command* MainWindowViewModel::MakeChipCommand(Body body) {
  Command* command = MakeCommand(body);
  // One chip operation at a time: two would fight over the one probe, the busy flag and the
  // progress bar.
  command->SetCondition([this] { return !is_downloading_; });
  // Kept so that SetIsDownloading can make each chip command test its condition again.
  chip_commands_.push_back(command);
  return command;
}

QCoro::Task<> MainWindowViewModel::RunGuarded(Body body) {
  // The failure is kept and shown after the handler, because a catch handler may not contain
  // co_await.
  std::optional<QString> failure;
  try {
    co_await (this->*body)();
  } catch (const std::exception& error) {
    logger_->LogError("命令执行失败", &error);
    failure = MessageOf(error);
  }
  if (failure) co_await ui_.ShowMessage(*failure, kError);
}

QCoro::Task<> MainWindowViewModel::ShowNotice(QString message) {
  co_await ui_.ShowMessage(std::move(message), kNotice);
}

// --- Posted changes ------------------------------------------------------------------------

void MainWindowViewModel::Post(QPointer<MainWindowViewModel> self,
                               std::function<void(MainWindowViewModel&)> change) {
  // Everything goes through the application object's queue: one queue keeps the order of
  // posts from every thread, and the application outlives the view model.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [self = std::move(self), change = std::move(change)] {
        // A view model destroyed before the queue runs turns the change into nothing.
        if (self) change(*self);
      },
      Qt::QueuedConnection);
}

void MainWindowViewModel::PostAppendLog(QPointer<MainWindowViewModel> self, const QString& line) {
  // The newline is added once here, so LogTextAppended and the full text agree; both signals fire
  // for each line.
  Post(std::move(self), [added = line + u'\n'](MainWindowViewModel& model) {
    model.log_text_.append(added);
    emit model.LogTextAppended(added);
    emit model.LogTextChanged(model.log_text_);
  });
}

void MainWindowViewModel::PostProgress(QPointer<MainWindowViewModel> self, double percent) {
  // NaN or infinity shows as 0; otherwise the value is clamped, so 120 shows as 100 and -5 as 0.
  const double shown = std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
  Post(std::move(self), [shown](MainWindowViewModel& model) { model.SetDownloadProgress(shown); });
}

// Posted even when called on the UI thread, so these lines keep their order with lines the
// operation's thread posted earlier.
void MainWindowViewModel::AppendLog(const QString& line) { PostAppendLog(this, line); }

void MainWindowViewModel::ClearLog() {
  // Posted like the lines, so lines already queued from an earlier operation land before the clear
  // and are cleared with it.
  Post(this, [](MainWindowViewModel& model) { model.SetLogText(QString()); });
}

void MainWindowViewModel::UpdateDownloadProgress(double percent) { PostProgress(this, percent); }

// --- Parsers and checks --------------------------------------------------------------------

std::optional<uint32_t> MainWindowViewModel::TryParseProgramAddress(
    const std::optional<QString>& text) {
  // No text means no address.
  if (!text) return std::nullopt;
  QString trimmed = text->trimmed();
  // Only one leading "0x" or "0X" is removed: " 0x1000 " leaves "1000", read as 0x1000.
  if (trimmed.size() >= 2 && trimmed[0] == u'0' && (trimmed[1] == u'x' || trimmed[1] == u'X')) {
    trimmed.remove(0, 2);
  }
  // The number itself may still have blanks at either end ("0x 1000"), but nothing else: no
  // sign, no second prefix, no separators.
  return ParseHexDigits32(trimmed.toStdString());
}

// Index 0 is 100 kHz, 1 is 500 kHz, 3 is 4 MHz; index 2 and any index out of range give 1 MHz.
int32_t MainWindowViewModel::GetSelectedSpeed() const {
  switch (selected_speed_index_) {
    case 0:
      return 100000;
    case 1:
      return 500000;
    case 3:
      return 4000000;
    default:
      return 1000000;
  }
}

// Compares against lower-case extensions with their dot; ExtensionOf lower-cases, so "FW.HEX"
// passes. No extension fails.
bool MainWindowViewModel::IsValidFileExtension(const std::optional<QString>& extension) {
  return extension && (*extension == ".bin" || *extension == ".hex" || *extension == ".elf" ||
                       *extension == ".axf");
}

// --- Targets, files, device, mode, settings ------------------------------------------------

void MainWindowViewModel::LoadTargets() {
  logger_->LogInformation("开始加载目标定义");
  QStringList names;
  for (const std::string& name : packs_->GetAllTargets()) names.append(Text(name));
  // Counted before the list is moved into SetTargets.
  const qsizetype count = names.size();
  SetTargets(std::move(names));
  logger_->LogInformation("目标定义加载完成，共找到 " + std::to_string(count) + " 个目标");
}

QCoro::Task<> MainWindowViewModel::HandleFileOpen(QString path, PathForm form) {
  // A file dropped while the previous one is still being read replaces it: the earlier open
  // leaves everything to the later one once its own reading is done, so the path, the address
  // and the hex view always belong to one file.
  const uint64_t open = ++file_opens_;
  // For example, open 1 is reading when open 2 begins: file_opens_ becomes 2, and when open 1
  // resumes it finds itself superseded and leaves everything as open 2 sets it.
  const auto superseded = [this, open] { return open != file_opens_; };

  // A picked file arrives as its URI writes it; a dropped file as a plain path, which decoding
  // would change where a name holds a percent sign and two hexadecimal digits.
  const QString file_path =
      form == PathForm::PickerUri ? QUrl::fromPercentEncoding(path.toUtf8()) : path;
  // The path is set before anything is read, so a failed read still leaves this file selected.
  SetSelectedFilePath(file_path);
  const QString extension = ExtensionOf(path);
  const bool is_hex = extension == ".hex";
  // Only a ".bin" (or an unknown extension) leaves the program address editable; a ".hex" writes
  // the address itself further on.
  SetIsProgramAddressReadOnly(is_hex || extension == ".elf" || extension == ".axf");
  const fs::path file = LocalPath(file_path);

  // The advanced mode shows a ".bin" or ".hex" file in the hex view; otherwise the view
  // empties and only a ".hex" file is read, for its start address.
  const bool shows_bytes = is_advanced_mode_ && (is_hex || extension == ".bin");
  // For example a ".bin" in the simple mode, or any ".elf": the view empties, the parsed address
  // becomes 0 and nothing is read.
  if (!shows_bytes) {
    ClearHexView();
    if (!is_hex) {
      SetParsedProgramAddress(0);
      co_return;
    }
  }

  // Kept outside the handler for the same reason as in RunGuarded: the notice below needs
  // co_await.
  std::optional<QString> failure;
  try {
    if (is_hex) {
      // The file is captured by value because the lambda runs on a worker thread after this frame
      // may have moved on.
      auto parse = [file] { return IntelHexParser().ParseHexFile(file); };
      HexImage image = co_await RunOnWorker(std::move(parse));
      // Tested after each wait on a worker, since another open may have started during it.
      if (superseded()) co_return;
      SetParsedProgramAddress(image.StartAddress);
      SetProgramAddress(AddressText(image.StartAddress));
      // In the simple mode a ".hex" only sets the address fields; its data is dropped.
      if (shows_bytes) {
        ShowInHexView(std::make_shared<Bytes>(std::move(image.Data)), image.StartAddress);
      }
    } else {
      auto read = [file] { return BinaryFile::ReadAllBytes(file); };
      auto bytes = std::make_shared<Bytes>(co_await RunOnWorker(std::move(read)));
      if (superseded()) co_return;
      // The base comes from the address field; an address that does not parse shows the bytes from
      // 0 and leaves the parsed address as it was.
      quint64 base_address = 0;
      if (const std::optional<uint32_t> address = TryParseProgramAddress(program_address_)) {
        SetParsedProgramAddress(*address);
        base_address = *address;
      }
      ShowInHexView(std::move(bytes), base_address);
    }
  } catch (const std::exception& error) {
    failure = MessageOf(error);
  }
  // A failure of an open that has been superseded is dropped without a notice.
  if (failure && !superseded()) {
    // The text depends on the aim: loading bytes for the view, or only reading a ".hex" file's
    // start address.
    const QString prefix =
        shows_bytes ? QStringLiteral("无法加载文件: ") : QStringLiteral("解析HEX文件地址失败: ");
    co_await ShowNotice(prefix + *failure);
    // The notice waits for the user, and a newer open may have landed meanwhile; resetting then
    // would wipe its result.
    if (superseded()) co_return;
    if (shows_bytes) ClearHexView();
    SetParsedProgramAddress(0);
  }
}

QCoro::Task<> MainWindowViewModel::OnOpenFile() {
  const std::optional<QString> path = co_await open_file_interaction_.Handle();
  // Both a cancelled dialog and a missing handler give no path.
  if (!path) {
    logger_->LogInformation("open null");
    co_return;
  }
  // A picked path arrives percent-encoded, unlike a dropped one.
  co_await HandleFileOpen(*path, PathForm::PickerUri);
}

QCoro::Task<> MainWindowViewModel::OnSelectDevice() {
  const std::optional<QString> name = co_await select_device_interaction_.Handle();
  // Nothing chosen leaves the selected target unchanged.
  if (!name) co_return;
  SetSelectedTarget(*name);
  logger_->LogInformation("选择了器件: " + name->toStdString());
}

QCoro::Task<> MainWindowViewModel::OnSaveAs() {
  // Needs both bytes and the loaded flag; ClearHexView resets both together.
  if (!file_content_ || !is_file_loaded_) {
    co_await ShowNotice(QStringLiteral("没有可以保存的数据"));
    co_return;
  }
  std::optional<QString> failure;
  try {
    // The bytes go where the hex view shows them, whatever a later download or file made of
    // the program address. A copy: the view may edit its bytes while they are written.
    Bytes shown = *file_content_;
    // base_address_ is set only from 32-bit addresses in this file, so the cast keeps its value.
    co_await SaveReadDataAsync(static_cast<uint32_t>(base_address_), std::move(shown));
  } catch (const std::exception& error) {
    failure = MessageOf(error);
  }
  if (failure) {
    AppendLog(QStringLiteral("保存文件时出错: ") + *failure);
    co_await ui_.ShowMessage(QStringLiteral("保存失败: ") + *failure, kError);
  }
}

// Asks where to save, writes the bytes on a worker and reports in the log; a failure is logged and
// then raised again to the caller.
QCoro::Task<> MainWindowViewModel::SaveReadDataAsync(uint32_t start_address, Bytes data) {
  std::exception_ptr failure;
  QString message;
  try {
    // The suggested name carries the start address, so dumps from different regions get different
    // names.
    SaveFileRequest request{
        .Title = QStringLiteral("保存数据"),
        .FileTypes = {{QStringLiteral("二进制文件"), {QStringLiteral("*.bin")}},
                      {QStringLiteral("Intel HEX文件"), {QStringLiteral("*.hex")}}},
        .SuggestedFileName = QStringLiteral("flash_dump_") + Text(HexUpper(start_address, 8)) +
                             QStringLiteral(".bin"),
        .DefaultExtension = QStringLiteral(".bin")};
    const std::optional<QString> path = co_await ui_.PickSaveFile(std::move(request));
    // A cancelled dialog ends the save without a message or an error.
    if (!path) co_return;
    AppendLog(QStringLiteral("保存文件: ") + *path);

    const fs::path file = LocalPath(*path);
    // Taken before the data is moved into the writing lambda below.
    const qsizetype size = static_cast<qsizetype>(data.size());
    // The format follows the chosen name: ".hex" writes Intel HEX records from the start address,
    // any other extension writes the raw bytes.
    if (ExtensionOf(*path) == ".hex") {
      auto write = [file, start_address, data = std::move(data)] {
        IntelHexWriter().SaveToHexFile(start_address, data, file);
      };
      co_await RunOnWorker(std::move(write));
      AppendLog(QStringLiteral("已保存为HEX文件，大小: %1 字节，起始地址: %2")
                    .arg(size)
                    .arg(AddressText(start_address)));
    } else {
      auto write = [file, data = std::move(data)] { AtomicFile::WriteAll(file, data); };
      co_await RunOnWorker(std::move(write));
      AppendLog(QStringLiteral("已保存为BIN文件，大小: %1 字节").arg(size));
    }
    co_await ui_.ShowMessage(QStringLiteral("文件已成功保存到: ") + *path, kSaved);
  } catch (const std::exception& error) {
    failure = std::current_exception();
    message = MessageOf(error);
  }
  // Raised again after logging so that OnSaveAs shows the failure in a box.
  if (failure) {
    AppendLog(QStringLiteral("保存文件时出错: ") + message);
    std::rethrow_exception(failure);
  }
}

void MainWindowViewModel::SaveSettings() {
  // Stores the selections the constructor restores; the advanced mode and the log are not stored.
  const AppSettings settings{.SelectedTarget = selected_target_,
                             .SelectedInterfaceIndex = selected_interface_index_,
                             .SelectedSpeedIndex = selected_speed_index_,
                             .SelectedFilePath = selected_file_path_,
                             .ProgramAddress = program_address_};
  settings.Save();
}

// --- Chip commands -------------------------------------------------------------------------

namespace {

constexpr const char* kDownloadFailed = "下载操作失败: ";

}  // namespace

// The reads' texts, shared by the whole and the partial read, with no log prefix.
const MainWindowViewModel::FailureTexts MainWindowViewModel::kReadFailureTexts{
    "读取失败: 请检查单片机连接", "读取失败：", nullptr};

QCoro::Task<bool> MainWindowViewModel::RequireTarget() {
  // A missing target and an empty name both count as none selected.
  if (selected_target_ && !selected_target_->isEmpty()) co_return true;
  co_await ShowNotice(QStringLiteral("请选择器件"));
  co_return false;
}

QCoro::Task<std::optional<uint32_t>> MainWindowViewModel::RequireProgramAddress() {
  const std::optional<uint32_t> address = TryParseProgramAddress(program_address_);
  // The notice is shown here; callers only return on none.
  if (!address) co_await ShowNotice(QStringLiteral("程序地址格式无效"));
  co_return address;
}

QCoro::Task<> MainWindowViewModel::RunChipCommand(std::function<QCoro::Task<>()> steps) {
  // Setting the busy flag first disables every chip command before anything is awaited, so a
  // second click cannot start another.
  SetIsDownloading(true);
  SetDownloadProgress(0);
  ClearLog();
  // The flag must go back to false on failure too, so the exception is held and raised only after
  // the reset, for RunGuarded to show.
  std::exception_ptr escaped;
  try {
    co_await steps();
  } catch (...) {
    escaped = std::current_exception();
  }
  SetIsDownloading(false);
  // Posted behind the operation's own reports: the command may resume before they have
  // landed (an operation that ended before it was awaited), and none may land after this.
  UpdateDownloadProgress(0);
  if (escaped) std::rethrow_exception(escaped);
}

QCoro::Task<> MainWindowViewModel::OnDownload() {
  logger_->LogInformation("开始下载操作");
  // Logs the start and the end even when the steps fail; the failure is raised after the end line.
  std::function<QCoro::Task<>()> steps = [this] { return DownloadSteps(); };
  std::exception_ptr escaped;
  try {
    co_await RunChipCommand(std::move(steps));
  } catch (...) {
    escaped = std::current_exception();
  }
  logger_->LogInformation("下载操作完成");
  if (escaped) std::rethrow_exception(escaped);
}

QCoro::Task<> MainWindowViewModel::OnEraseChip() {
  std::function<QCoro::Task<>()> steps = [this] { return EraseSteps(); };
  co_await RunChipCommand(std::move(steps));
}

QCoro::Task<> MainWindowViewModel::OnReadFullChip() {
  std::function<QCoro::Task<>()> steps = [this] { return ReadFullSteps(); };
  co_await RunChipCommand(std::move(steps));
}

QCoro::Task<> MainWindowViewModel::OnReadPartialChip() {
  // A named request, not a braced temporary in the co_await expression: GCC 12 corrupts the
  // heap with such a temporary of a class type.
  InputRequest request{.Title = QStringLiteral("读取部分芯片内容"),
                       .FirstLabel = QStringLiteral("起始地址 (十六进制, 如: 0x8000000):"),
                       .SecondLabel = QStringLiteral("读取长度 (十进制, 字节数):"),
                       .FirstText = program_address_.value_or(QString()),
                       .SecondText = QStringLiteral("4096"),
                       .ConfirmCaption = QStringLiteral("确定"),
                       .CancelCaption = QStringLiteral("取消")};
  const InputDialogResult answer = co_await ui_.ShowInput(std::move(request));
  // A cancelled dialog ends the command without touching the chip or the busy flag.
  if (!answer.Confirmed) co_return;
  const std::optional<uint32_t> start = TryParseProgramAddress(answer.First);
  if (!start) {
    co_await ui_.ShowMessage(QStringLiteral("起始地址格式无效，请输入有效的十六进制地址"),
                             kInputError);
    co_return;
  }
  // Length is decimal: "0", "-1" and "4294967296" are all refused; a valid one still has to pass
  // the cap below.
  const std::optional<int64_t> length = ParseDecimal(answer.Second.toStdString());
  if (!length || *length <= 0 || *length > int64_t{UINT32_MAX}) {
    co_await ui_.ShowMessage(QStringLiteral("读取长度格式无效，请输入有效的正整数"), kInputError);
    co_return;
  }
  if (*length > kMaxPartialReadLength) {
    co_await ui_.ShowMessage(QStringLiteral("读取长度过大，请不要超过4MB (4194304字节)"),
                             kInputError);
    co_return;
  }
  std::function<QCoro::Task<>()> steps = [this, from = *start,
                                          count = static_cast<uint32_t>(*length)] {
    return ReadPartialSteps(from, count);
  };
  co_await RunChipCommand(std::move(steps));
}

FlashOptions MainWindowViewModel::Request(const char* operation) {
  FlashOptions options;
  options.TargetDeviceName = selected_target_.value_or(QString()).toStdString();
  options.OperationKind = operation;
  // The packs directory is taken from this view model's own catalogue.
  options.PacksDirectory = PathToUtf8(packs_->PacksDirectory());
  options.ClockHz = GetSelectedSpeed();
  // Called on the operation's thread: they only post, through a guard that the UI thread
  // tests, so an operation that outlives the view model touches nothing.
  const QPointer<MainWindowViewModel> self(this);
  // The progress kind is ignored; only the percent is shown.
  options.ProgressHandler = [self](ProgressEvents, double percent) { PostProgress(self, percent); };
  options.LogHandler = [self](const std::string& line) { PostAppendLog(self, Text(line)); };
  return options;
}

// Runs the operation and awaits it without blocking the UI thread; a failure is reported here, and
// the none it returns tells callers there is nothing left to report.
QCoro::Task<std::optional<ExecutionResult>> MainWindowViewModel::RunOperation(FlashOptions options,
                                                                              FailureTexts texts) {
  std::exception_ptr failure;
  // Catches a failure to start the operation as well as one raised while awaiting it.
  try {
    std::future<ExecutionResult> pending = service_->ExecuteFlashOperationAsync(std::move(options));
    co_return co_await AwaitFuture(std::move(pending));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await ReportOperationFailure(failure, texts);
  co_return std::nullopt;
}

QCoro::Task<> MainWindowViewModel::ReportOperationFailure(std::exception_ptr failure,
                                                          FailureTexts texts) {
  QString message;
  try {
    // Raised again only to sort the failure by its type.
    std::rethrow_exception(failure);
  } catch (const DAPAccessIntf::NoAckError&) {
    // The board is not answering: the user can act on the connection line alone.
    logger_->LogError(texts.no_ack_line);
    // A board that does not answer gets only its log line: no logger detail and no box.
    AppendLog(Text(texts.no_ack_line));
    co_return;
  } catch (const std::exception& error) {
    message = MessageOf(error);
    // A null log prefix skips the logger entry; the log panel and the box still show the message.
    if (texts.error_log_prefix)
      logger_->LogError(std::string(texts.error_log_prefix) + error.what(), &error);
  }
  AppendLog(QStringLiteral("错误: ") + message);
  co_await ui_.ShowMessage(Text(texts.error_box_prefix) + message, kError);
}

QCoro::Task<> MainWindowViewModel::DownloadSteps() {
  // Checks run in order: target, file, extension, address; the first that fails shows its notice
  // and ends the command.
  const bool has_target = co_await RequireTarget();
  if (!has_target) co_return;
  if (selected_file_path_.trimmed().isEmpty()) {
    co_await ShowNotice(QStringLiteral("请选择文件"));
    co_return;
  }
  AppendLog(QStringLiteral("选择的文件: ") + selected_file_path_);
  if (!IsValidFileExtension(ExtensionOf(selected_file_path_))) {
    co_await ShowNotice(QStringLiteral("不支持的文件格式，仅支持 .bin、.hex、.elf 和 .axf 格式"));
    co_return;
  }
  const std::optional<uint32_t> address = co_await RequireProgramAddress();
  if (!address) co_return;
  // The parsed address follows the address the download will use, set before the operation starts.
  SetParsedProgramAddress(*address);

  FlashOptions options = Request("download");
  options.ImagePath = selected_file_path_.toStdString();
  options.FlashAddress = *address;
  const std::optional<ExecutionResult> result = co_await RunOperation(
      std::move(options), {"下载操作失败: 请检查单片机连接", "下载失败：", kDownloadFailed});
  // Logged only when the operation returned a result; a failure has already been reported.
  if (result) AppendLog(QStringLiteral("下载完成"));
}

QCoro::Task<> MainWindowViewModel::EraseSteps() {
  const bool has_target = co_await RequireTarget();
  if (!has_target) co_return;
  AppendLog(QStringLiteral("选择的器件: ") + *selected_target_);
  FlashOptions options = Request("erase");
  const std::optional<ExecutionResult> result = co_await RunOperation(
      std::move(options), {"擦除失败: 请检查单片机连接", "擦除失败：", nullptr});
  if (result) AppendLog(QStringLiteral("擦除完成"));
}

QCoro::Task<> MainWindowViewModel::ReadFullSteps() {
  const bool has_target = co_await RequireTarget();
  if (!has_target) co_return;
  AppendLog(QStringLiteral("开始整片读取芯片..."));
  const std::optional<uint32_t> address = co_await RequireProgramAddress();
  if (!address) co_return;
  FlashOptions options = Request("read");
  std::optional<ExecutionResult> result =
      co_await RunOperation(std::move(options), kReadFailureTexts);
  if (!result) co_return;
  // A result without bytes still ends with the done line.
  if (result->ChipData) {
    ShowReadBytes(result->BeginAddress, std::make_shared<Bytes>(std::move(*result->ChipData)));
  }
  AppendLog(kReadDone);
}

QCoro::Task<> MainWindowViewModel::ReadPartialSteps(uint32_t start, uint32_t length) {
  AppendLog(QStringLiteral("开始读取芯片部分内容..."));
  AppendLog(QStringLiteral("起始地址: ") + AddressText(start));
  AppendLog(QStringLiteral("读取长度: %1 字节").arg(length));
  FlashOptions options = Request("read");
  std::optional<ExecutionResult> result =
      co_await RunOperation(std::move(options), kReadFailureTexts);
  if (!result) co_return;
  // Computed in 64 bits so that start plus length cannot wrap: 0xFFFFF000 plus 0x2000 gives
  // 0x100001000.
  if (result->ChipData) {
    // The read covers the whole flash region; the user asked for a range of it.
    const Bytes& region = *result->ChipData;
    const uint64_t region_begin = result->BeginAddress;
    const uint64_t region_end = region_begin + region.size();
    const uint64_t wanted_end = uint64_t{start} + length;
    // For example a region of 0x10000 bytes at 0x08000000 and a request of 0x2000 bytes at
    // 0x0800F000: from is 0x0800F000, to is 0x08010000, and 0x1000 bytes are shown with the
    // clipping note.
    const uint64_t from = std::max<uint64_t>(start, region_begin);
    const uint64_t to = std::min(wanted_end, region_end);
    // No overlap at all is reported as a read failure but not raised, so the command itself ends
    // normally.
    if (from >= to) {
      // Ends are exclusive, hence the minus one to print the last address of each range.
      const std::string range = FormatAddress(start) + " - 0x" + HexUpper(wanted_end - 1, 8);
      const std::string flash =
          FormatAddress(result->BeginAddress) + " - 0x" + HexUpper(region_end - 1, 8);
      co_await ReportOperationFailure(
          std::make_exception_ptr(
              Exception("读取范围 " + range + " 不在芯片的Flash区域 " + flash + " 内")),
          kReadFailureTexts);
      co_return;
    }
    if (from != start || to != wanted_end) {
      AppendLog(QStringLiteral("读取范围超出Flash区域，只显示 %1 起的 %2 字节")
                    .arg(AddressText(static_cast<uint32_t>(from)))
                    .arg(to - from));
    }
    // Offsets are relative to the region's start; from and to lie inside it after the clipping
    // above.
    auto shown =
        std::make_shared<Bytes>(region.begin() + static_cast<ptrdiff_t>(from - region_begin),
                                region.begin() + static_cast<ptrdiff_t>(to - region_begin));
    ShowReadBytes(static_cast<uint32_t>(from), std::move(shown));
  }
  AppendLog(kReadDone);
}

void MainWindowViewModel::ShowReadBytes(uint32_t begin_address, std::shared_ptr<Bytes> bytes) {
  // The address fields follow the bytes read, so a later download uses the address the view shows.
  SetParsedProgramAddress(begin_address);
  SetProgramAddress(AddressText(begin_address));
  ShowInHexView(std::move(bytes), begin_address);
}

// --- Hex view ------------------------------------------------------------------------------

void MainWindowViewModel::ShowInHexView(std::shared_ptr<Bytes> bytes, quint64 base_address) {
  file_content_ = std::move(bytes);
  // The bytes are announced before the document that wraps them.
  emit FileContentChanged(file_content_);
  SetBaseAddress(base_address);
  HexDocument* previous = document_;
  // Parented to the view model, so a document not yet deleted goes with it.
  document_ = new HexDocument(file_content_, this);
  emit DocumentChanged(document_);
  // The view may still hold the previous document until it has taken the new one.
  if (previous) previous->deleteLater();
  SetIsFileLoaded(true);
}

void MainWindowViewModel::ClearHexView() {
  // Emits only when something was shown, so clearing an empty view sends no signals for the bytes
  // or the document.
  if (file_content_) {
    file_content_.reset();
    emit FileContentChanged(file_content_);
  }
  if (document_) {
    HexDocument* previous = std::exchange(document_, nullptr);
    // The null document is announced before the old one is deleted later.
    emit DocumentChanged(document_);
    previous->deleteLater();
  }
  SetIsFileLoaded(false);
}

// --- Setters -------------------------------------------------------------------------------

void MainWindowViewModel::SetTargets(QStringList value) {
  Assign(targets_, std::move(value), &MainWindowViewModel::TargetsChanged);
}
void MainWindowViewModel::SetSelectedTarget(std::optional<QString> value) {
  Assign(selected_target_, std::move(value), &MainWindowViewModel::SelectedTargetChanged);
}
void MainWindowViewModel::SetSelectedInterfaceIndex(int value) {
  Assign(selected_interface_index_, std::move(value),
         &MainWindowViewModel::SelectedInterfaceIndexChanged);
}
void MainWindowViewModel::SetSelectedSpeedIndex(int value) {
  Assign(selected_speed_index_, std::move(value), &MainWindowViewModel::SelectedSpeedIndexChanged);
}
void MainWindowViewModel::SetSelectedFilePath(QString value) {
  Assign(selected_file_path_, std::move(value), &MainWindowViewModel::SelectedFilePathChanged);
}
void MainWindowViewModel::SetProgramAddress(std::optional<QString> value) {
  Assign(program_address_, std::move(value), &MainWindowViewModel::ProgramAddressChanged);
}
void MainWindowViewModel::SetIsProgramAddressReadOnly(bool value) {
  Assign(is_program_address_read_only_, std::move(value),
         &MainWindowViewModel::IsProgramAddressReadOnlyChanged);
}
void MainWindowViewModel::SetLogText(QString value) {
  Assign(log_text_, std::move(value), &MainWindowViewModel::LogTextChanged);
}
void MainWindowViewModel::SetIsAdvancedMode(bool value) {
  Assign(is_advanced_mode_, std::move(value), &MainWindowViewModel::IsAdvancedModeChanged);
}
void MainWindowViewModel::SetBaseAddress(quint64 value) {
  Assign(base_address_, std::move(value), &MainWindowViewModel::BaseAddressChanged);
}
void MainWindowViewModel::SetIsFileLoaded(bool value) {
  Assign(is_file_loaded_, std::move(value), &MainWindowViewModel::IsFileLoadedChanged);
}
void MainWindowViewModel::SetParsedProgramAddress(quint32 value) {
  Assign(parsed_program_address_, std::move(value),
         &MainWindowViewModel::ParsedProgramAddressChanged);
}
void MainWindowViewModel::SetDownloadProgress(double value) {
  Assign(download_progress_, std::move(value), &MainWindowViewModel::DownloadProgressChanged);
}

void MainWindowViewModel::SetIsDownloading(bool value) {
  // An unchanged value neither emits nor refreshes the commands.
  if (is_downloading_ == value) return;
  is_downloading_ = value;
  emit IsDownloadingChanged(is_downloading_);
  // Each chip command tests !is_downloading_ again, so they are all disabled or enabled together.
  for (Command* command : chip_commands_) command->RefreshCanExecute();
}

}  // namespace ostrella
