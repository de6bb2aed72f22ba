/*
 * Opens and identifies a CMSIS-DAP probe and runs its commands other than register transfers,
 * which CMSISDAPProtocol encodes over the owned transport. The constructor only copies the
 * transport's names and USB ids; the first successful Open reads the packet count, the protocol
 * and firmware versions, the packet size and the SWO capability, and later opens keep what it
 * learned. Each public method takes the re-entrant probe_lock_, so nested calls such as
 * IdentityNumber into Identify lock again safely. Because the protocol layer knows nothing of
 * queued transfers, the methods that send a command flush the queue first.
 */
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"

#include <limits>

#include "core/Logging/LogManager.h"
#include "core/Probes/DapAccess/Interfaces/DeviceError.h"
#include "core/Probes/DapAccess/Interfaces/LateReply.h"
#include "core/Probes/DapAccess/Interfaces/MyDevice.h"
#include "core/Utils/TextUtils.h"

namespace ostrella {

namespace {

// The largest 16-bit value, 65535, which is the ceiling for a reported packet size.
constexpr int32_t kMaxPacketSize = 0xFFFF;

// Identifier answers and version parts: decimal with optional sign and surrounding blanks.
std::optional<int32_t> ParseInt32(std::string_view text) {
  const auto value = ParseDecimal(text);
  // A decimal value outside the int32 range is rejected rather than wrapped; "3000000000" gives
  // none.
  if (!value || *value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*value);
}

// Empty parts are kept: "2..1" gives "2", "", "1". Text with no dot, including empty text, gives
// exactly one part, so parts[0] always exists for the caller.
std::vector<std::string> SplitAtDots(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', start)) {
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The version a protocol-version text names, or none when a part does not parse.
std::optional<CMSISDAPVersion::Version> ParseVersionText(const std::string& text) {
  const auto parts = SplitAtDots(text);
  const auto major = ParseInt32(parts[0]);
  if (!major) return std::nullopt;
  // "x.yz" is the two-digit minor-and-patch form of the older firmware.
  if (parts.size() == 2 && parts[1].size() == 2) {
    const auto minor = ParseInt32(parts[1].substr(0, 1));
    const auto patch = ParseInt32(parts[1].substr(1, 1));
    if (!minor || !patch) return std::nullopt;
    return CMSISDAPVersion::Version{*major, *minor, *patch};
  }
  CMSISDAPVersion::Version version{*major, 0, 0};
  for (size_t i = 1; i < 3 && i < parts.size(); ++i) {
    const auto part = ParseInt32(parts[i]);
    if (!part) return std::nullopt;
    version[i] = *part;
  }
  return version;
}

std::string JoinVersion(const CMSISDAPVersion::Version& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

}  // namespace

bool DapAccessCmsisDap::IsLinkFailure(const std::exception& failure) {
  // A StrayReplyError matches through its StrayReply base, whatever command-layer failure type it
  // also derives from.
  return dynamic_cast<const ReplyTimeoutError*>(&failure) != nullptr ||
         dynamic_cast<const StrayReply*>(&failure) != nullptr ||
         dynamic_cast<const HidError*>(&failure) != nullptr ||
         dynamic_cast<const ::ostrella::DeviceError*>(&failure) != nullptr ||
         dynamic_cast<const DAPAccessIntf::DeviceError*>(&failure) != nullptr;
}

// Without a transport the names stay empty, the ids stay 0 and protocol_ stays null, so any later
// command fails in Protocol(). The placeholder Command has packet size 0.
DapAccessCmsisDap::DapAccessCmsisDap(std::optional<std::string> unique_id,
                                     std::unique_ptr<DapInterface> transport)
    : interface_(std::move(transport)),
      unique_id_(std::move(unique_id)),
      logger_(LogManager::GetLogger<DapAccessCmsisDap>()),
      current_command_(std::make_unique<Command>(0)) {
  if (interface_) {
    vendor_name_ = interface_->VendorName();
    product_name_ = interface_->ProductName();
    vid_ = interface_->Vid();
    pid_ = interface_->Pid();
    protocol_ = std::make_unique<CMSISDAPProtocol>(*interface_);
  }
}

DapAccessCmsisDap::~DapAccessCmsisDap() = default;

CMSISDAPProtocol& DapAccessCmsisDap::Protocol() {
  if (!protocol_) throw DeviceError("Unable to use a probe with no interface");
  return *protocol_;
}

void DapAccessCmsisDap::Open() {
  std::lock_guard lock(probe_lock_);
  if (!interface_) throw DeviceError("Unable to open device with no interface");
  // Opening an open probe does nothing.
  if (is_open_) return;
  interface_->Open();

  // A reopen sends no identification queries; it keeps the answers cached from the first open and
  // turns SWO off on a probe that supports it, only logging a failure there.
  if (opened_before_) {
    InitDeferredBuffers();
    if (swo_supported_) SwoDisable();
    is_open_ = true;
    return;
  }

  // If this throws, opened_before_ stays false, so the next Open repeats the whole identification.
  try {
    FirstOpen();
  } catch (const std::exception&) {
    // Leave the transport closed so that the next attempt can open it again.
    try {
      interface_->Close();
    } catch (const std::exception& close_failure) {
      logger_->LogError(
          "Exception while closing after a failed open: " + std::string(close_failure.what()),
          &close_failure);
    }
    // The open failure is rethrown; a failure while closing is only logged so that it does not
    // replace it.
    throw;
  }
  opened_before_ = true;
  is_open_ = true;
}

void DapAccessCmsisDap::FirstOpen() {
  const auto count_text = Identify(ID::MAX_PACKET_COUNT);
  if (!count_text) throw ArgumentError();
  const auto count = ParseInt32(*count_text);
  // With no packet the probe can buffer, no packet could ever be sent.
  if (!count || *count < 1) {
    throw DeviceError("CMSIS-DAP probe reports a packet count of " + *count_text +
                      "; at least 1 is needed");
  }
  packet_count_ = *count;

  ReadProtocolVersion();
  // The firmware-version identifier is asked for only on protocol 1.3.0 up to, but not including,
  // 2.0.0, and on 2.1.0 or later; 2.0.0 itself is skipped.
  const bool has_firmware_version =
      CommonUtils::CompareTuples(protocol_version_, CMSISDAPVersion::V2_1_0) >= 0 ||
      (CommonUtils::CompareTuples(protocol_version_, CMSISDAPVersion::V1_3_0) >= 0 &&
       CommonUtils::CompareTuples(protocol_version_, CMSISDAPVersion::V2_0_0) < 0);
  if (has_firmware_version) firmware_version_ = Identify(ID::PRODUCT_FW_VERSION).value_or("");

  const std::string head = std::string("CMSIS-DAP v") + (interface_->IsBulk() ? "2" : "1") +
                           " probe " + unique_id_.value_or("");
  if (!firmware_version_.empty()) {
    logger_->LogInformation(head + ": firmware version " + firmware_version_ +
                            ", protocol version " + JoinVersion(protocol_version_));
  } else {
    logger_->LogInformation(head + ": protocol version " + JoinVersion(protocol_version_));
  }

  // The transport is given the packet count before the packet size is queried; the size then has
  // to fall between 9 and 65535.
  interface_->SetPacketCount(*packet_count_);
  // The smallest transfer needs 9 bytes (a block write: 5 header bytes and one word); a
  // smaller packet could never carry one.
  const int32_t size = IdentityNumber(ID::MAX_PACKET_SIZE);
  if (size < 9) {
    throw DeviceError("CMSIS-DAP probe reports a packet size of " + std::to_string(size) +
                      " bytes; at least 9 bytes are needed");
  }
  // CMSIS-DAP reports the packet size as a 16-bit number; a larger answer is garbage, and the
  // transports would allocate a buffer of that size for every packet.
  if (size > kMaxPacketSize) {
    throw DeviceError("CMSIS-DAP probe reports a packet size of " + std::to_string(size) +
                      " bytes; at most " + std::to_string(kMaxPacketSize) + " bytes are possible");
  }
  packet_size_ = size;
  interface_->SetPacketSize(size);

  // Bit 0x04 of the capabilities marks SWO support. A buffer size of 0, or one that does not parse
  // (which IdentityNumber also turns into 0), turns SWO support back off.
  capabilities_ = IdentityNumber(ID::CAPABILITIES);
  swo_supported_ = (capabilities_ & 0x04) != 0;
  swo_buffer_size_ = 0;
  if (swo_supported_) {
    const int32_t buffer_size = IdentityNumber(ID::SWO_BUFFER_SIZE);
    if (buffer_size > 0) {
      swo_buffer_size_ = buffer_size;
    } else {
      swo_supported_ = false;
    }
  }
  InitDeferredBuffers();
}

void DapAccessCmsisDap::ReadProtocolVersion() {
  // The fallback major version follows the transport: 2 for a bulk endpoint, 1 for HID.
  const int32_t default_major = interface_->IsBulk() ? 2 : 1;
  const CMSISDAPVersion::Version fallback{default_major, 0, 0};
  const auto text = Identify(ID::CMSIS_DAP_PROTOCOL_VERSION);
  if (!text || text->empty()) {
    protocol_version_ = fallback;
    return;
  }
  // DAPLink firmware 0254 and 0255 report their firmware version here instead.
  if (vid_ == 0x0D28 && pid_ == 0x0204 && (*text == "0254" || *text == "0255")) {
    protocol_version_ = CMSISDAPVersion::V2_0_0;
    return;
  }
  // Text that does not parse falls back; "2.1.0" becomes (2,1,0).
  auto version = ParseVersionText(*text).value_or(fallback);
  // A reported 0.0 is taken as 1.0.0, and any major other than 1 or 2 (for example "3.0") gives
  // the fallback.
  if (version[0] == 0 && version[1] == 0) version = CMSISDAPVersion::V1_0_0;
  if (CMSISDAPVersion::MajorVersions().count(version[0]) == 0) version = fallback;
  protocol_version_ = version;
}

void DapAccessCmsisDap::SwoDisable() {
  try {
    // The mode is turned off before the transport. Failures are logged and not rethrown, so a
    // reopen still completes.
    Protocol().SwoMode(0);
    Protocol().SwoTransport(0);
  } catch (const std::exception& e) {
    logger_->LogError("Exception while disabling SWO: " + std::string(e.what()), &e);
  }
}

void DapAccessCmsisDap::Close() {
  std::lock_guard lock(probe_lock_);
  // A missing transport raises ArgumentError here, whereas Open raises DeviceError for the same
  // case.
  if (!interface_) throw ArgumentError();
  if (!is_open_) return;
  // Queued transfers are sent and their replies read before the transport closes. The open-only
  // command is then replaced by the size-0 placeholder.
  Flush();
  interface_->Close();
  is_open_ = false;
  current_command_ = std::make_unique<Command>(0);
}

void DapAccessCmsisDap::SetClock(int32_t frequency_hz) {
  std::lock_guard lock(probe_lock_);
  Flush();
  Protocol().SetSwjClock(frequency_hz);
  // The rate is stored only after the probe accepts it, and Connect sends it again.
  clock_hz_ = frequency_hz;
}

std::optional<std::string> DapAccessCmsisDap::Identify(ID id) {
  std::lock_guard lock(probe_lock_);
  // A cached answer, including none, is returned without touching the probe, even across closes
  // and reopens.
  if (const auto cached = info_cache_.find(id); cached != info_cache_.end()) {
    return cached->second;
  }
  // The flush happens only when something is queued or in flight; otherwise the DAP_Info reply
  // could be confused with a pending transfer reply.
  if (!current_command_->IsEmpty() || !sent_commands_.empty()) Flush();
  auto answer = Protocol().DapInfo(id);
  info_cache_[id] = answer;
  return answer;
}

int32_t DapAccessCmsisDap::IdentityNumber(ID id) {
  std::lock_guard lock(probe_lock_);
  const auto answer = Identify(id);
  if (!answer) return 0;
  // A non-numeric answer such as "abc" counts as 0.
  return ParseInt32(*answer).value_or(0);
}

void DapAccessCmsisDap::Connect(int32_t port) {
  std::lock_guard lock(probe_lock_);
  // port_ records the port the probe reports, which may differ from the one requested. The default
  // configuration follows: 2 idle cycles, 80 wait retries and no match retries. SWD then uses
  // turnaround 1, JTAG uses one device with IR length 4, and any other reply is left unconfigured.
  port_ = Protocol().Connect(port);
  Protocol().SetSwjClock(clock_hz_);
  Protocol().TransferConfigure(2, 80, 0);
  if (*port_ == 1) {
    ConfigureSwd(1, false);
  } else if (*port_ == 2) {
    ConfigureJtag(std::nullopt);
  }
}

void DapAccessCmsisDap::ConfigureSwd(uint8_t turnaround, bool always_data_phase) {
  std::lock_guard lock(probe_lock_);
  // The queue is flushed because the protocol layer expects the next reply it reads to answer its
  // own command.
  Flush();
  Protocol().SwdConfigure(turnaround, always_data_phase);
}

void DapAccessCmsisDap::ConfigureJtag(const std::optional<std::vector<uint8_t>>& ir_lengths) {
  std::lock_guard lock(probe_lock_);
  Flush();
  Protocol().JtagConfigure(ir_lengths);
}

void DapAccessCmsisDap::SwjSequence(int32_t bit_count, int64_t data) {
  std::lock_guard lock(probe_lock_);
  Flush();
  Protocol().SwjSequence(bit_count, data);
}

}  // namespace ostrella
