#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/Controls/HexDocument.h"
#include "app/ViewModels/Command.h"
#include "app/ViewModels/Interaction.h"
#include "app/ViewModels/UiServices.h"
#include "app/ViewModels/ViewModelBase.h"
#include "core/Logging/ILogger.h"
#include "shared/ExecutionResult.h"
#include "shared/FlashOperationService.h"
#include "shared/PackManager.h"

namespace ostrella {

// The state behind the main window and the commands its buttons and menu run: the chosen
// device, interface, speed, file and program address, the log box, the progress of the running
// chip operation, the simple or advanced mode and the bytes of the hex view. Every property
// raises its change signal only when its value really changes. Lives on the UI thread; only
// AppendLog, ClearLog and UpdateDownloadProgress may be called from other threads.
class MainWindowViewModel : public ViewModelBase {
  Q_OBJECT
  Q_PROPERTY(QStringList Targets READ Targets NOTIFY TargetsChanged)
  Q_PROPERTY(std::optional<QString> SelectedTarget READ SelectedTarget WRITE SetSelectedTarget
                 NOTIFY SelectedTargetChanged)
  Q_PROPERTY(int SelectedInterfaceIndex READ SelectedInterfaceIndex WRITE SetSelectedInterfaceIndex
                 NOTIFY SelectedInterfaceIndexChanged)
  Q_PROPERTY(int SelectedSpeedIndex READ SelectedSpeedIndex WRITE SetSelectedSpeedIndex NOTIFY
                 SelectedSpeedIndexChanged)
  Q_PROPERTY(QString SelectedFilePath READ SelectedFilePath WRITE SetSelectedFilePath NOTIFY
                 SelectedFilePathChanged)
  Q_PROPERTY(std::optional<QString> ProgramAddress READ ProgramAddress WRITE SetProgramAddress
                 NOTIFY ProgramAddressChanged)
  Q_PROPERTY(bool IsProgramAddressReadOnly READ IsProgramAddressReadOnly NOTIFY
                 IsProgramAddressReadOnlyChanged)
  Q_PROPERTY(QString LogText READ LogText NOTIFY LogTextChanged)
  Q_PROPERTY(
      bool IsAdvancedMode READ IsAdvancedMode WRITE SetIsAdvancedMode NOTIFY IsAdvancedModeChanged)
  Q_PROPERTY(std::shared_ptr<ostrella::HexDocument::Bytes> FileContent READ FileContent NOTIFY
                 FileContentChanged)
  Q_PROPERTY(ostrella::HexDocument* Document READ Document NOTIFY DocumentChanged)
  Q_PROPERTY(quint64 BaseAddress READ BaseAddress NOTIFY BaseAddressChanged)
  Q_PROPERTY(bool IsFileLoaded READ IsFileLoaded NOTIFY IsFileLoadedChanged)
  Q_PROPERTY(
      quint32 ParsedProgramAddress READ ParsedProgramAddress NOTIFY ParsedProgramAddressChanged)
  Q_PROPERTY(bool IsDownloading READ IsDownloading NOTIFY IsDownloadingChanged)
  Q_PROPERTY(double DownloadProgress READ DownloadProgress NOTIFY DownloadProgressChanged)
  Q_PROPERTY(ostrella::Command* DownloadCommand READ DownloadCommand CONSTANT)
  Q_PROPERTY(ostrella::Command* OpenFileCommand READ OpenFileCommand CONSTANT)
  Q_PROPERTY(ostrella::Command* EraseChipCommand READ EraseChipCommand CONSTANT)
  Q_PROPERTY(ostrella::Command* SelectDeviceCommand READ SelectDeviceCommand CONSTANT)
  Q_PROPERTY(ostrella::Command* ReadFullChipCommand READ ReadFullChipCommand CONSTANT)
  Q_PROPERTY(ostrella::Command* ReadPartialChipCommand READ ReadPartialChipCommand CONSTANT)
  Q_PROPERTY(ostrella::Command* SaveAsCommand READ SaveAsCommand CONSTANT)
  Q_PROPERTY(ostrella::Command* SwitchModeCommand READ SwitchModeCommand CONSTANT)

 public:
  using Bytes = HexDocument::Bytes;

  // How HandleFileOpen receives a path.
  enum class PathForm {
    // The file picker's answer: the path of the file's URI, percent escapes and all.
    PickerUri,
    // A dropped file: an ordinary local path, used as it is.
    LocalPath,
  };

  // The largest partial read; the input dialog refuses more.
  static constexpr uint32_t kMaxPartialReadLength = 4 * 1024 * 1024;

  // `ui` shows the boxes, the input dialog and the save picker, and outlives the view model.
  // `environment` is what the chip operations reach: the system's probes and the "packs"
  // folder beside the executable, which the view model's own catalogue reads too.
  explicit MainWindowViewModel(
      UiServices& ui,
      FlashOperationService::Environment environment = FlashOperationService::Environment::System(),
      QObject* parent = nullptr);

  // The packs of the folder read ahead for the two catalogues that the construction builds,
  // the operation service's and the view model's own, so that the reading runs beside the
  // making of the window. Each catalogue still reads every pack; what it writes, and the file
  // it loads, come when the construction builds it.
  struct PackReadAhead {
    std::unique_ptr<CatalogueReadAhead> Service;
    std::unique_ptr<CatalogueReadAhead> Own;

    static PackReadAhead Start(const std::optional<std::filesystem::path>& packs_directory);
  };
  // `read_ahead`: started over environment.DefaultPacksDirectory.
  MainWindowViewModel(UiServices& ui, FlashOperationService::Environment environment,
                      PackReadAhead read_ahead, QObject* parent = nullptr);
  ~MainWindowViewModel() override;

  const QStringList& Targets() const { return targets_; }
  const std::optional<QString>& SelectedTarget() const { return selected_target_; }
  void SetSelectedTarget(std::optional<QString> value);
  int SelectedInterfaceIndex() const { return selected_interface_index_; }
  void SetSelectedInterfaceIndex(int value);
  int SelectedSpeedIndex() const { return selected_speed_index_; }
  void SetSelectedSpeedIndex(int value);
  const QString& SelectedFilePath() const { return selected_file_path_; }
  void SetSelectedFilePath(QString value);
  const std::optional<QString>& ProgramAddress() const { return program_address_; }
  void SetProgramAddress(std::optional<QString> value);
  bool IsProgramAddressReadOnly() const { return is_program_address_read_only_; }
  const QString& LogText() const { return log_text_; }
  bool IsAdvancedMode() const { return is_advanced_mode_; }
  void SetIsAdvancedMode(bool value);
  // The bytes of the hex view; the document edits them in place.
  const std::shared_ptr<Bytes>& FileContent() const { return file_content_; }
  // The editable document over FileContent; null while the hex view shows nothing.
  HexDocument* Document() const { return document_; }
  // The address of the first byte of the hex view.
  quint64 BaseAddress() const { return base_address_; }
  bool IsFileLoaded() const { return is_file_loaded_; }
  quint32 ParsedProgramAddress() const { return parsed_program_address_; }
  bool IsDownloading() const { return is_downloading_; }
  double DownloadProgress() const { return download_progress_; }

  Command* DownloadCommand() const { return download_command_; }
  Command* OpenFileCommand() const { return open_file_command_; }
  Command* EraseChipCommand() const { return erase_chip_command_; }
  Command* SelectDeviceCommand() const { return select_device_command_; }
  Command* ReadFullChipCommand() const { return read_full_chip_command_; }
  Command* ReadPartialChipCommand() const { return read_partial_chip_command_; }
  Command* SaveAsCommand() const { return save_as_command_; }
  Command* SwitchModeCommand() const { return switch_mode_command_; }

  // Which file to open: the view answers with the picker's URI path, or none.
  Interaction<QString>& OpenFileInteraction() { return open_file_interaction_; }
  // Which device: the view answers with the chooser's device name, or none.
  Interaction<QString>& SelectDeviceInteraction() { return select_device_interaction_; }

  // The catalogue that gives the target names; the device chooser lists its devices.
  const PackManager& Packs() const { return *packs_; }

  void LoadTargets();

  // Callable from any thread: each only posts its change to the UI thread, so changes land in
  // the order they were posted, after the caller has moved on.
  void AppendLog(const QString& line);
  void ClearLog();
  // Limited to 0 … 100; a value that is not a number (or infinite) shows as 0.
  void UpdateDownloadProgress(double percent);

  // Hexadecimal with an optional "0x"/"0X" prefix and blanks around; none when absent, empty,
  // holding anything else or above 0xFFFFFFFF.
  static std::optional<uint32_t> TryParseProgramAddress(const std::optional<QString>& text);
  // The SWD clock of SelectedSpeedIndex in Hz; 1 MHz for an index outside the list.
  int32_t GetSelectedSpeed() const;
  // For an extension already lower-cased, dot included.
  static bool IsValidFileExtension(const std::optional<QString>& extension);

  // Makes the file the chosen one and, in the advanced mode, shows a ".bin" or ".hex" file in
  // the hex view. Reports its failures itself.
  QCoro::Task<> HandleFileOpen(QString path, PathForm form);
  // Asks where to save and writes the bytes, as Intel HEX at `start_address` when the chosen
  // name ends in ".hex", else as they are. Fails, after a log-box line, when saving fails.
  QCoro::Task<> SaveReadDataAsync(uint32_t start_address, Bytes data);
  // Writes the five stored choices to "settings.json".
  void SaveSettings();

 signals:
  void TargetsChanged(const QStringList& value);
  void SelectedTargetChanged(const std::optional<QString>& value);
  void SelectedInterfaceIndexChanged(int value);
  void SelectedSpeedIndexChanged(int value);
  void SelectedFilePathChanged(const QString& value);
  void ProgramAddressChanged(const std::optional<QString>& value);
  void IsProgramAddressReadOnlyChanged(bool value);
  void LogTextChanged(const QString& value);
  // AppendLog's line and its line feed, raised as they join LogText and before its change: a
  // log box adds them instead of taking the whole text again, which grows with every line.
  void LogTextAppended(const QString& added);
  void IsAdvancedModeChanged(bool value);
  void FileContentChanged(const std::shared_ptr<ostrella::HexDocument::Bytes>& value);
  void DocumentChanged(ostrella::HexDocument* value);
  void BaseAddressChanged(quint64 value);
  void IsFileLoadedChanged(bool value);
  void ParsedProgramAddressChanged(quint32 value);
  void IsDownloadingChanged(bool value);
  void DownloadProgressChanged(double value);

 private:
  using Body = QCoro::Task<> (MainWindowViewModel::*)();

  // The commands' bodies; run through the commands, which catch what escapes them and keep a
  // second chip operation from starting.
  QCoro::Task<> OnOpenFile();
  QCoro::Task<> OnSelectDevice();
  QCoro::Task<> OnSaveAs();
  QCoro::Task<> OnDownload();
  QCoro::Task<> OnEraseChip();
  QCoro::Task<> OnReadFullChip();
  QCoro::Task<> OnReadPartialChip();

  // What a chip command says when its operation fails.
  struct FailureTexts {
    // The connection line when the target did not acknowledge.
    const char* no_ack_line;
    // The message box before the failure's message.
    const char* error_box_prefix;
    // The error log line before the message, with the exception; none: no such line.
    const char* error_log_prefix;
  };
  // Both reads say the same.
  static const FailureTexts kReadFailureTexts;

  // A command's body with every failure caught: one that escapes is shown in an error box.
  QCoro::Task<> RunGuarded(Body body);
  Command* MakeCommand(Body body);
  Command* MakeChipCommand(Body body);

  // The frame shared by the chip commands: busy, progress 0 and the log box cleared before
  // `steps`, both reset after them whatever happens.
  // Pass `steps` as a named object: see RunOnWorker on lambdas in a co_await expression.
  QCoro::Task<> RunChipCommand(std::function<QCoro::Task<>()> steps);
  QCoro::Task<> DownloadSteps();
  QCoro::Task<> EraseSteps();
  QCoro::Task<> ReadFullSteps();
  QCoro::Task<> ReadPartialSteps(uint32_t start, uint32_t length);
  // The checks the steps begin with: each says what is missing in a notice and gives false
  // (or none) then.
  QCoro::Task<bool> RequireTarget();
  QCoro::Task<std::optional<uint32_t>> RequireProgramAddress();
  // A request of this kind with the settings every chip command shares.
  FlashOperationService::FlashOptions Request(const char* operation);
  // Runs the request on a worker; the result, or none after the failure has been reported.
  QCoro::Task<std::optional<ExecutionResult>> RunOperation(
      FlashOperationService::FlashOptions options, FailureTexts texts);
  QCoro::Task<> ReportOperationFailure(std::exception_ptr failure, FailureTexts texts);
  void ShowReadBytes(uint32_t begin_address, std::shared_ptr<Bytes> bytes);

  void ShowInHexView(std::shared_ptr<Bytes> bytes, quint64 base_address);
  void ClearHexView();
  QCoro::Task<> ShowNotice(QString message);

  // Sets the field and raises the signal, only when the value really changes.
  template <typename T, typename Signal>
  void Assign(T& field, T value, Signal signal) {
    if (field == value) return;
    field = std::move(value);
    emit(this->*signal)(field);
  }
  void SetTargets(QStringList value);
  void SetIsProgramAddressReadOnly(bool value);
  void SetLogText(QString value);
  void SetBaseAddress(quint64 value);
  void SetIsFileLoaded(bool value);
  void SetParsedProgramAddress(quint32 value);
  void SetIsDownloading(bool value);
  void SetDownloadProgress(double value);

  // Runs `change` on the UI thread later, while the view model still lives.
  static void Post(QPointer<MainWindowViewModel> self,
                   std::function<void(MainWindowViewModel&)> change);
  static void PostAppendLog(QPointer<MainWindowViewModel> self, const QString& line);
  static void PostProgress(QPointer<MainWindowViewModel> self, double percent);

  UiServices& ui_;
  std::shared_ptr<ILogger> logger_;
  std::unique_ptr<FlashOperationService> service_;
  std::unique_ptr<PackManager> packs_;

  Interaction<QString> open_file_interaction_;
  Interaction<QString> select_device_interaction_;

  QStringList targets_;
  // The five stored choices: the constructor sets them from "settings.json" or its defaults.
  std::optional<QString> selected_target_;
  int selected_interface_index_ = 0;
  int selected_speed_index_ = 0;
  QString selected_file_path_;
  std::optional<QString> program_address_;
  bool is_program_address_read_only_ = true;
  QString log_text_;
  bool is_advanced_mode_ = false;
  std::shared_ptr<Bytes> file_content_;
  HexDocument* document_ = nullptr;
  quint64 base_address_ = 0;
  bool is_file_loaded_ = false;
  quint32 parsed_program_address_ = 0;
  bool is_downloading_ = false;
  double download_progress_ = 0;
  // Counts the file opens begun, so an open that a later one overtook knows it.
  uint64_t file_opens_ = 0;

  Command* download_command_ = nullptr;
  Command* open_file_command_ = nullptr;
  Command* erase_chip_command_ = nullptr;
  Command* select_device_command_ = nullptr;
  Command* read_full_chip_command_ = nullptr;
  Command* read_partial_chip_command_ = nullptr;
  Command* save_as_command_ = nullptr;
  Command* switch_mode_command_ = nullptr;
  // The commands that run a chip operation, which wait while one runs.
  std::vector<Command*> chip_commands_;
};

}  // namespace ostrella
