#include "core/Probes/DapAccess/CMSISDAPProtocol.h"

namespace ostrella {

namespace {

constexpr uint8_t kDapInfo = 0x00;
constexpr uint8_t kDapConnect = 0x02;
constexpr uint8_t kDapTransferConfigure = 0x04;
constexpr uint8_t kDapSwjClock = 0x11;
constexpr uint8_t kDapSwjSequence = 0x12;
constexpr uint8_t kDapSwdConfigure = 0x13;
constexpr uint8_t kDapJtagConfigure = 0x15;
constexpr uint8_t kDapSwoTransport = 0x17;
constexpr uint8_t kDapSwoMode = 0x18;
// The probe's answer, in step, to a command it does not implement.
constexpr uint8_t kDapInvalid = 0xFF;

bool IsIntegerId(DAPAccessIntf::ID id) {
  using ID = DAPAccessIntf::ID;
  return id == ID::CAPABILITIES || id == ID::TEST_DOMAIN_TIMER || id == ID::SWO_BUFFER_SIZE ||
         id == ID::MAX_PACKET_COUNT || id == ID::MAX_PACKET_SIZE;
}

// Integer items that a probe has only with the feature behind them (a test domain timer, SWO):
// without it the answer carries no information (length 0). Capabilities and packet count and
// size come from every probe.
bool MayBeAbsent(DAPAccessIntf::ID id) {
  using ID = DAPAccessIntf::ID;
  return id == ID::TEST_DOMAIN_TIMER || id == ID::SWO_BUFFER_SIZE;
}

uint8_t At(const std::vector<uint8_t>& bytes, size_t index) {
  if (index >= bytes.size()) throw IndexOutOfRangeError();
  return bytes[index];
}

void AppendLe16(std::vector<uint8_t>& bytes, int32_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void AppendLe32(std::vector<uint8_t>& bytes, int32_t value) {
  AppendLe16(bytes, value);
  AppendLe16(bytes, value >> 16);
}

}  // namespace

CMSISDAPProtocol::CMSISDAPProtocol(DapInterface& transport) : transport_(transport) {}

void CMSISDAPProtocol::OutOfStep(std::string text) {
  const auto failure =
      std::make_exception_ptr(StrayReplyError<DAPAccessIntf::DeviceError>(std::move(text)));
  transport_.MarkOutOfStep(failure);
  std::rethrow_exception(failure);
}

std::vector<uint8_t> CMSISDAPProtocol::Exchange(const std::vector<uint8_t>& request,
                                                const char* name, Support support) {
  transport_.Write(request);
  std::vector<uint8_t> reply = transport_.Read();
  // A probe without the command (SWO, JTAG) still answers it: the link stays in step.
  if (At(reply, 0) == kDapInvalid && support == Support::Optional) {
    throw DAPAccessIntf::DeviceError(std::string("expected ") + name);
  }
  if (At(reply, 0) != request.front()) OutOfStep(std::string("expected ") + name);
  return reply;
}

std::vector<uint8_t> CMSISDAPProtocol::ExchangeChecked(const std::vector<uint8_t>& request,
                                                       const char* name) {
  std::vector<uint8_t> reply = Exchange(request, name, Support::Optional);
  if (At(reply, 1) != 0x00) throw DAPAccessIntf::DeviceError(std::string(name) + " failed");
  return reply;
}

std::optional<std::string> CMSISDAPProtocol::DapInfo(DAPAccessIntf::ID id) {
  const auto reply = Exchange({kDapInfo, static_cast<uint8_t>(id)}, "DAP_INFO", Support::Mandatory);
  const size_t length = At(reply, 1);
  // The lengths are the protocol's, not one probe's choice: a reply of another length answers
  // another command (an abandoned DAP_Info of another item, say), and this item's reply is
  // still owed.
  const std::string invalid_length = "invalid DAP_INFO response length for " + IdName(id);

  if (IsIntegerId(id)) {
    if (length == 0 && MayBeAbsent(id)) return std::nullopt;
    switch (length) {
      case 1:
        return std::to_string(At(reply, 2));
      case 2:
        return std::to_string(At(reply, 2) + 256 * At(reply, 3));
      case 4: {
        const uint32_t raw =
            static_cast<uint32_t>(At(reply, 2)) | static_cast<uint32_t>(At(reply, 3)) << 8 |
            static_cast<uint32_t>(At(reply, 4)) << 16 | static_cast<uint32_t>(At(reply, 5)) << 24;
        return std::to_string(static_cast<int32_t>(raw));
      }
      default:
        OutOfStep(invalid_length);
    }
  }

  if (length == 0) return std::nullopt;
  if (reply.size() - 2 < length) OutOfStep(invalid_length);
  // The field ends in its NUL terminator, which is not part of the text.
  return std::string(reply.begin() + 2, reply.begin() + 2 + static_cast<ptrdiff_t>(length) - 1);
}

int32_t CMSISDAPProtocol::Connect(int32_t port) {
  const auto reply =
      Exchange({kDapConnect, static_cast<uint8_t>(port)}, "DAP_CONNECT", Support::Optional);
  const uint8_t connected = At(reply, 1);
  if (connected == 0) throw DAPAccessIntf::DeviceError("DAP_CONNECT failed");
  return connected;
}

void CMSISDAPProtocol::TransferConfigure(int32_t idle_cycles, int32_t wait_retries,
                                         int32_t match_retries) {
  std::vector<uint8_t> request{kDapTransferConfigure, static_cast<uint8_t>(idle_cycles)};
  AppendLe16(request, wait_retries);
  AppendLe16(request, match_retries);
  ExchangeChecked(request, "DAP_TRANSFER_CONFIGURE");
}

void CMSISDAPProtocol::SetSwjClock(int32_t clock_hz) {
  std::vector<uint8_t> request{kDapSwjClock};
  AppendLe32(request, clock_hz);
  ExchangeChecked(request, "DAP_SWJ_CLOCK");
}

void CMSISDAPProtocol::SwjSequence(int32_t bit_count, int64_t data) {
  if (bit_count < 0 || bit_count > 256) throw ArgumentError();
  // A count of 256 is sent as 0, which the probe reads as 256.
  std::vector<uint8_t> request{kDapSwjSequence, static_cast<uint8_t>(bit_count & 0xFF)};
  for (int32_t i = 0; i < (bit_count + 7) / 8; ++i) {
    request.push_back(static_cast<uint8_t>(data & 0xFF));
    data >>= 8;  // arithmetic: bytes past the eighth repeat the sign
  }
  ExchangeChecked(request, "DAP_SWJ_SEQUENCE");
}

void CMSISDAPProtocol::SwdConfigure(uint8_t turnaround, bool always_data_phase) {
  if (turnaround < 1 || turnaround > 4) throw ArgumentError();
  const auto config =
      static_cast<uint8_t>(((turnaround - 1) & 0x03) | (always_data_phase ? 0x04 : 0x00));
  ExchangeChecked({kDapSwdConfigure, config}, "DAP_SWD_CONFIGURE");
}

std::vector<uint8_t> CMSISDAPProtocol::JtagConfigure(
    const std::optional<std::vector<uint8_t>>& ir_lengths) {
  const std::vector<uint8_t> lengths = ir_lengths.value_or(std::vector<uint8_t>{4});
  std::vector<uint8_t> request{kDapJtagConfigure, static_cast<uint8_t>(lengths.size())};
  for (uint8_t length : lengths) request.push_back(length);
  const auto reply = ExchangeChecked(request, "DAP_JTAG_CONFIGURE");
  return std::vector<uint8_t>(reply.begin() + 2, reply.end());
}

void CMSISDAPProtocol::SwoTransport(int32_t transport) {
  ExchangeChecked({kDapSwoTransport, static_cast<uint8_t>(transport)}, "DAP_SWO_TRANSPORT");
}

void CMSISDAPProtocol::SwoMode(int32_t mode) {
  ExchangeChecked({kDapSwoMode, static_cast<uint8_t>(mode)}, "DAP_SWO_MODE");
}

}  // namespace ostrella
