// Device commands against the camera stand-in: capture, voice clips, device
// id, user data, input levels, the offline-state query, the trigger that
// waits for its plate, and the feature comparison.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "OffLineService.h"
#include "Payloads.h"
#include "dez_more_support.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace camera_dez_device_test {

inline namespace local {

using camsim::ReplyMode;

class Device : public camtest::CameraFixture {};

TEST_F(Device, CaptureReadsThePictureUpToTheBuffer) {
  open("127.0.6.20");
  std::vector<uint8_t> picture(20000);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 13 + 1);
  device().set_picture(picture);
  struct Case {
    int capacity;
    int expected_length;
  };
  // Capacities above, equal to, below and at zero against the 20000-byte picture: the expected
  // length is the smaller of capacity and picture size, so 1000 gives 1000 and 0 gives 0.
  for (const Case c : {Case{30000, 20000}, Case{20000, 20000}, Case{1000, 1000}, Case{0, 0}}) {
    // Sixteen 0xEE guard bytes sit past the capacity, so any write beyond it changes the byte
    // checked at index capacity.
    std::vector<unsigned char> buffer(static_cast<size_t>(c.capacity) + 16, 0xEE);
    // Starts at -1 so a call that never writes the length fails the assertion rather than passing
    // by chance.
    int length = -1;
    EXPECT_EQ(DEZ_EZEDER_Capture(handle_, buffer.data(), c.capacity, &length), 1) << c.capacity;
    ASSERT_EQ(length, c.expected_length) << c.capacity;
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + length, picture.begin())) << c.capacity;
    // Nothing past the caller's capacity is touched.
    EXPECT_EQ(buffer[static_cast<size_t>(c.capacity)], 0xEE) << c.capacity;
  }
  // Requests from all four captures are collected, but only the first one's type and header size
  // are checked.
  const auto requests = take_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header.u32Type, 0x1033u);
  EXPECT_EQ(requests[0].header.u32Size, 32u);

  std::vector<unsigned char> buffer(100);
  int length = 0;
  // The wrong-type reply stays set for the rest of the test; the capture that sees it must return
  // 0.
  sim_->commands().set_reply(0x1033, ReplyMode::kWrongType);
  EXPECT_EQ(DEZ_EZEDER_Capture(handle_, buffer.data(), 100, &length), 0);
  // A null buffer and handle 0 are refused as well.
  EXPECT_EQ(DEZ_EZEDER_Capture(handle_, nullptr, 100, &length), 0);
  EXPECT_EQ(DEZ_EZEDER_Capture(0, buffer.data(), 100, &length), 0);
}

TEST_F(Device, BroadcastSendsTheClipNameInA256BytePayload) {
  open("127.0.6.21");
  struct Case {
    int16_t index;
    const char *name;  // null: refused without a connection
  };
  // Index 11 gives "100.g711a" and some indexes map to named clips, while 76, -1 and -32768 are
  // refused without any request reaching the camera.
  const Case cases[] = {{0, "0.g711a"},         {10, "10.g711a"},     {11, "100.g711a"},
                        {20, "welcome.g711a"},  {47, "lessmey.g711a"}, {68, "takecard.g711a"},
                        {69, "69.g711a"},       {75, "75.g711a"},     {76, nullptr},
                        {-1, nullptr},          {-32768, nullptr}};
  for (const Case &c : cases) {
    // Drains earlier requests so that only this call's request is counted.
    take_requests();
    EXPECT_EQ(DEZ_EZEDER_Broadcast(handle_, c.index), c.name != nullptr ? 1 : 0) << c.index;
    const auto requests = take_requests();
    if (c.name == nullptr) {
      EXPECT_TRUE(requests.empty()) << c.index;
      continue;
    }
    ASSERT_EQ(requests.size(), 1u) << c.index;
    EXPECT_EQ(requests[0].header.u32Type, 0x1039u);
    ASSERT_EQ(requests[0].payload.size(), 256u);
    // The expected payload is the clip name zero-padded to exactly 256 bytes, with no other bytes
    // set.
    std::vector<uint8_t> expected(256, 0);
    memcpy(expected.data(), c.name, strlen(c.name));
    EXPECT_EQ(requests[0].payload, expected) << c.index;
  }
  // A reply of the wrong size turns an otherwise good broadcast into a 0 result.
  sim_->commands().set_reply(0x1039, ReplyMode::kWrongSize);
  EXPECT_EQ(DEZ_EZEDER_Broadcast(handle_, 20), 0);
}

TEST_F(Device, BroadcastByNameCutsTheNameAndNumbersAGroup) {
  open("127.0.6.22");
  EXPECT_EQ(DEZ_EZEDER_Broadcast_ByName(handle_, "park.g711a"), 1);
  // 200 bytes is longer than the 127 name bytes the payload takes.
  const std::string long_name(200, 'n');
  EXPECT_EQ(DEZ_EZEDER_Broadcast_ByName(handle_, long_name.c_str()), 1);
  // A null name is refused and sends nothing, so only two requests are expected.
  EXPECT_EQ(DEZ_EZEDER_Broadcast_ByName(handle_, nullptr), 0);
  auto requests = take_requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<uint8_t> expected(256, 0);
  memcpy(expected.data(), "park.g711a", 10);
  // A single named clip carries 1 in the word at byte 128.
  expected[128] = 1;
  EXPECT_EQ(requests[0].payload, expected);
  // 127 name bytes, then the terminator: the name never runs into the word
  // at 128.
  expected.assign(256, 0);
  memset(expected.data(), 'n', 127);
  expected[128] = 1;
  EXPECT_EQ(requests[1].payload, expected);

  // Names are split on semicolons, commas, newlines, tabs and spaces, with empty entries skipped;
  // the four names left are numbered 1 to 4 in order.
  EXPECT_EQ(DEZ_EZEDER_BroadcastGroup_ByName(handle_, "welcome.g711a; park.g711a,,\n1.g711a\t 2.g711a;"), 1);
  // The device's clip list still holds the two single broadcasts from above, so the group starts
  // at index 2.
  const auto clips = device().clips();
  ASSERT_EQ(clips.size(), 6u);
  const std::vector<std::pair<std::string, uint32_t>> group = {
      {"welcome.g711a", 1}, {"park.g711a", 2}, {"1.g711a", 3}, {"2.g711a", 4}};
  for (size_t i = 0; i < group.size(); ++i) {
    EXPECT_EQ(clips[2 + i].name, group[i].first);
    EXPECT_EQ(clips[2 + i].position, group[i].second);
    EXPECT_EQ(clips[2 + i].payload_size, 256u);
  }
  // Clears the group's requests so the check below sees only the next two calls.
  take_requests();
  EXPECT_EQ(DEZ_EZEDER_BroadcastGroup_ByName(handle_, nullptr), 0);
  // A list made only of separators still returns 1 but sends no request; the null list before it
  // sends none either.
  EXPECT_EQ(DEZ_EZEDER_BroadcastGroup_ByName(handle_, " ;, "), 1);
  EXPECT_TRUE(take_requests().empty());
}

TEST_F(Device, DeviceIdOrTheCameraAddress) {
  open("127.0.6.23");
  // kDevIdSize is the size of the caller's id buffer; the 63-byte cut below leaves room for the
  // terminator.
  char id[kDevIdSize];
  device().set_device_id("DZ-2024-000042");
  EXPECT_EQ(DEZ_EZEDER_GetDevID(handle_, id), 1);
  EXPECT_STREQ(id, "DZ-2024-000042");
  const auto requests = take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header.u32Type, 0x5093u);

  // An id filling the whole field is cut to 63 bytes and terminated.
  device().set_device_id(std::string(64, 'D'));
  EXPECT_EQ(DEZ_EZEDER_GetDevID(handle_, id), 1);
  EXPECT_EQ(std::string(id), std::string(63, 'D'));

  // With a reply of the wrong size the call still succeeds, but it writes the camera's address in
  // place of the id.
  sim_->commands().set_reply(0x5093, ReplyMode::kWrongSize);
  EXPECT_EQ(DEZ_EZEDER_GetDevID(handle_, id), 1);
  EXPECT_STREQ(id, "127.0.6.23");
  // A null id buffer or handle 0 is refused.
  EXPECT_EQ(DEZ_EZEDER_GetDevID(handle_, nullptr), 0);
  EXPECT_EQ(DEZ_EZEDER_GetDevID(0, id), 0);

  // Nothing listens: the address, without waiting out the reply wait.
  sim_->stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DEZ_EZEDER_GetDevID(handle_, id), 1);
  EXPECT_STREQ(id, "127.0.6.23");
  // Three seconds bounds the call, so a refused connection must not wait out the reply time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(Device, SilentCameraGivesTheAddressAfterTheLongerWait) {
  open("127.0.6.24");
  // The silent mode makes the camera send no reply to the id request, so the client waits out its
  // full reply time.
  sim_->commands().set_reply(0x5093, ReplyMode::kSilent);
  char id[kDevIdSize];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DEZ_EZEDER_GetDevID(handle_, id), 1);
  EXPECT_STREQ(id, "127.0.6.24");
  // The id waits 3 s for its reply, not the plain 1 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
}

TEST_F(Device, UserDataTravelsWithoutTerminatorAndComesBackBounded) {
  open("127.0.6.25");
  EXPECT_EQ(DEZ_EZEDER_WriteUserData(handle_, "lane 3 west"), 1);
  const auto requests = take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header.u32Type, 0x5099u);
  // The payload is exactly the string's bytes, with no terminator.
  EXPECT_EQ(std::string(requests[0].payload.begin(), requests[0].payload.end()), "lane 3 west");
  EXPECT_EQ(device().user_data(), "lane 3 west");

  struct Case {
    int capacity;
    const char *expected;
  };
  // The result holds at most capacity - 1 characters plus a terminator: 12 fits all 11, 5 gives
  // "lane", and 1 gives an empty string.
  for (const Case c : {Case{64, "lane 3 west"}, Case{12, "lane 3 west"}, Case{5, "lane"}, Case{1, ""}}) {
    // Eight '#' guard bytes show whether anything is written at or past the capacity.
    std::vector<char> out(static_cast<size_t>(c.capacity) + 8, '#');
    EXPECT_EQ(DEZ_EZEDER_ReadUserData(handle_, out.data(), c.capacity), 1) << c.capacity;
    EXPECT_STREQ(out.data(), c.expected) << c.capacity;
    EXPECT_EQ(out[static_cast<size_t>(c.capacity)], '#') << c.capacity;
  }
  char out[16];
  EXPECT_EQ(DEZ_EZEDER_WriteUserData(handle_, nullptr), 0);
  // A capacity of 0 is refused, since not even a terminator fits.
  EXPECT_EQ(DEZ_EZEDER_ReadUserData(handle_, out, 0), 0);
  sim_->commands().set_reply(0x5099, ReplyMode::kWrongSize);
  EXPECT_EQ(DEZ_EZEDER_WriteUserData(handle_, "x"), 0);
  // The read's own reply type is broken here, apart from the write's; on failure out, left unset
  // until now, must still be an empty string.
  sim_->commands().set_reply(0x5101, ReplyMode::kWrongType);
  EXPECT_EQ(DEZ_EZEDER_ReadUserData(handle_, out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

TEST_F(Device, InputLevelComesFromTheBoundedReplyBody) {
  open("127.0.6.26");
  // Forty bytes, longer than 16, with byte 2 set to 1 so input 2 reads a level different from its
  // neighbours.
  std::vector<uint8_t> long_body(40, 7);
  long_body[2] = 1;
  struct Case {
    const char *name;
    std::vector<uint8_t> body;
    int input;
    int expected;  // the result word (the stand-in answers 9) or 0
    int level;
  };
  // The level is the body byte at the input's index; a body too short for that byte, an empty
  // body, or an input outside 0..3 gives 0 and leaves level at -1.
  const std::vector<Case> cases = {
      {"input 0", {1, 0, 1, 0}, 0, 9, 1},
      {"input 1", {1, 0, 1, 0}, 1, 9, 0},
      {"input 3", {1, 0, 1, 1}, 3, 9, 1},
      {"body over 16 bytes", long_body, 2, 9, 1},
      {"body without the input's byte", {1, 0}, 3, 0, -1},
      {"empty body", {}, 0, 0, -1},
      {"input 4", {1, 1, 1, 1, 1}, 4, 0, -1},
      {"input -1", {1, 1, 1, 1}, -1, 0, -1},
  };
  for (const Case &c : cases) {
    device().set_io_body(c.body);
    // Set again on every pass so that each call answers with the result word 9, which a successful
    // call returns.
    sim_->commands().set_default_reply(ReplyMode::kRight, 9);
    take_requests();
    int level = -1;
    EXPECT_EQ(DEZ_EZEDER_GetIOState(handle_, c.input, &level, nullptr), c.expected) << c.name;
    EXPECT_EQ(level, c.level) << c.name;
    // Inputs out of range are refused before any request is sent.
    if (c.input < 0 || c.input > 3) {
      EXPECT_TRUE(take_requests().empty()) << c.name;
    }
  }
  int level = -1;
  // A reply of the wrong type gives 0, and a null level pointer is refused as well.
  sim_->commands().set_reply(0x1045, ReplyMode::kWrongType);
  EXPECT_EQ(DEZ_EZEDER_GetIOState(handle_, 0, &level, nullptr), 0);
  EXPECT_EQ(DEZ_EZEDER_GetIOState(handle_, 0, nullptr, nullptr), 0);
}

TEST_F(Device, OffLineStateIsAskedOnTheEventPort) {
  // The query's own connection next to the event channel's.
  camsim::OffLineService port("127.0.6.27");
  ASSERT_TRUE(port.start());
  handle_ = DEZ_EZEDER_Open("127.0.6.27", nullptr, nullptr);
  ASSERT_NE(handle_, 0);
  // The state word set here is what the query must return unchanged.
  port.set_state(0x00012345);
  EXPECT_EQ(DEZ_EZEDER_OffLineState(handle_), 0x12345);
  const auto queries = port.queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].type, 0x1057u);
  EXPECT_EQ(queries[0].size, 32u);  // although the 132-byte body follows
  // The expected 132-byte body is all zero except byte 0, which holds the body's own length 132,
  // and byte 4, which holds 3.
  std::vector<uint8_t> body(132, 0);
  body[0] = 132;
  body[4] = 3;
  EXPECT_EQ(queries[0].body, body);
  // Handle 0 gives 0.
  EXPECT_EQ(DEZ_EZEDER_OffLineState(0), 0);
  port.stop();
  // With the query listener stopped, the call gives 0, the same value as the other failures.
  EXPECT_EQ(DEZ_EZEDER_OffLineState(handle_), 0);
}

TEST_F(Device, DefaultParamAnswersTheCameraWord) {
  open("127.0.6.28");
  // The camera answers with the word 4, which the call returns unchanged; a reply of the wrong
  // size gives 0.
  sim_->commands().set_reply(0x5029, ReplyMode::kRight, 4);
  EXPECT_EQ(DEZ_EZEDER_DefaultParam(handle_), 4);
  sim_->commands().set_reply(0x5029, ReplyMode::kWrongSize);
  EXPECT_EQ(DEZ_EZEDER_DefaultParam(handle_), 0);
}

class Trigger : public camtest::CameraFixture {
 protected:
  // Runs the trigger with wait and answers its request with the plate
  // result.
  int trigger_with(const std::vector<uint8_t> *result, int capacity) {
    // Makes the camera reply to the trigger request, so that the client goes on to wait for a
    // plate.
    device().answer_trigger(true);
    // Results come over the event channel, so that channel must be connected before the trigger
    // starts.
    EXPECT_TRUE(camtest::eventually([&] { return sim_->events().connected(); }, 5000));
    take_requests();
    int rc = -1;
    std::atomic<bool> done{false};
    // The trigger blocks until a result arrives, so it runs on its own thread while this one sends
    // the result.
    std::thread t([&] {
      rc = DEZ_EZEDER_Trigger(handle_, plate_, colour_, picture_.data(), capacity, &length_);
      done = true;
    });
    // Waits until the trigger request has reached the camera before any result is sent.
    EXPECT_TRUE(sim_->commands().wait_requests(1, 5000));
    // The client waits for a result only once the trigger's reply is in:
    // the camera repeats its result until the trigger has taken one.
    while (result != nullptr && !done) {
      // Sent again roughly every 200 ms until the trigger returns; with a null result no result is
      // sent, and join waits out the client's own timeout.
      sim_->events().send_plain(0x2002, *result);
      camtest::eventually([&] { return done.load(); }, 200);
    }
    t.join();
    return rc;
  }
  // Both start as "x" so a test can see that the client cleared them to empty strings.
  char plate_[16] = "x";
  char colour_[32] = "x";
  // 2 MiB of 0xEE, so bytes past a copy stay recognisable.
  std::vector<unsigned char> picture_ = std::vector<unsigned char>(2 << 20, 0xEE);
  int length_ = -1;
};

TEST_F(Trigger, DeliversThePlateAndThePicture) {
  open("127.0.6.30");
  auto fields = camsim::sample_plate(camtest::gbk("京A12345"), camtest::gbk("蓝色"));
  fields.picture = camtest::pattern(5000, 3);
  const std::vector<uint8_t> payload = camsim::plate_result_payload(fields);
  EXPECT_EQ(trigger_with(&payload, 100000), 1);
  EXPECT_EQ(std::string(plate_), camtest::gbk("京A12345"));
  EXPECT_EQ(std::string(colour_), camtest::gbk("蓝色"));
  ASSERT_EQ(length_, 5000);
  EXPECT_TRUE(std::equal(picture_.begin(), picture_.begin() + 5000, fields.picture.begin()));
  // The first request after the drain in trigger_with is the trigger itself.
  EXPECT_EQ(take_requests().at(0).header.u32Type, 0x1005u);

  // A smaller buffer takes the start of the picture.
  EXPECT_EQ(trigger_with(&payload, 1000), 1);
  EXPECT_EQ(length_, 1000);
  // The first run copied 5000 bytes, so an unchanged byte at 1000 shows the second run copied only
  // 1000.
  EXPECT_EQ(picture_[1000], fields.picture[1000]);  // left from the first run
}

TEST_F(Trigger, ResultWithoutPlateReadsAsNoPlateVehicle) {
  open("127.0.6.31");
  auto fields = camsim::sample_plate(camtest::gbk("京A12345"), camtest::gbk("蓝色"));
  // Clearing the plate flag must give the no-plate text, an empty colour and a length of 0 even
  // with room for 100 bytes.
  fields.fixed.s32PlatePresent = 0;
  const std::vector<uint8_t> payload = camsim::plate_result_payload(fields);
  EXPECT_EQ(trigger_with(&payload, 100), 1);
  EXPECT_EQ(std::string(plate_), camtest::gbk("无牌车"));
  EXPECT_STREQ(colour_, "");
  EXPECT_EQ(length_, 0);
}

TEST_F(Trigger, PictureLengthIsClampedToTheBytesCopied) {
  open("127.0.6.32");
  auto fields = camsim::sample_plate(camtest::gbk("京A12345"), camtest::gbk("蓝色"));
  fields.picture = camtest::pattern((1 << 20) + 1000, 5);  // more than the result area holds
  const std::vector<uint8_t> payload = camsim::plate_result_payload(fields);
  EXPECT_EQ(trigger_with(&payload, 2 << 20), 1);
  // The length is the 1048576 bytes actually copied, not the picture's 1049576, and the byte right
  // after them stays 0xEE.
  ASSERT_EQ(length_, 1 << 20);
  EXPECT_TRUE(std::equal(picture_.begin(), picture_.begin() + length_, fields.picture.begin()));
  EXPECT_EQ(picture_[1 << 20], 0xEE);
}

TEST_F(Trigger, RefusalsAndAMissingReply) {
  open("127.0.6.33");
  int length = 0;
  // A null picture buffer is refused, but plate and colour are already cleared from "x" to empty.
  EXPECT_EQ(DEZ_EZEDER_Trigger(handle_, plate_, colour_, nullptr, 10, &length), 0);
  EXPECT_STREQ(plate_, "");
  EXPECT_STREQ(colour_, "");
  EXPECT_EQ(DEZ_EZEDER_Trigger(0, plate_, colour_, picture_.data(), 10, &length), 0);
  // The camera does not answer the trigger: no wait for a plate.
  const auto start = std::chrono::steady_clock::now();
  // answer_trigger is never called in this test, so the camera leaves the trigger unanswered and
  // the call must fail well within 3 s.
  EXPECT_EQ(DEZ_EZEDER_Trigger(handle_, plate_, colour_, picture_.data(), 10, &length), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(Trigger, NoPlateResultGivesUpAfterNineSeconds) {
  open("127.0.6.34");
  const auto start = std::chrono::steady_clock::now();
  // No result is ever sent; 8900 ms leaves a margin below the nine-second limit.
  EXPECT_EQ(trigger_with(nullptr, 100), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(8900));
  EXPECT_STREQ(plate_, "");
  EXPECT_STREQ(colour_, "");
}

TEST(CompareFeat, FirstEqualIdentifierPairGivesTheMeanScore) {
  // Builds a 20-float feature: ten identifiers followed by ten scores.
  auto vec = [](std::vector<float> ids, std::vector<float> scores) {
    ids.insert(ids.end(), scores.begin(), scores.end());
    return ids;
  };
  const std::vector<float> scores_a = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  const std::vector<float> scores_b = {20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
  struct Case {
    const char *name;
    std::vector<float> ids_a, ids_b;
    float expected;
  };
  // The first a identifier, in a's order, equal as an integer to any b identifier gives the mean
  // of the two scores: a1 = b0 = 2 gives (11 + 20) / 2 = 15.5, although a2 = b1 = 3 also matches;
  // 7.9 and 7.1 match as 7; NaN matches nothing, and no match gives 0.
  const std::vector<Case> cases = {
      {"no pair", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 0.0f},
      {"a0 with b3", {5, 2, 3, 4, 1, 6, 7, 8, 9, 10}, {11, 12, 13, 5, 15, 16, 17, 18, 19, 20}, (10 + 23) / 2.0f},
      // a's order first: a1 meets b0 before a2 meets b... (a1 = 2 = b0).
      {"a's order decides", {0, 2, 3, 40, 41, 42, 43, 44, 45, 46}, {2, 3, 50, 51, 52, 53, 54, 55, 56, 57}, (11 + 20) / 2.0f},
      {"truncated to integers", {7.9f, 100, 101, 102, 103, 104, 105, 106, 107, 108}, {200, 7.1f, 201, 202, 203, 204, 205, 206, 207, 208}, (10 + 21) / 2.0f},
      {"NaN never matches", {NAN, 100, 101, 102, 103, 104, 105, 106, 107, 108}, {NAN, 200, 201, 202, 203, 204, 205, 206, 207, 208}, 0.0f},
  };
  for (const Case &c : cases) {
    const auto a = vec(c.ids_a, scores_a);
    const auto b = vec(c.ids_b, scores_b);
    EXPECT_FLOAT_EQ(DEZ_EZEDER_VBR_CompareFeat(a.data(), 20, b.data(), 20), c.expected) << c.name;
  }
  const auto a = vec(cases[1].ids_a, scores_a);
  const auto b = vec(cases[1].ids_b, scores_b);
  // Any length other than 20 on either side, and a null feature, give 0.
  EXPECT_EQ(DEZ_EZEDER_VBR_CompareFeat(a.data(), 20, b.data(), 19), 0.0f);
  EXPECT_EQ(DEZ_EZEDER_VBR_CompareFeat(a.data(), 21, b.data(), 20), 0.0f);
  EXPECT_EQ(DEZ_EZEDER_VBR_CompareFeat(nullptr, 20, b.data(), 20), 0.0f);
}

}  // namespace
}  // namespace camera_dez_device_test
