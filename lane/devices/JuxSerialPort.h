// The serial ports as the device modules see them: bytes received on the
// camera's RS232 port (gate board, transport-card reader, scanner,
// card-number readers) and sends on its RS485 port (display/voice board) or
// RS232 port.
//
// How a module sends: call jux::serial::SendRs485 / SendRs232 (or
// Camera_RS485SendData(port, data, length) directly, which is what they do
// by default: port 0 RS485, port 1 RS232; 0 sent, 255 failed). How a parser
// reads: jux::serial::TakeRs232Byte, one byte at a time, from the shared
// ring of the camera adapter (Usart1_TakeByte by default).
//
// Tests and stand-ins replace the port with Serial_UsePort() so the module
// runs without the camera: a double records every send and feeds received
// bytes (tests/lane/SerialPortDouble.h).
#pragma once

#include <cstdint>

struct SerialPortEntries {
  // Next unread RS232 byte: true and the byte, false when none is waiting.
  bool (*TakeRs232Byte)(unsigned char &out);
  // Sends `length` bytes on port 0 (RS485) or 1 (RS232): 0 sent, 255 failed.
  uint8_t (*Send)(uint8_t port, const unsigned char *data, uint16_t length);
};

// The camera's ports: Usart1_TakeByte and Camera_RS485SendData.
SerialPortEntries Serial_CameraPort();
// Replaces the port the modules use; Serial_UsePort(Serial_CameraPort())
// restores the camera. An empty entry takes nothing / fails with 255.
void Serial_UsePort(const SerialPortEntries &port);

namespace jux::serial {
inline constexpr uint8_t kRs485Port = 0;
inline constexpr uint8_t kRs232Port = 1;
bool TakeRs232Byte(unsigned char &out);
uint8_t SendRs485(const unsigned char *data, uint16_t length);
uint8_t SendRs232(const unsigned char *data, uint16_t length);
}  // namespace jux::serial
