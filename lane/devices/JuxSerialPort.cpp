/*
 * Keeps one port table, g_port, through which every module's serial reads and sends pass.
 * Serial_UsePort swaps it, and each jux::serial call reads the entry at the moment it is made, so
 * a swap applies from the next call.
 */
#include "JuxSerialPort.h"

#include "JuxCameraHuaXiaMstar.h"
#include "JuxDriverTable.h"

namespace {

bool TakeFromCameraRing(unsigned char &out) { return Usart1_TakeByte(out); }

// Main thread only, like every serial device.
SerialPortEntries g_port = Serial_CameraPort();

}  // namespace

SerialPortEntries Serial_CameraPort() { return {TakeFromCameraRing, Camera_RS485SendData}; }

void Serial_UsePort(const SerialPortEntries &port) { jux::driver::Install(g_port, port); }

namespace jux::serial {

bool TakeRs232Byte(unsigned char &out) { return jux::driver::CallOr(g_port.TakeRs232Byte, false, out); }

uint8_t SendRs485(const unsigned char *data, uint16_t length) {
  // Both sends use the one Send entry; only the port number passed first differs.
  return jux::driver::CallOr(g_port.Send, uint8_t{255}, kRs485Port, data, length);
}

uint8_t SendRs232(const unsigned char *data, uint16_t length) {
  return jux::driver::CallOr(g_port.Send, uint8_t{255}, kRs232Port, data, length);
}

}  // namespace jux::serial
