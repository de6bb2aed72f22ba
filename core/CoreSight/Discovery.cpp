/*
 * Enumerates the access ports behind one debug port and builds an object for each. Discover runs
 * three stages in order. FindAps scans APSEL numbers and stores on the debug port the addresses
 * that answered. CreateAps gives one creation action per stored address, and FindComponents gives
 * one component step per created port that has a ROM table. Each stage's actions run before the
 * next stage's list is built, so FindComponents sees every port that CreateOneAP entered.
 */
#include "core/CoreSight/Discovery.h"

#include <string>

#include "core/CoreSight/AccessPort.h"
#include "core/CoreSight/DebugPort.h"
#include "core/CoreSight/MEM_AP.h"
#include "core/Logging/LogManager.h"
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"

namespace ostrella {
namespace {

// Digits are filled from the right, four bits at a time. Example: 0x1F gives "0000001f".
std::string LowerHex8(uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = kDigits[value & 0xF];
  return text;
}

}  // namespace

Discovery::Discovery(DebugPort& dp, std::shared_ptr<ILogger> logger)
    : dp_(dp), logger_(logger ? std::move(logger) : LogManager::GetLogger<Discovery>()) {}

void Discovery::Discover() {
  FindAps();
  for (auto& create : CreateAps()) create();
  for (auto& find : FindComponents()) find();
}

void Discovery::FindAps() {
  // Addresses that are already known are kept, so a second Discover does not scan again.
  if (!dp_.ApAddresses().empty()) return;
  std::vector<std::shared_ptr<const APAddressBase>> found;
  int misses = 0;
  // misses counts the empty numbers since the last hit. Example: with ports at 0 and 1, probes 2,
  // 3 and 4 find nothing and the scan stops after 4.
  for (uint32_t apsel = 0; apsel <= kMaxApsel; ++apsel) {
    try {
      if (AccessPort::Probe(dp_, apsel)) {
        found.push_back(std::make_shared<APv1Address>(apsel));
        misses = 0;
      } else {
        ++misses;
      }
    } catch (const std::exception& failure) {
      // A number that answers with an error has no port. A link that failed would fail every
      // later number too, or answer one with another's reply: that ends the discovery.
      if (DapAccessCmsisDap::IsLinkFailure(failure)) throw;
      logger_->LogDebug("error probe AP=#" + std::to_string(apsel));
      ++misses;
    }
    if (misses >= kMissesToStop) break;
  }
  dp_.SetApAddresses(std::move(found));
}

std::vector<std::function<void()>> Discovery::CreateAps() {
  std::vector<std::function<void()>> actions;
  for (const auto& address : dp_.ApAddresses()) {
    // The actions capture this, so they must run while the discovery is alive.
    actions.emplace_back([this, address] { CreateOneAP(address); });
  }
  return actions;
}

void Discovery::CreateOneAP(const std::shared_ptr<const APAddressBase>& address) {
  try {
    auto port = AccessPort::Create(dp_, address);
    if (!port) return;
    // The CSW read checks that the port answers. If it fails, the port is not entered in the map.
    const uint32_t csw = port->ReadReg(MEM_AP::CSW, true).Value();
    logger_->LogDebug("csw = 0x" + LowerHex8(csw));
    dp_.Aps().Set(address, std::move(port));
  } catch (const std::exception& failure) {
    if (DapAccessCmsisDap::IsLinkFailure(failure)) throw;
    logger_->LogError(
        "Error reading AP#" + std::to_string(address->NominalAddress()) + " IDR: " + failure.what(),
        &failure);
  }
}

std::vector<std::function<void()>> Discovery::FindComponents() {
  std::vector<std::function<void()>> actions;
  for (const auto& [address, port] : dp_.Aps().Entries()) {
    if (port && port->HasRomTable()) {
      // The raw pointer stays valid only while the map keeps the port.
      AccessPort* target = port.get();
      actions.emplace_back([target] { target->FindComponents(); });
    }
  }
  return actions;
}

}  // namespace ostrella
