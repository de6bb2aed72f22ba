/*
 * Builds APv1 addresses, refusing an APSEL above 255 because Address() shifts it into bits 31:24.
 */
#include "core/CoreSight/APAddress.h"

#include "core/Utils/Exceptions.h"

namespace ostrella {

APv1Address::APv1Address(uint32_t apsel) : APAddressBase(apsel) {
  if (apsel > 0xFF) throw ArgumentOutOfRangeError("apsel", "APSEL must be 0 to 255");
}

std::string APv1Address::ToString() const { return "#" + std::to_string(Apsel()); }

}  // namespace ostrella
