// A probe whose every reply comes from the fuzz input, driven through the probe object as the
// debug layers drive it: open (identification), connect, SWJ sequences, register reads and
// writes singly and in runs, deferred and at once, flushes, close and re-open.
//
// The input is one script read from the front (the seed maker writes it the same way):
// - an operation: one byte, then its arguments (below);
// - a reply, whenever the probe reads one: a length byte and that many bytes; the length 0xFF
//   stands for a full packet of the probe's packet size, as a HID report always is. A script
//   that has ended makes every further read time out.
#include <array>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "core/Utils/Exceptions.h"
#include "fuzz/DapScript.h"
#include "fuzz/FuzzSupport.h"

namespace {

using namespace ostrella;
using fuzzing::DapScript;

constexpr uint8_t kDapTransfer = 0x05;
constexpr uint8_t kDapTransferBlock = 0x06;
constexpr size_t kMaxOperations = 64;
constexpr size_t kMaxHeldResults = 16;

// A USB transport whose replies the script gives. Like the real ones, it refuses a request
// larger than a packet and reads every reply into a buffer of one packet.
class ScriptedProbeTransport final : public DapInterface {
 public:
  explicit ScriptedProbeTransport(DapScript& script) : script_(script) {}

  int32_t Vid() const override { return 0x0D28; }
  int32_t Pid() const override { return 0x0204; }
  std::string VendorName() const override { return "ARM"; }
  std::string ProductName() const override { return "DAPLink CMSIS-DAP"; }
  // Like the real ones, it refuses every exchange from a reply to another command on until it
  // is opened again.
  void Open() override { out_of_step_ = nullptr; }
  void Close() override {}
  void MarkOutOfStep(std::exception_ptr failure) override { out_of_step_ = std::move(failure); }

  std::vector<uint8_t> Read() override {
    if (out_of_step_) std::rethrow_exception(out_of_step_);
    if (script_.AtEnd()) throw TimeoutError("the probe did not answer");
    const uint8_t length = script_.Byte();
    std::vector<uint8_t> report(static_cast<size_t>(std::max(PacketSize(), 0)));
    const size_t wanted = length == DapScript::kFullPacket ? report.size() : length;
    report.resize(std::max(report.size(), wanted));
    script_.Fill(std::span<uint8_t>(report).first(wanted));
    report.resize(wanted);
    return report;
  }

  void Write(const std::vector<uint8_t>& packet) override {
    if (out_of_step_) std::rethrow_exception(out_of_step_);
    if (fail_next_write_) {
      fail_next_write_ = false;
      throw IoError("the USB write failed");
    }
    if (packet.size() <= static_cast<size_t>(std::max(PacketSize(), 0))) return;
    // Register transfers are sized by the probe object itself from the packet size.
    if (!packet.empty() && (packet[0] == kDapTransfer || packet[0] == kDapTransferBlock)) {
      fuzzing::Finding("a register transfer packet is larger than the probe's packet size");
    }
    throw ArgumentError("the packet is larger than the probe's packet size");
  }

  void FailNextWrite() { fail_next_write_ = true; }

 private:
  DapScript& script_;
  bool fail_next_write_ = false;
  std::exception_ptr out_of_step_;
};

constexpr std::array<DAPAccessIntf::ID, 16> kIds = {
    DAPAccessIntf::ID::VENDOR,
    DAPAccessIntf::ID::PRODUCT,
    DAPAccessIntf::ID::SER_NUM,
    DAPAccessIntf::ID::CMSIS_DAP_PROTOCOL_VERSION,
    DAPAccessIntf::ID::DEVICE_VENDOR,
    DAPAccessIntf::ID::DEVICE_NAME,
    DAPAccessIntf::ID::BOARD_VENDOR,
    DAPAccessIntf::ID::BOARD_NAME,
    DAPAccessIntf::ID::PRODUCT_FW_VERSION,
    DAPAccessIntf::ID::CAPABILITIES,
    DAPAccessIntf::ID::TEST_DOMAIN_TIMER,
    DAPAccessIntf::ID::UART_RECEIVE_BUFFER_SIZE,
    DAPAccessIntf::ID::UART_TRANSMIT_BUFFER_SIZE,
    DAPAccessIntf::ID::SWO_BUFFER_SIZE,
    DAPAccessIntf::ID::MAX_PACKET_COUNT,
    DAPAccessIntf::ID::MAX_PACKET_SIZE,
};

// A register address: mostly one of the four, sometimes a raw byte that may name none.
uint32_t Address(DapScript& script) {
  const uint8_t raw = script.Byte();
  return (raw & 0x80) != 0 ? raw : static_cast<uint32_t>(raw & 0x03) * 4;
}

class Session {
 public:
  explicit Session(DapScript& script) : script_(script) {
    auto transport = std::make_unique<ScriptedProbeTransport>(script);
    transport_ = transport.get();
    probe_.emplace(std::nullopt, std::move(transport));
  }

  ~Session() {
    // The deferred reads refer to the probe: take their values while it still stands.
    for (const auto& word : words_) Try([&] { word.Value(); });
    for (const auto& run : runs_) Try([&] { run.Value(); });
    words_.clear();
    runs_.clear();
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Run() {
    Try([&] { probe_->Open(); });
    for (size_t i = 0; i < kMaxOperations && !script_.AtEnd(); ++i) {
      const uint8_t operation = script_.Byte();
      Try([&] { Perform(operation); });
      // Every operation reads the replies of the packets it sent, also when it fails; a reply
      // left unread would be taken for the answer to the next command.
      if (probe_->UnreadPacketCount() != 0) fuzzing::Finding("a packet's reply was left unread");
    }
  }

 private:
  template <typename F>
  static void Try(F&& step) {
    try {
      step();
    } catch (const ostrella::Exception&) {
      // A documented failure with its text is a correct outcome.
    }
  }

  void Hold(DelayResult<uint32_t> result) {
    if (words_.size() < kMaxHeldResults) words_.push_back(std::move(result));
  }
  void Hold(DelayResult<std::vector<uint32_t>> result) {
    if (runs_.size() < kMaxHeldResults) runs_.push_back(std::move(result));
  }

  std::vector<uint32_t> Words(size_t count) {
    std::vector<uint32_t> words(count);
    for (auto& word : words) word = script_.Word();
    return words;
  }

  void Perform(uint8_t operation) {
    DapAccessCmsisDap& probe = *probe_;
    switch (operation % 20) {
      case 0:
        probe.Open();
        break;
      case 1:
        probe.Close();
        break;
      case 2:
        probe.SetClock(static_cast<int32_t>(script_.Word()));
        break;
      case 3:
        probe.Identify(kIds[script_.Byte() % kIds.size()]);
        break;
      case 4:
        probe.IdentityNumber(kIds[script_.Byte() % kIds.size()]);
        break;
      case 5:
        probe.Connect(script_.Byte() % 4);
        break;
      case 6: {
        const int32_t bits = script_.Byte() % 72;
        const uint64_t low = script_.Word();
        const uint64_t high = script_.Word();
        probe.SwjSequence(bits, static_cast<int64_t>(high << 32 | low));
        break;
      }
      case 7:
        probe.ConfigureSwd(static_cast<uint8_t>(1 + script_.Byte() % 4), script_.Byte() & 1);
        break;
      case 8: {
        const size_t devices = script_.Byte() % 4;
        std::vector<uint8_t> lengths(devices);
        for (auto& length : lengths) length = script_.Byte();
        probe.ConfigureJtag(devices == 0 ? std::nullopt : std::optional(lengths));
        break;
      }
      case 9: {
        const uint32_t address = Address(script_);
        probe.WriteDP(address, script_.Word());
        break;
      }
      case 10: {
        const uint32_t address = Address(script_);
        probe.WriteAP(address, script_.Word());
        break;
      }
      case 11: {
        const uint32_t address = Address(script_);
        Hold(probe.ReadDP(address, script_.Byte() & 1));
        break;
      }
      case 12: {
        const uint32_t address = Address(script_);
        Hold(probe.ReadAP(address, script_.Byte() & 1));
        break;
      }
      case 13: {
        const uint32_t address = Address(script_);
        probe.WriteApMultiple(address, Words(script_.Byte()));
        break;
      }
      case 14: {
        const uint32_t address = Address(script_);
        const int32_t count = script_.Byte() | (script_.Byte() & 0x01) << 8;
        Hold(probe.ReadApMultiple(address, count, script_.Byte() & 1));
        break;
      }
      case 15:
        probe.Flush();
        break;
      case 16: {
        const uint8_t which = script_.Byte();
        if (!words_.empty()) words_[which % words_.size()].Value();
        break;
      }
      case 17: {
        const uint8_t which = script_.Byte();
        if (!runs_.empty()) runs_[which % runs_.size()].Value();
        break;
      }
      case 18:
        transport_->FailNextWrite();
        break;
      default: {
        const uint8_t slot = script_.Byte() % 8;
        const int32_t count = script_.Byte() % 40;
        const auto reg = static_cast<DAPAccessIntf::REG>(slot);
        Hold(probe.RegReadRepeat(count, reg, 0, script_.Byte() & 1));
        break;
      }
    }
  }

  DapScript& script_;
  ScriptedProbeTransport* transport_ = nullptr;
  std::optional<DapAccessCmsisDap> probe_;
  std::vector<DelayResult<uint32_t>> words_;
  std::vector<DelayResult<std::vector<uint32_t>>> runs_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::InstallQuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DapScript script(fuzzing::Input(data, size));
  Session(script).Run();
  return 0;
}
