#include "shared/FlashOperationService.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/CoreSight/AccessPort.h"
#include "core/CoreSight/CortexM.h"
#include "core/CoreSight/DebugPort.h"
#include "core/CoreSight/Discovery.h"
#include "core/Flash/FlashMemory.h"
#include "core/Flash/STM32IndependentWatchdog.h"
#include "core/Logging/LogManager.h"
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "core/Targets/BuiltInTargets.h"
#include "core/Targets/Packs/PackExtracter.h"
#include "core/Targets/TargetFactory.h"
#include "core/Utils/CommonUtils.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/PathUtils.h"
#include "core/Utils/TextUtils.h"
#include "shared/BinaryFile.h"
#include "shared/ChipConnection.h"
#include "shared/IntelHexParser.h"
#include "shared/PackManager.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;

// A file in the sense the user means: something there that is not a folder.
bool FileExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) && !fs::is_directory(path, error);
}

// The service always takes the same probe (the first bulk-endpoint one, else the first), and
// two operations on one probe take each other's replies: the probe is the process's, and one
// operation has it at a time, from the listing to the close.
std::mutex& ProbeTurn() {
  static std::mutex turn;
  return turn;
}

constexpr const char* kWaitingForTheProbe = "另一个操作正在使用探针，等待其结束...";

// From the last dot of the file name on, dot included; empty without a dot. Unlike
// fs::path::extension, a name that is all extension (".bin") still has one.
std::string ExtensionOf(const std::string& path) {
  const std::string name = PathToUtf8(Utf8ToPath(path).filename());
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

}  // namespace

struct FlashOperationService::Shared {
  std::shared_ptr<ILogger> logger;
  Environment environment;
  std::unique_ptr<const PackManager> packs;
};

// One operation from its first step to its last, on its worker thread. It owns everything it
// creates; nothing of it outlives Run.
class FlashOperationService::Operation {
 public:
  Operation(std::shared_ptr<const Shared> shared, FlashOptions options)
      : shared_(std::move(shared)), options_(std::move(options)), log_(*shared_->logger) {}

  ExecutionResult Run();

 private:
  // Every step blocks (USB transfers, polling, sleeps of the layers below): the operation as a
  // whole is what runs apart from its caller.
  std::shared_ptr<const TargetBase> GetTarget(const std::string& name,
                                              const std::string& packs_directory) const;
  // The probe's turn, once the operation that has it (in any service) has ended. Waiting is
  // told to the caller, so that a pause in the progress has a reason.
  std::unique_lock<std::mutex> WaitForTheProbe() const;
  // The probe open and the core identified, neither halted nor reset.
  std::unique_ptr<ChipConnection> InitializeDeviceAndTargetAsync(int32_t clock_hz) const;
  void DownloadFileAsync(CortexM& core, const std::shared_ptr<const TargetBase>& target) const;
  void EraseChipAsync(CortexM& core, const std::shared_ptr<const TargetBase>& target) const;
  ExecutionResult ReadChipAsync(CortexM& core, const TargetBase& target) const;

  // The runner's callbacks once its Init is done.
  void InstallRelays(FlashMemory& runner) const;
  void RelayProgress(ProgressEvents state, int32_t done, int32_t total) const;

  // Passes a line to the caller's LogHandler, when it gave one.
  void AppendLogLine(const std::string& line) const;
  void Report(ProgressEvents state, double percent) const;
  // A check of the request failed: the text goes to the error log and the caller's log, then
  // it stops the operation.
  [[noreturn]] void Refuse(const std::string& text) const;

  std::shared_ptr<const Shared> shared_;
  FlashOptions options_;
  ILogger& log_;
};

ExecutionResult FlashOperationService::Operation::Run() {
  ExecutionResult result;
  const std::string& word = options_.OperationKind;
  log_.LogInformation("开始执行Flash操作: " + word);
  AppendLogLine("开始执行Flash操作: " + word);

  const std::shared_ptr<const TargetBase> target =
      GetTarget(options_.TargetDeviceName, options_.PacksDirectory);
  if (!target) Refuse("未找到目标定义: " + options_.TargetDeviceName);
  log_.LogInformation("使用目标: " + options_.TargetDeviceName);
  AppendLogLine("使用目标: " + options_.TargetDeviceName);

  // Declared first, so the turn passes on only after the connection has closed the probe.
  const std::unique_lock<std::mutex> turn = WaitForTheProbe();
  const std::unique_ptr<ChipConnection> chip = InitializeDeviceAndTargetAsync(options_.ClockHz);
  CortexM& core = chip->Core();

  // Only now, with the probe open and the core identified, is the word looked at.
  const std::string operation = ToLowerCulture(word);
  if (operation == "download") {
    DownloadFileAsync(core, target);
  } else if (operation == "erase") {
    EraseChipAsync(core, target);
  } else if (operation == "read") {
    result = ReadChipAsync(core, *target);
  } else {
    Refuse("不支持的操作: " + word);
  }

  // Closed before success is announced: a close that fails may have lost the last writes.
  chip->Close();
  log_.LogInformation("Flash操作完成");
  AppendLogLine("Flash操作完成");
  return result;
}

std::shared_ptr<const TargetBase> FlashOperationService::Operation::GetTarget(
    const std::string& name, const std::string& packs_directory) const {
  std::unique_ptr<const PackManager> own_catalogue;
  if (!packs_directory.empty()) {
    own_catalogue = std::make_unique<const PackManager>(Utf8ToPath(packs_directory));
  }
  const PackManager& catalogue = own_catalogue ? *own_catalogue : *shared_->packs;

  if (!catalogue.TargetExists(name)) return nullptr;
  if (auto built_in = BuiltInTargets::Targets().Find(name)) return built_in;

  const PackManager::TargetInfo info = catalogue.GetTargetInfo(name);
  if (!info.PackFileName || info.PackFileName->empty()) return nullptr;
  const std::optional<fs::path> pack = catalogue.PackFilePath(*info.PackFileName);
  if (!pack || !FileExists(*pack)) return nullptr;

  try {
    return PackExtracter::ExtractTarget(*pack, name);
  } catch (const std::exception& failure) {
    log_.LogError(
        "无法从pack文件 " + *info.PackFileName + " 中提取目标 " + name + ": " + failure.what(),
        &failure);
    return nullptr;
  }
}

std::unique_lock<std::mutex> FlashOperationService::Operation::WaitForTheProbe() const {
  std::unique_lock turn(ProbeTurn(), std::try_to_lock);
  if (!turn.owns_lock()) {
    log_.LogInformation(kWaitingForTheProbe);
    AppendLogLine(kWaitingForTheProbe);
    turn.lock();
  }
  return turn;
}

std::unique_ptr<ChipConnection> FlashOperationService::Operation::InitializeDeviceAndTargetAsync(
    int32_t clock_hz) const {
  log_.LogInformation("正在查找DAPLink设备...");
  std::vector<std::unique_ptr<DapAccessCmsisDap>> probes = shared_->environment.EnumerateProbes();
  auto chosen = std::find_if(probes.begin(), probes.end(), [](const auto& probe) {
    return probe->Interface() != nullptr && probe->Interface()->IsBulk();
  });
  if (chosen == probes.end()) chosen = probes.begin();
  if (chosen == probes.end()) throw Exception("未找到DAPLink设备，请检查设备连接");

  // From here on the connection closes the probe however the operation ends.
  auto chip = std::make_unique<ChipConnection>(std::move(*chosen), shared_->logger);
  probes.clear();
  DapAccessCmsisDap& probe = chip->Probe();
  // Only the first open learns what the probe offers (SWO among it); only a re-open switches
  // off SWO trace that an earlier session may have left running. Open, close, open gets both.
  probe.Open();
  probe.Close();
  probe.Open();
  probe.SetClock(clock_hz);
  log_.LogInformation("设置时钟频率: " + std::to_string(clock_hz / 1000) + "kHz");

  DebugPort& dp = chip->CreateDebugPort();
  dp.Init();
  // The result is not looked at: when the debug domain stays unpowered, the discovery of the
  // access ports that follows fails, and that failure stops the operation.
  dp.PowerUpDebug();
  Discovery(dp, LogManager::GetLogger<Discovery>()).Discover();

  CortexM& core = chip->CreateCore(dp.Aps().First(), LogManager::GetLogger<CortexM>());
  core.ReadCoreType();
  return chip;
}

void FlashOperationService::Operation::DownloadFileAsync(
    CortexM& core, const std::shared_ptr<const TargetBase>& target) const {
  const std::string& path = options_.ImagePath;
  if (!FileExists(Utf8ToPath(path))) Refuse("文件不存在: " + path);

  const std::string extension = ToLowerCulture(ExtensionOf(path));
  uint32_t address = options_.FlashAddress;
  log_.LogInformation("开始下载文件: " + path);
  AppendLogLine("开始下载文件: " + path);

  std::vector<uint8_t> data;
  if (extension == ".bin") {
    data = BinaryFile::ReadAllBytes(Utf8ToPath(path));
    log_.LogInformation("BIN文件大小: " + std::to_string(data.size()) + " 字节");
  } else if (extension == ".hex") {
    HexImage image = IntelHexParser().ParseHexFile(Utf8ToPath(path));
    data = std::move(image.Data);
    address = image.StartAddress;
    log_.LogInformation("HEX文件大小: " + std::to_string(data.size()) +
                        " 字节，起始地址: " + FormatAddress(address));
  } else {
    throw Exception("不支持的文件格式: " + extension);
  }

  const std::unique_ptr<FlashMemory> runner = TargetFactory::Create(core, target);
  runner->Init(FlashOperations::PROGRAM, FlashMemory::kFlashRegionStart, FlashMemory::kNoClock,
               FlashMemory::LoadReset::ResetAndHalt);
  InstallRelays(*runner);
  runner->AppendLog("开始编程Flash，数据大小: " + std::to_string(data.size()) +
                    " 字节，起始地址: " + FormatAddress(address));
  runner->Program(data, address, FlashEraseModes::SECTOR);
  runner->AppendLog("Flash编程完成，开始清理");
  runner->Cleanup();

  log_.LogInformation("开始重置CPU");
  runner->AppendLog("开始重置CPU");
  core.Reset(CortexM::ResetType::Software);
  log_.LogInformation("下载完成");
}

void FlashOperationService::Operation::EraseChipAsync(
    CortexM& core, const std::shared_ptr<const TargetBase>& target) const {
  log_.LogInformation("开始擦除芯片...");
  AppendLogLine("开始擦除芯片...");
  // Every target erases through its own algorithm, driven by the target's own runner: on the
  // STM32H7 that runner keeps a hardware watchdog from resetting the chip in the middle of the
  // algorithm's chip erase.
  const std::unique_ptr<FlashMemory> runner = TargetFactory::Create(core, target);
  runner->Init(FlashOperations::ERASE, FlashMemory::kFlashRegionStart, FlashMemory::kNoClock,
               FlashMemory::LoadReset::ResetAndHalt);
  InstallRelays(*runner);
  runner->EraseChip();
  runner->UnInit();
  core.Reset(CortexM::ResetType::Software);
  log_.LogInformation("擦除完成");
}

ExecutionResult FlashOperationService::Operation::ReadChipAsync(CortexM& core,
                                                                const TargetBase& target) const {
  ExecutionResult result;
  const std::shared_ptr<const FlashRegion> region = target.MemoryMap().FirstFlashRegion();
  if (!region) throw Exception("未找到Flash区域");
  const uint32_t start = region->Start;
  const uint32_t length = region->Length;
  result.BeginAddress = start;

  log_.LogInformation("开始读取芯片内容");
  log_.LogInformation("起始地址: " + FormatAddress(start));
  AppendLogLine("开始读取芯片内容到");
  AppendLogLine("起始地址: " + FormatAddress(start));
  log_.LogInformation("读取长度: " + std::to_string(length) + " 字节");

  const std::shared_ptr<const FlashAlgo>& algo = target.FlashAlgo();
  const uint32_t chunk_size = algo ? algo->PageSize : 0;
  // The chunks follow the algorithm's pages; without a page size there is nothing to step by.
  if (chunk_size == 0) {
    throw Exception("目标 " + target.Name() + " 的Flash算法页大小为0，无法读取芯片");
  }
  std::vector<uint8_t> buffer(length);
  // No algorithm stretches the watchdog for a read, and a halted or stuck core does not refresh
  // it: the host does, before each chunk. A chunk is an algorithm page (1 KiB on these lines),
  // read at 100 kHz in well under the shortest period of about 0.3 s.
  STM32IndependentWatchdog watchdog = STM32IndependentWatchdog::Recognise(core);

  Report(ProgressEvents::Start, 0.0);
  double percent = 0.0;
  uint64_t done = 0;
  for (uint64_t offset = 0; offset < length; offset += chunk_size) {
    const uint64_t count = std::min<uint64_t>(chunk_size, length - offset);
    const uint32_t address = start + static_cast<uint32_t>(offset);
    watchdog.Refresh();
    const std::vector<uint8_t> bytes = CommonUtils::U32leListToByteList(
        core.Ap().ReadMemoryBlock32(address, static_cast<int32_t>((count + 3) / 4)));
    // A block read that failed part of the way gives fewer words than asked for.
    if (bytes.size() < count) {
      throw ArgumentError("读取芯片失败: 地址 " + FormatAddress(address) + " 处应读 " +
                          std::to_string(count) + " 字节，只读到 " + std::to_string(bytes.size()) +
                          " 字节");
    }
    std::copy_n(bytes.begin(), count, buffer.begin() + static_cast<ptrdiff_t>(offset));
    done += count;
    percent = static_cast<double>(done) / static_cast<double>(length) * 100.0;
    Report(ProgressEvents::Update, percent);
  }
  Report(ProgressEvents::Complete, percent);

  log_.LogInformation("读取完成");
  result.ChipData = std::move(buffer);
  return result;
}

void FlashOperationService::Operation::InstallRelays(FlashMemory& runner) const {
  runner.ProgressCallback = [this](ProgressEvents state, int32_t done, int32_t total) {
    RelayProgress(state, done, total);
  };
  // The runner's lines go to the caller and to the service's own log.
  runner.AppendLog = [this](const std::string& line) {
    AppendLogLine(line);
    log_.LogInformation(line);
  };
}

void FlashOperationService::Operation::RelayProgress(ProgressEvents state, int32_t done,
                                                     int32_t total) const {
  // An empty image reports a total of 0: it is all there is to do, so it is done at once.
  const double percent = total != 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0
                         : state == ProgressEvents::Start ? 0.0
                                                          : 100.0;
  Report(state, percent);
}

void FlashOperationService::Operation::AppendLogLine(const std::string& line) const {
  if (options_.LogHandler) options_.LogHandler(line);
}

void FlashOperationService::Operation::Report(ProgressEvents state, double percent) const {
  if (options_.ProgressHandler) options_.ProgressHandler(state, percent);
}

void FlashOperationService::Operation::Refuse(const std::string& text) const {
  log_.LogError(text);
  AppendLogLine(text);
  throw Exception(text);
}

FlashOperationService::Environment FlashOperationService::Environment::System() {
  Environment environment;
  environment.EnumerateProbes = &DapAccessCmsisDap::GetConnectedDevices;
  return environment;
}

FlashOperationService::FlashOperationService() : FlashOperationService(Environment::System()) {}

FlashOperationService::FlashOperationService(Environment environment)
    : FlashOperationService(std::move(environment), nullptr) {}

FlashOperationService::FlashOperationService(
    Environment environment, std::unique_ptr<CatalogueReadAhead> catalogue_read_ahead) {
  if (!environment.EnumerateProbes) throw ArgumentNullError("EnumerateProbes");
  auto shared = std::make_shared<Shared>();
  shared->logger = LogManager::GetLogger<FlashOperationService>();
  shared->packs = PackManager::AfterReadAhead(environment.DefaultPacksDirectory,
                                              std::move(catalogue_read_ahead));
  shared->environment = std::move(environment);
  shared_ = std::move(shared);
}

FlashOperationService::~FlashOperationService() = default;

std::future<ExecutionResult> FlashOperationService::ExecuteFlashOperationAsync(
    FlashOptions options) const {
  std::promise<ExecutionResult> promise;
  std::future<ExecutionResult> future = promise.get_future();
  auto operation = std::make_unique<Operation>(shared_, std::move(options));
  std::thread([operation = std::move(operation), promise = std::move(promise)]() mutable {
    std::optional<ExecutionResult> result;
    std::exception_ptr failure;
    try {
      result = operation->Run();
    } catch (...) {
      failure = std::current_exception();
    }
    // The request's callbacks go before the caller hears of the end, so nothing they captured
    // is touched after it.
    operation.reset();
    if (failure) {
      promise.set_exception(failure);
    } else {
      promise.set_value(std::move(*result));
    }
  }).detach();
  return future;
}

}  // namespace ostrella
