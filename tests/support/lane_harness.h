// The lane in-process, for scenario tests of the lane logic: a temporary
// working directory with the default parameter files and open record tables,
// plates pushed through the real plate queue, the camera's IO levels sampled
// by the real tick and loop detectors (or a detector's answer scripted for
// one pass), the other modules' devices scripted, a clock set by hand, and
// everything the lane did captured in order: board frames (decoded by the
// stand-in's own decoder), the barrier, the capture trigger, the requests it
// posted, the pass records it stored and its log.
//
// One harness at a time per process (the lane is global state).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BoardDecode.h"
#include "JuxBusinessFlow.h"
#include "JuxParameter.h"
#include "JuxTestDir.h"

namespace lanetest {

// One thing the lane did to the outside world.
struct LaneOutput {
  enum Kind { kBoard, kOpenGate, kStartSnap, kCloseGate } kind;
  boardsim::BoardMessage board;  // kBoard: the decoded frame
  // "board #3 LedText ...", "open-gate", "start-snap", "close-gate".
  std::string Describe() const;
};

class LaneHarness {
 public:
  // Defaults of a fresh device; the lane idle by ParaBusiness_RoadWayType
  // (1 unless changed before Restart), clock at 2026-03-15 08:05:09, both
  // links offline.
  LaneHarness();
  ~LaneHarness();
  LaneHarness(const LaneHarness &) = delete;
  LaneHarness &operator=(const LaneHarness &) = delete;

  tDeviceParameterDynamicInfoType &Dynamic() { return *pDeviceParameterDynamicInfo; }
  BusinessFlowInfoType &Lane() { return *pBusinessFlowInfo; }
  // Record cleared and the lane idle again by the current parameters.
  void Restart();

  // ---- inputs ----
  void SetClock(uint32_t deviceSeconds);
  uint32_t Clock() const;
  // Advances the clock second by second; each second runs the lane record's
  // countdown down, as the tick does (without sampling the inputs).
  void Seconds(uint32_t n);
  // The camera's IO levels as it reports them in an IO event (1 idle, 0
  // vehicle or pressed); inputs one and two are loops one and two.
  void Io(uint8_t in1, uint8_t in2, uint8_t in3 = 1, uint8_t in4 = 1);
  // n ticks of 100 ms of the real tick: the inputs sampled into the loop
  // records, every tenth tick the clock and the countdowns.
  void Ticks(int n);
  // A plate result from the main camera (raw GBK bytes, up to 10 used;
  // "无牌车" style texts are the camera's no-plate result). Captured now.
  void PushPlate(const std::string &plate, const std::string &aux = "");
  // One-shot detector answers for the next pass (in place of the real
  // detector's).
  void Direction(uint8_t code) { direction_ = code; }
  void SenseOneEdge(uint8_t edge) { senseOne_ = edge; }
  void NonePlateHold() { nonePlate_ = 1; }
  // A card the card-number reader read (taken by the next pass with a plate).
  void ReaderCard(const std::string &card) { card_ = card; }
  // Whether loop one holds a vehicle, in place of its loop record.
  void LoopOne(bool present) { loopOne_ = present; }
  void PeerSawPlate(bool seen) { peerSaw_ = seen; }
  // The single-lane passage code every pass reads from now on, in place of
  // its detector; std::nullopt gives the real detector back.
  void Passage(std::optional<uint8_t> code) { passage_ = code; }
  // The ETC record's state byte, without a driver behind it (tests that need
  // one install a fake through ETC_SetUnitDriver and ETC_Init).
  void EtcInstalled(bool installed) { SetEtcState(installed ? 1 : 0); }
  // The ETC state byte as the ETC driver would leave it (34 deducted, ...).
  void SetEtcState(uint8_t state);
  uint8_t EtcState() const;
  uint8_t NonePlateDetectState() const { return nonePlateDetect_; }
  void SnapFails(bool fails) { snapFails_ = fails; }
  // The barrier command fails (the camera link is away): nothing opens and
  // no output is recorded until it is taken again.
  void OpenGateFails(bool fails) { openFails_ = fails; }
  // The camera's answers to the next barrier commands, one each, in order:
  // 0 taken, BUSINESS_GATE_UNANSWERED sent and not answered (both record an
  // open-gate output: the camera got the command), 255 not delivered (none).
  // Once they are used up, OpenGateFails decides again.
  void OpenGateAnswers(std::vector<uint8_t> answers) {
    openAnswers_ = std::move(answers);
    openAnswerAt_ = 0;
  }
  // The real command waits about a second for an answer that does not come,
  // with the main loop held: from now on every barrier command answered
  // BUSINESS_GATE_UNANSWERED takes ten ticks of the real tick (inputs
  // sampled, the clock a second on), and `during`, when given, runs at the
  // start of the first such wait: what reaches the lane meanwhile (a plate,
  // IO levels; it may tick itself).
  void UnansweredWaits(std::function<void()> during = {}) {
    unansweredWaits_ = true;
    during_ = std::move(during);
  }
  // 48 puts a link online.
  void CloudLink(uint8_t state) { tDeviceCommCloudServer.ucLinkStatus = state; }
  void FrontLink(uint8_t state) { tDeviceCommFrontServer.ucLinkStatus = state; }

  // ---- running ----
  // One pass of the state machine; its result.
  uint8_t Pass();
  // A main-loop step's share: passes while they return 1, at most 32.
  // Returns the number of passes.
  int Step();

  // ---- what happened ----
  uint8_t Status() const { return pBusinessFlowInfo->ucStatus; }
  uint8_t SubStatus() const { return pBusinessFlowInfo->ucSubStatus; }
  const std::vector<LaneOutput> &Outputs() const { return outputs_; }
  // Every output described, one per entry.
  std::vector<std::string> Described() const;
  // Only the board's LED and speech texts, in order (UTF-8); the layouts'
  // symbol lines are left out.
  std::vector<std::string> BoardTexts() const;
  // What a person at the lane saw and heard, for assertions:
  // barrier openings (open-gate outputs);
  int Openings() const { return Count(LaneOutput::kOpenGate); }
  bool Opened() const { return Openings() > 0; }
  // outputs of one kind;
  int Count(LaneOutput::Kind kind) const;
  // the LED lines in order, the layouts' symbol lines left out (Shown), each
  // line once however often frames repeated it (ShownOnce);
  std::vector<std::string> Shown() const;
  std::vector<std::string> ShownOnce() const;
  // the texts spoken by speech synthesis ("Speak" frames), in order;
  std::vector<std::string> Spoken() const;
  // whether a board text (LED line or speech) equals `text` (Shows) or
  // contains `part` (Mentions).
  bool Shows(const std::string &text) const;
  bool Mentions(const std::string &part) const;
  const std::vector<uint8_t> &Posts() const { return posts_; }
  void ClearOutputs();
  std::vector<PassRecordEntry> StoredPasses() const;
  std::string Log() const;

 private:
  static uint8_t SendFrame(uint8_t port, const unsigned char *data, uint16_t length);
  static uint8_t OpenGate();
  static uint8_t StartSnap();
  static uint8_t CloseGate();
  static void Posted(DeviceCommServer *link, uint8_t code);

  jux::test::TempWorkDir dir_;
  std::vector<LaneOutput> outputs_;
  std::vector<uint8_t> posts_;
  std::optional<uint8_t> direction_;
  std::optional<uint8_t> senseOne_;
  std::optional<uint8_t> nonePlate_;
  std::optional<std::string> card_;
  std::optional<bool> loopOne_;
  std::optional<uint8_t> passage_;
  bool peerSaw_ = false;
  uint8_t nonePlateDetect_ = 0;
  bool snapFails_ = false;
  bool openFails_ = false;
  std::vector<uint8_t> openAnswers_;
  size_t openAnswerAt_ = 0;
  bool unansweredWaits_ = false;
  std::function<void()> during_;
};

// Plate bytes of a stored record or the lane record as text (up to 10).
std::string PlateOf(const unsigned char *plate);

// Sets the fields of a link record the lane reads and writes (the rest
// belongs to the server link, and the record holds atomics, so it is never
// assigned whole).
inline void SetLaneLinkFields(DeviceCommServer &link, uint8_t status, uint16_t word,
                              uint8_t serverNo, uint16_t serial, uint8_t exceptions) {
  link.ucLinkStatus = status;
  link.usRequestWord = word;
  link.ucServerNo = serverNo;
  link.usRequestSerialNo = serial;
  link.ucServiceExceptionCount = exceptions;
}

}  // namespace lanetest
