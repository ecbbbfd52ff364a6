// How the day counts the pass records its servers acknowledged: each record
// once, a repeat after an acknowledgement the lane cannot have read (it
// never went out, or the connection fell silent after it) as resent after
// an outage, any other repeat (the lane had taken the acknowledgement and
// sent its heartbeat) as duplicated.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "LaneDay.h"

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace whole_RecordUploads_test {

inline namespace local {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const Clock::time_point t0 = Clock::now();

srvsim::UploadedPassRecord Record(const std::string &plate, uint32_t time) {
  srvsim::UploadedPassRecord r{};
  r.plate = plate;
  r.time = time;
  r.recordType = 2;
  return r;
}

// An acknowledged upload of the records on a connection at ms, the
// acknowledgement going out 1 ms later unless lost, and the lane's next
// frame on that connection at laneNextMs (< 0: none).
void Upload(day::ServerUploads &server, int connection, int ms, uint16_t serial,
            std::vector<srvsim::UploadedPassRecord> records, bool ackSent, int laneNextMs) {
  srvsim::PassRecordUpload u;
  u.serial = serial;
  u.records = std::move(records);
  u.acknowledged = true;
  u.connection = connection;
  u.at = t0 + milliseconds(ms);
  server.uploads.push_back(u);
  if (ackSent) {
    srvsim::Received ack;
    ack.frame.type = 0x31;
    ack.frame.serial = serial;
    ack.frame.body = {0x38, 1, 0};
    ack.at = t0 + milliseconds(ms + 1);
    ack.connection = connection;
    server.sent.push_back(ack);
  }
  if (laneNextMs >= 0) {
    srvsim::Received beat;
    beat.frame.type = 0x01;
    beat.frame.body = {0x13};
    beat.at = t0 + milliseconds(laneNextMs);
    beat.connection = connection;
    server.received.push_back(beat);
  }
}

TEST(RecordUploads, RepeatsAreResentAfterAnOutageOnlyWhenTheLaneCannotHaveReadTheAcknowledgement) {
  const auto a = Record("A1", 1700000000u), b = Record("B1", 1700000001u);
  struct Case {
    const char *name;
    std::function<void(day::ServerUploads &cloud, day::ServerUploads &front)> uploads;
    int distinct, resent, duplicated;
  };
  const Case cases[] = {
      {"each once", [&](auto &, auto &front) {
         Upload(front, 1, 0, 7, {a}, true, 5);
         Upload(front, 1, 100, 9, {b}, true, 105);
       }, 2, 0, 0},
      {"the connection fell silent after the acknowledgement, resent on the next one",
       [&](auto &, auto &front) {
         Upload(front, 1, 0, 7, {a, b}, true, -1);
         Upload(front, 2, 3000, 7, {a, b}, true, 3005);
       }, 2, 2, 0},
      {"the acknowledgement never went out", [&](auto &, auto &front) {
         Upload(front, 1, 0, 7, {a}, false, 50);
         Upload(front, 2, 3000, 7, {a}, true, 3005);
       }, 1, 1, 0},
      {"taken (the heartbeat followed), sent again on the same connection", [&](auto &, auto &front) {
         Upload(front, 1, 0, 7, {a}, true, 5);
         Upload(front, 1, 200, 9, {a}, true, 205);
       }, 1, 0, 1},
      {"taken by the cloud, sent again by the front link", [&](auto &cloud, auto &front) {
         Upload(cloud, 1, 0, 3, {a, b}, true, 5);
         Upload(front, 1, 2, 11, {b}, true, 8);
       }, 2, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    day::ServerUploads cloud, front;
    c.uploads(cloud, front);
    const day::RecordUploads r = day::RecordUploadsOf({cloud, front});
    EXPECT_EQ(static_cast<int>(r.distinct.size()), c.distinct);
    EXPECT_EQ(r.resent, c.resent);
    EXPECT_EQ(r.duplicated, c.duplicated);
  }
  // Each record once, in the order of its first acknowledgement.
  day::ServerUploads cloud, front;
  Upload(front, 1, 10, 7, {b}, true, -1);
  Upload(cloud, 1, 0, 3, {a}, true, 5);
  Upload(front, 2, 3000, 7, {b}, true, 3005);
  const day::RecordUploads r = day::RecordUploadsOf({cloud, front});
  ASSERT_EQ(r.distinct.size(), 2u);
  EXPECT_EQ(r.distinct[0].plate, "A1");
  EXPECT_EQ(r.distinct[1].plate, "B1");
}

}  // namespace
}  // namespace whole_RecordUploads_test
