#pragma once

#include <cstdint>
#include <string>

namespace ostrella {

// Names an access port behind a debug port. The access-port map is keyed by these.
class APAddressBase {
 public:
  explicit APAddressBase(uint32_t nominal_address) : nominal_address_(nominal_address) {}
  virtual ~APAddressBase() = default;

  virtual int32_t APVersion() const = 0;
  // Added to a register offset to form the access-port address the debug port selects.
  virtual uint32_t Address() const = 0;
  virtual uint32_t IdrAddress() const = 0;
  virtual std::string ToString() const = 0;
  uint32_t NominalAddress() const { return nominal_address_; }

  bool SameAs(const APAddressBase& other) const {
    return APVersion() == other.APVersion() && NominalAddress() == other.NominalAddress();
  }

 private:
  uint32_t nominal_address_;
};

// An ADIv5 access port named by its APSEL (0 to 255).
class APv1Address final : public APAddressBase {
 public:
  explicit APv1Address(uint32_t apsel);

  int32_t APVersion() const override { return 1; }
  uint32_t Address() const override { return NominalAddress() << 24; }
  uint32_t IdrAddress() const override { return 0xFC; }
  // "#0" for APSEL 0.
  std::string ToString() const override;
  uint32_t Apsel() const { return NominalAddress(); }
};

}  // namespace ostrella
