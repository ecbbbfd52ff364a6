// The lane's payment devices through the real program, side by side in one
// run. Each case starts WUV80XN in a network namespace of its own with its
// camera, server and device stand-ins on that namespace's loopback.
//
// Plate -> barrier-opening command (median and p99 over the vehicles): the
// time from the camera stand-in sending a plate result to the open command
// arriving back at it, for
//   - a card payment: exit lane, transport-card reader on the camera's RS232
//     pass-through; the cloud server stand-in holds the lane's request (0x33)
//     and the bench sends the payment notice as soon as the request is in;
//   - an ETC deduction through the road-side unit (type 2) and through the
//     HTTP unit (type 3): the unit reads the on-board unit, the server's
//     notice asks for ETC, the unit deducts;
//   - a white-listed plate at an entrance (decided on the lane alone).
// For the paid cases notice_median_ms / notice_p99_ms is the device's share:
// from the payment notice leaving the server stand-in to the open command.
// The bench waits on the stand-ins' wake-ups (a frame, a camera command), so
// its own reaction adds well under a millisecond.
//
// The longest main-loop step while a device is silent, read off the real
// program from outside: `perf trace` follows the main thread's poll calls,
// and a step is the time between two of the loop's waits (see StepTrace).
// Vehicles ask the silent device for work meanwhile. Cases: a healthy
// entrance (the floor: a vehicle's opening, its board frames and barrier
// through the camera, and its pass record's commit), the road-side unit and
// the HTTP unit taking requests and answering nothing, a card reader that
// stops answering, a peer lane that is gone. device_asks counts what the
// silent device was sent.
//
// Needs root (network namespaces) and perf (the step cases); run pinned, e.g.
//   taskset -c 2-5 build/release/bench/Devices_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "CardReaderSim.h"
#include "EtcHttpSim.h"
#include "JuxTestSupport.h"
#include "RsuSim.h"
#include "ServerCommands.h"
#include "Stations.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kVehicles = 40;
constexpr uint16_t kRsuPort = 7313;

using jux::bench::Ms;
using jux::bench::Percentile;

std::string PlateUtf8(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "粤B%05d", n);
  return text;
}
std::string PlateGbk(int n) { return rig::Gbk(PlateUtf8(n)); }
const std::string &Blue() {
  static const std::string blue = rig::Gbk("蓝色");
  return blue;
}

size_t Opens(rig::LaneStation &lane) {
  size_t n = 0;
  for (const auto &b : lane.Barrier()) n += b == "open";
  return n;
}

// One lane controller with its stand-ins in a namespace of its own. The
// cloud link alone is used (the front server stand-in listens, unnamed).
struct Lane {
  jux::test::TempDir dir;
  std::unique_ptr<rig::LaneStation> station;
  std::string error;

  bool Create() {
    rig::LaneOptions o;
    o.dir = dir.path();
    o.binaryDir = JUX_BINARY_DIR;
    o.ownNamespace = true;
    station = std::make_unique<rig::LaneStation>(o);
    if (!station->ok()) {
      error = station->error();
      return false;
    }
    station->WriteDeviceId();
    if (!station->StartCamera(5000) || !station->StartServers()) {
      error = "stand-ins could not listen";
      return false;
    }
    return true;
  }

  // withhold: the cloud server keeps the lane's vehicle requests (0x33)
  // unanswered, so the vehicle waits for the payment notice.
  bool Start(const std::string &staticExtra, const std::string &dynamic, bool withhold) {
    station->cloud().script([withhold](srvsim::Script &s) {
      s.runningMode = 1;
      if (withhold) s.withhold.insert(0x33);
    });
    station->WriteStatic("ParaEthernet_DnsUseFlag=0\nParaEthernet_CloudServerUseFlag=1\n"
                         "ParaEthernet_CloudServerIP=127.0.0.1\nParaEthernet_CloudServerPort=" +
                         std::to_string(station->cloud().port()) +
                         "\nParaEthernet_FrontServerUseFlag=0\nParaShangHai_IndustryCode=7\n" + staticExtra);
    station->WriteDynamic("ExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n" + dynamic);
    station->StartProgram();
    if (!station->WaitBoardReady(30000) || !station->cloud().wait_frames(0x13, 1, 30000)) {
      error = "the lane controller did not come up";
      return false;
    }
    return true;
  }

  rig::LaneStation &operator*() { return *station; }
  rig::LaneStation *operator->() { return station.get(); }
};

constexpr char kExitLines[] = "ParaBusiness_RoadWayType=2\nParaBusiness_TempVehicleOutMode=3\n";
constexpr char kCardLines[] = "ExistFlag_ReserveRS485=50\n";

std::string RsuLines() {
  return "ETC_DeviceType=2\nETC_IP=127.0.0.1\nETC_Port=" + std::to_string(kRsuPort) +
         "\nETC_ParkId=4401000001\nETC_LaneId=07\nETC_MerchantId=123456789\n";
}
std::string HttpUnitLines(uint16_t port) {
  return "ETC_DeviceType=3\nETC_IP=127.0.0.1\nETC_Port=" + std::to_string(port) + "\nETC_ParkId=P001\nETC_LaneId=01\n";
}

// ---- plate -> open ----------------------------------------------------------------------

struct Latencies {
  std::vector<double> plateMs, noticeMs;
};

// The same columns for every case, so one run prints one table
// (notice_* are 0 where no notice is sent; device_ops counts what the
// device did: card writes, unit deductions).
void Report(benchmark::State &state, const Latencies &l, double deviceOps) {
  state.counters["median_ms"] = Percentile(l.plateMs, 0.5);
  state.counters["p99_ms"] = Percentile(l.plateMs, 0.99);
  state.counters["notice_median_ms"] = Percentile(l.noticeMs, 0.5);
  state.counters["notice_p99_ms"] = Percentile(l.noticeMs, 0.99);
  state.counters["vehicles"] = static_cast<double>(l.plateMs.size());
  state.counters["device_ops"] = deviceOps;
}

// When the next barrier opening reaches the camera stand-in (woken by the
// stand-in as each command arrives); nullopt after limit.
std::optional<Clock::time_point> NextOpening(rig::LaneStation &lane, size_t opensBefore, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const size_t seen = lane.camera().commands().requests().size();
    if (Opens(lane) > opensBefore) return Clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    lane.camera().commands().wait_requests(seen + 1, static_cast<int>(left));
  }
}

// A paid vehicle: the plate, the lane's request (0x33) reaching the server,
// the payment notice (ETC when etc) sent the moment it is in, the opening.
// The bench reacts to the stand-ins' wake-ups, not by polling. False with
// the reason when a step did not come.
bool PaidVehicle(Lane &lane, uint16_t serial, int n, bool etc, Latencies *l, std::string *why) {
  rig::LaneStation &s = *lane;
  srvsim::ServerSim &cloud = s.cloud();
  const size_t opens = Opens(s);
  const size_t requests = cloud.frames(0x33).size();
  const auto sent = Clock::now();
  if (!s.PushPlate(PlateGbk(n), Blue())) {
    *why = "plate not sent";
    return false;
  }
  if (!cloud.wait_frames(0x33, requests + 1, 15000)) {
    *why = "the lane did not ask the server about the vehicle";
    return false;
  }
  srvsim::PaymentNotice notice;
  notice.plate = PlateGbk(n);
  notice.minutes = 95;
  notice.parkingFee = notice.realFee = 10;  // 1 yuan
  if (etc) notice.methods = 0x20;
  srvsim::Frame f;  // as the server sends a command: type 0x21, DES-coded
  f.type = 0x21;
  f.serial = serial;
  f.coding = 0x11;
  f.body = srvsim::NoticePayBody(notice);
  const auto noticed = Clock::now();
  if (!cloud.send_frame(f)) {
    *why = "the payment notice could not be sent";
    return false;
  }
  const std::optional<Clock::time_point> opened = NextOpening(s, opens, 15s);
  if (!opened) {
    *why = "the paid vehicle was not let out";
    return false;
  }
  l->plateMs.push_back(Ms(*opened - sent));
  l->noticeMs.push_back(Ms(*opened - noticed));
  // The lane finishes the vehicle (pass and deduction stored, back to idle).
  std::this_thread::sleep_for(400ms);
  s.camera().commands().clear_requests();
  return true;
}

void BM_PlateToOpen_CardPayment(benchmark::State &state) {
  // The reader outlives the camera it is attached to.
  cardsim::CardReaderSim reader;
  Lane lane;
  if (!lane.Create()) {
    state.SkipWithError(lane.error.c_str());
    return;
  }
  reader.script([](cardsim::Script &s) { s.balance = 100000000; });
  reader.Attach(lane->camera());
  if (!lane.Start("", std::string(kExitLines) + kCardLines, true) || !reader.wait_commands(0x86, 1, 20000)) {
    state.SkipWithError(lane.error.empty() ? "the reader was not initialised" : lane.error.c_str());
    lane->camera().commands().set_serial_sink(nullptr);
    return;
  }
  Latencies l;
  std::string why;
  for (auto _ : state) {
    for (int i = 0; i < kVehicles && why.empty(); ++i) PaidVehicle(lane, static_cast<uint16_t>(0x2000 + i), 2000 + i, false, &l, &why);
  }
  lane->camera().commands().set_serial_sink(nullptr);
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  Report(state, l, static_cast<double>(reader.received(0x88).size()));
}
BENCHMARK(BM_PlateToOpen_CardPayment)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PlateToOpen_EtcRoadSideUnit(benchmark::State &state) {
  Lane lane;
  if (!lane.Create()) {
    state.SkipWithError(lane.error.c_str());
    return;
  }
  std::unique_ptr<rsusim::RsuSim> unit;
  {
    rig::InNamespace in(lane->ns());
    unit = std::make_unique<rsusim::RsuSim>("127.0.0.1", kRsuPort);
    unit->script([](rsusim::Script &s) {
      s.read.balance = 100000000;
      s.ackRecordResult = 0;  // the unit takes each record with its acknowledgement
    });
    if (!unit->start()) {
      state.SkipWithError("the unit's port is taken");
      return;
    }
  }
  if (!lane.Start("", kExitLines + RsuLines(), true) || !unit->waitFor(0xC3, 1, 20000)) {
    state.SkipWithError(lane.error.empty() ? "the unit was not linked" : lane.error.c_str());
    return;
  }
  Latencies l;
  std::string why;
  for (auto _ : state) {
    for (int i = 0; i < kVehicles && why.empty(); ++i) {
      unit->script([i](rsusim::Script &s) { s.read.plate = PlateGbk(3000 + i); });
      PaidVehicle(lane, static_cast<uint16_t>(0x3000 + i), 3000 + i, true, &l, &why);
    }
  }
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  Report(state, l, static_cast<double>(unit->count(0xC6)));
}
BENCHMARK(BM_PlateToOpen_EtcRoadSideUnit)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PlateToOpen_EtcHttpUnit(benchmark::State &state) {
  Lane lane;
  if (!lane.Create()) {
    state.SkipWithError(lane.error.c_str());
    return;
  }
  std::unique_ptr<etcsim::EtcHttpSim> unit;
  {
    rig::InNamespace in(lane->ns());
    unit = std::make_unique<etcsim::EtcHttpSim>("127.0.0.1", 0);
    if (!unit->start()) {
      state.SkipWithError("no port for the unit");
      return;
    }
  }
  if (!lane.Start("", kExitLines + HttpUnitLines(unit->port()), true)) {
    state.SkipWithError(lane.error.c_str());
    unit->Shutdown();
    return;
  }
  Latencies l;
  std::string why;
  for (auto _ : state) {
    for (int i = 0; i < kVehicles && why.empty(); ++i) {
      unit->Script(etcsim::ReadOk(PlateUtf8(4000 + i), "1", "1", "100000"));
      etcsim::Deduction d;
      d.paySerialNo = "BENCH-" + std::to_string(i);
      d.transAmount = 100;
      unit->Script(etcsim::DeductOk(d));
      PaidVehicle(lane, static_cast<uint16_t>(0x4000 + i), 4000 + i, true, &l, &why);
    }
  }
  const double deductions = static_cast<double>(unit->Count("9001"));
  unit->Shutdown();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  Report(state, l, deductions);
}
BENCHMARK(BM_PlateToOpen_EtcHttpUnit)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PlateToOpen_WhiteListed(benchmark::State &state) {
  Lane lane;
  std::vector<std::string> listed;
  for (int i = 0; i < kVehicles; ++i) listed.push_back(PlateGbk(5000 + i));
  if (!lane.Create() || !rig::SeedWhiteList(lane.dir.path(), listed) ||
      !lane.Start("", "ParaBusiness_RoadWayType=1\nParaBusiness_TempVehicleInMode=0\n", false)) {
    state.SkipWithError(lane.error.empty() ? "white list not written" : lane.error.c_str());
    return;
  }
  Latencies l;
  std::string why;
  for (auto _ : state) {
    for (int i = 0; i < kVehicles; ++i) {
      const size_t opens = Opens(*lane);
      const auto sent = Clock::now();
      std::optional<Clock::time_point> opened;
      if (!lane->PushPlate(PlateGbk(5000 + i), Blue()) || !(opened = NextOpening(*lane, opens, 5s))) {
        why = "a white-listed plate opened nothing";
        break;
      }
      l.plateMs.push_back(Ms(*opened - sent));
      std::this_thread::sleep_for(400ms);
      lane->camera().commands().clear_requests();
    }
  }
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  Report(state, l, 0);
}
BENCHMARK(BM_PlateToOpen_WhiteListed)->Iterations(1)->Unit(benchmark::kSecond);

// ---- the longest step while a device is silent -------------------------------------------

// The program's main-loop steps, seen from outside: `perf trace` follows
// the poll calls of its main thread (kernel trace points; the program is
// not stopped). The loop's own wait is the poll that starts with the loop's
// full 200 ms limit (one stack address; its retries after the tick's signal
// use the same); a step is the time from the end of one such wait to the
// start of the next. Polls a step makes itself (the camera's HTTP commands,
// an HTTP exchange with a unit, a connect) fall inside the step.
class StepTrace {
 public:
  static std::string Perf() {
    for (const char *p : {"/usr/bin/perf", "/usr/local/bin/perf", "/usr/sbin/perf"})
      if (::access(p, X_OK) == 0) return p;
    return "";
  }
  // Starts following the program's main thread; false when perf is missing
  // or did not attach.
  bool Start(rig::Process &program, const std::filesystem::path &dir) {
    out_ = dir / "steps.trace";
    rig::ProcessOptions o;
    o.program = Perf();
    if (o.program.empty()) return false;
    o.args = {"trace", "-e", "poll", "-t", std::to_string(program.pid()), "-o", out_.string()};
    o.dir = dir;
    o.output = "perf.txt";
    perf_ = std::make_unique<rig::Process>(o);
    // perf has attached once its output file exists and holds a line.
    return rig::Eventually([&] { return rig::ReadWhole(out_).find("poll(") != std::string::npos; }, 10000);
  }
  struct Steps {
    double longestMs = 0, medianMs = 0, p99Ms = 0;
    size_t count = 0;
  };
  Steps Stop() {
    Steps r;
    if (!perf_) return r;
    perf_->Stop(SIGINT, 10000);
    perf_.reset();
    struct Poll {
      double startMs, endMs;
      std::string ufds;
    };
    std::vector<Poll> polls;
    std::map<std::string, int> seen;
    std::istringstream in(rig::ReadWhole(out_));
    std::string line;
    while (std::getline(in, line)) {
      // "   12.345 ( 0.020 ms): WUV80XN/123 poll(ufds: 0x7ffd..., nfds: 3, timeout_msecs: 200) = 1"
      double start = 0, duration = 0;
      const size_t ufds = line.find("poll(ufds: ");
      if (ufds == std::string::npos || std::sscanf(line.c_str(), " %lf ( %lf ms)", &start, &duration) != 2) continue;
      const size_t from = ufds + 11;
      const std::string address = line.substr(from, line.find_first_of(", )", from) - from);
      polls.push_back({start, start + duration, address});
      if (line.find("timeout_msecs: 200)") != std::string::npos) ++seen[address];
    }
    std::string loop;
    int most = 0;
    for (const auto &[address, n] : seen)
      if (n > most) most = n, loop = address;
    std::vector<double> steps;
    const Poll *last = nullptr;
    for (const Poll &p : polls) {
      if (p.ufds != loop) continue;
      if (last != nullptr) steps.push_back(std::max(0.0, p.startMs - last->endMs));
      last = &p;
    }
    r.count = steps.size();
    if (!steps.empty()) r.longestMs = *std::max_element(steps.begin(), steps.end());
    r.medianMs = Percentile(steps, 0.5);
    r.p99Ms = Percentile(steps, 0.99);
    return r;
  }

 private:
  std::filesystem::path out_;
  std::unique_ptr<rig::Process> perf_;
};

// Starts the trace, or says why not.
bool StartTrace(benchmark::State &state, StepTrace &trace, Lane &lane) {
  if (StepTrace::Perf().empty()) {
    state.SkipWithError("perf is not installed (linux-perf)");
    return false;
  }
  if (!trace.Start(*lane->program(), lane.dir.path())) {
    state.SkipWithError("perf trace did not attach (root, perf_event_paranoid)");
    return false;
  }
  return true;
}

// The same columns for every case: device_asks counts the requests the
// silent device was sent (unit reads and deductions, card reads; 0 for the
// peer, whose datagrams go to nobody), opens the barrier openings meanwhile.
void ReportSteps(benchmark::State &state, StepTrace &trace, Clock::duration window, double deviceAsks,
                 rig::LaneStation &lane) {
  const StepTrace::Steps s = trace.Stop();
  state.counters["device_asks"] = deviceAsks;
  state.counters["opens"] = static_cast<double>(Opens(lane));
  state.counters["longest_step_ms"] = s.longestMs;
  state.counters["step_median_ms"] = s.medianMs;
  state.counters["step_p99_ms"] = s.p99Ms;
  state.counters["steps"] = static_cast<double>(s.count);
  state.counters["window_s"] = std::chrono::duration<double>(window).count();
}

// `count` plates, one every `every`.
void Vehicles(rig::LaneStation &lane, int first, int count, Clock::duration every) {
  for (int i = 0; i < count; ++i) {
    lane.PushPlate(PlateGbk(first + i), Blue());
    std::this_thread::sleep_for(every);
  }
}

void BM_LongestStep_Healthy(benchmark::State &state) {
  Lane lane;
  std::vector<std::string> listed;
  for (int i = 0; i < 10; ++i) listed.push_back(PlateGbk(6000 + i));
  if (!lane.Create() || !rig::SeedWhiteList(lane.dir.path(), listed) ||
      !lane.Start("", "ParaBusiness_RoadWayType=1\nParaBusiness_TempVehicleInMode=0\n", false)) {
    state.SkipWithError(lane.error.empty() ? "white list not written" : lane.error.c_str());
    return;
  }
  StepTrace trace;
  if (!StartTrace(state, trace, lane)) return;
  const auto t0 = Clock::now();
  for (auto _ : state) Vehicles(*lane, 6000, 10, 1s);
  ReportSteps(state, trace, Clock::now() - t0, 0, *lane);
}
BENCHMARK(BM_LongestStep_Healthy)->Iterations(1)->Unit(benchmark::kSecond);

// The road-side unit takes the link and every frame and answers nothing (no
// heartbeats either): each vehicle's read runs into its time-out, the
// watchdog rebuilds the link.
void BM_LongestStep_RoadSideUnitSilent(benchmark::State &state) {
  Lane lane;
  if (!lane.Create()) {
    state.SkipWithError(lane.error.c_str());
    return;
  }
  std::unique_ptr<rsusim::RsuSim> unit;
  {
    rig::InNamespace in(lane->ns());
    unit = std::make_unique<rsusim::RsuSim>("127.0.0.1", kRsuPort);
    unit->script([](rsusim::Script &s) { s.silent = true; });
    if (!unit->start()) {
      state.SkipWithError("the unit's port is taken");
      return;
    }
  }
  if (!lane.Start("", "ParaBusiness_RoadWayType=2\nParaBusiness_TempVehicleOutMode=2\n" + RsuLines(), false) ||
      !unit->wait_connections(1, 20000)) {
    state.SkipWithError(lane.error.empty() ? "the unit was not linked" : lane.error.c_str());
    return;
  }
  StepTrace trace;
  if (!StartTrace(state, trace, lane)) return;
  const auto t0 = Clock::now();
  for (auto _ : state) Vehicles(*lane, 6100, 6, 2500ms);
  ReportSteps(state, trace, Clock::now() - t0, static_cast<double>(unit->count(0xC4)), *lane);
}
BENCHMARK(BM_LongestStep_RoadSideUnitSilent)->Iterations(1)->Unit(benchmark::kSecond);

// The HTTP unit takes every request and never answers: the first vehicle's
// read waits its 3 s; the next vehicles are read (the unit answers the
// read) and their deduction waits its 5 s.
void BM_LongestStep_HttpUnitSilent(benchmark::State &state) {
  Lane lane;
  if (!lane.Create()) {
    state.SkipWithError(lane.error.c_str());
    return;
  }
  std::unique_ptr<etcsim::EtcHttpSim> unit;
  {
    rig::InNamespace in(lane->ns());
    unit = std::make_unique<etcsim::EtcHttpSim>("127.0.0.1", 0);
    unit->SetDefault(etcsim::Late(etcsim::Refused(), 60000));
    if (!unit->start()) {
      state.SkipWithError("no port for the unit");
      return;
    }
  }
  if (!lane.Start("", kExitLines + HttpUnitLines(unit->port()), true)) {
    state.SkipWithError(lane.error.c_str());
    unit->Shutdown();
    return;
  }
  srvsim::CommandSender sender(lane->cloud(), 3, rig::kRigDeviceId);
  StepTrace trace;
  if (!StartTrace(state, trace, lane)) return;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    // A silent read.
    lane->PushPlate(PlateGbk(6200), Blue());
    std::this_thread::sleep_for(5s);
    // Read answered, the deduction the notice asks for is not.
    for (int n = 6201; n <= 6202; ++n) {
      unit->Script(etcsim::ReadOk(PlateUtf8(n), "1", "1", "100000"));
      const size_t requests = lane->cloud().frames(0x33).size();
      lane->PushPlate(PlateGbk(n), Blue());
      rig::Eventually([&] { return lane->cloud().frames(0x33).size() > requests; }, 10000);
      srvsim::PaymentNotice notice;
      notice.plate = PlateGbk(n);
      notice.minutes = 95;
      notice.parkingFee = notice.realFee = 10;
      notice.methods = 0x20;
      sender.send(srvsim::NoticePayBody(notice));
      std::this_thread::sleep_for(7s);
    }
  }
  ReportSteps(state, trace, Clock::now() - t0, static_cast<double>(unit->Count("9003") + unit->Count("9001")),
              *lane);
  unit->Shutdown();
}
BENCHMARK(BM_LongestStep_HttpUnitSilent)->Iterations(1)->Unit(benchmark::kSecond);

// The transport-card reader was initialised and then stops answering: the
// paid vehicle's card reads go unanswered.
void BM_LongestStep_CardReaderSilent(benchmark::State &state) {
  // The reader outlives the camera it is attached to.
  cardsim::CardReaderSim reader;
  Lane lane;
  if (!lane.Create()) {
    state.SkipWithError(lane.error.c_str());
    return;
  }
  reader.Attach(lane->camera());
  if (!lane.Start("", std::string(kExitLines) + kCardLines, true) || !reader.wait_commands(0x86, 1, 20000)) {
    state.SkipWithError(lane.error.empty() ? "the reader was not initialised" : lane.error.c_str());
    lane->camera().commands().set_serial_sink(nullptr);
    return;
  }
  reader.script([](cardsim::Script &s) {
    for (int i = 0; i < 10000; ++i) {
      s.initialize.push_back(cardsim::Silent());
      s.read.push_back(cardsim::Silent());
      s.write.push_back(cardsim::Silent());
    }
  });
  srvsim::CommandSender sender(lane->cloud(), 3, rig::kRigDeviceId);
  const size_t readsBefore = reader.received(0x87).size();
  StepTrace trace;
  if (!StartTrace(state, trace, lane)) return;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    // One paid vehicle: the card read goes unanswered, fails after the
    // reply wait (15 s) and is asked again.
    const size_t requests = lane->cloud().frames(0x33).size();
    lane->PushPlate(PlateGbk(6300), Blue());
    rig::Eventually([&] { return lane->cloud().frames(0x33).size() > requests; }, 10000);
    srvsim::PaymentNotice notice;
    notice.plate = PlateGbk(6300);
    notice.minutes = 95;
    notice.parkingFee = notice.realFee = 10;
    sender.send(srvsim::NoticePayBody(notice));
    reader.wait_commands(0x87, readsBefore + 2, 25000);
    std::this_thread::sleep_for(1s);
  }
  ReportSteps(state, trace, Clock::now() - t0, static_cast<double>(reader.received(0x87).size() - readsBefore),
              *lane);
  lane->camera().commands().set_serial_sink(nullptr);
}
BENCHMARK(BM_LongestStep_CardReaderSilent)->Iterations(1)->Unit(benchmark::kSecond);

// The peer lane is gone: the lane is one end of a single-lane passage (and
// of a shared gate) whose other end, 127.0.0.2 here, has no program. Each
// white-listed vehicle drives over both loops; every plate and passage
// state goes out to nobody.
void BM_LongestStep_PeerGone(benchmark::State &state) {
  Lane lane;
  std::vector<std::string> listed;
  for (int i = 0; i < 6; ++i) listed.push_back(PlateGbk(6400 + i));
  if (!lane.Create() || !rig::SeedWhiteList(lane.dir.path(), listed) ||
      !lane.Start("ParaSingleGate_Flag=1\nParaSingleGate_RemoteIpAddress=127.0.0.2\n",
                  "ParaBusiness_RoadWayType=1\nParaBusiness_TempVehicleInMode=0\nExistFlag_GroundSenseOne=0\n"
                  "ExistFlag_GroundSenseTwo=2\n",
                  false)) {
    state.SkipWithError(lane.error.empty() ? "white list not written" : lane.error.c_str());
    return;
  }
  rig::LaneStation &s = *lane;
  auto loops = [&](bool one, bool two) {
    s.Io(one ? 0 : 1, two ? 0 : 1);
    std::this_thread::sleep_for(600ms);
  };
  StepTrace trace;
  if (!StartTrace(state, trace, lane)) return;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 6; ++i) {
      loops(false, true);
      s.PushPlate(PlateGbk(6400 + i), Blue());
      std::this_thread::sleep_for(400ms);
      loops(true, true);
      loops(true, false);
      loops(false, false);
    }
  }
  ReportSteps(state, trace, Clock::now() - t0, 0, s);
}
BENCHMARK(BM_LongestStep_PeerGone)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
