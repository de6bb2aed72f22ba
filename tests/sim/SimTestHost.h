#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tests/sim/SwdWire.h"

namespace ostrella::sim::test {

// A minimal debugger for the simulator's own tests: SWJ sequences and single SWD transfers,
// written from ADIv5 so that the tests do not lean on the product's debug layers.
class SwdTestHost {
 public:
  explicit SwdTestHost(SwdWire& wire) : wire_(wire) {}

  void Bits(std::initializer_list<uint8_t> bytes, unsigned bit_count) {
    std::vector<uint8_t> data(bytes);
    wire_.LineSequence(data.data(), bit_count);
  }
  void LineReset() { Bits({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 64); }
  // The JTAG-to-SWD switch, a line reset and the DPIDR read that must follow it.
  void SelectSwd() {
    Bits({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 56);
    Bits({0x9E, 0xE7}, 16);
    LineReset();
    DpRead(0x0);
  }

  SwdResult Raw(bool ap, bool read, uint8_t address, uint32_t& data) {
    return wire_.Transfer(swd_request::Make(ap, read, address), data);
  }
  uint8_t DpRead(uint8_t address, uint32_t& value) { return Raw(false, true, address, value).ack; }
  uint8_t DpWrite(uint8_t address, uint32_t value) { return Raw(false, false, address, value).ack; }
  uint32_t DpRead(uint8_t address) {
    uint32_t value = 0;
    EXPECT_EQ(DpRead(address, value), kAckOk);
    return value;
  }

  // Powers the debug domain up and selects an AP and bank.
  void PowerUp() {
    EXPECT_EQ(DpWrite(0x4, 0x50000000), kAckOk);
    for (int i = 0; i < 10 && (DpRead(0x4) & 0xA0000000) != 0xA0000000; ++i) {
    }
  }
  void Select(uint8_t apsel, uint8_t bank) {
    EXPECT_EQ(DpWrite(0x8, static_cast<uint32_t>(apsel) << 24 | (bank & 0xFu) << 4), kAckOk);
  }
  // An AP register read resolved through RDBUFF.
  uint32_t ApRead(uint8_t apsel, uint8_t address) {
    Select(apsel, static_cast<uint8_t>(address >> 4));
    uint32_t posted = 0;
    EXPECT_EQ(Raw(true, true, address & 0xC, posted).ack, kAckOk);
    return DpRead(0xC);
  }
  void ApWrite(uint8_t apsel, uint8_t address, uint32_t value) {
    Select(apsel, static_cast<uint8_t>(address >> 4));
    EXPECT_EQ(Raw(true, false, address & 0xC, value).ack, kAckOk);
  }
  uint32_t ReadWord(uint32_t address) {
    ApWrite(0, 0x00, 0x23000052);
    ApWrite(0, 0x04, address);
    return ApRead(0, 0x0C);
  }
  void WriteWord(uint32_t address, uint32_t value) {
    ApWrite(0, 0x00, 0x23000052);
    ApWrite(0, 0x04, address);
    ApWrite(0, 0x0C, value);
  }
  void ClearSticky() { EXPECT_EQ(DpWrite(0x0, 0x1E), kAckOk); }

 private:
  SwdWire& wire_;
};

}  // namespace ostrella::sim::test
