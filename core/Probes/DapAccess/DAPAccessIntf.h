#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/Utils/Exceptions.h"

namespace ostrella {

// The probe as the debug layers see it: open, close, clock, mode and flush. Also the names
// the command layer shares with the layers above it.
class DAPAccessIntf {
 public:
  // DAP_Info identifiers: the byte sent in the request.
  enum class ID : uint8_t {
    VENDOR = 0x01,
    PRODUCT = 0x02,
    SER_NUM = 0x03,
    CMSIS_DAP_PROTOCOL_VERSION = 0x04,
    DEVICE_VENDOR = 0x05,
    DEVICE_NAME = 0x06,
    BOARD_VENDOR = 0x07,
    BOARD_NAME = 0x08,
    PRODUCT_FW_VERSION = 0x09,
    CAPABILITIES = 0xF0,
    TEST_DOMAIN_TIMER = 0xF1,
    UART_RECEIVE_BUFFER_SIZE = 0xFB,
    UART_TRANSMIT_BUFFER_SIZE = 0xFC,
    SWO_BUFFER_SIZE = 0xFD,
    MAX_PACKET_COUNT = 0xFE,
    MAX_PACKET_SIZE = 0xFF,
  };

  // The eight register slots: four debug-port addresses, then four access-port addresses.
  enum class REG : int32_t {
    DP_0x0 = 0,
    DP_0x4 = 1,
    DP_0x8 = 2,
    DP_0xC = 3,
    AP_0x0 = 4,
    AP_0x4 = 5,
    AP_0x8 = 6,
    AP_0xC = 7,
  };

  // The probe-side failures. Each derives directly from Exception so that a handler for one
  // never catches another; raised without a message they carry the generic text naming
  // their type.
  class DeviceError : public Exception {
   public:
    DeviceError() : Exception(kName, std::nullopt, nullptr) {}
    explicit DeviceError(std::string message) : Exception(kName, std::move(message), nullptr) {}
    static constexpr const char* kName = "DAPAccessIntf.DeviceError";
  };
  class TransferError : public Exception {
   public:
    TransferError() : Exception(kName, std::nullopt, nullptr) {}
    explicit TransferError(std::string message, std::exception_ptr inner = nullptr)
        : Exception(kName, std::move(message), inner) {}
    static constexpr const char* kName = "DAPAccessIntf.TransferError";
  };
  class TransferFaultError : public Exception {
   public:
    TransferFaultError() : Exception(kName, std::nullopt, nullptr) {}
    explicit TransferFaultError(std::string message)
        : Exception(kName, std::move(message), nullptr) {}
    static constexpr const char* kName = "DAPAccessIntf.TransferFaultError";
  };
  class TransferTimeoutError : public Exception {
   public:
    TransferTimeoutError() : Exception(kName, std::nullopt, nullptr) {}
    explicit TransferTimeoutError(std::string message)
        : Exception(kName, std::move(message), nullptr) {}
    static constexpr const char* kName = "DAPAccessIntf.TransferTimeoutError";
  };
  class NoAckError : public Exception {
   public:
    NoAckError() : Exception(kName, std::nullopt, nullptr) {}
    explicit NoAckError(std::string message) : Exception(kName, std::move(message), nullptr) {}
    static constexpr const char* kName = "DAPAccessIntf.NoAckError";
  };

  virtual ~DAPAccessIntf() = default;

  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual void SetClock(int32_t frequency_hz) = 0;
  virtual std::optional<int32_t> GetSwjMode() const = 0;
  // A hardware reset through the probe: no probe type provides one.
  virtual void Reset();
  virtual void Flush() = 0;
};

// The member name of an identifier ("MAX_PACKET_SIZE"), or its decimal value when it has none.
std::string IdName(DAPAccessIntf::ID id);

}  // namespace ostrella
