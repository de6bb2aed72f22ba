/*
 * Tests the main window view model's four chip commands: download, erase, full read and partial
 * read. They run first against the checks that stop a command before any request, then with no
 * probe attached, and then as whole operations on a simulated STM32F103RC plugged into the bench.
 * RunChip leaves an earlier line in the log box and records the busy flag and progress signals
 * while one command runs. ExpectEndedIdle checks the state every command must leave behind.
 * Notices are read from Messages() as text and title, the log box from LogLines() and the console
 * by level.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "tests/app/ViewModels/ViewModelFixture.h"
#include "tests/app/common/RunningTask.h"
#include "tests/sim/SwDp.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using namespace Qt::StringLiterals;
using ::testing::ElementsAre;
using PathForm = MainWindowViewModel::PathForm;
using test::RandomBytes;
using test::SimBoard;
using test::Utf8;

// The flash base address the simulated board's reads and expected addresses are measured from.
constexpr uint32_t kFlash = 0x08000000;
constexpr uint32_t kFlashLength = 0x80000;  // the STM32F103RC's first flash region
// The last log line of every successful full or partial read.
const QString kReadDone = u"读取完成，可以通过\"保存\"菜单将数据保存到文件"_s;
const QString kNoProbe = u"未找到DAPLink设备，请检查设备连接"_s;

enum class Chip { Download, Erase, ReadFull, ReadPartial };

// Gives the view model's command object for each case; the final return is reached only for a
// value outside the enum.
Command* CommandOf(MainWindowViewModel& vm, Chip chip) {
  switch (chip) {
    case Chip::Download:
      return vm.DownloadCommand();
    case Chip::Erase:
      return vm.EraseChipCommand();
    case Chip::ReadFull:
      return vm.ReadFullChipCommand();
    case Chip::ReadPartial:
      return vm.ReadPartialChipCommand();
  }
  return nullptr;
}

class ChipCommandTest : public test::ViewModelTest {
 protected:
  // Runs a chip command after an earlier line in the log box, recording the busy flag.
  void RunChip(Chip chip) {
    // A line from before the command; the expected log lines show whether the command cleared it.
    Vm().AppendLog(u"上一次的输出"_s);
    // Settled before busy_ is cleared and the lambdas are connected, so only this run's signals
    // are recorded.
    Settle();
    busy_.clear();
    QObject::connect(&Vm(), &MainWindowViewModel::IsDownloadingChanged,
                     [this](bool busy) { busy_.push_back(busy); });
    // progress_ is never cleared, so within one test it gathers the reports of every run.
    QObject::connect(&Vm(), &MainWindowViewModel::DownloadProgressChanged,
                     [this](double percent) { progress_.push_back(percent); });
    Run(CommandOf(Vm(), chip));
    // Drops every connection to these two signals, so lambdas holding this cannot fire during a
    // later run.
    QObject::disconnect(&Vm(), &MainWindowViewModel::IsDownloadingChanged, nullptr, nullptr);
    QObject::disconnect(&Vm(), &MainWindowViewModel::DownloadProgressChanged, nullptr, nullptr);
  }

  // A command has ended as every chip command must: not busy, no progress.
  void ExpectEndedIdle() {
    EXPECT_FALSE(Vm().IsDownloading());
    EXPECT_EQ(Vm().DownloadProgress(), 0.0);
    for (Chip chip : {Chip::Download, Chip::Erase, Chip::ReadFull, Chip::ReadPartial}) {
      // Each command must be executable again, which shows the one-at-a-time lock was released.
      EXPECT_TRUE(CommandOf(Vm(), chip)->CanExecute());
    }
  }

  // A simulated STM32F103RC behind a bulk probe. Tests that never plug one have no probe at all,
  // hence their kNoProbe failures.
  SimBoard& PlugBoard() { return bench_.Plug(sim::Preset::Stm32F103Rc, sim::ProbeFlavour::Bulk); }

  std::vector<bool> busy_;
  std::vector<double> progress_;
};

// --- The checks before a request -----------------------------------------------------------

struct CheckCase {
  // name labels the trace; target, file and address are the choices set; box is the expected
  // notice; lines is the whole log box afterwards.
  const char* name;
  Chip chip;
  std::optional<QString> target;
  QString file;
  std::optional<QString> address;
  QString box;
  QStringList lines;
};

TEST_F(ChipCommandTest, AFailedCheckShowsItsNoticeAndSendsNoRequest) {
  // The checks run in order: device, then file presence, then extension, then address. A blank
  // path counts as no file, and the extension match ignores case, so .BIN passes and fails only at
  // its address. The file line, or the read's start line, is logged before a later check fails.
  const CheckCase cases[] = {
      {"DownloadNoDevice",
       Chip::Download,
       std::nullopt,
       u"a.bin"_s,
       u"0x8000000"_s,
       u"请选择器件"_s,
       {}},
      {"DownloadEmptyDevice",
       Chip::Download,
       u""_s,
       u"a.bin"_s,
       u"0x8000000"_s,
       u"请选择器件"_s,
       {}},
      {"DownloadNoFile",
       Chip::Download,
       u"STM32F103RC"_s,
       u""_s,
       u"0x8000000"_s,
       u"请选择文件"_s,
       {}},
      {"DownloadBlankFile",
       Chip::Download,
       u"STM32F103RC"_s,
       u" \t "_s,
       u"0x8000000"_s,
       u"请选择文件"_s,
       {}},
      {"DownloadOtherExtension",
       Chip::Download,
       u"STM32F103RC"_s,
       u"/fw/app.s19"_s,
       u"0x8000000"_s,
       u"不支持的文件格式，仅支持 .bin、.hex、.elf 和 .axf 格式"_s,
       {u"选择的文件: /fw/app.s19"_s}},
      {"DownloadBadAddress",
       Chip::Download,
       u"STM32F103RC"_s,
       u"/fw/app.BIN"_s,
       u"0x"_s,
       u"程序地址格式无效"_s,
       {u"选择的文件: /fw/app.BIN"_s}},
      {"DownloadNoAddress",
       Chip::Download,
       u"STM32F103RC"_s,
       u"/fw/app.hex"_s,
       std::nullopt,
       u"程序地址格式无效"_s,
       {u"选择的文件: /fw/app.hex"_s}},
      {"EraseNoDevice", Chip::Erase, std::nullopt, u""_s, u"0x8000000"_s, u"请选择器件"_s, {}},
      {"ReadNoDevice", Chip::ReadFull, u""_s, u""_s, u"0x8000000"_s, u"请选择器件"_s, {}},
      {"ReadBadAddress",
       Chip::ReadFull,
       u"STM32F103RC"_s,
       u""_s,
       u"xyz"_s,
       u"程序地址格式无效"_s,
       {u"开始整片读取芯片..."_s}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a rebuilt view model, so no choice carries over.
    Rebuild();
    MainWindowViewModel& vm = Vm();
    vm.SetSelectedTarget(c.target);
    vm.SetSelectedFilePath(c.file);
    vm.SetProgramAddress(c.address);
    const size_t shown = Messages().size();

    RunChip(c.chip);

    ASSERT_EQ(Messages().size(), shown + 1);
    // The expected notice shows the check's text under the title 提示.
    EXPECT_EQ(Messages().back(), (QStringList{c.box, u"提示"_s}));
    EXPECT_EQ(LogLines(), c.lines) << "cleared first, then only the command's own lines";
    // Even a refused command raises and lowers the busy flag exactly once.
    EXPECT_EQ(busy_, (std::vector<bool>{true, false}));
    ExpectEndedIdle();
  }
}

// The dialog is checked before the command goes busy or touches the log. A cancel shows nothing, a
// bad start or length shows an input-error notice, and no busy signal is emitted in either case.
TEST_F(ChipCommandTest, ThePartialReadChecksItsDialogBeforeAnything) {
  const QStringList bad_length{u"读取长度格式无效，请输入有效的正整数"_s, u"输入错误"_s};
  struct Case {
    InputDialogResult answer;
    std::optional<QStringList> box;  // none: the dialog was cancelled
  } cases[] = {
      {{u"0x08001000"_s, u"4096"_s, false}, std::nullopt},
      {{u"0x"_s, u"4096"_s, true},
       QStringList{u"起始地址格式无效，请输入有效的十六进制地址"_s, u"输入错误"_s}},
      {{u"0x08001000"_s, u"0"_s, true}, bad_length},
      {{u"0x08001000"_s, u"-5"_s, true}, bad_length},
      {{u"0x08001000"_s, u"0x10"_s, true}, bad_length},
      {{u"0x08001000"_s, u"4294967296"_s, true}, bad_length},
      {{u"0x08001000"_s, u"4194305"_s, true},
       QStringList{u"读取长度过大，请不要超过4MB (4194304字节)"_s, u"输入错误"_s}},
  };
  MainWindowViewModel& vm = Vm();
  vm.SetProgramAddress(u"0x8000"_s);
  vm.AppendLog(u"上一次的输出"_s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.Second.toStdString());
    ui_.QueueInput(c.answer);
    const size_t shown = Messages().size();
    QSignalSpy busy(&vm, &MainWindowViewModel::IsDownloadingChanged);

    Run(vm.ReadPartialChipCommand());

    if (c.box) {
      ASSERT_EQ(Messages().size(), shown + 1);
      EXPECT_EQ(Messages().back(), *c.box);
    } else {
      EXPECT_EQ(Messages().size(), shown);
    }
    EXPECT_EQ(busy.size(), 0);
    EXPECT_EQ(LogLines(), QStringList{u"上一次的输出"_s}) << "the log box is not even cleared";
  }
  // The first dialog call shows its title and both labels, then the program address 0x8000 as the
  // default start and 4096 as the default length, then the button texts.
  EXPECT_EQ(
      ui_.Calls()[0].texts,
      (QStringList{u"读取部分芯片内容"_s, u"起始地址 (十六进制, 如: 0x8000000):"_s,
                   u"读取长度 (十进制, 字节数):"_s, u"0x8000"_s, u"4096"_s, u"确定"_s, u"取消"_s}));
}

// --- Failures of the operation, without a probe attached -----------------------------------

TEST_F(ChipCommandTest, AnOperationFailureGivesTheCommandsErrorTexts) {
  // A real file, so the file checks pass and each command reaches the operation itself.
  const fs::path image = WriteFile("app.bin", RandomBytes(64, 1));
  struct Case {
    const char* name;
    Chip chip;
    std::optional<QString> target;
    QString partial_length;
    QStringList lines;
    QString box;
  } cases[] = {
      {"Download",
       Chip::Download,
       u"STM32F103RC"_s,
       {},
       {u"选择的文件: "_s + Utf8(image), u"开始执行Flash操作: download"_s,
        u"使用目标: STM32F103RC"_s, u"错误: "_s + kNoProbe},
       u"下载失败："_s + kNoProbe},
      {"DownloadStoredTargetGone",
       Chip::Download,
       u"STM32F999"_s,
       {},
       {u"选择的文件: "_s + Utf8(image), u"开始执行Flash操作: download"_s,
        u"未找到目标定义: STM32F999"_s, u"错误: 未找到目标定义: STM32F999"_s},
       u"下载失败：未找到目标定义: STM32F999"_s},
      {"Erase",
       Chip::Erase,
       u"STM32F103RC"_s,
       {},
       {u"选择的器件: STM32F103RC"_s, u"开始执行Flash操作: erase"_s, u"使用目标: STM32F103RC"_s,
        u"错误: "_s + kNoProbe},
       u"擦除失败："_s + kNoProbe},
      {"ReadFull",
       Chip::ReadFull,
       u"STM32L471VGTx"_s,
       {},
       {u"开始整片读取芯片..."_s, u"开始执行Flash操作: read"_s, u"使用目标: STM32L471VGTx"_s,
        u"错误: "_s + kNoProbe},
       u"读取失败："_s + kNoProbe},
      {"ReadPartialLargest",
       Chip::ReadPartial,
       u"STM32F103RC"_s,
       u"4194304"_s,
       {u"开始读取芯片部分内容..."_s, u"起始地址: 0x08001000"_s, u"读取长度: 4194304 字节"_s,
        u"开始执行Flash操作: read"_s, u"使用目标: STM32F103RC"_s, u"错误: "_s + kNoProbe},
       u"读取失败："_s + kNoProbe},
      {"ReadPartialWithoutDevice",
       Chip::ReadPartial,
       std::nullopt,
       u" +16 "_s,
       {u"开始读取芯片部分内容..."_s, u"起始地址: 0x08001000"_s, u"读取长度: 16 字节"_s,
        u"开始执行Flash操作: read"_s, u"未找到目标定义: "_s, u"错误: 未找到目标定义: "_s},
       u"读取失败：未找到目标定义: "_s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rebuild();
    MainWindowViewModel& vm = Vm();
    vm.SetSelectedTarget(c.target);
    vm.SetSelectedFilePath(Utf8(image));
    // Only the partial read asks for a range. " +16 " is accepted and logged as 16 bytes.
    if (c.chip == Chip::ReadPartial) ui_.QueueInput({u"0x08001000"_s, c.partial_length, true});
    const size_t shown = Messages().size();

    RunChip(c.chip);

    EXPECT_EQ(LogLines(), c.lines);
    ASSERT_EQ(Messages().size(), shown + 1);
    EXPECT_EQ(Messages().back(), (QStringList{c.box, u"错误"_s}));
    // A failed read loads no content into the view.
    EXPECT_FALSE(vm.IsFileLoaded());
    EXPECT_EQ(busy_, (std::vector<bool>{true, false}));
    ExpectEndedIdle();
  }
  // Only the download writes its failure to the error log, with the exception.
  const std::vector<std::string> errors = ConsoleLines("ERROR");
  // Two of the six cases are downloads, and each logs one error. The first error holds the
  // message, then " | Exception: " and the exception's own text.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "下载操作失败: " + kNoProbe.toStdString() +
                           " | Exception: Exception: " + kNoProbe.toStdString());
  EXPECT_THAT(errors[1], ::testing::StartsWith("下载操作失败: 未找到目标定义: STM32F999"));
  const std::vector<std::string> info = ConsoleLines("INFO ");
  // Both failed downloads still log their start and their finish at information level.
  EXPECT_EQ(std::count(info.begin(), info.end(), "开始下载操作"), 2);
  EXPECT_EQ(std::count(info.begin(), info.end(), "下载操作完成"), 2);
}

// While the download waits at its notice, the other three chip commands are disabled, but file,
// device, save-as and mode commands stay enabled. An erase started then returns at once without
// showing anything.
TEST_F(ChipCommandTest, OneChipOperationAtATime) {
  MainWindowViewModel& vm = Vm();
  // Exactly two changes are expected: false when the download starts and true when it ends.
  QSignalSpy erase_can(vm.EraseChipCommand(), &Command::CanExecuteChanged);
  ui_.SetHolding(true);
  // Held at its notice, with the busy flag set.
  RunningTask<void> download(vm.DownloadCommand()->Execute());
  ASSERT_EQ(ui_.HeldCount(), 1u);
  EXPECT_TRUE(vm.IsDownloading());
  for (Chip chip : {Chip::Download, Chip::Erase, Chip::ReadFull, Chip::ReadPartial}) {
    EXPECT_FALSE(CommandOf(vm, chip)->CanExecute());
  }
  for (Command* other : {vm.OpenFileCommand(), vm.SelectDeviceCommand(), vm.SaveAsCommand(),
                         vm.SwitchModeCommand()}) {
    EXPECT_TRUE(other->CanExecute());
  }
  RunningTask<void> erase(vm.EraseChipCommand()->Execute());
  EXPECT_TRUE(erase.IsDone()) << "refused at once";
  // Still only the download's notice; the refused erase showed none.
  EXPECT_EQ(ui_.Calls().size(), 1u);

  ui_.Release();
  ASSERT_TRUE(download.WaitUntilDone());
  ExpectEndedIdle();
  ASSERT_EQ(erase_can.size(), 2);
  EXPECT_FALSE(erase_can[0][0].toBool());
  EXPECT_TRUE(erase_can[1][0].toBool());
}

TEST_F(ChipCommandTest, AReportStillQueuedWhenTheCommandEndsDoesNotOutliveIt) {
  MainWindowViewModel& vm = Vm();
  ui_.SetHolding(true);
  RunningTask<void> download(vm.DownloadCommand()->Execute());
  ASSERT_EQ(ui_.HeldCount(), 1u);
  // As an operation's last report, posted from its thread, may still wait in the queue when
  // the command resumes.
  vm.UpdateDownloadProgress(70);
  ui_.Release();
  ASSERT_TRUE(download.IsDone());
  // Lets the queued report be handled before the idle checks.
  Settle();
  ExpectEndedIdle();
}

// --- Whole operations on the simulated board -----------------------------------------------

TEST_F(ChipCommandTest, DownloadsABinAtTheTypedAddress) {
  const SimBoard& board = PlugBoard();
  const auto data = RandomBytes(6 * 1024 + 10, 2);
  MainWindowViewModel& vm = Vm();
  vm.SetSelectedTarget(u"STM32F103RC"_s);
  // Speed index 1 shows in the console as a 500kHz clock, checked below.
  vm.SetSelectedSpeedIndex(1);
  RunFileOpen(Utf8(WriteFile("app.bin", data)), PathForm::LocalPath);
  // Surrounding spaces are trimmed and, even without 0x, the digits are hex: 8008000 gives
  // 0x08008000, which is kFlash + 0x8000.
  vm.SetProgramAddress(u" 8008000 "_s);

  RunChip(Chip::Download);

  EXPECT_EQ(board.ReadFlash(kFlash + 0x8000, data.size()), data);
  EXPECT_EQ(vm.ParsedProgramAddress(), kFlash + 0x8000);
  const QStringList lines = LogLines();
  ASSERT_GE(lines.size(), 4);
  EXPECT_EQ(lines[0], u"选择的文件: "_s + vm.SelectedFilePath());
  EXPECT_EQ(lines[1], u"开始执行Flash操作: download"_s);
  // The image is 6 × 1024 + 10 = 6154 bytes.
  EXPECT_TRUE(lines.contains(u"开始编程Flash，数据大小: 6154 字节，起始地址: 0x08008000"_s));
  EXPECT_EQ(lines.back(), u"下载完成"_s) << lines.join(u'\n').toStdString();
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(capture_.Console().Contains("设置时钟频率: 500kHz"));
  EXPECT_EQ(busy_, (std::vector<bool>{true, false}));
  ExpectEndedIdle();

  // A short address is taken as typed, not moved into the flash: the F103RC has no flash region
  // there (its boot alias is not one), so the download is refused before anything is erased.
  vm.SetProgramAddress(u"0x8000"_s);
  RunChip(Chip::Download);
  EXPECT_EQ(vm.ParsedProgramAddress(), 0x8000u);
  EXPECT_TRUE(LogLines().contains(u"开始编程Flash，数据大小: 6154 字节，起始地址: 0x00008000"_s));
  const QString refusal =
      u"数据 0x00008000-0x00009809 超出Flash区域 flash (0x08000000-0x0807FFFF)，未擦除任何数据"_s;
  EXPECT_EQ(LogLines().last(), u"错误: "_s + refusal);
  ASSERT_FALSE(Messages().empty());
  EXPECT_EQ(Messages().back(), (QStringList{u"下载失败："_s + refusal, u"错误"_s}));
  // The first download's bytes are still in place, showing nothing was erased.
  EXPECT_EQ(board.ReadFlash(kFlash + 0x8000, data.size()), data);
  ExpectEndedIdle();
}

TEST_F(ChipCommandTest, DownloadsAHexChosenInThePickerAtItsOwnAddress) {
  const SimBoard& board = PlugBoard();
  const auto data = RandomBytes(3 * 1024 + 1, 3);
  // The data sits at 0x08004000 inside the hex file, in a folder whose name has a space.
  const fs::path file = WriteHex("my dir/app.hex", 0x08004000, data);
  MainWindowViewModel& vm = Vm();
  vm.SetSelectedTarget(u"STM32F103RC"_s);
  // The open command asks this handler, which answers with the URI queued next.
  auto picker = vm.OpenFileInteraction().RegisterHandler([this] { return ui_.PickOpenFile(); });
  ui_.QueueOpenFile(PickerUri(file));
  Run(vm.OpenFileCommand());
  // Opening the hex file set the program address to the file's own start.
  ASSERT_EQ(vm.ProgramAddress(), u"0x08004000"_s);

  RunChip(Chip::Download);

  EXPECT_EQ(board.ReadFlash(0x08004000, data.size()), data);
  EXPECT_EQ(LogLines().back(), u"下载完成"_s);
  EXPECT_TRUE(Messages().empty());
  ExpectEndedIdle();
}

TEST_F(ChipCommandTest, ErasesTheChip) {
  const SimBoard& board = PlugBoard();
  Vm().SetSelectedTarget(u"STM32F103RC"_s);

  RunChip(Chip::Erase);

  // All 0x80000 bytes of the first flash region read back as 0xFF.
  EXPECT_EQ(board.ReadFlash(kFlash, kFlashLength), std::vector<uint8_t>(kFlashLength, 0xFF));
  const QStringList lines = LogLines();
  EXPECT_EQ(lines.first(), u"选择的器件: STM32F103RC"_s);
  EXPECT_TRUE(lines.contains(u"开始擦除芯片..."_s));
  EXPECT_EQ(lines.back(), u"擦除完成"_s);
  EXPECT_TRUE(Messages().empty());
  ExpectEndedIdle();
}

TEST_F(ChipCommandTest, AFullReadShowsTheWholeFlashWithProgressInOrder) {
  const SimBoard& board = PlugBoard();
  MainWindowViewModel& vm = Vm();
  vm.SetSelectedTarget(u"STM32F103RC"_s);
  // The address is set away from the flash base, so the read can be seen to replace it with
  // 0x08000000.
  vm.SetProgramAddress(u"0x8000"_s);

  RunChip(Chip::ReadFull);

  ASSERT_NE(vm.FileContent(), nullptr);
  EXPECT_EQ(*vm.FileContent(), board.ReadFlash(kFlash, kFlashLength));
  EXPECT_EQ(vm.ProgramAddress(), u"0x08000000"_s);
  EXPECT_EQ(vm.ParsedProgramAddress(), kFlash);
  EXPECT_EQ(vm.BaseAddress(), kFlash);
  EXPECT_TRUE(vm.IsFileLoaded());
  ASSERT_NE(vm.Document(), nullptr);
  // The document shows the same buffer object that holds the read content.
  EXPECT_EQ(vm.Document()->Buffer(), vm.FileContent());
  EXPECT_THAT(LogLines(), ElementsAre(u"开始整片读取芯片..."_s, u"开始执行Flash操作: read"_s,
                                      u"使用目标: STM32F103RC"_s, u"开始读取芯片内容到"_s,
                                      u"起始地址: 0x08000000"_s, u"Flash操作完成"_s, kReadDone));
  EXPECT_TRUE(Messages().empty());

  // Each chunk's report arrives, in order, and the bar returns to 0 once the command ends.
  ASSERT_GE(progress_.size(), 3u);
  EXPECT_EQ(progress_.back(), 0.0);
  EXPECT_EQ(progress_[progress_.size() - 2], 100.0);
  // Starts at 1 and stops before the last value, so the final drop to 0 is not compared. Every
  // earlier value must be below the next, up to the 100.
  for (size_t i = 1; i + 1 < progress_.size(); ++i) {
    EXPECT_LT(progress_[i - 1], progress_[i]) << i;
  }
  EXPECT_EQ(busy_, (std::vector<bool>{true, false}));
  ExpectEndedIdle();
}

TEST_F(ChipCommandTest, APartialReadShowsOnlyTheRequestedRangeWithinTheFlash) {
  const SimBoard& board = PlugBoard();
  struct Case {
    QString start;
    QString length;
    uint32_t shown_at;
    QString address;
    size_t shown_length;
    QStringList extra_lines;
  } cases[] = {
      {u"0x08001000"_s, u"4096"_s, 0x08001000, u"0x08001000"_s, 4096, {}},
      {u"0807F800"_s,
       u"4096"_s,
       0x0807F800,
       u"0x0807F800"_s,
       2048,
       {u"读取范围超出Flash区域，只显示 0x0807F800 起的 2048 字节"_s}},
      {u"0x07FFFF00"_s,
       u"512"_s,
       kFlash,
       u"0x08000000"_s,
       256,
       {u"读取范围超出Flash区域，只显示 0x08000000 起的 256 字节"_s}},
  };
  MainWindowViewModel& vm = Vm();
  vm.SetSelectedTarget(u"STM32F103RC"_s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start.toStdString());
    ui_.QueueInput({c.start, c.length, true});

    RunChip(Chip::ReadPartial);

    ASSERT_NE(vm.FileContent(), nullptr);
    EXPECT_EQ(*vm.FileContent(), board.ReadFlash(c.shown_at, c.shown_length));
    EXPECT_EQ(vm.ProgramAddress(), c.address);
    EXPECT_EQ(vm.ParsedProgramAddress(), c.shown_at);
    EXPECT_EQ(vm.BaseAddress(), c.shown_at);
    EXPECT_TRUE(vm.IsFileLoaded());
    const QStringList lines = LogLines();
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], u"开始读取芯片部分内容..."_s);
    // The length line shows the typed length, not the clipped one.
    EXPECT_EQ(lines[2], u"读取长度: "_s + c.length + u" 字节"_s);
    QStringList ending = c.extra_lines;
    ending.append(kReadDone);
    // Compares only the end of the log: any clipping line, then the completion text.
    EXPECT_EQ(lines.mid(lines.size() - ending.size()), ending);
    EXPECT_TRUE(Messages().empty());
    ExpectEndedIdle();
  }
}

TEST_F(ChipCommandTest, APartialReadOutsideTheFlashFailsNamingBothRanges) {
  PlugBoard();
  MainWindowViewModel& vm = Vm();
  vm.SetSelectedTarget(u"STM32F103RC"_s);
  ui_.QueueInput({u"0x20000000"_s, u"4096"_s, true});

  RunChip(Chip::ReadPartial);

  // 0x20000000 + 4096 - 1 = 0x20000FFF, wholly outside the flash.
  const QString message =
      u"读取范围 0x20000000 - 0x20000FFF 不在芯片的Flash区域 0x08000000 - 0x0807FFFF 内"_s;
  EXPECT_EQ(LogLines().back(), u"错误: "_s + message);
  EXPECT_THAT(Messages(), ElementsAre(QStringList{u"读取失败："_s + message, u"错误"_s}));
  EXPECT_FALSE(vm.IsFileLoaded());
  // The program address keeps its default, since nothing was read.
  EXPECT_EQ(vm.ProgramAddress(), u"0x8000000"_s);
  ExpectEndedIdle();
}

// A target that stops answering gives one plain line that names the command, with no line starting
// 错误: and no notice. The console error is that same line, without the exception.
TEST_F(ChipCommandTest, ATargetThatStopsAnsweringGivesOnlyTheCommandsConnectionLine) {
  SimBoard& board = PlugBoard();
  Vm().SetSelectedTarget(u"STM32F103RC"_s);
  Vm().SetSelectedFilePath(Utf8(WriteFile("app.bin", RandomBytes(4096, 9))));
  Vm().SetProgramAddress(u"0x08000000"_s);
  const struct {
    Chip chip;
    // From the first access here on, nothing answers: the download and the erase load their
    // algorithm into the chip's RAM first, the read goes straight to the flash.
    uint32_t silent_from;
    QString line;
  } cases[] = {
      {Chip::Download, 0x20000040, u"下载操作失败: 请检查单片机连接"_s},
      {Chip::Erase, 0x20000040, u"擦除失败: 请检查单片机连接"_s},
      {Chip::ReadFull, 0x08000400, u"读取失败: 请检查单片机连接"_s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    sim::SwdFault silence;
    silence.ack = sim::kAckNone;
    silence.address = c.silent_from;
    silence.times = -1;
    // Earlier faults are cleared so only this case's silence applies. The console is cleared so
    // only this case's errors are counted.
    board.Chip().Dp().ClearFaults();
    board.Chip().Dp().InjectFault(silence);
    capture_.Console().Clear();

    RunChip(c.chip);

    const QStringList lines = LogLines();
    EXPECT_EQ(lines.back(), c.line);
    for (const QString& line : lines)
      EXPECT_FALSE(line.startsWith(u"错误: "_s)) << line.toStdString();
    EXPECT_TRUE(Messages().empty());
    EXPECT_THAT(ConsoleLines("ERROR"), ElementsAre(c.line.toStdString()))
        << "logged without the exception";
    ExpectEndedIdle();
  }
}

}  // namespace
}  // namespace ostrella
