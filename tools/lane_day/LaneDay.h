// A short day of a parking lot on the real programs and the stand-ins: an
// entrance and an exit, each a camera running the lane controller and the
// image service in one working directory, each program in a network
// namespace of its own with its own camera stand-in (the real camera serves
// both; here the day sends every capture to both stand-ins), the lane's
// cloud and front server stand-ins, the parking-cloud and object-storage
// stand-ins. A watcher turns what the programs do into a timeline: board
// texts (UTF-8), barrier commands, records stored and uploaded, pictures
// stored and uploaded. Used by the demo, the end-to-end test, the soak run
// and the benchmarks.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CardReaderSim.h"
#include "DayMoney.h"
#include "DayNames.h"
#include "DayPrograms.h"
#include "EtcHttpSim.h"
#include "RsuSim.h"
#include "ServerCommands.h"
#include "ServerSim.h"
#include "ServerSimRequests.h"
#include "Stations.h"
#include "Timeline.h"

namespace day {

// A pass record as a server received and acknowledged it.
struct UploadedRecord {
  std::string plate;  // GBK
  int recordType = -1;
  int remote = -1;
  long long time = 0;
};

// One camera: the lane controller and the image service in one working
// directory.
struct Site {
  std::string name;  // "entrance" or "exit"
  int roadWay = 1;   // 1 entrance, 2 exit
  std::string channel;
  std::filesystem::path dir;
  std::unique_ptr<rig::LaneStation> lane;
  std::unique_ptr<rig::ImageStation> image;
  int captures = 0;         // captures sent so far
  long long lastCapture = 0;  // capture time of the last one (seconds)
  // The scripted answers the steps installed on the site's server
  // stand-ins (their type is the steps' business).
  std::shared_ptr<void> answers;

  // What the watcher has reported already.
  size_t commandsSeen = 0;                   // camera stand-in requests (barrier, board, serial)
  size_t storedSeen = 0;                     // pass records stored, by the log
  std::map<std::string, size_t> logOffsets;  // daily log file -> bytes read
  std::string logTail;                       // log bytes not yet a whole line
  std::map<std::string, size_t> framesSeen;  // "cloud"/"front" -> frames received reported
  std::map<std::string, size_t> sentSeen;    // "cloud"/"front" -> frames sent reported
  std::set<std::string> picturesSeen, objectsSeen;
  size_t callbacksSeen = 0;
  double lastLedText = -10;  // timeline seconds of the last board text frame
  int lastLedSerial = -1;    // its serial number (both layouts of a text share one)
  bool forcedPending = false;  // the log told of a forced passage; its pass record follows
  // When the last capture went to the image service (steady clock ticks):
  // its picture is stored after it.
  std::atomic<Timeline::Clock::rep> lastPlateAt{0};
  std::vector<double> uploadTimes;  // pass-record uploads not yet matched with a stored record
  Deciders deciders;                // who let each car through, by the server frames seen so far

  // Device stand-ins, made by the steps that use them (Day::CardReader,
  // Day::Rsu, Day::EtcHttp) in the site's namespace; the devices are
  // switched on and off by the server's parameter command
  // (Day::SetParameters).
  std::unique_ptr<cardsim::CardReaderSim> cardReader;
  std::unique_ptr<rsusim::RsuSim> rsu;
  std::unique_ptr<etcsim::EtcHttpSim> etcHttp;
  uint64_t parameterVersion = 0;
  // Deduction records stored, counted from the lane's log as it grows.
  int deductionsStored = 0;
  std::map<std::string, size_t> deductionLogOffsets;
  std::string deductionLogTail;
};

// A deduction a device is expected to make for a vehicle, as the server
// should receive it: plate (GBK), fee (0.1 yuan), deduction type (1
// transport card, 2 ETC road-side unit, 3 ETC HTTP unit).
struct ExpectedDeduction {
  std::string site;
  std::string plate;
  int realFee = 0;
  int deductType = 0;
  // The paid car left a pass record (not when it left through a barrier
  // opened just before its lane was killed).
  bool passRecord = true;
};

// How far behind its pass the watcher prints: a reporter may take its time
// stamp just before a pass begins and hand the line over just after.
inline constexpr std::chrono::milliseconds kSettleMargin{150};

struct DayOptions {
  std::filesystem::path work;  // the sites' directories go below it (emptied first)
  std::string binaryDir;       // the build holding lane/WUV80XN and imageservice/wuva_image
  bool echo = true;            // print the timeline as it happens
  bool verbose = false;        // also raw board frames, picture paths, the links' routine
  bool quietBoard = false;     // leave the board's clock and status pushes out of the timeline
  int watchMs = 50;
  // White-listed plates (UTF-8) in every lane's table before it starts.
  std::vector<std::string> whiteList;
  // Let the camera stand-ins forget the commands already reported (long
  // runs; the barrier and board counts of the steps then restart).
  bool trimCommands = false;
  // The grace time a program has after the stop signal (DayPrograms.h).
  int stopGraceMs = kStopGraceMs;
};

// Money one lane took, in 0.1 yuan: the fees of the release orders it took
// whose channel says the car paid, and the deductions its devices made
// that the servers acknowledged, by deduction type (1 transport card, 2
// ETC road-side unit, 3 ETC HTTP unit).
struct LaneMoney {
  std::string site;
  int paidOnRelease = 0;
  std::map<int, int> deducted;
  int total() const {
    int sum = paidOnRelease;
    for (const auto &[type, tenths] : deducted) sum += tenths;
    return sum;
  }
};

// What the day counted, for the report and the end-to-end test.
struct Totals {
  int vehicles = 0;
  int recordsStored = 0;     // pass records that appeared in a lane's table
  int recordsUploaded = 0;   // distinct pass records (plate, time) the servers acknowledged (0x38)
  // A record acknowledged again. "Resent after an outage": the lane cannot
  // have read the earlier acknowledgement (it never went out, or the lane
  // sent nothing more on that connection after it, while a lane that takes
  // one sends its heartbeat at once), so the resend is the unavoidable
  // at-least-once of a connection that ended. "Duplicated": any other
  // repeat, a second upload of a record the lane had settled.
  int recordsResent = 0;
  int recordsDuplicated = 0;
  int recordsWaiting = 0;    // pass records still in the lanes' tables (counted once the programs ended, else -1 each)
  int picturesStored = 0;    // pictures written under a picture root
  int picturesUploaded = 0;  // objects the storage holds
  int picturesDuplicated = 0;  // objects stored more than once
  int picturesLost = 0;      // captures sent that are neither on the card nor in storage
  // Payments made by the lanes' devices (transport card, ETC units),
  // vehicle by vehicle (DayMoney.h).
  int deductionsCharged = 0;     // charges the device stand-ins made (charged writes, unit transactions)
  int deductionsStored = 0;      // deduction records the lanes stored (their tables and what the servers have; by the logs while the programs run)
  int deductionsUploaded = 0;    // deduction records the servers acknowledged (0x3D), each once
  int deductionsResent = 0;      // acknowledgements beyond one per record the lane could not know of (a kill, a connection's end)
  int deductionsDuplicated = 0;  // acknowledgements beyond one per record, resends apart
  int deductionsWaiting = 0;     // not acknowledged, still in the lanes' tables (once the programs ended, else -1 each)
  int deductionsLost = 0;        // charges without a record, records neither acknowledged nor waiting (once the programs ended)
  int deductionsChargedTwice = 0;   // payments of a vehicle beyond its first (device charges, paid release orders)
  int deductionsWithoutCharge = 0;  // records no device charge stands behind
  std::vector<LaneMoney> money;  // one per lane, entrance first
  // Programs that ended other than the day asked, each named with how it
  // ended (ProgramEndProblem); known once the programs were stopped.
  std::vector<std::string> programProblems;
};

// What one server stand-in kept of a site's pass-record uploads: the
// uploads, the frames it sent and the frames it received.
struct ServerUploads {
  std::vector<srvsim::PassRecordUpload> uploads;
  std::vector<srvsim::Received> sent;
  std::vector<srvsim::Received> received;
};
// The pass records a site's servers acknowledged, each once (by plate and
// time, in the order of their first acknowledgement), and the repeats:
// "resent" when the lane cannot have read the acknowledgement before it
// (Totals::recordsResent), "duplicated" otherwise.
struct RecordUploads {
  std::vector<UploadedRecord> distinct;
  int resent = 0;
  int duplicated = 0;
};
RecordUploads RecordUploadsOf(const std::vector<ServerUploads> &servers);

class Day {
 public:
  explicit Day(DayOptions options);
  ~Day();
  Day(const Day &) = delete;
  Day &operator=(const Day &) = delete;

  // Makes both sites and starts every stand-in and program; waits until
  // both lanes configured their boards, both links signed in and both image
  // services opened their cameras. false with the reason in *error.
  bool Start(std::string *error);
  // Ends the watcher and every program (StopSitePrograms, once); the
  // stand-ins stay, with what they received.
  void StopPrograms();
  // Stops the sites' programs: the stop signal (SIGTERM) to each at once,
  // SIGKILL to one still running after the grace time. Judges how each
  // program the sites ran ended, the ones their stations replaced
  // included (DayPrograms.h), and keeps every problem, also said in the
  // timeline. For the day's sites StopPrograms does it; a step with lanes
  // of its own calls it for them.
  void StopSitePrograms(const std::vector<Site *> &sites);
  // How each program stopped so far ended, and what went wrong.
  const std::vector<ProgramRun> &programRuns() const { return programRuns_; }
  const std::vector<std::string> &programProblems() const { return programProblems_; }
  // StopPrograms, then ends every stand-in.
  void Stop();
  // Whether the server stand-ins acknowledge pass-record uploads.
  static bool UploadsBuilt();

  Site &entrance() { return *sites_[0]; }
  Site &exit() { return *sites_[1]; }
  std::vector<Site *> sites();
  Timeline &timeline() { return timeline_; }
  // A heading line for a step of the day.
  void Step(const std::string &text);
  // A line of the timeline, now: where ("entrance", "exit", "day"), who
  // acts ("driver", "front", "reader", ...), what it does.
  void Note(const std::string &where, const std::string &who, const std::string &what, bool verbose = false) {
    timeline_.Add(where, who, what, verbose);
  }
  // A line as it stands (no actor column), now.
  void Note(const std::string &where, const std::string &text) { timeline_.Add(where, "", text); }
  // An event at its own time, e.g. a device stand-in's receive time of a
  // frame: printed in time order among all others (Timeline::Report).
  void Report(Timeline::Clock::time_point at, const std::string &where, const std::string &who,
              const std::string &what, bool verbose = false) {
    timeline_.Report(at, where, who, what, verbose);
  }
  // A wait that matters, said before it: "waiting 12 s: why".
  void Wait(std::chrono::milliseconds duration, const std::string &where, const std::string &why);
  // Says why the day waits for something with no fixed length ("waiting
  // for ...: why"); the caller waits.
  void Waiting(const std::string &where, const std::string &forWhat);
  // The pass record a step expects its vehicle to leave at a site (plate in
  // UTF-8, "" for none); the closing checks match them with what the
  // servers acknowledged.
  void ExpectRecord(Site &site, const std::string &plateUtf8, int recordType, int remote) {
    expected_.push_back({site.name, {rig::Gbk(plateUtf8), recordType, remote, 0}});
  }
  const std::vector<std::pair<std::string, UploadedRecord>> &expectedRecords() const { return expected_; }
  // The deduction a step expects a device to make (plate in UTF-8); the
  // closing checks find it among the servers' acknowledged uploads, once.
  void ExpectDeduction(Site &site, const std::string &plateUtf8, int realFee, int deductType, bool passRecord = true) {
    expectedDeductions_.push_back({site.name, rig::Gbk(plateUtf8), realFee, deductType, passRecord});
  }
  const std::vector<ExpectedDeduction> &expectedDeductions() const { return expectedDeductions_; }
  // A lane of a step's own (no image service; e.g. an end of a single-lane
  // passage): watched like the day's sites, what it does in the timeline,
  // until StopWatching (which reports what is left); counted in no total.
  void WatchAlso(Site &site);
  void StopWatching(Site &site);
  // A step whose pieces are not built: said in the timeline and kept.
  void LeftOut(const std::string &step, const std::string &needs);
  const std::vector<std::string> &leftOut() const { return leftOut_; }

  // ---- a vehicle at a lane ----
  // The camera reads the plate (UTF-8; "" for a vehicle without plate) and
  // sends the capture, with a picture, to both programs of the site.
  void Plate(Site &site, const std::string &plateUtf8);
  // Loop levels: 0 = a vehicle on the loop. Waits ~400 ms so the tick's two
  // samples see them.
  void Loops(Site &site, bool one, bool two);
  // The vehicle drives through: loop one, both, loop two, clear.
  void DriveThrough(Site &site);
  // Waits until the lane told the camera to open the barrier once more than
  // `before` times; false after limit_ms.
  bool WaitBarrierOpen(Site &site, size_t before, int limit_ms);
  size_t Opens(Site &site);
  // Waits until the board showed or spoke the text (UTF-8).
  bool WaitBoard(Site &site, const std::string &text, int limit_ms);

  // ---- killing a lane on purpose (the soak) ----
  // The one place the day and the soak kill a program of their own: kill
  // -9 to the site's lane controller through the rig, which writes the
  // signal down (so the verdict takes the end for the day's own), said in
  // the timeline with why. false when it was not running.
  bool KillLane(Site &site, const std::string &why);
  // Stops the site's lane controller where it stands (SIGSTOP), to be
  // killed next: a stand-in calls it from its own thread the moment a
  // request arrives, so that the lane takes nothing more before the kill.
  // Signal-safe; does nothing when the lane is not running.
  void FreezeLane(Site &site);
  // Starts the site's lane controller again in its working directory and
  // waits until a server link of it has signed in again; false (and why)
  // when none did within 30 s.
  bool RestartLane(Site &site, std::string *why);

  // ---- the servers ----
  // The cloud server stand-ins of both lanes stop listening (connections
  // closed) and come back on the same ports.
  void ServersAway();
  void ServersBack();

  // ---- the devices ----
  // The device stand-ins of a site, made (and for the units started in the
  // site's namespace) on first use: the transport-card reader on the
  // camera's RS232 pass-through, the ETC road-side unit at
  // kRsuAddress:kRsuPort, the ETC HTTP unit on 127.0.0.1 (port chosen by
  // the system). nullptr when a unit could not listen.
  cardsim::CardReaderSim &CardReader(Site &site);
  rsusim::RsuSim *Rsu(Site &site);
  etcsim::EtcHttpSim *EtcHttp(Site &site);
  static constexpr char kRsuAddress[] = "127.0.66.1";
  static constexpr uint16_t kRsuPort = 7313;
  // The front server's parameter command (0x24) with these items, a newer
  // version each time; `what` goes to the timeline. true when the lane
  // answered it.
  bool SetParameters(Site &site, const std::vector<srvsim::ParameterItem> &items, const std::string &what);
  // Deduction uploads (0x3D) a site's servers received, front then cloud.
  std::vector<srvsim::DeductionUpload> DeductionUploads(Site &site);
  // What the site's device stand-ins charged, and the fees of the release
  // orders the lane took that said the car had paid.
  std::vector<PaidMoney> Charges(Site &site);
  std::vector<PaidMoney> PaidReleases(Site &site);
  // Where the day's working directories go and which build runs.
  const DayOptions &options() const { return options_; }

  Totals Count();
  // The pass records a site's servers acknowledged (plates in GBK), in
  // arrival order; empty while the server stand-in keeps no uploads.
  std::vector<UploadedRecord> UploadedRecords(Site &site);
  // The same, each record once, with the repeats counted
  // (RecordUploadsOf).
  RecordUploads CountRecordUploads(Site &site);
  // Every capture sent to an image service: object name -> picture bytes.
  const std::map<std::string, std::string> &captures() const { return captureBytes_; }

 private:
  bool StartSite(Site &site, std::string *error);
  void Watch();
  void WatchSite(Site &site);
  void WatchCommands(Site &site);
  void WatchServers(Site &site);
  void WatchLog(Site &site, Timeline::Clock::time_point readAt);
  void WatchPictures(Site &site, Timeline::Clock::time_point readAt);
  std::string NewLogBytes(Site &site);
  std::string NextPicture(Site &site, const std::string &plate, std::string *objectName);

  DayOptions options_;
  Timeline timeline_;
  std::vector<std::unique_ptr<Site>> sites_;
  std::vector<Site *> alsoWatched_;  // WatchAlso; guarded by watchMutex_
  std::thread watcher_;
  std::atomic<bool> watching_{false};
  std::mutex watchMutex_;  // one watch pass at a time
  std::map<std::string, std::string> captureBytes_;
  int vehicles_ = 0;  // plates read
  std::vector<std::string> leftOut_;
  std::vector<std::pair<std::string, UploadedRecord>> expected_;  // capture clock: local seconds of the day's first capture
  std::vector<ExpectedDeduction> expectedDeductions_;
  bool programsStopped_ = false;  // StopPrograms judged the day's sites
  std::vector<ProgramRun> programRuns_;
  std::vector<std::string> programProblems_;
};

// A serial for the next server command the day sends: the lane answers a
// command with the serial and command of one it took lately as a repeat,
// with the first one's reply, so every command needs its own.
uint16_t NextCommandSerial();

// GBK bytes of a UTF-8 text (iconv); the text itself when it has no GBK form.
std::string Gbk(const std::string &utf8);

}  // namespace day
