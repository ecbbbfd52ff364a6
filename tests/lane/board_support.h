// Helpers of the display/voice board tests: frames captured in-process from
// the board's send path, the decoder's reading of them, and the parameter
// blocks at known values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "BoardDecode.h"
#include "JuxGox40.h"
#include "JuxParameter.h"

namespace boardtest {

using Frame = std::vector<uint8_t>;

inline std::vector<Frame> &Sent() {
  static std::vector<Frame> frames;
  return frames;
}

inline uint8_t Capture(uint8_t port, const unsigned char *data, uint16_t length) {
  EXPECT_EQ(port, 0) << "board frames go to the RS485 port";
  Sent().emplace_back(data, data + length);
  return 0;
}

// "AA A0 06 ..." as bytes.
inline Frame Hex(const std::string &text) {
  Frame out;
  std::string digits;
  for (char c : text)
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string HexOf(const Frame &frame) {
  std::string out;
  char b[4];
  for (uint8_t v : frame) {
    snprintf(b, sizeof b, "%s%02X", out.empty() ? "" : " ", v);
    out += b;
  }
  return out;
}

// UTF-8 text written as u8"..." (stays UTF-8 in a GBK-compiled file).
inline std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }

inline boardsim::BoardMessage Decode(const Frame &frame) {
  boardsim::BoardMessage message;
  std::string error;
  EXPECT_TRUE(boardsim::DecodeBoardFrame(frame.data(), frame.size(), &message, &error))
      << error << " in " << HexOf(frame);
  return message;
}

inline std::vector<boardsim::BoardMessage> DecodedSent() {
  std::vector<boardsim::BoardMessage> out;
  for (const Frame &f : Sent()) out.push_back(Decode(f));
  return out;
}

// Parameter blocks zeroed with the defaults the board reads, frames going to
// Sent(), serial number 0, the log silent.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameter_DebugPrintInformationFlag = 0;
    pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
    pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
    memset(&tDeviceParameterDynamicInfo, 0, sizeof tDeviceParameterDynamicInfo);
    memset(&tDeviceParameterRunningInfo, 0, sizeof tDeviceParameterRunningInfo);
    tDeviceParameterDynamicInfo.ExistFlag_LedDisplay = 3;
    tDeviceParameterDynamicInfo.ExistFlag_Voice = 2;
    tDeviceParameterDynamicInfo.ParaGOX40_RS485Address = 160;
    tDeviceParameterDynamicInfo.ParaGOX40_VoiceVolume = 50;
    tDeviceParameterDynamicInfo.ParaBusiness_RoadWayType = 1;
    tDeviceParameterDynamicInfo.ParaBusiness_VoicePlayTimeEnd = 1440;
    tDeviceParameterDynamicInfo.ParaDisplayDevice_TimePayment = 60;
    tDeviceParameterDynamicInfo.ParaDisplayDevice_TimeNotice = 30;
    tDeviceParameterDynamicInfo.ParaDisplayDevice_TimeWelcomeSeeoff = 20;
    ulSystemTimerCount = kSystemTimerPreset;
    GOX40_CommunicationSerialNo = 0;
    GOX40_SetSendFunction(&Capture);
    GOX40_SetLoopPresentFunction(nullptr);
    Sent().clear();
  }
  void TearDown() override {
    GOX40_SetSendFunction(nullptr);
    GOX40_SetLoopPresentFunction(nullptr);
  }
};

}  // namespace boardtest
