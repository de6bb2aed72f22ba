/*
 * Builds a simulated chip from a ChipConfig. It fills the system and debug buses, maps the core's
 * CoreSight components and System Control Space, creates the core, wires in the flash system, and
 * attaches the access ports to the SW-DP. Simulated time moves forward only through CatchUp, which
 * runs the core in slices up to a target time. A slice ends early at the end of a reset pulse, so
 * the core can be released at that moment. A reset requested while the core is running is deferred
 * until the slice returns. The direct memory helpers go through the system bus and throw on a bus
 * error.
 */
#include "tests/sim/SimChip.h"

#include <algorithm>
#include <cstdio>

#include "core/Utils/Exceptions.h"
#include "tests/sim/CoreSight.h"
#include "tests/sim/SystemControlSpace.h"

namespace ostrella::sim {

namespace {
// Formats an address as eight uppercase hex digits after 0x, for example "0x20000000".
std::string Hex(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", address);
  return text;
}

constexpr uint32_t kItm = 0xE0000000;
constexpr uint32_t kDwt = 0xE0001000;
constexpr uint32_t kFpb = 0xE0002000;
constexpr uint32_t kPpbRom = 0xE00FF000;
constexpr uint32_t kTpiu = 0xE0040000;
constexpr uint32_t kEtm = 0xE0041000;
}  // namespace

// RAM must be added before its aliases, because AddRamAlias throws when no region starts at the
// original base. Overlapping peripherals throw here as well. mem_aps_ keeps raw pointers to ports
// owned by aps_. Moving a unique_ptr into aps_ does not change the object's address, so those
// pointers stay valid.
SimChip::SimChip(ChipConfig config, VirtualClock& clock)
    : config_(std::move(config)), clock_(clock), now_(clock.Now()) {
  for (const ChipConfig::Ram& ram : config_.ram) bus_.AddRam(ram.base, ram.size);
  for (const ChipConfig::RamAlias& alias : config_.ram_aliases) {
    bus_.AddRamAlias(alias.base, alias.original_base);
  }
  for (const ChipConfig::Alias& alias : config_.aliases) {
    bus_.AddAlias(alias.base, alias.size, alias.target);
  }
  for (const auto& peripheral : config_.peripherals) bus_.Map(peripheral);
  for (const auto& peripheral : config_.debug_peripherals) debug_bus_.Map(peripheral);
  flash_ = config_.flash;
  if (flash_) {
    for (const auto& peripheral : flash_->Peripherals()) bus_.Map(peripheral);
    for (const auto& peripheral : flash_->DebugPeripherals()) debug_bus_.Map(peripheral);
  }
  BuildDebugComponents();

  // The SCS needs the core and the core's engine maps the SCS: the SCS goes on the bus first
  // with a forwarding reference that the core fills in.
  core_ = std::make_unique<CortexCore>(config_.core, bus_);
  scs_->Bind(*core_);
  WireFlash();

  dp_ = std::make_unique<SwDp>(config_.dp);
  for (const AccessPortDef& port_def : config_.access_ports) {
    switch (port_def.kind) {
      case AccessPortDef::Kind::SystemMemAp:
      case AccessPortDef::Kind::DebugMemAp: {
        MemoryBus& bus = port_def.kind == AccessPortDef::Kind::SystemMemAp ? bus_ : debug_bus_;
        auto port = std::make_unique<MemAp>(port_def.mem, bus);
        mem_aps_.emplace_back(port_def.apsel, port.get());
        aps_.push_back(std::move(port));
        break;
      }
      case AccessPortDef::Kind::JtagAp:
        aps_.push_back(std::make_unique<JtagAp>(port_def.jtag_idr));
        break;
    }
    dp_->AttachAccessPort(port_def.apsel, *aps_.back());
  }
}

SimChip::~SimChip() {
  // The flash system may outlive the chip in a test's hands: it must not call back into it.
  if (flash_) flash_->SetResetRequestHandler(nullptr);
}

// Does nothing when the chip has no flash system. The flash system is told the core's current halt
// state, and the halt observer keeps it up to date from then on. When the core spins polling the
// flash controller, the spin horizon lets it jump ahead to the end of the busy operation, but
// stops short of the watchdog's next event. Example: 5 ms busy with the watchdog due in 2 ms gives
// 2 ms minus 1 ns; a watchdog due now still gives 1 ns. Polls of any other peripheral get zero.
void SimChip::WireFlash() {
  if (!flash_) return;
  flash_->SetResetRequestHandler([this] { RequestSystemReset(); });
  flash_->SetCoreHalted(core_->GetState() == CortexCore::State::Halted);
  core_->SetHaltObserver([this](bool halted) { flash_->SetCoreHalted(halted); });
  const Peripheral* controller = &flash_->Flash();
  core_->SetSpinHorizon([this, controller](const Peripheral& polled) {
    if (&polled != controller) return std::chrono::nanoseconds::zero();
    // Only as far as the operation's end: a jump that reached a watchdog's expiry would miss
    // the refreshes that the polling loop makes on every turn.
    std::chrono::nanoseconds horizon = flash_->Flash().BusyRemaining();
    if (horizon <= std::chrono::nanoseconds::zero() || horizon == std::chrono::nanoseconds::max())
      return std::chrono::nanoseconds::zero();
    const std::chrono::nanoseconds watchdog = flash_->Watchdog().TimeToNextEvent();
    if (watchdog <= horizon)
      horizon = std::max(watchdog - std::chrono::nanoseconds(1), std::chrono::nanoseconds(1));
    return horizon;
  });
  core_->SetEventHorizon([this] { return flash_->TimeToNextEvent(); });
}

FlashSystem& SimChip::Flash() {
  if (!flash_) throw InvalidOperationError(config_.name + " has no flash system");
  return *flash_;
}

// The SCS's reset callback goes through RequestSystemReset, so a reset requested while the core is
// running is deferred. Part numbers and the FPB register value depend on the core type, and any
// type other than M3 or M4 gets ROM part 0x4C7. For cores other than the M7, a TPIU is mapped and
// entries for the TPIU and ETM are added to the PPB ROM table.
void SimChip::BuildDebugComponents() {
  const CoreType type = config_.core.type;
  const bool m7 = type == CoreType::CortexM7;
  scs_ = std::make_shared<SystemControlSpace>([this] { RequestSystemReset(); });
  bus_.Map(scs_);
  bus_.Map(std::make_shared<CoreSightComponent>(kItm, ComponentId{0x001, 0xE, 0},
                                                std::map<uint32_t, uint32_t>{}));
  bus_.Map(std::make_shared<CoreSightComponent>(kDwt, ComponentId{0x002, 0xE, 0},
                                                std::map<uint32_t, uint32_t>{{0x000, 0x40000000}}));
  bus_.Map(std::make_shared<CoreSightComponent>(
      kFpb, ComponentId{static_cast<uint16_t>(m7 ? 0x00E : 0x003), 0xE, 0},
      std::map<uint32_t, uint32_t>{{0x000, m7 ? 0x10000080u : 0x00000260u}}));
  const uint16_t rom_part = type == CoreType::CortexM3   ? 0x4C3
                            : type == CoreType::CortexM4 ? 0x4C4
                                                         : 0x4C7;
  std::map<uint32_t, uint32_t> ppb_entries{
      {0x000, CoreSightComponent::RomEntry(kPpbRom, SystemControlSpace::kBase)},
      {0x004, CoreSightComponent::RomEntry(kPpbRom, kDwt)},
      {0x008, CoreSightComponent::RomEntry(kPpbRom, kFpb)},
      {0x00C, CoreSightComponent::RomEntry(kPpbRom, kItm)},
      {0xFCC, 0x1}};
  if (!m7) {
    bus_.Map(std::make_shared<CoreSightComponent>(
        kTpiu,
        ComponentId{static_cast<uint16_t>(type == CoreType::CortexM3 ? 0x923 : 0x9A1), 0x9, 0},
        std::map<uint32_t, uint32_t>{}));
    ppb_entries[0x010] = CoreSightComponent::RomEntry(kPpbRom, kTpiu);
    ppb_entries[0x014] = CoreSightComponent::RomEntry(kPpbRom, kEtm, false);
  }
  bus_.Map(std::make_shared<CoreSightComponent>(kPpbRom, ComponentId{rom_part, 0x1, 0},
                                                std::move(ppb_entries), false));
  if (config_.rom_table != kPpbRom) {
    // A processor ROM table above the PPB one (Cortex-M7).
    bus_.Map(std::make_shared<CoreSightComponent>(
        config_.rom_table, ComponentId{rom_part, 0x1, 0},
        std::map<uint32_t, uint32_t>{
            {0x000, CoreSightComponent::RomEntry(config_.rom_table, kPpbRom)},
            {0x004, CoreSightComponent::RomEntry(config_.rom_table, kEtm, false)},
            {0xFCC, 0x1}},
        false));
  }
}

// Returns the first MEM-AP with that apsel. A JTAG-AP or an unknown apsel gives nullptr.
MemAp* SimChip::MemoryAccessPort(uint8_t apsel) {
  for (auto& [number, port] : mem_aps_) {
    if (number == apsel) return port;
  }
  return nullptr;
}

// The release check comes before the exit test, so a pulse that ends exactly at until still
// releases the core. While the nRESET pin is held, the core stays in reset. Example: now_ 0, until
// 100 us, pulse end 20 us: the core runs 20 us, is released, then runs 80 us. A reset requested
// during Run starts here, and its pulse end counts from the updated now_.
void SimChip::CatchUp(Clock::TimePoint until) {
  for (;;) {
    if (reset_pulse_end_ && *reset_pulse_end_ <= now_) {
      reset_pulse_end_.reset();
      if (!reset_pin_) core_->HoldInReset(false);
    }
    if (now_ >= until) break;
    const Clock::TimePoint stop = reset_pulse_end_ ? std::min(until, *reset_pulse_end_) : until;
    running_ = true;
    const auto used = core_->Run(stop - now_);
    running_ = false;
    now_ += used;
    if (reset_pending_) {
      reset_pending_ = false;
      SystemReset();
    }
  }
}

// The clock moves first, then Synchronize runs the chip up to the clock's new time.
void SimChip::RunFor(std::chrono::nanoseconds duration) {
  clock_.Advance(duration);
  Synchronize();
}

// Peripherals on both buses reset at once. With a pulse of zero or less, the core resets
// immediately. Otherwise it stays held until CatchUp reaches reset_pulse_end_.
void SimChip::SystemReset() {
  bus_.ResetPeripherals();
  debug_bus_.ResetPeripherals();
  if (config_.reset_pulse <= std::chrono::nanoseconds::zero()) {
    core_->Reset();
    return;
  }
  core_->BeginSystemReset();
  reset_pulse_end_ = now_ + config_.reset_pulse;
}

// While Run is in progress, the reset only sets a flag and asks the core to yield. CatchUp then
// performs it once Run returns.
void SimChip::RequestSystemReset() {
  if (running_) {
    reset_pending_ = true;
    core_->RequestYield();
  } else {
    SystemReset();
  }
}

// Setting the pin to the state it already has does nothing. Asserting it resets the peripherals on
// both buses.
void SimChip::SetResetPin(bool asserted) {
  if (asserted == reset_pin_) return;
  reset_pin_ = asserted;
  if (asserted) {
    bus_.ResetPeripherals();
    debug_bus_.ResetPeripherals();
  }
  // A system reset under way keeps the core held until its pulse ends.
  if (asserted || !reset_pulse_end_) core_->HoldInReset(asserted);
}

// Copies one byte at a time, so a range may cross regions and peripherals, and each peripheral
// sees only 1-byte reads. The first failing byte throws with its address.
std::vector<uint8_t> SimChip::ReadMemory(uint32_t address, uint32_t length) {
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t value = 0;
    if (!bus_.Read(address + i, 1, value)) {
      throw InvalidOperationError("bus error reading " + Hex(address + i));
    }
    bytes[i] = static_cast<uint8_t>(value);
  }
  return bytes;
}

// Bytes before the failing one have already been written when the error is thrown.
void SimChip::WriteMemory(uint32_t address, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t at = address + static_cast<uint32_t>(i);
    if (!bus_.Write(at, 1, bytes[i])) {
      throw InvalidOperationError("bus error writing " + Hex(at));
    }
  }
}

// A single 4-byte access, so a peripheral sees one word read rather than four byte reads.
uint32_t SimChip::ReadWord(uint32_t address) {
  uint32_t value = 0;
  if (!bus_.Read(address, 4, value)) {
    throw InvalidOperationError("bus error reading " + Hex(address));
  }
  return value;
}

void SimChip::WriteWord(uint32_t address, uint32_t value) {
  if (!bus_.Write(address, 4, value)) {
    throw InvalidOperationError("bus error writing " + Hex(address));
  }
}

}  // namespace ostrella::sim
