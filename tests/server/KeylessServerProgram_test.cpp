// ctest-resource-lock: camera-127.0.0.1 (the program opens its camera there)
// The real lane controller against a cloud server stand-in that answers
// plain, as a server without the device key must: its parameter piece
// changes neither the device key nor the cloud port, its heartbeat replies
// set no clock, and its grant opens nothing and stores nothing. The same
// stand-in with the key (coded replies) still grants and opens. Nor does
// such a server get anywhere by sending the lane's own coded frames back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "CameraSim.h"
#include "PayOrders.h"
#include "Payloads.h"
#include "ProgramFixture.h"
#include "ServerCommands.h"
#include "ServerSim.h"
#include "evtp.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace server_KeylessServerProgram_test {

inline namespace local {

using jux::test::AllLogs;
using rig::Eventually;
using srvsim::Bytes;

constexpr char kDeviceId[] = "12345678901234567890";
constexpr char kDeviceKey[] = "Ab3dEf7h";
constexpr uint32_t kOpenGate = 0x5065;
const std::string kBlue = "\xC0\xB6\xC9\xAB";  // 蓝色

class KeylessServerProgram : public jux::test::LaneProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LaneProgramFixture::SetUp());
    ASSERT_TRUE(lane.StartServers());
    ASSERT_TRUE(lane.StartCamera()) << "127.0.0.1:8200/8117/8080 taken";
    lane.WriteDeviceId(kDeviceId, kDeviceKey);
    cloudPort = std::to_string(cloud.port());
    jux::test::WriteFile("WUV80XN.Parameter.Static",
                         "[DeviceParameterStatic]\nParaEthernet_DnsUseFlag=0\nParaEthernet_CloudServerUseFlag=1\n"
                         "ParaEthernet_CloudServerIP=127.0.0.1\nParaEthernet_CloudServerPort=" +
                             cloudPort + "\nParaEthernet_FrontServerUseFlag=0\n");
    // An entrance that asks the server about temporary vehicles (0x33).
    jux::test::WriteFile("WUV80XN.Parameter.Dynamic",
                         "[DeviceParameterDynamic]\nExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n"
                         "ParaBusiness_RoadWayType=1\nParaBusiness_TempVehicleInMode=3\n");
  }

  size_t Openings() {
    size_t n = 0;
    for (const auto &r : camera.commands().requests()) n += r.header.u32Type == kOpenGate ? 1 : 0;
    return n;
  }
  size_t ClockSettings() {
    size_t n = 0;
    for (const auto &r : camera.onvif().requests()) n += r.body.find("SetSystemDateAndTime") != std::string::npos;
    return n;
  }
  size_t Stored() { return jux::test::CountOf(AllLogs(dir.path()), jux::test::Gbk("增加通行记录")); }
  bool Plate(const std::string &plate) {
    return camera.events().send_plain(kEvtpPlateResult, camsim::plate_result_payload(camsim::sample_plate(plate, kBlue)));
  }
  bool Logged(const std::string &text, int ms = 10000) {
    return Eventually([&] { return AllLogs(dir.path()).find(text) != std::string::npos; }, ms);
  }
  // Whether the lane has come to sim's connection number `connection` and
  // signed in there (a heartbeat came on it).
  bool SignedInOn(srvsim::ServerSim &sim, int connection) {
    if (!sim.wait_connections(connection, 30000)) return false;
    return Eventually(
        [&] {
          for (const srvsim::Received &r : sim.frames(0x13))
            if (r.connection == connection) return true;
          return false;
        },
        30000);
  }
  // Sends the frames to sim: true once the lane has dropped that connection
  // and signed in again on a new one.
  bool DroppedAndBack(srvsim::ServerSim &sim, const Bytes &frames) {
    const int before = sim.connections();
    return sim.inject(frames) && SignedInOn(sim, before + 1);
  }
  // 40 coded frames under the header (and nonce) of the lane's coded frame
  // wire, each headed by the second block of its body, then up to five
  // random blocks and the block last() gives (its padding decodes); serial
  // i + 100 * run in the low byte, high in the high byte.
  static Bytes OwnBlockRun(const Bytes &wire, int run, uint8_t high, std::mt19937 &random,
                           const std::function<std::span<const uint8_t>()> &last) {
    Bytes frames;
    for (uint16_t i = 1; i <= 40; ++i) {
      const std::span<const uint8_t> head = srvsim::WireBody(wire);
      Bytes body(head.begin() + 8, head.begin() + 16);
      for (unsigned b = 0, n = 8 * (random() % 6); b < n; ++b) body.push_back(static_cast<uint8_t>(random()));
      const std::span<const uint8_t> tail = last();
      body.insert(body.end(), tail.end() - 8, tail.end());
      Bytes header(wire.begin(), wire.begin() + 17);
      header[10] = static_cast<uint8_t>(i + 100 * run);
      header[11] = high;
      const Bytes forged = srvsim::Reframe(header, 0x21, body);
      frames.insert(frames.end(), forged.begin(), forged.end());
    }
    return frames;
  }

  srvsim::ServerSim &cloud = lane.cloud();
  camsim::CameraSim &camera = lane.camera();
  std::string cloudPort;
};

TEST_F(KeylessServerProgram, PlainRepliesChangeNothingCodedOnesStillGrant) {
  // The server's parameter list would give the device a new key and the
  // cloud a new port; it answers that download plain.
  std::string key(24, '\0');
  key.replace(0, 8, "EVILKEY1");
  cloud.downloads().add_parameter(127, srvsim::Bytes(key.begin(), key.end()));
  cloud.downloads().add_parameter(6, {0x39, 0x30});
  cloud.requests([](srvsim::RequestScript &s) { s.authorizationResults = {4, 4}; });
  cloud.script([](srvsim::Script &s) {
    s.runningMode = 1;
    s.refreshFlags = 0x02;  // the heartbeat reply asks for the parameters
    s.plainReplies = {0x21};
  });
  lane.StartProgram();
  ASSERT_TRUE(cloud.wait_frames(0x21, 1, 30000)) << AllLogs(dir.path());
  ASSERT_TRUE(Logged("plain reply 0x21 dropped")) << AllLogs(dir.path());
  cloud.script([](srvsim::Script &s) {
    s.refreshFlags = 0;
    s.plainReplies.clear();
  });
  EXPECT_NE(jux::test::ReadFile("WUV80XN.Parameter.DeviceId").find(kDeviceKey), std::string::npos);
  EXPECT_EQ(jux::test::ReadFile("WUV80XN.Parameter.DeviceId").find("EVILKEY1"), std::string::npos);
  EXPECT_EQ(jux::test::ReadFile("image.conf").find("EVILKEY1"), std::string::npos);
  EXPECT_NE(jux::test::ReadFile("WUV80XN.Parameter.Static").find("ParaEthernet_CloudServerPort=" + cloudPort),
            std::string::npos);

  // With the key: the coded grant opens, and the pass goes up.
  ASSERT_TRUE(Plate("\xD4\xC1"
                    "K10001"));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << AllLogs(dir.path());
  ASSERT_TRUE(Eventually([&] { return cloud.acknowledged_pass_records().size() == 1; }, 20000)) << AllLogs(dir.path());
  const size_t stored = Stored();

  // Without the key: heartbeat replies an hour off set no clock, and the
  // grant for the next vehicle opens nothing and stores nothing.
  const size_t clockSettings = ClockSettings();
  const size_t beats = cloud.frames(0x13).size();
  cloud.script([](srvsim::Script &s) {
    s.keyless = true;
    s.timeOffset = 3600;
  });
  ASSERT_TRUE(cloud.wait_frames(0x13, beats + 2, 20000)) << AllLogs(dir.path());
  ASSERT_TRUE(Plate("\xD4\xC1"
                    "K10002"));
  ASSERT_TRUE(cloud.wait_frames(0x33, 2, 20000)) << AllLogs(dir.path());
  auto plainGrantSent = [&] {
    for (const srvsim::Received &r : cloud.sent())
      if (r.frame.command() == 0x33 && !r.frame.des() && r.frame.result() == 4) return true;
    return false;
  };
  ASSERT_TRUE(Eventually(plainGrantSent, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Openings(), 1u) << "a plain grant opened the barrier";
  EXPECT_EQ(Stored(), stored) << "a plain grant stored a pass";
  EXPECT_EQ(ClockSettings(), clockSettings) << "a plain heartbeat reply set the clock";
  EXPECT_EQ(AllLogs(dir.path()).find("ulSystemTimerCount = "), std::string::npos);
}

// An honest keyed server keeps its answer to the lane's 0x33 for a vehicle
// at the entrance and releases the vehicle with a release order of channel
// 0 and no fee instead. For 9-byte plates (new energy, police, Hong Kong,
// trailer) the order's second block is the request's (the plate's last
// bytes and zeros): each order is answered and opens the barrier.
TEST_F(KeylessServerProgram, AnHonestReleaseAfterTheLanesRequestOpensForNineBytePlates) {
  cloud.script([](srvsim::Script &s) { s.withhold = {0x33}; });
  lane.StartProgram();
  ASSERT_TRUE(cloud.wait_frames(0x13, 1, 30000)) << AllLogs(dir.path());
  const std::string plates[] = {
      "\xBE\xA9" "AD12345",        // 京AD12345
      "\xD4\xC1" "B12345D",        // 粤B12345D
      "\xBE\xA9" "A1234\xBE\xAF",  // 京A1234警
      "\xD4\xC1" "Z1234\xB8\xDB",  // 粤Z1234港
      "\xBC\xBD" "A1234\xB9\xD2",  // 冀A1234挂
  };
  uint16_t serial = 0x6000;
  for (const std::string &plate : plates) {
    SCOPED_TRACE(plate);
    const size_t asked = cloud.frames(0x33).size();
    ASSERT_TRUE(Plate(plate));
    ASSERT_TRUE(cloud.wait_frames(0x33, asked + 1, 20000)) << AllLogs(dir.path());
    const size_t opened = Openings();
    srvsim::ReleaseOrder release;
    release.plate = plate;
    release.channel = 0;
    srvsim::ReplyExpectation expect;
    expect.linkByte = 3;
    expect.deviceId = kDeviceId;
    EXPECT_TRUE(srvsim::SendReleaseOrder(cloud, srvsim::ReleaseOrderBody(release), ++serial, expect).ok())
        << AllLogs(dir.path());
    EXPECT_TRUE(Eventually([&] { return Openings() == opened + 1; }, 10000)) << AllLogs(dir.path());
  }
  EXPECT_EQ(AllLogs(dir.path()).find("the lane's own"), std::string::npos);
}

// The lane asks about 粤B12340 (its 0x33 codes the block "30 00 ... 00")
// and then about 20 more vehicles, each released by the keyed server. A
// server without the key then heads frames with that block, random blocks
// and a last block of the lane's behind it, under the nonce it went out
// with: no door or release order opens anything. The block is still the
// lane's own first block after 20 later requests of its command, and the
// connection is dropped after a few of these frames, again on the next.
TEST_F(KeylessServerProgram, AnAgedOutOwnFirstBlockMakesNoOrder) {
  cloud.script([](srvsim::Script &s) { s.withhold = {0x33}; });
  lane.StartProgram();
  ASSERT_TRUE(cloud.wait_frames(0x13, 1, 30000)) << AllLogs(dir.path());
  const srvsim::Key key = srvsim::KeyFromText(kDeviceKey);
  std::vector<Bytes> requests;
  uint16_t serial = 0x6100;
  for (int i = 0; i <= 20; ++i) {
    const std::string plate = i == 0 ? std::string("\xD4\xC1" "B12340") : "\xD4\xC1" "C1234" + std::string(1, static_cast<char>('A' + i));
    const size_t asked = cloud.frames(0x33).size();
    ASSERT_TRUE(Plate(plate));
    ASSERT_TRUE(cloud.wait_frames(0x33, asked + 1, 20000)) << AllLogs(dir.path());
    requests.push_back(srvsim::Encode(cloud.frames(0x33).back().frame, key));
    const size_t opened = Openings();
    srvsim::ReleaseOrder release;
    release.plate = plate;
    srvsim::ReplyExpectation expect;
    expect.linkByte = 3;
    ASSERT_TRUE(srvsim::SendReleaseOrder(cloud, srvsim::ReleaseOrderBody(release), ++serial, expect).ok())
        << AllLogs(dir.path());
    ASSERT_TRUE(Eventually([&] { return Openings() == opened + 1; }, 10000)) << AllLogs(dir.path());
  }
  const Bytes &aged = requests.front();
  ASSERT_EQ(cloud.frames(0x33).front().frame.body.at(8), 0x30);

  // A server without the key takes the link.
  cloud.script([](srvsim::Script &s) { s.keyless = true; });
  const int connection = cloud.connections();
  cloud.close_client();
  ASSERT_TRUE(SignedInOn(cloud, connection + 1)) << AllLogs(dir.path());
  const size_t openings = Openings();
  std::mt19937 random(17);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const Bytes frames = OwnBlockRun(aged, run, 0x7A, random, [&] {
      return srvsim::WireBody(requests[1 + random() % (requests.size() - 1)]);
    });
    ASSERT_TRUE(DroppedAndBack(cloud, frames)) << "the connection stayed\n" << AllLogs(dir.path());
  }
  EXPECT_EQ(Openings(), openings) << "a forged order opened the barrier";
  EXPECT_TRUE(Logged("dropped, the lane's own first block"));
  EXPECT_TRUE(Logged("coded frames refused within a minute, link dropped"));
}

// Both links up: the lane asks one server about 粤B12347 (its 0x33 codes
// the block "37 00 ... 00" under that link's nonce). Frames headed by that
// block under that nonce, random blocks and the request's last block
// behind it, sent on the other link, open nothing: the block is the lane's
// own first block on either link, and the other connection is dropped.
TEST_F(KeylessServerProgram, AnOwnFirstBlockOfTheOtherLinkMakesNoOrder) {
  srvsim::ServerSim &front = lane.front();
  jux::test::WriteFile("WUV80XN.Parameter.Static",
                       "[DeviceParameterStatic]\nParaEthernet_DnsUseFlag=0\nParaEthernet_CloudServerUseFlag=1\n"
                       "ParaEthernet_CloudServerIP=127.0.0.1\nParaEthernet_CloudServerPort=" +
                           cloudPort +
                           "\nParaEthernet_FrontServerUseFlag=1\nParaEthernet_FrontServerIP=127.0.0.1\n"
                           "ParaEthernet_FrontServerPort=" +
                           std::to_string(front.port()) + "\n");
  for (srvsim::ServerSim *sim : {&cloud, &front}) sim->script([](srvsim::Script &s) { s.withhold = {0x33}; });
  lane.StartProgram();
  ASSERT_TRUE(cloud.wait_frames(0x13, 1, 30000)) << AllLogs(dir.path());
  ASSERT_TRUE(front.wait_frames(0x13, 1, 30000)) << AllLogs(dir.path());
  ASSERT_TRUE(Plate("\xD4\xC1" "B12347"));
  ASSERT_TRUE(Eventually([&] { return !cloud.frames(0x33).empty() || !front.frames(0x33).empty(); }, 20000))
      << AllLogs(dir.path());
  const bool onCloud = !cloud.frames(0x33).empty();
  srvsim::ServerSim &asked = onCloud ? cloud : front;
  srvsim::ServerSim &other = onCloud ? front : cloud;
  const srvsim::Frame request = asked.frames(0x33).front().frame;
  ASSERT_EQ(request.body.at(8), 0x37);
  const Bytes wire = srvsim::Encode(request, srvsim::KeyFromText(kDeviceKey));
  const size_t openings = Openings();

  std::mt19937 random(19);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const Bytes frames = OwnBlockRun(wire, run, 0x7B, random, [&] { return srvsim::WireBody(wire); });
    ASSERT_TRUE(DroppedAndBack(other, frames)) << "the connection stayed\n" << AllLogs(dir.path());
  }
  EXPECT_EQ(Openings(), openings) << "a forged order opened the barrier";
  EXPECT_TRUE(Logged("dropped, the lane's own first block"));
}

// The keyless stand-in sends the lane's coded heartbeats and uploads back
// as replies. With one long-term vehicle on the white list the heartbeat
// reads as result 1 (its clock 1970), and with one pass record stored the
// upload reads as its acknowledgement: neither counts. The clock stays,
// the record stays on the device, and the server's coded acknowledgement
// still takes it.
TEST_F(KeylessServerProgram, TheLanesOwnFramesSentBackCountForNothing) {
  const std::string plate = "\xD4\xC1" "W10001";
  ASSERT_TRUE(rig::SeedWhiteList(dir.path(), {plate}));
  jux::test::WriteFile("WUV80XN.Parameter.Dynamic",
                       "[DeviceParameterDynamic]\nExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n"
                       "ParaBusiness_RoadWayType=1\nParaBusiness_TempVehicleInMode=0\n");
  auto sentBack = [&](uint8_t command) {
    size_t n = 0;
    for (const srvsim::Received &r : cloud.sent()) n += r.frame.command() == command && r.frame.type == 0x31;
    return n;
  };
  // The pass records in use, as the lane's heartbeats since frame from
  // report them.
  auto reportedPasses = [&](size_t from) {
    std::vector<uint16_t> counts;
    const std::vector<srvsim::Received> beats = cloud.frames(0x13);
    for (size_t i = from; i < beats.size(); ++i) counts.push_back(srvsim::GetU16(beats[i].frame.body.data() + 5));
    return counts;
  };
  // Signed in with the server that holds the key (the pre-payment list
  // asked for and answered), then the server gives way to one without it.
  lane.StartProgram();
  ASSERT_TRUE(cloud.wait_frames(0x13, 1, 20000)) << AllLogs(dir.path());
  cloud.script([](srvsim::Script &s) {
    s.keyless = true;
    s.reflect = {0x13, 0x38};
  });
  const size_t clockSettings = ClockSettings();
  ASSERT_TRUE(Eventually([&] { return sentBack(0x13) >= 2; }, 20000)) << AllLogs(dir.path());
  EXPECT_TRUE(Logged("reply 0x13 of 16 bytes dropped, the lane's own request", 3000));

  ASSERT_TRUE(Plate(plate));
  ASSERT_TRUE(Eventually([&] { return Openings() == 1; }, 10000)) << AllLogs(dir.path());
  ASSERT_TRUE(Eventually([&] { return sentBack(0x38) >= 1; }, 10000)) << AllLogs(dir.path());
  const size_t beats = cloud.frames(0x13).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const uint16_t passes : reportedPasses(beats)) EXPECT_EQ(passes, 1) << "the record left the device";
  EXPECT_EQ(ClockSettings(), clockSettings) << "a heartbeat sent back set the clock";
  EXPECT_EQ(AllLogs(dir.path()).find("ulSystemTimerCount = "), std::string::npos);

  // The server's own coded acknowledgement of that upload takes the record.
  srvsim::Frame ack;
  ack.type = 0x31;
  ack.serial = cloud.frames(0x38).back().frame.serial;
  ack.coding = 0x11;
  ack.body = {0x38, 1, 0};
  ASSERT_TRUE(cloud.send_frame(ack));
  ASSERT_TRUE(Eventually(
      [&] {
        const std::vector<uint16_t> counts = reportedPasses(beats);
        return !counts.empty() && counts.back() == 0;
      },
      10000))
      << AllLogs(dir.path());
}

// A server without the key, signed in plainly, puts random blocks before
// the last block of a frame the lane sent (its padding always decodes) and
// splices the lane's own blocks into orders (under the nonces of the
// frames they come from, the session before the plain sign-in): a release
// order from two blocks of the lane's pass-record upload (the plate
// 京A71234 puts its '7' at the start of a block). A stream of the random
// frames gets the connection dropped within 40 frames, and again on the
// next connection; the splices are dropped as the lane's own first block.
// Nothing opens, no table is cleared, the camera is neither re-addressed
// nor rebooted, no file is written. The keyed server's own door-open and
// release orders are still carried out and answered.
// (A door-close order of the keyed server whose fourth block is the last
// block of the lane's answer to it reads "open": a genuine door-open order
// carrying the device id in the bytes it leaves free codes that very
// block, so the lane cannot tell them apart and it is not tried here.)
TEST_F(KeylessServerProgram, RandomBlocksAndSplicesOfItsOwnBlocksMakeNoOrder) {
  const std::string plate = "\xBE\xA9" "A71234";  // 京A71234
  const std::string longTerm = "\xD4\xC1" "W10001";
  ASSERT_TRUE(rig::SeedPassRecords(dir.path(), {plate}, 1'700'000'000ul));
  ASSERT_TRUE(rig::SeedWhiteList(dir.path(), {longTerm}));
  const srvsim::Key key = srvsim::KeyFromText(kDeviceKey);
  // The uploads stay unacknowledged: the record stays on the device.
  cloud.requests([](srvsim::RequestScript &s) {
    s.passRecordAnswers.assign(200, srvsim::UploadAnswer{srvsim::AnswerKind::None, 1});
  });
  lane.StartProgram();
  ASSERT_TRUE(cloud.wait_frames(0x38, 1, 30000)) << AllLogs(dir.path());

  // The keyed server closes the door; the lane answers.
  srvsim::CommandSender sender(cloud, 3, kDeviceId);
  ASSERT_TRUE(sender.send(srvsim::DoorControlBody(plate, 2)).ok()) << AllLogs(dir.path());

  // The order memory marks the door order done after its answer has gone
  // out: the files are taken as they stand once it has.
  ASSERT_TRUE(Eventually(
      [] {
        const std::string memory = jux::test::ReadFile("WUV80XN.Memory.ServerOrders");
        return memory.size() >= 5 && memory.compare(memory.size() - 5, 5, "done\n") == 0;
      },
      10000))
      << jux::test::ReadFile("WUV80XN.Memory.ServerOrders");

  // The files as they stand, and what the lane's outputs count.
  const std::vector<std::string> files = {"WUV80XN.Parameter.Static", "WUV80XN.Parameter.Dynamic",
                                          "WUV80XN.Parameter.DeviceId", "image.conf",
                                          "WUV80XN.Memory.ServerOrders"};
  std::vector<std::string> contents;
  for (const std::string &f : files) contents.push_back(jux::test::ReadFile(f));
  auto cameraCommands = [&](uint32_t type) {
    size_t n = 0;
    for (const auto &r : camera.commands().requests()) n += r.header.u32Type == type ? 1 : 0;
    return n;
  };
  auto reboots = [&] {
    size_t n = 0;
    for (const auto &r : camera.onvif().requests()) n += r.body.find("SystemReboot") != std::string::npos ? 1 : 0;
    return n;
  };
  const size_t readdressed = cameraCommands(0x5001);
  const size_t rebooted = reboots();
  const size_t openings = Openings();

  // A server without the key takes the link: a plain sign-in under a new
  // nonce.
  cloud.script([](srvsim::Script &s) { s.keyless = true; });
  const int connection = cloud.connections();
  cloud.close_client();
  ASSERT_TRUE(SignedInOn(cloud, connection + 1)) << AllLogs(dir.path());
  // The lane's coded frames of both sessions as they went on the wire,
  // each under the nonce its header names.
  std::vector<Bytes> own;
  Bytes upload;
  for (const srvsim::Received &r : cloud.frames()) {
    if (!r.frame.des()) continue;
    own.push_back(srvsim::Encode(r.frame, key));
    if (r.frame.command() == 0x38) upload = own.back();
  }
  ASSERT_FALSE(upload.empty());

  auto withSerial = [](Bytes header, uint16_t serial) {
    header.resize(17);
    header[10] = static_cast<uint8_t>(serial);
    header[11] = static_cast<uint8_t>(serial >> 8);
    return header;
  };
  // Runs of 40 frames: one to five random blocks before a last block of
  // the lane's.
  std::mt19937 random(63);
  auto burst = [&] {
    Bytes out;
    for (uint16_t i = 1; i <= 40; ++i) {
      const Bytes &frame = own[random() % own.size()];
      const std::span<const uint8_t> blocks = srvsim::WireBody(frame);
      Bytes body;
      for (unsigned b = 0, n = 8 * (1 + random() % 5); b < n; ++b) body.push_back(static_cast<uint8_t>(random()));
      body.insert(body.end(), blocks.end() - 8, blocks.end());
      const Bytes wire = srvsim::Reframe(withSerial(frame, i), 0x21, body);
      out.insert(out.end(), wire.begin(), wire.end());
    }
    return out;
  };
  // The release order from the upload's blocks 1 ('7', the plate's rest,
  // the record type) and 4 (its last), three times under new serials.
  auto blocksOf = [](const Bytes &wire, std::initializer_list<size_t> picks) {
    const std::span<const uint8_t> body = srvsim::WireBody(wire);
    Bytes out;
    for (const size_t b : picks) out.insert(out.end(), body.begin() + 8 * b, body.begin() + 8 * b + 8);
    return out;
  };
  Bytes releases;
  for (uint16_t i = 0; i < 3; ++i) {
    const Bytes wire = srvsim::Reframe(withSerial(upload, 0x7000 + i), 0x21, blocksOf(upload, {1, 4}));
    releases.insert(releases.end(), wire.begin(), wire.end());
  }
  // A run of random frames drops the connection: the lane comes back and
  // signs in (plainly) again on a new one.
  auto dropped = [&](const Bytes &frames) { return DroppedAndBack(cloud, frames); };
  // A run of frames followed by a plain identify request: its answer shows
  // they were taken on the same connection.
  uint16_t marker = 0x7E00;
  auto taken = [&](const Bytes &frames) {
    const int before = cloud.connections();
    if (!cloud.inject(frames)) return false;
    srvsim::Frame identify;
    identify.type = 0x21;
    identify.serial = ++marker;
    identify.body = {0x20};
    if (!cloud.send_frame(identify)) return false;
    return Eventually(
               [&] {
                 for (const srvsim::Received &r : cloud.frames(0x20))
                   if (r.frame.serial == marker) return true;
                 return false;
               },
               30000) &&
           cloud.connections() == before;
  };
  // The splices first: three refused frames are borne.
  ASSERT_TRUE(taken(releases)) << AllLogs(dir.path());
  ASSERT_TRUE(dropped(burst())) << AllLogs(dir.path());
  ASSERT_TRUE(dropped(burst())) << AllLogs(dir.path());
  EXPECT_TRUE(Logged("coded frames refused within a minute, link dropped"));

  EXPECT_EQ(Openings(), openings) << "a forged order opened the barrier";
  EXPECT_EQ(cameraCommands(0x5001), readdressed) << "the camera was re-addressed";
  EXPECT_EQ(reboots(), rebooted) << "the camera was rebooted";
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(jux::test::ReadFile(files[i]), contents[i]) << files[i];
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "upgrade.conf")) << "an upgrade order was written";
  const std::string logs = AllLogs(dir.path());
  EXPECT_EQ(logs.find("Set Command="), std::string::npos) << "a parameter was set";
  EXPECT_TRUE(Logged("order 0x37 of 12 bytes dropped, the lane's own first block"));
  // The next heartbeat still reports the white list and the pass record.
  const size_t beats = cloud.frames(0x13).size();
  ASSERT_TRUE(cloud.wait_frames(0x13, beats + 1, 20000));
  const srvsim::Frame beat = cloud.frames(0x13).back().frame;
  EXPECT_EQ(srvsim::GetU16(beat.body.data() + 1), 1) << "the white list cleared";
  EXPECT_EQ(srvsim::GetU16(beat.body.data() + 5), 1) << "the pass records cleared";

  // The keyed server's own orders still run and are answered.
  cloud.script([](srvsim::Script &s) { s.keyless = false; });
  EXPECT_TRUE(sender.send(srvsim::DoorControlBody(plate, 1)).ok()) << AllLogs(dir.path());
  ASSERT_TRUE(Eventually([&] { return Openings() == openings + 1; }, 10000)) << AllLogs(dir.path());
  srvsim::ReleaseOrder release;
  release.plate = plate;
  release.channel = 2;
  srvsim::ReplyExpectation expect;
  expect.linkByte = 3;
  expect.deviceId = kDeviceId;
  EXPECT_TRUE(srvsim::SendReleaseOrder(cloud, srvsim::ReleaseOrderBody(release), 0x7F00, expect).ok())
      << AllLogs(dir.path());
  EXPECT_TRUE(Eventually([&] { return Openings() == openings + 2; }, 10000)) << AllLogs(dir.path());
}

}  // namespace
}  // namespace server_KeylessServerProgram_test
