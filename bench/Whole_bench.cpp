// The whole lane through the real programs, side by side in one run:
//   - plate event -> barrier-opening command: the time from the camera
//     stand-in sending a plate result to the lane controller's open command
//     arriving at the stand-in (median and p99 as counters), for a
//     white-listed plate (and to the opening's first board frame) and for a
//     temporary plate the server grants;
//   - idle CPU (percent of one core) and resident memory of WUV80XN and
//     wuva_image over 10 s with both server links up;
//   - the record upload rate: pass records waiting on the device, uploaded
//     to the server stand-in once the link is up (records per second);
//   - the picture upload rate: captures waiting on the card, put into the
//     object-storage stand-in once the service runs (pictures per second).
// Each program runs in a network namespace of its own: run as root (or
// inside `unshare -rn`):
//   build/release/bench/Whole_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "JuxTestSupport.h"
#include "LaneDay.h"
#include "Payloads.h"
#include "Stations.h"
#include "evtp.h"
#include "AuthorizationReplies.h"
#include "ServerSimRequests.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using jux::bench::Ms;
using jux::bench::Percentile;

std::string PlateGbk(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "粤B%05d", n);
  return day::Gbk(text);
}

size_t Opens(rig::LaneStation &lane) {
  size_t n = 0;
  for (const auto &b : lane.Barrier()) n += b == "open";
  return n;
}

// An entrance without loops: a plate alone is a vehicle at the barrier.
struct Entrance {
  jux::test::TempDir dir;
  std::unique_ptr<rig::LaneStation> lane;
  std::string error;

  bool Start(const std::vector<std::string> &whiteList, const std::string &dynamic) {
    rig::LaneOptions o;
    o.dir = dir.path();
    o.binaryDir = JUX_BINARY_DIR;
    o.ownNamespace = true;
    lane = std::make_unique<rig::LaneStation>(o);
    if (!lane->ok()) {
      error = lane->error();
      return false;
    }
    lane->WriteDeviceId();
    if (!whiteList.empty() && !rig::SeedWhiteList(dir.path(), whiteList)) {
      error = "white list not written";
      return false;
    }
    if (!lane->StartCamera(5000) || !lane->StartServers()) {
      error = "stand-ins could not listen";
      return false;
    }
    for (srvsim::ServerSim *s : {&lane->cloud(), &lane->front()}) s->script([](srvsim::Script &x) { x.runningMode = 1; });
    lane->WriteStatic(lane->ServerLines());
    lane->WriteDynamic("ExistFlag_Ethernet=1\nParaBusiness_RoadWayType=1\n" + dynamic);
    lane->StartProgram();
    if (!lane->WaitBoardReady(30000) || !lane->cloud().wait_frames(0x13, 1, 30000)) {
      error = "the lane controller did not come up";
      return false;
    }
    return true;
  }
};

// Plate -> open latencies of `count` plates, each pushed once the lane is
// idle again; false when a plate opened nothing within 5 s.
// With boardMs, also the time to the opening's first board frame.
bool MeasureOpenings(rig::LaneStation &lane, int first, int count, std::vector<double> *ms,
                     std::vector<double> *boardMs = nullptr) {
  for (int i = 0; i < count; ++i) {
    const size_t before = Opens(lane);
    const size_t boardBefore = boardMs != nullptr ? lane.Board().size() : 0;
    bool boardSeen = boardMs == nullptr;
    const auto sent = Clock::now();
    if (!lane.PushPlate(PlateGbk(first + i), day::Gbk("蓝色"))) return false;
    while (Opens(lane) == before) {
      if (!boardSeen && lane.Board().size() > boardBefore) {
        boardMs->push_back(Ms(Clock::now() - sent));
        boardSeen = true;
      }
      if (Clock::now() - sent > 5s) return false;
      std::this_thread::sleep_for(200us);
    }
    ms->push_back(Ms(Clock::now() - sent));
    if (!boardSeen) boardMs->push_back(ms->back());  // the frame came with the barrier
    // The lane finishes the vehicle (pass stored, back to idle).
    std::this_thread::sleep_for(300ms);
    lane.camera().commands().clear_requests();
  }
  return true;
}

void ReportLatencies(benchmark::State &state, const std::vector<double> &ms) {
  state.counters["median_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["plates"] = static_cast<double>(ms.size());
}

void BM_PlateToOpen_WhiteListed(benchmark::State &state) {
  constexpr int kPlates = 60;
  std::vector<std::string> listed;
  for (int i = 0; i < kPlates; ++i) listed.push_back(PlateGbk(i));
  Entrance e;
  if (!e.Start(listed, "ParaBusiness_TempVehicleInMode=0\n")) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  std::vector<double> ms, boardMs;
  for (auto _ : state) {
    if (!MeasureOpenings(*e.lane, 0, kPlates, &ms, &boardMs)) {
      state.SkipWithError("a white-listed plate opened nothing (entrance decision missing?)");
      return;
    }
  }
  ReportLatencies(state, ms);
  state.counters["board_median_ms"] = Percentile(boardMs, 0.5);
  state.counters["board_p99_ms"] = Percentile(boardMs, 0.99);
}
BENCHMARK(BM_PlateToOpen_WhiteListed)->Iterations(1)->Unit(benchmark::kSecond);

// A temporary plate the lane asks the server about (0x33, mode 3); the
// server stand-in grants each at once (result 36).
void BM_PlateToOpen_GrantedByServer(benchmark::State &state) {
  constexpr int kPlates = 60;
  Entrance e;
  if (!e.Start({}, "ParaBusiness_TempVehicleInMode=3\n")) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  srvsim::AuthorizationReplies grants;
  grants.Install(e.lane->cloud());
  grants.Install(e.lane->front());
  for (int i = 0; i < 4 * kPlates; ++i) {
    srvsim::AuthorizationAnswer a;
    a.result = 36;
    a.reason = 55;
    grants.Push(0x33, a);
  }
  std::vector<double> ms;
  for (auto _ : state) {
    if (!MeasureOpenings(*e.lane, 1000, kPlates, &ms)) {
      state.SkipWithError("a granted plate opened nothing");
      return;
    }
  }
  ReportLatencies(state, ms);
}
BENCHMARK(BM_PlateToOpen_GrantedByServer)->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleCpuAndMemory(benchmark::State &state) {
  jux::test::TempDir work;
  day::DayOptions o;
  o.work = work.path();
  o.binaryDir = JUX_BINARY_DIR;
  o.echo = false;
  day::Day d(o);
  std::string error;
  if (!d.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  day::Site &site = d.entrance();
  rig::Process &lane = *site.lane->program();
  rig::Process &image = *site.image->program();
  std::this_thread::sleep_for(2s);  // past the start-up
  double laneCpu = 0, imageCpu = 0, seconds = 0;
  for (auto _ : state) {
    const double l0 = lane.CpuSeconds(), i0 = image.CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(10s);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    laneCpu = lane.CpuSeconds() - l0;
    imageCpu = image.CpuSeconds() - i0;
  }
  state.counters["WUV80XN_cpu_pct"] = 100.0 * laneCpu / seconds;
  state.counters["WUV80XN_rss_KiB"] = static_cast<double>(lane.RssKiB());
  state.counters["wuva_image_cpu_pct"] = 100.0 * imageCpu / seconds;
  state.counters["wuva_image_rss_KiB"] = static_cast<double>(image.RssKiB());
}
BENCHMARK(BM_IdleCpuAndMemory)->Iterations(1)->Unit(benchmark::kSecond);

// Pass records that waited on the device (the servers were away) go up
// once the lane controller starts with its links: records per second from
// its start to the last acknowledgement.
void BM_RecordUploadRate(benchmark::State &state) {
  if (!day::Day::UploadsBuilt()) {
    state.SkipWithError("the server stand-in takes no uploads yet");
    return;
  }
  constexpr int kRecords = 600;
  jux::test::TempDir dir;
  rig::LaneOptions o;
  o.dir = dir.path();
  o.binaryDir = JUX_BINARY_DIR;
  o.ownNamespace = true;
  rig::LaneStation lane(o);
  std::vector<std::string> plates;
  for (int i = 0; i < kRecords; ++i) plates.push_back(PlateGbk(i));
  if (!lane.ok() || !rig::SeedPassRecords(dir.path(), plates, 600000000) || !lane.StartCamera(5000) ||
      !lane.StartServers()) {
    state.SkipWithError(lane.ok() ? "records or stand-ins not ready" : lane.error().c_str());
    return;
  }
  lane.WriteDeviceId();
  lane.WriteStatic(lane.ServerLines());
  lane.WriteDynamic("ExistFlag_Ethernet=1\n");
  for (srvsim::ServerSim *s : {&lane.cloud(), &lane.front()}) s->script([](srvsim::Script &x) { x.runningMode = 1; });
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    lane.StartProgram();
    auto acknowledged = [&] {
      return lane.cloud().acknowledged_pass_records().size() + lane.front().acknowledged_pass_records().size();
    };
    if (!rig::Eventually([&] { return acknowledged() >= static_cast<size_t>(kRecords); }, 300000)) {
      state.SkipWithError("not every record was acknowledged");
      return;
    }
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["records_per_s"] = kRecords / seconds;
}
BENCHMARK(BM_RecordUploadRate)->Iterations(1)->Unit(benchmark::kSecond);

// Captures that waited on the card (the storage was away) go up when the
// service starts again: pictures per second from its start to the last one.
void BM_PictureUploadRate(benchmark::State &state) {
  constexpr int kPictures = 100;
  jux::test::TempDir dir;
  rig::ImageOptions o;
  o.dir = dir.path();
  o.binaryDir = JUX_BINARY_DIR;
  o.ownNamespace = true;
  o.cloudAddress = o.storageAddress = "127.0.0.1";
  rig::ImageStation image(o);
  if (!image.ok() || !image.StartCamera(5000) || !image.StartCloud()) {
    state.SkipWithError(image.ok() ? "stand-ins could not listen" : image.error().c_str());
    return;
  }
  {
    rig::InNamespace in(image.ns());
    image.storage().stop();
  }
  image.WriteConf(std::string("7E=") + rig::kRigDeviceId + "\n7F=Dev1Key8\n41=3\n" + image.CloudLines() +
                  "44=T1\n45=C1\n");
  image.CreateCameraLog();
  image.StartProgram();
  if (!image.WaitReady(10000)) {
    state.SkipWithError("the image service did not start");
    return;
  }
  const std::string jpeg(200 * 1024, '\x5a');
  const std::time_t base = std::time(nullptr) - kPictures;
  for (int i = 0; i < kPictures; ++i) {
    camsim::PlateResultFields plate = camsim::sample_plate(PlateGbk(i), day::Gbk("蓝色"));
    std::tm tm{};
    const std::time_t when = base + i;
    ::localtime_r(&when, &tm);
    camsim::set_camera_time(plate.fixed.au16CaptureTime, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                            tm.tm_min, tm.tm_sec);
    plate.picture.assign(jpeg.begin(), jpeg.end());
    const int before = image.PlatesHandled();
    image.camera().events().send_plain(kEvtpPlateResult, camsim::plate_result_payload(plate));
    rig::Eventually([&] { return image.PlatesHandled() > before; }, 5000);
  }
  if (!rig::Eventually([&] { return static_cast<int>(image.Rows().size()) == kPictures; }, 20000)) {
    state.SkipWithError("the captures were not all stored");
    return;
  }
  image.program()->Stop(SIGTERM, 10000);
  {
    rig::InNamespace in(image.ns());
    image.storage().start();
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    image.StartProgram();
    if (!rig::Eventually([&] { return static_cast<int>(image.storage().objects().size()) == kPictures; }, 120000)) {
      state.SkipWithError("not every picture was uploaded");
      return;
    }
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["pictures_per_s"] = kPictures / seconds;
  state.counters["picture_KiB"] = 200;
}
BENCHMARK(BM_PictureUploadRate)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
