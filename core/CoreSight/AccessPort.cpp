/*
 * Identifies an access port from its IDR and builds the matching port object. Create reads the IDR
 * at the address's IDR offset, looks it up in a table keyed by designer, class, variant and type,
 * and constructs a MEM_AP or AHB_AP with that row's flags before running its Init. A port of no
 * known kind gives a null pointer, and a zero IDR is an error. Probe only tests that an IDR reads
 * nonzero. The base Init reads the IDR through the port only when none was passed to the
 * constructor.
 */
#include "core/CoreSight/AccessPort.h"

#include <array>
#include <utility>

#include "core/CoreSight/AHB_AP.h"
#include "core/CoreSight/DebugPort.h"
#include "core/CoreSight/MEM_AP.h"
#include "core/Logging/LogManager.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {
namespace {

struct TypeRow {
  uint32_t designer;
  uint32_t ap_class;
  uint32_t variant;
  uint32_t type;
  const char* name;
  AccessPortType::Kind object;
  uint32_t flags;
};

using Kind = AccessPortType::Kind;

// Searched in order, and the first row matching all four fields wins; names repeat across rows
// because variant is part of the key.
constexpr std::array kTypeTable{
    TypeRow{0x23B, 0, 0, 0, "JTAG-AP", Kind::None, 0},
    TypeRow{0x23B, 1, 0, 0, "SDC-600", Kind::None, 0},
    TypeRow{0x23B, 8, 0, 1, "AHB-AP", Kind::AhbAp, 2},
    TypeRow{0x23B, 8, 1, 1, "AHB-AP", Kind::AhbAp, 7},
    TypeRow{0x23B, 8, 2, 1, "AHB-AP", Kind::AhbAp, 2},
    TypeRow{0x23B, 8, 3, 1, "AHB-AP", Kind::AhbAp, 2},
    TypeRow{0x23B, 8, 4, 1, "AHB-AP", Kind::AhbAp, 2},
    TypeRow{0x23B, 8, 0, 2, "APB-AP", Kind::MemAp, 8},
    TypeRow{0x23B, 8, 0, 4, "AXI-AP", Kind::MemAp, 2},
    TypeRow{0x23B, 8, 0, 5, "AHB5-AP", Kind::AhbAp, 2},
    TypeRow{0x23B, 8, 1, 5, "AHB5-AP", Kind::AhbAp, 2},
    TypeRow{0x23B, 8, 2, 5, "AHB5-AP", Kind::AhbAp, 2},
    TypeRow{0x23B, 8, 0, 6, "APB4-AP", Kind::MemAp, 0},
    TypeRow{0x23B, 8, 0, 7, "AXI5-AP", Kind::MemAp, 2},
    TypeRow{0x23B, 8, 1, 7, "AXI5-AP", Kind::MemAp, 2},
    TypeRow{0x23B, 8, 0, 8, "AHB5-AP", Kind::MemAp, 2},
    TypeRow{0x575, 8, 1, 5, "AHB5-AP", Kind::AhbAp, 2},
};

}  // namespace

AccessPortType AccessPortType::FromIdr(uint32_t idr) {
  // Example: IDR 0x04770011 gives designer 0x23B, class 8, variant 1 and type 1, which matches the
  // AHB-AP row with variant 1.
  const uint32_t designer = (idr >> 17) & 0x7FF;
  const uint32_t ap_class = (idr >> 13) & 0xF;
  const uint32_t variant = (idr >> 4) & 0xF;
  const uint32_t type = idr & 0xF;
  for (const auto& row : kTypeTable) {
    if (row.designer == designer && row.ap_class == ap_class && row.variant == variant &&
        row.type == type) {
      return {row.name, row.object, row.flags};
    }
  }
  // Any other port of the Arm MEM-AP class falls back to a plain MEM_AP with no flags; everything
  // else gets Kind::None and an empty name.
  if (ap_class == AccessPort::kIdrClassMemAp && designer == AccessPort::kIdrDesignerArm) {
    return {"MEM-AP", Kind::MemAp, 0};
  }
  return {"", Kind::None, 0};
}

AccessPort::AccessPort(DebugPort& dp, std::shared_ptr<const APAddressBase> address,
                       std::optional<uint32_t> idr, uint32_t type_flags)
    : dp_(dp),
      logger_(LogManager::GetLogger<AccessPort>()),
      address_(std::move(address)),
      type_flags_(type_flags),
      idr_(idr) {
  // Both construction paths refuse a null address, so address_ is dereferenced afterwards without
  // a check.
  if (!address_) throw ArgumentNullError("address");
}

AccessPort::~AccessPort() = default;

bool AccessPort::Probe(DebugPort& dp, uint32_t index) {
  // Forms the APv1 address directly: APSEL in bits 31:24 plus the IDR offset 0xFC, the same as
  // APv1Address gives.
  return dp.ReadAP((index << 24) | 0xFC, true).Value() != 0;
}

std::unique_ptr<AccessPort> AccessPort::Create(DebugPort& dp,
                                               std::shared_ptr<const APAddressBase> address) {
  if (!address) throw ArgumentNullError("address");
  const uint32_t idr = dp.ReadAP(address->Address() + address->IdrAddress(), true).Value();
  // A zero IDR means nothing answered at that address, so it is raised rather than returned as a
  // null port.
  if (idr == 0) throw Exception("Invalid AP address (" + address->ToString() + ")");
  const auto type = AccessPortType::FromIdr(idr);
  std::unique_ptr<AccessPort> port;
  switch (type.Object) {
    case AccessPortType::Kind::MemAp:
      // The IDR already read is passed on, so the new port's Init does not read it again.
      port = std::make_unique<MEM_AP>(dp, std::move(address), idr, type.Flags);
      break;
    case AccessPortType::Kind::AhbAp:
      port = std::make_unique<AHB_AP>(dp, std::move(address), idr, type.Flags);
      break;
    case AccessPortType::Kind::None:
      // Returns before Init, so a port of unknown kind costs no further target access.
      return nullptr;
  }
  port->Init();
  return port;
}

void AccessPort::Init() {
  if (!idr_) idr_ = ReadReg(address_->IdrAddress(), true).Value();
}

}  // namespace ostrella
