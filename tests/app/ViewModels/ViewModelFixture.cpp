#include "tests/app/ViewModels/ViewModelFixture.h"

#include <QCoreApplication>
#include <QUrl>
#include <fstream>
#include <random>

#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "core/Utils/PathUtils.h"
#include "shared/IntelHexWriter.h"
#include "tests/app/common/RunningTask.h"

namespace ostrella::test {

namespace fs = std::filesystem;

ViewModelTest::ViewModelTest() = default;

// The view model goes before the fake it calls and the USB its operations use.
ViewModelTest::~ViewModelTest() { vm_.reset(); }

MainWindowViewModel& ViewModelTest::Vm() {
  if (!vm_) {
    FlashOperationService::Environment environment;
    environment.EnumerateProbes = [] { return DapAccessCmsisDap::GetConnectedDevices(); };
    environment.DefaultPacksDirectory = packs_.Path();
    vm_ = std::make_unique<MainWindowViewModel>(ui_, std::move(environment));
  }
  return *vm_;
}

void ViewModelTest::Run(Command* command) {
  const RunningTask<void> task(command->Execute());
  ASSERT_TRUE(task.WaitUntilDone(120000)) << "the command still runs";
  Settle();
}

void ViewModelTest::RunFileOpen(const QString& path, MainWindowViewModel::PathForm form) {
  const RunningTask<void> task(Vm().HandleFileOpen(path, form));
  ASSERT_TRUE(task.WaitUntilDone());
  task.Get();
  Settle();
}

void ViewModelTest::Settle() { QCoreApplication::sendPostedEvents(); }

QStringList ViewModelTest::LogLines() {
  Settle();
  QStringList lines = Vm().LogText().split(u'\n');
  EXPECT_EQ(lines.takeLast(), QString()) << "every line ends with a line feed";
  return lines;
}

std::vector<QStringList> ViewModelTest::Messages() const {
  std::vector<QStringList> shown;
  for (const FakeUiServices::Call& call : ui_.Calls()) {
    if (call.method == FakeUiServices::Method::ShowMessage) shown.push_back(call.texts);
  }
  return shown;
}

std::vector<std::string> ViewModelTest::ConsoleLines(std::string_view level) {
  const std::string marker = std::string(level) + " [MainWindowViewModel] ";
  std::vector<std::string> lines;
  for (const std::string& text : capture_.Console().Texts()) {
    const size_t at = text.find(marker);
    if (at != std::string::npos) lines.push_back(text.substr(at + marker.size()));
  }
  return lines;
}

fs::path ViewModelTest::WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const fs::path path = files_.Path() / Utf8ToPath(name);
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(file.good()) << path;
  return path;
}

fs::path ViewModelTest::WriteHex(const std::string& name, uint32_t address,
                                 const std::vector<uint8_t>& bytes) {
  const fs::path path = files_.Path() / Utf8ToPath(name);
  fs::create_directories(path.parent_path());
  IntelHexWriter().SaveToHexFile(address, bytes, path);
  return path;
}

QString ViewModelTest::PickerUri(const fs::path& path) {
  return QUrl::fromLocalFile(Utf8(path)).path(QUrl::FullyEncoded);
}

QString ViewModelTest::Utf8(const fs::path& path) {
  return QString::fromStdString(PathToUtf8(path));
}

std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(length);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

}  // namespace ostrella::test
