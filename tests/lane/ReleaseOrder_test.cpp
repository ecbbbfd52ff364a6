// The release order 0x37 on the lane in-process: the record it writes, the
// prompt by record type and payment channel, the passage hold, virtual mode
// and the reply. Bodies come from the server stand-in's own builder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BoardDecode.h"
#include "GbkText.h"
#include "JuxBusiness.h"
#include "JuxCommunicationRelease.h"
#include "JuxParameter.h"
#include "PayOrders.h"
#include "lane_harness.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace lane_ReleaseOrder_test {

inline namespace local {

using lanetest::LaneHarness;
using lanetest::PlateOf;

std::string U8(const char8_t *text) { return reinterpret_cast<const char *>(text); }
std::string Gbk(const char8_t *text) { return standin::Utf8ToGbk(U8(text)).value(); }
std::string Utf8(const char *gbk) {
  return boardsim::GbkToUtf8(reinterpret_cast<const uint8_t *>(gbk), strlen(gbk));
}

srvsim::ReleaseOrder Order(uint8_t channel, uint16_t fee, uint8_t recordType = 2) {
  srvsim::ReleaseOrder o;
  o.plate = Gbk(u8"粤B12345");
  o.channel = channel;
  o.fee = fee;
  o.recordType = recordType;
  o.vehicleType = 3;
  o.colour = 4;
  o.brand = 5;
  o.time = 0x12345678;
  return o;
}

struct Result {
  uint16_t replyLength = 0;
  std::vector<uint8_t> reply;
};

Result Release(const srvsim::Bytes &body) {
  Result r;
  r.reply.assign(kReleaseOrderReplyLength + 8, 0xEE);
  r.replyLength = Communication_ReleaseOrder(1, body.data(), static_cast<uint16_t>(body.size()), r.reply.data());
  return r;
}

// A lane at the exit (or entrance) waiting for the server with a vehicle.
void AtTheLane(LaneHarness &lane, uint8_t roadWay) {
  lane.Dynamic().ParaBusiness_RoadWayType = roadWay;
  lane.Dynamic().ExistFlag_Voice = 2;
  lane.Dynamic().ParaLedDisplay_TempVehicleWelcomeInIndex = 0;  // 欢迎光临
  lane.Dynamic().ParaLedDisplay_TempVehicleSeeOffIndex = 6;     // 欢迎再次光临
  lane.Dynamic().ParaLedDisplay_LongVehicleSeeOffIndex = 4;     // 一路顺风
  lane.Restart();
  memcpy(lane.Lane().tVehicle.tPlate.ucVehiclePlateNumber, Gbk(u8"粤B12345").data(), 8);
  lane.Lane().ucStatus = roadWay == 1 ? BUSINESS_FLOW_STATUS_IN_CONFIRM : BUSINESS_FLOW_STATUS_OUT_CONFIRM;
}

std::vector<uint8_t> LaneClips(LaneHarness &lane) {
  return {lane.Lane().ucVoiceIndex, lane.Lane().ucVoiceIndex + lane.Lane().usVoiceIndexCount};
}

TEST(ReleaseOrder, OpensAtTheExitWithTheChannelTextAndReplies) {
  LaneHarness lane;
  AtTheLane(lane, 2);
  const Result r = Release(srvsim::ReleaseOrderBody(Order(1, 0)));
  EXPECT_TRUE(lane.Opened());
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_OUT_OPEN_OTHER);
  const auto texts = lane.BoardTexts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], U8(u8"粤B12345"));
  EXPECT_EQ(texts[1], U8(u8"临时车，扫码成功，欢迎再次光临"));
  EXPECT_EQ(texts.back(), U8(u8"扫码成功，欢迎再次光临"));
  EXPECT_EQ(lane.Lane().ucDisplayEvent, 184);
  // Speech, green light, then the barrier: the opening's order.
  std::vector<std::string> kinds;
  for (const auto &o : lane.Outputs()) kinds.push_back(o.kind == lanetest::LaneOutput::kBoard ? o.board.name : o.Describe());
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 3, kinds.end()),
            (std::vector<std::string>{"Speak", "GreenLight", "open-gate"}));
  EXPECT_NE(lane.Log().find("TEMPORARY_AUTHORIZATION(0x37), Server 1 "), std::string::npos);

  // The record as the server described it, kept until the vehicle passes.
  const PassRecordEntry &rec = lane.Lane().tPassRecord;
  EXPECT_EQ(PlateOf(rec.ucVehiclePlateNumber), Gbk(u8"粤B12345"));
  EXPECT_EQ(rec.ucVehiclePlateAuxNumber[0], 1) << "the channel stands in the auxiliary plate";
  EXPECT_EQ(rec.ucRecordType, 2);
  EXPECT_EQ(rec.ucVehicleType, 3);
  EXPECT_EQ(rec.ucVehicleColor, 4);
  EXPECT_EQ(rec.ucVehicleBrand, 5);
  EXPECT_EQ(uint32_t{rec.ulDateTime}, 0x12345678u);
  EXPECT_EQ(rec.ucRemoteOperateFlag, 0);
  EXPECT_EQ(rec.ucReliabilityFlag, 0);

  ASSERT_EQ(r.replyLength, kReleaseOrderReplyLength);
  EXPECT_EQ(r.reply[0], 0x37);
  EXPECT_EQ(r.reply[1], 1);
  EXPECT_EQ(r.reply[2], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.reply[3]), 20),
            std::string(pDeviceParameterDeviceIdInfo->ucDeviceName, 20));
  EXPECT_EQ(r.reply[23], 0xEE) << "nothing written past the reply";
}

TEST(ReleaseOrder, TemporaryAndViolationTextsByChannel) {
  struct Case {
    uint8_t roadWay, recordType, channel;
    uint8_t event;
    const char8_t *line1, *line3, *voice;
  };
  const Case cases[] = {
      {2, 2, 0, 184, u8"临时车", u8"欢迎再次光临", u8"欢迎再次光临"},
      {1, 2, 1, 184, u8"临时车", u8"扫码成功，欢迎光临", u8"扫码成功，欢迎光临"},
      {1, 2, 2, 184, u8"临时车", u8"支付成功，欢迎光临", u8"支付成功，欢迎光临"},
      // Channel 3 takes the farewell even at an entrance.
      {1, 2, 3, 184, u8"临时车", u8"本次不需支付停车费，欢迎再次光临", u8"本次不需支付停车费，欢迎再次光临"},
      {2, 2, 5, 184, u8"临时车", u8"已付费，欢迎再次光临", u8"已付费，欢迎再次光临"},
      // A long-term vehicle gets its farewell whatever the channel.
      {2, 1, 17, 168, u8"月租车", u8"一路顺风", u8"一路顺风"},
      {2, 9, 0, 224, u8"违规车辆", u8"此车为违规车辆，下次禁止入场", u8"此车为违规车辆，下次禁止入场，"},
      {2, 9, 1, 224, u8"违规车辆", u8"扫码成功，此车为违规车辆，下次禁止入场", u8"扫码成功，此车为违规车辆，下次禁止入场，"},
      {1, 9, 3, 224, u8"违规车辆", u8"本次不需支付停车费，此车为违规车辆，下次禁止入场",
       u8"本次不需支付停车费，此车为违规车辆，下次禁止入场，"},
      // Paid, then the violation notice once.
      {2, 9, 5, 224, u8"违规车辆", u8"已付费，此车为违规车辆，下次禁止入场", u8"已付费，此车为违规车辆，下次禁止入场，"},
      // Sensorless channels: their prompts compose line 3, voice and clips.
      {2, 2, 33, 184, u8"临时车", u8"已通过微信无感支付扣款12.5元，欢迎再次光临",
       u8"已通过微信无感支付扣款，12.5元，欢迎再次光临"},
      {1, 9, 17, 224, u8"违规车辆", u8"本次停车费12.5元将通过微信无感支付扣款，欢迎光临",
       u8"本次停车费，12.5元将通过微信无感支付扣款，欢迎光临"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "road " << int{c.roadWay} << " type " << int{c.recordType} << " channel "
                                    << int{c.channel});
    LaneHarness lane;
    AtTheLane(lane, c.roadWay);
    Release(srvsim::ReleaseOrderBody(Order(c.channel, 125, c.recordType)));
    EXPECT_EQ(lane.Lane().ucDisplayEvent, c.event);
    EXPECT_EQ(lane.Lane().ucDisplayTemplate, 49);
    EXPECT_EQ(Utf8(lane.Lane().cDisplayText1), U8(c.line1));
    EXPECT_EQ(Utf8(lane.Lane().cDisplayText2), U8(u8"粤B12345"));
    EXPECT_EQ(Utf8(lane.Lane().cDisplayText3), U8(c.line3));
    EXPECT_EQ(lane.Lane().cDisplayText4[0], 0);
    EXPECT_EQ(Utf8(lane.Lane().cVoiceText), U8(c.voice));
    EXPECT_GT(lane.Lane().usVoiceIndexCount, 0);
    EXPECT_TRUE(lane.Opened());
    EXPECT_EQ(lane.Status(), c.roadWay == 1 ? BUSINESS_FLOW_STATUS_IN_OPEN_OTHER : BUSINESS_FLOW_STATUS_OUT_OPEN_OTHER);
  }
}

TEST(ReleaseOrder, ClipsOfTheSettledWays) {
  LaneHarness lane;
  AtTheLane(lane, 2);
  Release(srvsim::ReleaseOrderBody(Order(33, 125)));
  // "已通过" "微信" "无感支付" "扣款", the fee, the farewell.
  EXPECT_EQ(LaneClips(lane), (std::vector<uint8_t>{148, 139, 146, 157, 49, 1, 50, 17, 53, 5, 196}));
  AtTheLane(lane, 2);
  srvsim::ReleaseOrder waived = Order(4, 0);
  waived.waivedText = Gbk(u8"优惠");
  Release(srvsim::ReleaseOrderBody(waived));
  EXPECT_EQ(LaneClips(lane), (std::vector<uint8_t>{156, 161}));
  AtTheLane(lane, 2);
  srvsim::ReleaseOrder violation = Order(4, 50, 9);
  Release(srvsim::ReleaseOrderBody(violation));
  // The fee as money, then the waiver and the violation notice.
  EXPECT_EQ(LaneClips(lane), (std::vector<uint8_t>{53, 5, 161, 129}));
}

// Channel 4 shows the body's text from byte 12 as the server wrote it (the
// case the order always handled), and never reads past the bytes that came
// nor past the line.
TEST(ReleaseOrder, WaivedTextIsBoundedByTheBodyAndTheLine) {
  LaneHarness lane;
  AtTheLane(lane, 2);
  srvsim::ReleaseOrder o = Order(4, 0);
  o.waivedText = Gbk(u8"会员优惠");
  Release(srvsim::ReleaseOrderBody(o));
  EXPECT_EQ(Utf8(lane.Lane().cDisplayText3), U8(u8"会员优惠已为您免单，欢迎再次光临"));
  EXPECT_EQ(Utf8(lane.Lane().cVoiceText), U8(u8"会员优惠已为您免单，欢迎再次光临"));
  EXPECT_TRUE(lane.Opened());

  // A body that ends inside the text: the bytes behind it in memory are not
  // the server's and are not shown.
  AtTheLane(lane, 2);
  std::vector<uint8_t> memory(400, 'Z');
  const srvsim::Bytes head = {0x37, 'A', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 4, 'O', 'K'};
  std::copy(head.begin(), head.end(), memory.begin());
  uint8_t reply[kReleaseOrderReplyLength];
  EXPECT_EQ(Communication_ReleaseOrder(1, memory.data(), static_cast<uint16_t>(head.size()), reply),
            kReleaseOrderReplyLength);
  EXPECT_EQ(Utf8(lane.Lane().cDisplayText3), U8(u8"OK已为您免单，欢迎再次光临"));
  EXPECT_EQ(lane.Lane().tPassRecord.ucRecordType, 0) << "fields behind a short body read as zero";
  EXPECT_EQ(uint32_t{lane.Lane().tPassRecord.ulDateTime}, 0u);

  // A text without end: cut to the line, at a character boundary.
  AtTheLane(lane, 2);
  srvsim::ReleaseOrder endless = Order(4, 0);
  std::string text;
  for (int i = 0; i < 100; ++i) text += Gbk(u8"免");
  endless.waivedText = text;
  const srvsim::Bytes body = srvsim::ReleaseOrderBody(endless);
  ASSERT_EQ(body.size(), 212u);
  Release(body);
  const std::string line3 = lane.Lane().cDisplayText3;
  EXPECT_EQ(line3.size(), 126u);
  EXPECT_EQ(line3, text.substr(0, 126));
  EXPECT_LE(strnlen(lane.Lane().cVoiceText, sizeof lane.Lane().cVoiceText), 255u);
  EXPECT_TRUE(lane.Opened());
}

// A vehicle in the single-lane passage holds the opening; the prepared
// prompt waits in the lane record.
TEST(ReleaseOrder, VehicleInThePassageIsHeldNotOpened) {
  struct Case {
    uint8_t roadWay, virtualFlag, status;
  };
  const Case cases[] = {{2, 0, BUSINESS_FLOW_STATUS_OUT_MEET_WAIT},
                        {1, 0, BUSINESS_FLOW_STATUS_IN_MEET_WAIT},
                        {2, 1, BUSINESS_FLOW_STATUS_VIRTUAL_MEET_WAIT}};
  for (const Case &c : cases) {
    LaneHarness lane;
    AtTheLane(lane, c.roadWay);
    lane.Dynamic().ExistFlag_VehicleMeeting = 3;  // the far end's loop on input three
    lane.Lane().ucVirtualRequestFlag = c.virtualFlag;
    lane.Io(1, 1, 0, 1);
    lane.Ticks(2);
    Release(srvsim::ReleaseOrderBody(Order(2, 0)));
    EXPECT_FALSE(lane.Opened());
    EXPECT_EQ(lane.Status(), c.status);
    const auto texts = lane.BoardTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), U8(u8"会车，请等待")), texts.end());
    EXPECT_EQ(texts.back(), U8(u8"会车，请等待，"));
    EXPECT_EQ(Utf8(lane.Lane().cDisplayText3),
              c.roadWay == 1 ? U8(u8"支付成功，欢迎光临") : U8(u8"支付成功，欢迎再次光临"));

    // With the passage free the same order opens.
    lane.ClearOutputs();
    lane.Io(1, 1, 1, 1);
    lane.Ticks(2);
    Release(srvsim::ReleaseOrderBody(Order(2, 0)));
    EXPECT_TRUE(lane.Opened());
  }
}

TEST(ReleaseOrder, UnknownChannelKeepsTheFormerTextsAndStillOpens) {
  LaneHarness lane;
  AtTheLane(lane, 2);
  strcpy(lane.Lane().cDisplayText3, "before");
  strcpy(lane.Lane().cVoiceText, "before voice");
  for (const uint8_t channel : {26, 28, 31, 44, 255}) {
    lane.ClearOutputs();
    Release(srvsim::ReleaseOrderBody(Order(channel, 125)));
    EXPECT_STREQ(lane.Lane().cDisplayText3, "before");
    EXPECT_STREQ(lane.Lane().cVoiceText, "before voice");
    EXPECT_TRUE(lane.Opened()) << int{channel};
  }
}

TEST(ReleaseOrder, VirtualDeviceAsksForTheFullAuthorisationFirst) {
  LaneHarness lane;
  AtTheLane(lane, 2);
  lane.Dynamic().VirtualDeviceFlag = 1;
  strcpy(lane.Dynamic().VirtualDeviceName, "VIRTUAL0123456789ABCDEFG");
  memset(lane.Lane().tVehicle.tPlate.ucVehiclePlateNumber, 0, 10);

  // Not yet asked: the plate becomes the current vehicle, the lane asks next.
  Result r = Release(srvsim::ReleaseOrderBody(Order(1, 0)));
  EXPECT_FALSE(lane.Opened());
  EXPECT_TRUE(lane.Outputs().empty());
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_VIRTUAL_CONFIRM);
  EXPECT_EQ(lane.SubStatus(), 0);
  EXPECT_EQ(PlateOf(lane.Lane().tVehicle.tPlate.ucVehiclePlateNumber), Gbk(u8"粤B12345"));
  EXPECT_EQ(PlateOf(lane.Lane().tPassRecord.ucVehiclePlateNumber), Gbk(u8"粤B12345"));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.reply[3]), 20),
            std::string(pDeviceParameterDeviceIdInfo->ucDeviceName, 20));

  // Asked: the virtual record, the virtual open state, the virtual identity.
  lane.Lane().ucVirtualRequestFlag = 1;
  memset(&lane.Lane().tPassRecord, 0, sizeof lane.Lane().tPassRecord);
  r = Release(srvsim::ReleaseOrderBody(Order(1, 0)));
  EXPECT_TRUE(lane.Opened());
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_VIRTUAL_OPEN);
  EXPECT_EQ(PlateOf(lane.Lane().tVirtualPassRecord.ucVehiclePlateNumber), Gbk(u8"粤B12345"));
  EXPECT_EQ(lane.Lane().tVirtualPassRecord.ucReserved, 1) << "the virtual record keeps its mark";
  EXPECT_EQ(lane.Lane().tPassRecord.ucVehiclePlateNumber[0], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.reply[3]), 20), "VIRTUAL0123456789ABC");
}

}  // namespace

inline namespace local {

// The held release opens once the passage is free, with the prompt it
// prepared, and the record it described is the one stored.
TEST(ReleaseOrder, HeldOrderOpensWhenThePassageClearsAndStoresItsRecord) {
  LaneHarness lane;
  AtTheLane(lane, 2);
  lane.Dynamic().ExistFlag_VehicleMeeting = 3;
  lane.Io(1, 1, 0, 1);
  lane.Ticks(2);
  Release(srvsim::ReleaseOrderBody(Order(33, 125)));
  ASSERT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_OUT_MEET_WAIT);
  lane.Step();
  EXPECT_FALSE(lane.Opened()) << "still held while the far end is occupied";

  lane.ClearOutputs();
  lane.CloudLink(48);
  lane.Io(1, 1, 1, 1);
  lane.Ticks(2);
  lane.Step();
  EXPECT_TRUE(lane.Opened());
  const auto texts = lane.BoardTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), U8(u8"已通过微信无感支付扣款，12.5元，欢迎再次光临")), texts.end());
  lane.Step();
  EXPECT_EQ(lane.Status(), BUSINESS_FLOW_STATUS_OUT_IDLE);
  const auto stored = lane.StoredPasses();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(PlateOf(stored[0].ucVehiclePlateNumber), Gbk(u8"粤B12345"));
  EXPECT_EQ(uint32_t{stored[0].ulDateTime}, 0x12345678u);
  EXPECT_EQ(stored[0].ucVehiclePlateAuxNumber[0], 33);
  EXPECT_EQ(lane.Posts(), (std::vector<uint8_t>{0x38}));
}

}  // namespace
}  // namespace lane_ReleaseOrder_test
