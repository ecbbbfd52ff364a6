// exec-charset: GBK — plate literals below are the device's GBK bytes
//
// The replies to the release-authorisation requests 0x33 and 0x2F, handed
// to the reply handler as received bodies (built by the server stand-in's
// own encoder), with the lane on its harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "AuthorizationReplies.h"
#include "BfDateTime.h"
#include "JuxBusiness.h"
#include "JuxCommunicationAuthorization.h"
#include "JuxVoice.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_AuthorizationReply_test {

inline namespace local {

using lanetest::LaneHarness;
using lanetest::PlateOf;
using srvsim::AuthorizationAnswer;
using srvsim::AuthorizationReplies;

// Copies the UTF-8 bytes of a u8 literal up to the first zero byte, so the expected texts stay
// UTF-8 even though the plain literals in this file are GBK.
std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }

constexpr uint8_t kPlate[10] = {0xD4, 0xC1, 'B', '1', '2', '3', '4', '5', 0, 0};  // 粤B12345

// SetUp puts every test in the road way 1 wait (status 0x51) with the link awaiting 0x3300. Tests
// that need another wait call Reset again.
class AuthorizationReply : public testing::Test {
 protected:
  void SetUp() override { Reset(1, 0x51, 0x3300); }

  // The lane waiting in `status` for a reply to the awaited request.
  void Reset(uint8_t roadWay, uint8_t status, uint16_t word) {
    lane_.Dynamic().ParaBusiness_RoadWayType = roadWay;
    lane_.Dynamic().VirtualDeviceFlag = 0;
    lane_.Restart();
    lane_.ClearOutputs();
    BusinessFlowInfoType &b = lane_.Lane();
    VehiclePlateEntry &v = b.tVehicle.tPlate;
    memcpy(v.ucVehiclePlateNumber, kPlate, 10);
    memcpy(v.ucVehiclePlateAuxNumber, "AUX1", 4);
    v.ucVehicleType = 3;
    v.ucPlateType = 5;
    v.ucVehicleBrand = 9;
    v.ulDateTime = lane_.Clock() - 3;
    b.ucStatus = status;
    b.ucSubStatus = 2;
    // The link starts signed in (status 48) and awaiting `word`. The unknown-result cases read the
    // serial number back as 100, and replies that move the link on leave 101.
    lanetest::SetLaneLinkFields(tDeviceCommCloudServer, 48, word, 1, 100, 0);
    // The timer is set to 16 so that a reply which sets it to 5 (a service exception) shows as a
    // change.
    link_->usLinkTimer.store(16);
  }

  void Reply(uint8_t command, const AuthorizationAnswer &answer) {
    const srvsim::Bytes body = AuthorizationReplies::Encode(command, answer, kPlate, 0x12345678);
    Communication_DealAuthorizationReply(link_, body.data(), static_cast<uint16_t>(body.size()));
  }
  void Reply33(uint16_t result, uint8_t reason = 0) {
    AuthorizationAnswer a;
    a.result = result;
    a.reason = reason;
    Reply(0x33, a);
  }

  // Reads the text of a numbered phrase, so that expectations follow the configured phrase indexes
  // instead of fixed strings.
  std::string Phrase(uint8_t number) const { return DisplayAndVoiceStringBuffer[number].text; }

  LaneHarness lane_;
  DeviceCommServer *link_ = &tDeviceCommCloudServer;
};

// Results 1 and 22: the prompt of the reason, the vehicle keeps waiting and
// the link has its heartbeat next.
TEST_F(AuthorizationReply, WaitingAndRefusalShowTheReasonPrompt) {
  struct Case {
    uint16_t result;
    uint8_t reason;
    uint8_t roadWay;
    const char8_t *line1;
    const char8_t *line3;
    const char8_t *spoken;  // nullptr: silent
  };
  const Case cases[] = {
      {1, 1, 1, u8"临时车", u8"等待确认", u8"确认中，请等待，"},
      {22, 2, 1, u8"月租车", u8"长租车请扫码或倒车重试", u8"长租车请扫码，或倒车虫试"},
      {22, 9, 2, u8"临时车", u8"未匹配到进场记录，如果扫码进场，请扫码出场，如识别错误，请倒车重试",
       u8"未匹配到进场记录，如果扫码进场，请扫码出场，如识别错请倒车虫试"},
      {1, 33, 2, u8"临租车", u8"微信无感支付扣费中，请等待", nullptr},
      {22, 49, 2, u8"临时车", u8"重复出场", u8"重复出场，"},
      {22, 50, 1, u8"车位已满", u8"请等待", u8"车位已满，请等待，"},
      {22, 51, 1, u8"非预约车禁止入场，如识别错请倒车重试", u8"如识别错请倒车重试",
       u8"非预约车禁止入场，如识别错请倒车虫试"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "result " << c.result << " reason " << int{c.reason});
    // Road way 1 waits in 0x51 and road way 2 in 0xC1; this pairing is used throughout the file.
    Reset(c.roadWay, c.roadWay == 1 ? 0x51 : 0xC1, 0x3300);
    Reply33(c.result, c.reason);
    // Templates 50 show the plate and line 3, 52 and 56 the plate and line 1.
    EXPECT_TRUE(lane_.Shows(U8(c.reason == 50 || c.reason == 51 ? c.line1 : c.line3)));
    EXPECT_TRUE(lane_.Shows(U8(u8"粤B12345"))) << "line 2 is the plate";
    if (c.spoken == nullptr) {
      EXPECT_TRUE(lane_.Spoken().empty());
    } else {
      EXPECT_EQ(lane_.Spoken(), std::vector<std::string>{U8(c.spoken)});
    }
    // A wait or refusal moves the link to request word 0x13 with serial number 101, while the
    // lane's own status stays put.
    EXPECT_EQ(link_->usRequestWord, 0x13);
    EXPECT_EQ(link_->usRequestSerialNo, 101);
    EXPECT_EQ(lane_.Status(), c.roadWay == 1 ? 0x51 : 0xC1) << "the lane's own wait decides";
    EXPECT_EQ(lane_.Openings(), 0);
  }
  Reset(1, 0x51, 0x3300);
  // Reason 99 has no prompt, yet the link still moves on to 0x13.
  Reply33(1, 99);
  EXPECT_TRUE(lane_.Outputs().empty()) << "an unknown reason shows nothing";
  EXPECT_EQ(link_->usRequestWord, 0x13);
}

TEST_F(AuthorizationReply, FullAuthorisationWaitTakesTheRepliedVehicle) {
  Reset(1, 0xF1, 0x2F00);
  AuthorizationAnswer a;
  a.result = 1;
  a.reason = 1;
  a.plate = "粤Z00001";
  a.vehicleType = 7;
  a.recordType = 11;
  Reply(0x2F, a);
  const VehiclePlateEntry &v = lane_.Lane().tVehicle.tPlate;
  // The narrow literal is GBK here, the same encoding the handler copies from the reply.
  EXPECT_EQ(PlateOf(v.ucVehiclePlateNumber), "粤Z00001");
  EXPECT_EQ(v.ucVehicleType, 7);
  EXPECT_EQ(v.ucRecordType, 11);
  EXPECT_TRUE(lane_.Shows(U8(u8"粤Z00001")));
}

// Grants of 0x33: the pass record with the grant's type, the prompt, the
// opening, the open state of the grant; the await word stays.
TEST_F(AuthorizationReply, TemporaryAuthorisationGrantsOpenWithTheirRecordType) {
  struct Case {
    uint16_t result;
    uint8_t roadWay;
    uint8_t recordType;
    uint8_t open;
    const char *logged;
  };
  // Results 3 and 35 log "(0x33-2)"; results 4 and 36 log "(0x33-1)". The open status depends on
  // the road way: for example, result 4 gives 0x66 on road way 1 and 0xD7 on road way 2, both with
  // record type 7.
  const Case cases[] = {
      {3, 1, 8, 0x62, "(0x33-2)"}, {35, 2, 1, 0xD1, "(0x33-2)"}, {4, 1, 7, 0x66, "(0x33-1)"},
      {4, 2, 7, 0xD7, "(0x33-1)"}, {36, 2, 2, 0xD7, "(0x33-1)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "result " << c.result << " road way " << int{c.roadWay});
    Reset(c.roadWay, c.roadWay == 1 ? 0x51 : 0xC1, 0x3300);
    lane_.Lane().tVehicle.tPlate.ulValidEnd = lane_.Clock() + 100 * 86400;
    Reply33(c.result);
    EXPECT_EQ(lane_.Openings(), 1);
    EXPECT_EQ(lane_.Status(), c.open);
    const PassRecordEntry &r = lane_.Lane().tPassRecord;
    EXPECT_EQ(PlateOf(r.ucVehiclePlateNumber), "粤B12345");
    EXPECT_EQ(PlateOf(r.ucVehiclePlateAuxNumber), "AUX1");
    EXPECT_EQ(r.ucRecordType, c.recordType);
    EXPECT_EQ(r.ucVehicleType, 3);
    EXPECT_EQ(r.ucVehicleColor, 5);
    EXPECT_EQ(r.ucVehicleBrand, 9);
    // This is the vehicle time that Reset set, 3 s before the clock. The reply's own time is not
    // taken for this record.
    EXPECT_EQ(uint32_t{r.ulDateTime}, lane_.Clock() - 3);
    EXPECT_EQ(r.ucRemoteOperateFlag, 0);
    EXPECT_EQ(link_->usRequestWord, 0x3300) << "a grant keeps the await word";
    EXPECT_EQ(link_->usRequestSerialNo, 101);
    EXPECT_NE(lane_.Log().find(c.logged), std::string::npos);
  }
}

TEST_F(AuthorizationReply, TemporaryGrantPromptsByResultAndReason) {
  struct Case {
    uint16_t result;
    uint8_t reason;
    uint8_t event;
    const char *line1;
    bool welcome;  // else the see-off phrase; neither for result 4
  };
  const Case cases[] = {
      {4, 9, 240, "共享车", false}, {36, 52, 178, "已预约", true}, {36, 53, 187, "已授权", false},
      {36, 54, 188, "已付费", false}, {36, 55, 184, "临时车", false}, {36, 0, 176, "临时车", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "result " << c.result << " reason " << int{c.reason});
    Reset(2, 0xC1, 0x3300);
    Reply33(c.result, c.reason);
    const BusinessFlowInfoType &b = lane_.Lane();
    EXPECT_EQ(b.ucDisplayEvent, c.event);
    EXPECT_EQ(b.ucDisplayTemplate, 49);
    EXPECT_STREQ(b.cDisplayText1, c.line1);
    EXPECT_TRUE(lane_.Shows(U8(u8"粤B12345")));
    const std::string expected =
        c.result == 4 ? std::string("共享车位已被使用，临时车入场")
                      : Phrase(c.welcome ? lane_.Dynamic().ParaLedDisplay_TempVehicleWelcomeInIndex
                                         : lane_.Dynamic().ParaLedDisplay_TempVehicleSeeOffIndex);
    EXPECT_EQ(b.cDisplayText3, expected);
    EXPECT_EQ(b.cVoiceText, expected);
    EXPECT_STREQ(b.cDisplayText4, "");
  }
}

// The days-left prompt of a long-term grant, on unsigned days.
TEST_F(AuthorizationReply, LongTermGrantSaysTheDaysLeft) {
  struct Case {
    int64_t secondsLeft;
    uint8_t validDays;
    uint8_t event;
    std::string line3;  // "" : the long-term greeting
  };
  // Traced cases: 5 days left under a 7-day limit gives event 163 with the urging suffix. 12 days
  // left under 30 gives event 163 without it. 12 days left under 7 gives the greeting (160). 100 s
  // left gives today (161). One day left gives tomorrow (162).
  const Case cases[] = {
      {5 * 86400 + 100, 7, 163, "月租还有5天到期，请尽快续期"},
      {12 * 86400 + 100, 30, 163, "月租还有12天到期"},
      {12 * 86400 + 100, 7, 160, ""},
      {100, 7, 161, "月租今天到期，请立即续期"},
      {86400 + 100, 7, 162, "月租明天到期，请立即续期"},
      {-86400, 7, 160, ""},  // ended yesterday: far away as unsigned days
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.secondsLeft << " s left, valid days " << int{c.validDays});
    Reset(1, 0x51, 0x3300);
    lane_.Dynamic().ParaLedDisplay_LongVehicleValidDays = c.validDays;
    // For the last case the end lies before the clock. Read as unsigned days, that difference is
    // far away, so the greeting is shown.
    lane_.Lane().tVehicle.tPlate.ulValidEnd = static_cast<uint32_t>(lane_.Clock() + c.secondsLeft);
    Reply33(35);
    const BusinessFlowInfoType &b = lane_.Lane();
    EXPECT_EQ(b.ucDisplayEvent, c.event);
    EXPECT_STREQ(b.cDisplayText1, "月租车");
    const std::string line3 =
        c.line3.empty() ? Phrase(lane_.Dynamic().ParaLedDisplay_LongVehicleWelcomeInIndex) : c.line3;
    EXPECT_EQ(b.cDisplayText3, line3);
    EXPECT_EQ(b.cVoiceText, line3);
    EXPECT_EQ(lane_.Openings(), 1);
  }
  // The count is spoken as a number between the two fixed phrases.
  Reset(1, 0x51, 0x3300);
  lane_.Lane().tVehicle.tPlate.ulValidEnd = lane_.Clock() + 5 * 86400 + 100;
  // Result 3 with reason 0 is also a long-term grant. The checks below build the expected voice
  // indexes separately and require the lane's list to start with the head phrase followed by the
  // day number, with more indexes after them.
  Reply33(3);
  uint8_t head[16];
  uint16_t nHead = 0;
  Voice_PreparePlayIndex("月租还有", head, &nHead, 16);
  uint8_t day[16];
  uint16_t nDay = 0;
  Voice_ChangeNumberToVoiceDay(5, day, &nDay, 16);
  const BusinessFlowInfoType &b = lane_.Lane();
  ASSERT_GT(nHead, 0);
  ASSERT_GT(nDay, 0);
  ASSERT_GT(b.usVoiceIndexCount, nHead + nDay);
  EXPECT_TRUE(std::equal(head, head + nHead, b.ucVoiceIndex));
  EXPECT_TRUE(std::equal(day, day + nDay, b.ucVoiceIndex + nHead));
}

TEST_F(AuthorizationReply, LongTermGrantWithAReasonKeepsTheBarrierClosed) {
  // A reason on result 3 still fills the record (type 8), but nothing is shown or opened and the
  // lane keeps its wait. The serial number still advances to 101.
  Reply33(3, 5);
  EXPECT_EQ(lane_.Lane().tPassRecord.ucRecordType, 8) << "the record is kept";
  EXPECT_TRUE(lane_.Outputs().empty());
  EXPECT_EQ(lane_.Status(), 0x51);
  EXPECT_EQ(link_->usRequestSerialNo, 101);
}

TEST_F(AuthorizationReply, OccupiedPassageHoldsTheGrantedVehicle) {
  struct Case {
    uint8_t roadWay;
    uint8_t status;
    uint8_t command;
    uint8_t hold;
  };
  // Each wait has its own hold status: 0x51 holds in 0x58, 0xC1 in 0xE8, and the 0x2F wait 0xF1 in
  // 0xF3.
  for (const Case &c : {Case{1, 0x51, 0x33, 0x58}, Case{2, 0xC1, 0x33, 0xE8}, Case{1, 0xF1, 0x2F, 0xF3}}) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.status});
    Reset(c.roadWay, c.status, static_cast<uint16_t>(c.command << 8));
    lane_.Dynamic().ExistFlag_VehicleMeeting = 3;
    lane_.Io(1, 1, 0, 1);  // the far end of the passage occupied
    // A few ticks let the lane take in the occupied input before the reply arrives.
    lane_.Ticks(5);
    AuthorizationAnswer a;
    a.result = 4;
    Reply(c.command, a);
    EXPECT_EQ(lane_.Openings(), 0);
    EXPECT_EQ(lane_.Status(), c.hold);
    EXPECT_EQ(lane_.Spoken(), std::vector<std::string>{U8(u8"会车，请等待，")});
    EXPECT_STREQ(lane_.Lane().cDisplayText3, "共享车位已被使用，临时车入场") << "kept for the opening";
    // The passage is cleared and the meeting flag switched off so that the next case starts with a
    // free passage.
    lane_.Io(1, 1, 1, 1);
    lane_.Ticks(5);
    lane_.Dynamic().ExistFlag_VehicleMeeting = 0;
  }
}

TEST_F(AuthorizationReply, FullAuthorisationGrantFillsTheVirtualRecordFromTheReply) {
  Reset(1, 0xF1, 0x2F00);
  lane_.Dynamic().VirtualDeviceFlag = 1;
  AuthorizationAnswer a;
  a.result = 35;
  a.plate = "粤Z00001";
  a.vehicleType = 7;
  a.plateType = 2;
  a.brand = 4;
  a.recordType = 1;
  // Valid until the day after tomorrow (day numbers count from 2000-01-01).
  a.validDay = static_cast<uint16_t>((lane_.Clock() - 946684800u) / 86400u + 2);
  // This time is checked below as the virtual record's time, which here comes from the reply.
  a.time = 0x01020304;
  Reply(0x2F, a);
  const PassRecordEntry &r = lane_.Lane().tVirtualPassRecord;
  EXPECT_EQ(PlateOf(r.ucVehiclePlateNumber), "粤Z00001");
  EXPECT_EQ(PlateOf(r.ucVehiclePlateAuxNumber), "");
  EXPECT_EQ(r.ucRecordType, 1);
  EXPECT_EQ(r.ucVehicleType, 7);
  EXPECT_EQ(r.ucVehicleColor, 2);
  EXPECT_EQ(r.ucVehicleBrand, 4);
  EXPECT_EQ(uint32_t{r.ulDateTime}, 0x01020304u);
  EXPECT_EQ(r.ucRemoteOperateFlag, 0);
  EXPECT_EQ(r.ucReserved, 1);
  EXPECT_EQ(lane_.Status(), 0xF4);
  EXPECT_EQ(lane_.Openings(), 1);
  EXPECT_STREQ(lane_.Lane().cDisplayText3, "月租明天到期，请立即续期") << "the day number counts from the start of its day";
  EXPECT_STREQ(lane_.Lane().cDisplayText2, "粤Z00001");
}

TEST_F(AuthorizationReply, VirtualModeTemporaryGrantGoesOnToTheFullAuthorisation) {
  lane_.Dynamic().VirtualDeviceFlag = 1;
  // In virtual mode a temporary grant fills the record and then moves to the 0xF1 wait with
  // sub-status 0, the wait that the full-authorisation tests start from.
  Reply33(4);
  EXPECT_EQ(lane_.Lane().tPassRecord.ucRecordType, 7);
  EXPECT_EQ(lane_.Status(), 0xF1);
  EXPECT_EQ(lane_.SubStatus(), 0);
  EXPECT_TRUE(lane_.Outputs().empty()) << "no prompt, no opening";
}

// Result 18: two resends 5 s apart, then the service-exception rule.
TEST_F(AuthorizationReply, ServerExceptionResendsTwiceThenAppliesTheRule) {
  // Fixes the clock at noon so that the time window decides the outcome.
  lane_.SetClock(BF_YearMonthDayHourMinueSecondToSecond(2026, 3, 15, 12, 0, 0));
  lane_.Dynamic().NetException_AutoOpenGateAndSave_Enter = 1;
  // The window runs to 1439, the last minute of a day counted from 0, so it covers noon.
  lane_.Dynamic().NetException_AutoPassTimeEnd = 1439;
  for (uint8_t n = 1; n <= 2; ++n) {
    Reply33(18);
    EXPECT_EQ(link_->ucServiceExceptionCount, n);
    // Each of the first two exceptions sets a 5 s resend timer and keeps the await word. The timer
    // is set back to 16 so that the next exception shows the change again.
    EXPECT_EQ(link_->usLinkTimer.load(), 5);
    EXPECT_EQ(link_->usRequestWord, 0x3300);
    EXPECT_EQ(lane_.Openings(), 0);
    link_->usLinkTimer.store(16);
  }
  Reply33(18);
  EXPECT_EQ(lane_.Openings(), 1);
  // The rule opens the barrier into the same status as a road way 1 temporary grant, and marks the
  // record with remote flag 10.
  EXPECT_EQ(lane_.Status(), 0x66);
  EXPECT_EQ(lane_.Lane().tPassRecord.ucRemoteOperateFlag, 10);
  EXPECT_EQ(link_->usRequestWord, 0x3300);
  EXPECT_NE(lane_.Log().find("判断是否开闸"), std::string::npos);

  // Outside the window the third exception opens nothing.
  Reset(1, 0x51, 0x3300);
  // A window from minute 600 to 700 leaves out noon (minute 720), so three exceptions open
  // nothing.
  lane_.Dynamic().NetException_AutoPassTimeStart = 600;
  lane_.Dynamic().NetException_AutoPassTimeEnd = 700;
  for (int i = 0; i < 3; ++i) Reply33(18);
  EXPECT_EQ(lane_.Openings(), 0);
  EXPECT_EQ(lane_.Status(), 0x51);
}

TEST_F(AuthorizationReply, SignAgainAndUnknownResults) {
  // Result 19 sends the link back to sign-in: request word 0x10 and link status 33.
  Reply33(19);
  EXPECT_EQ(link_->usRequestWord, 0x10);
  EXPECT_EQ(link_->ucLinkStatus, 33);
  EXPECT_EQ(link_->usRequestSerialNo, 101);
  for (const uint16_t result : {0, 2, 21, 0xFFFF}) {
    Reset(1, 0x51, 0x3300);
    // These results leave everything as it was, serial number included, so the link waits on and
    // asks again when the timer runs out.
    Reply33(result, 1);
    EXPECT_TRUE(lane_.Outputs().empty());
    EXPECT_EQ(link_->usRequestWord, 0x3300) << "waits on, asks again on time-out";
    EXPECT_EQ(link_->usRequestSerialNo, 100);
    EXPECT_EQ(lane_.Status(), 0x51);
  }
  Reset(1, 0x51, 0x3300);
  // A body for another command is ignored by this handler.
  const uint8_t other[] = {0x34, 1, 0};
  Communication_DealAuthorizationReply(link_, other, sizeof other);
  EXPECT_EQ(link_->usRequestWord, 0x3300) << "another command changes nothing";
}

// A short reply reads as zeros behind its length, whatever the buffer holds
// there.
TEST_F(AuthorizationReply, ShortReplyReadsAsZerosBehindItsLength) {
  Reset(1, 0xF1, 0x2F00);
  lane_.Dynamic().VirtualDeviceFlag = 1;
  AuthorizationAnswer a;
  a.result = 36;
  a.recordType = 2;
  a.plate = "粤Z00001";
  a.time = 0x01020304;
  srvsim::Bytes body = AuthorizationReplies::Encode(0x2F, a, kPlate, 0);
  ASSERT_EQ(body.size(), 44u);
  // Only 32 of the 44 bytes count. The handler reads the rest as zeros, so the plate keeps its
  // first two bytes and the time reads 0 although the buffer holds 0x01020304 there.
  Communication_DealAuthorizationReply(link_, body.data(), 32);  // plate cut after two bytes
  const PassRecordEntry &r = lane_.Lane().tVirtualPassRecord;
  EXPECT_EQ(r.ucRecordType, 2);
  EXPECT_EQ(PlateOf(r.ucVehiclePlateNumber), "粤");
  EXPECT_EQ(uint32_t{r.ulDateTime}, 0u);
  EXPECT_EQ(lane_.Status(), 0xF4);

  // Three bytes: a 0x33 grant with reason 0.
  Reset(1, 0x51, 0x3300);
  // The trailing 0xFF bytes lie beyond the length given, so the reason reads as 0 and the reply
  // acts as a plain result 4 grant: record type 7 and status 0x66.
  const uint8_t cut[] = {0x33, 4, 0, 0xFF, 0xFF};
  Communication_DealAuthorizationReply(link_, cut, 3);
  EXPECT_EQ(lane_.Status(), 0x66);
  EXPECT_EQ(lane_.Lane().tPassRecord.ucRecordType, 7);
}

}  // namespace
}  // namespace server_AuthorizationReply_test
