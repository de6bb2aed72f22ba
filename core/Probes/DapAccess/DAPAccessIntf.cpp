/*
 * Supplies the one method of the probe interface that is not abstract, which always raises
 * NotImplementedError, and the printable name of each DAP_Info identifier, used when messages name
 * the identifier asked for.
 */
#include "core/Probes/DapAccess/DAPAccessIntf.h"

namespace ostrella {

void DAPAccessIntf::Reset() { throw NotImplementedError(); }

std::string IdName(DAPAccessIntf::ID id) {
  using ID = DAPAccessIntf::ID;
  switch (id) {
    case ID::VENDOR:
      return "VENDOR";
    case ID::PRODUCT:
      return "PRODUCT";
    case ID::SER_NUM:
      return "SER_NUM";
    case ID::CMSIS_DAP_PROTOCOL_VERSION:
      return "CMSIS_DAP_PROTOCOL_VERSION";
    case ID::DEVICE_VENDOR:
      return "DEVICE_VENDOR";
    case ID::DEVICE_NAME:
      return "DEVICE_NAME";
    case ID::BOARD_VENDOR:
      return "BOARD_VENDOR";
    case ID::BOARD_NAME:
      return "BOARD_NAME";
    case ID::PRODUCT_FW_VERSION:
      return "PRODUCT_FW_VERSION";
    case ID::CAPABILITIES:
      return "CAPABILITIES";
    case ID::TEST_DOMAIN_TIMER:
      return "TEST_DOMAIN_TIMER";
    case ID::UART_RECEIVE_BUFFER_SIZE:
      return "UART_RECEIVE_BUFFER_SIZE";
    case ID::UART_TRANSMIT_BUFFER_SIZE:
      return "UART_TRANSMIT_BUFFER_SIZE";
    case ID::SWO_BUFFER_SIZE:
      return "SWO_BUFFER_SIZE";
    case ID::MAX_PACKET_COUNT:
      return "MAX_PACKET_COUNT";
    case ID::MAX_PACKET_SIZE:
      return "MAX_PACKET_SIZE";
  }
  // The switch covers all sixteen enumerators, so this is reached only for a byte cast into ID
  // that has no name; for example 0x0A yields "10".
  return std::to_string(static_cast<int>(id));
}

}  // namespace ostrella
