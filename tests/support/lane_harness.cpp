/*
 * An in-process lane: the business flow runs with its camera, board-frame and post outlets, and
 * its sensor inputs, hooked onto the live LaneHarness. Outputs are recorded in order and scripted
 * sensor answers are fed in. The hooks are plain function pointers, so they reach the harness
 * through one global pointer; the newest harness takes them over and its destructor unhooks them,
 * so one harness at a time is live. Tests then drive the flow with Seconds, Ticks, Pass and Step
 * and read back board texts, gate commands, stored passes and the log.
 */
#include "lane_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxBusinessEtc.h"
#include "JuxBusinessEvent.h"
#include "JuxETC.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxCameraInputs.h"
#include "JuxGroundSense.h"
#include "JuxGox40.h"
#include "JuxRecordStartup.h"
#include "JuxLaneSeams.h"
#include "JuxPaymentState.h"
#include "JuxSeams.h"
#include "JuxTimer.h"
#include "JuxVehiclePlateDetect.h"

namespace lanetest {

namespace {

// Each constructor sets this, and the destructor clears it after unhooking every seam.
LaneHarness *g_current = nullptr;

// A line of control bytes only is the layout's symbol, no text.
bool SymbolLine(const std::string &text) { return !text.empty() && text.front() == '{' && text.back() == '}'; }

// 2026-03-15 08:05:09 in the device's calendar.
const uint32_t kStartClock = BF_YearMonthDayHourMinueSecondToSecond(2026, 3, 15, 8, 5, 9);

// Writing the parameter files of a fresh device takes a few synced writes;
// they are written once per test program and copied into each harness's
// directory, where the start-up step then only reads them.
const std::filesystem::path &ParameterTemplate() {
  // A function-local static, so the parameter files are written once per program. The working
  // directory is switched only while Parameter_InitializeDeviceGlobalParameter writes them, and
  // the atexit handler removes the directory when the program ends.
  static const std::filesystem::path dir = [] {
    char templ[] = "/tmp/jux-lane-params-XXXXXX";
    const char *made = mkdtemp(templ);
    if (made == nullptr) std::abort();
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(made);
    Parameter_InitializeDeviceGlobalParameter();
    std::filesystem::current_path(old);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ParameterTemplate(), ec);
    });
    return std::filesystem::path(made);
  }();
  return dir;
}

// A scripted value answers exactly one call and is then cleared. With direction_ = 2, the first
// call returns 2 and the next one asks the real detector.
uint8_t OneShot(std::optional<uint8_t> &scripted, uint8_t (*detector)()) {
  if (!scripted) return detector();
  const uint8_t value = *scripted;
  scripted.reset();
  return value;
}

}  // namespace

std::string LaneOutput::Describe() const {
  switch (kind) {
    case kBoard:
      return "board " + boardsim::DescribeBoardMessage(board);
    case kOpenGate:
      return "open-gate";
    case kStartSnap:
      return "start-snap";
    case kCloseGate:
      return "close-gate";
  }
  // Reached only for a kind value outside the enum.
  return "?";
}

std::string PlateOf(const unsigned char *plate) {
  // At most 10 bytes, cut at the first NUL; a plate filling all 10 bytes is read without a
  // terminator.
  return std::string(reinterpret_cast<const char *>(plate), strnlen(reinterpret_cast<const char *>(plate), 10));
}

uint8_t LaneHarness::SendFrame(uint8_t port, const unsigned char *data, uint16_t length) {
  EXPECT_EQ(port, 0) << "board frames go to the RS485 port";
  LaneOutput out{LaneOutput::kBoard, {}};
  std::string error;
  // A failed decode is a non-fatal expectation: the frame is still recorded with whatever was
  // decoded, and the flow always sees success (0).
  EXPECT_TRUE(boardsim::DecodeBoardFrame(data, length, &out.board, &error)) << error;
  g_current->outputs_.push_back(out);
  return 0;
}

uint8_t LaneHarness::OpenGate() {
  LaneHarness &h = *g_current;
  // Scripted answers are used in order. Only 0 and BUSINESS_GATE_UNANSWERED record an opening; any
  // other answer is returned with nothing recorded.
  if (h.openAnswerAt_ < h.openAnswers_.size()) {
    const uint8_t answer = h.openAnswers_[h.openAnswerAt_++];
    if (answer == 0 || answer == BUSINESS_GATE_UNANSWERED) h.outputs_.push_back({LaneOutput::kOpenGate, {}});
    if (answer == BUSINESS_GATE_UNANSWERED && h.unansweredWaits_) {
      // std::exchange empties during_ before calling it, so the pending action runs at most once.
      // The 10 timer ticks then pass while the flow waits for the camera's answer.
      if (h.during_) std::exchange(h.during_, {})();
      h.Ticks(10);
    }
    return answer;
  }
  // A camera that does not take the command opens nothing.
  if (h.openFails_) return 255;
  g_current->outputs_.push_back({LaneOutput::kOpenGate, {}});
  return 0;
}

uint8_t LaneHarness::StartSnap() {
  // The command is recorded even when snapFails_ makes it fail.
  g_current->outputs_.push_back({LaneOutput::kStartSnap, {}});
  return g_current->snapFails_ ? 255 : 0;
}

uint8_t LaneHarness::CloseGate() {
  g_current->outputs_.push_back({LaneOutput::kCloseGate, {}});
  return 0;
}

void LaneHarness::Posted(DeviceCommServer * /*link*/, uint8_t code) { g_current->posts_.push_back(code); }

LaneHarness::LaneHarness() {
  g_current = this;
  // Log into the daily file of the temporary directory, where Log() reads it.
  Parameter_DebugPrintInformationFlag = 2;
  Lane_Seams = LaneSeams{};
  Startup_Seams = StartupSeams{};
  for (const auto &e : std::filesystem::directory_iterator(ParameterTemplate())) {
    if (e.path().filename().string().rfind("WUV80XN.Parameter.", 0) == 0)
      std::filesystem::copy_file(e.path(), dir_.path() / e.path().filename());
  }
  // The parameter files are copied before this call, so it starts from the template's files rather
  // than writing its own.
  Parameter_InitializeDeviceGlobalParameter();
  PassRecord_ForgetKeptRecords();
  PassRecord_GetCount();  // opens the pass-record table the lane stores into
  // A fixed start clock makes the times in stored records and texts the same on every run.
  ulSystemTimerCount = kStartClock;
  Payment_ForgetOpenings();  // openings of an earlier harness were in another directory

  GOX40_CommunicationSerialNo = 0;
  GOX40_SetSendFunction(&LaneHarness::SendFrame);
  // The flow keeps a pointer to this table, so it is static and outlives the call. One table
  // serves every harness through g_current.
  static const BusinessCameraOutputs camera{&LaneHarness::OpenGate, &LaneHarness::StartSnap,
                                           &LaneHarness::CloseGate};
  Business_SetCameraOutputs(&camera);
  Business_SetPostObserver(&LaneHarness::Posted);

  // A scripted answer for this pass, else the real detector's.
  static const BusinessFlowSources sources{
      [] { return OneShot(g_current->direction_, GroundSense_DetectForDirection); },
      [] { return OneShot(g_current->senseOne_, GroundSense_StateDetectOne); },
      [] { return OneShot(g_current->nonePlate_, GroundSense_DetectForGateGenerateNonePlat); },
      [] { return g_current->passage_ ? *g_current->passage_ : GroundSense_MeetVehicleState(); },
      nullptr,  // the real plate queue
      []() -> uint8_t {
        // Unlike the OneShot inputs, a scripted loopOne_ (like passage_) keeps answering until a
        // test clears it.
        if (g_current->loopOne_) return *g_current->loopOne_ ? 1 : 0;
        return GroundSense_LoopPresent(1);
      },
      [](unsigned char *card) -> uint8_t {
        if (!g_current->card_) return 0;
        memset(card, 0, 10);
        // The card is zero-padded or truncated to 10 bytes and used once, then the reader reports
        // no card again (0).
        memcpy(card, g_current->card_->data(), std::min<size_t>(10, g_current->card_->size()));
        g_current->card_.reset();
        return 1;
      },
      [](VehiclePlateEntry *) -> uint8_t { return g_current->peerSaw_ ? 0 : 1; },
      nullptr,  // the ETC record's state byte
      nullptr,
      [](uint8_t state) {
        // The state is kept for the test and also mirrored into the ground-sense global.
        g_current->nonePlateDetect_ = state;
        GroundSense_GateStatusForGenerateNonePlat = state;
      },
  };
  Business_SetFlowSources(&sources);

  // No ETC unit; a driver installed later sees the lane's vehicle.
  ETC_InitializeRecord();
  ETC_SetLaneAccess(&Business_EtcLaneAccess());
  GroundSense_InitializeRecords();
  ulSystemTimerCountMicro = 0;
  Io(1, 1, 1, 1);
  SetLaneLinkFields(tDeviceCommCloudServer, 0, 0, 0, 0, 0);
  SetLaneLinkFields(tDeviceCommFrontServer, 0, 0, 0, 0, 0);
  // Moving the read index up to the write index drops plates an earlier harness left in the shared
  // queue.
  VehiclePlateDetect_QueueRead.store(VehiclePlateDetect_QueueWrite.load());
  Restart();
}

LaneHarness::~LaneHarness() {
  ETC_InitializeRecord();
  ETC_SetLaneAccess(nullptr);
  Business_SetFlowSources(nullptr);
  Business_SetCameraOutputs(nullptr);
  Business_SetPostObserver(nullptr);
  GOX40_SetSendFunction(nullptr);
  Parameter_DebugPrintInformationFlag = 0;
  g_current = nullptr;
}

void LaneHarness::Restart() {
  // The business record is reset first; the idle state is then set from the idle status.
  Business_InitializeRecord();
  Business_SetIdleState(Business_IdleStatus());
}

void LaneHarness::SetEtcState(uint8_t state) { ETC_SetState(state); }
uint8_t LaneHarness::EtcState() const { return ETC_State(); }

void LaneHarness::SetClock(uint32_t deviceSeconds) { ulSystemTimerCount = deviceSeconds; }
uint32_t LaneHarness::Clock() const { return ulSystemTimerCount.load(); }

void LaneHarness::Seconds(uint32_t n) {
  // Each second advances the device clock by one and counts the flow's countdown down, stopping at
  // 0. With a countdown of 3, Seconds(5) moves the clock 5 seconds and leaves the countdown at 0.
  for (uint32_t i = 0; i < n; ++i) {
    ulSystemTimerCount = ulSystemTimerCount.load() + 1;
    const uint16_t c = pBusinessFlowInfo->usCountDown.load();
    if (c != 0) pBusinessFlowInfo->usCountDown.store(static_cast<uint16_t>(c - 1));
  }
}

void LaneHarness::Io(uint8_t in1, uint8_t in2, uint8_t in3, uint8_t in4) { Camera_StoreIoLevels(in1, in2, in3, in4); }

void LaneHarness::Ticks(int n) {
  for (int i = 0; i < n; ++i) Timer_Tick();
}

void LaneHarness::PushPlate(const std::string &plate, const std::string &aux) {
  VehiclePlateEntry e{};
  // Plate and aux are truncated to 10 bytes (no NUL when they fill them). The colour is fixed at 1
  // and the time is the current device clock.
  memcpy(e.ucVehiclePlateNumber, plate.data(), std::min<size_t>(10, plate.size()));
  memcpy(e.ucVehiclePlateAuxNumber, aux.data(), std::min<size_t>(10, aux.size()));
  e.ucVehicleColor = 1;
  e.ulDateTime = Clock();
  VehiclePlateDetect_QueuePut(e);
}

uint8_t LaneHarness::Pass() { return Business_DealBusinessFlow(); }

int LaneHarness::Step() {
  int passes = 1;
  while (Pass() != 0 && passes < 32) ++passes;
  return passes;
}

std::vector<std::string> LaneHarness::Described() const {
  std::vector<std::string> out;
  for (const LaneOutput &o : outputs_) out.push_back(o.Describe());
  return out;
}

std::vector<std::string> LaneHarness::BoardTexts() const {
  std::vector<std::string> out;
  for (const LaneOutput &o : outputs_) {
    if (o.kind != LaneOutput::kBoard) continue;
    for (const boardsim::BoardLine &l : o.board.lines) {
      // "{…}" lines are skipped, and a lone "{" also counts as one, since its first and last
      // character are the same. The frame's separate texts follow its lines.
      if (SymbolLine(l.text)) continue;
      out.push_back(l.text);
    }
    for (const std::string &t : o.board.texts) out.push_back(t);
  }
  return out;
}

int LaneHarness::Count(LaneOutput::Kind kind) const {
  int n = 0;
  for (const LaneOutput &o : outputs_) n += o.kind == kind ? 1 : 0;
  return n;
}

std::vector<std::string> LaneHarness::Shown() const {
  std::vector<std::string> out;
  for (const LaneOutput &o : outputs_) {
    // Only LedText frames, and only their lines; texts carried outside lines are not included.
    if (o.kind != LaneOutput::kBoard || o.board.name != "LedText") continue;
    for (const boardsim::BoardLine &l : o.board.lines) {
      if (!SymbolLine(l.text)) out.push_back(l.text);
    }
  }
  return out;
}

std::vector<std::string> LaneHarness::ShownOnce() const {
  std::vector<std::string> out;
  for (const std::string &text : Shown()) {
    // Keeps the first occurrence of each text, in the order first shown.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

std::vector<std::string> LaneHarness::Spoken() const {
  std::vector<std::string> out;
  for (const LaneOutput &o : outputs_) {
    if (o.kind == LaneOutput::kBoard && o.board.name == "Speak") out.insert(out.end(), o.board.texts.begin(), o.board.texts.end());
  }
  return out;
}

bool LaneHarness::Shows(const std::string &text) const {
  const std::vector<std::string> texts = BoardTexts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool LaneHarness::Mentions(const std::string &part) const {
  for (const std::string &text : BoardTexts()) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

void LaneHarness::ClearOutputs() {
  outputs_.clear();
  // Posted codes are cleared along with the outputs.
  posts_.clear();
}

std::vector<PassRecordEntry> LaneHarness::StoredPasses() const {
  PassRecordEntry entries[64];
  const unsigned char n = PassRecord_FindRecordEx(entries, 64);
  // 255 from the record search means failure and gives an empty list; at most 64 passes are
  // returned.
  if (n == 255) return {};
  return std::vector<PassRecordEntry>(entries, entries + n);
}

std::string LaneHarness::Log() const { return jux::test::AllLogs(dir_.path()); }

}  // namespace lanetest
