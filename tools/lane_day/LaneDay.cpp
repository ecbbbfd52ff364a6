#include "LaneDay.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "BoardDecode.h"
#include "Payloads.h"
#include "evtp.h"

namespace day {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kTenant[] = "1000000000000000001";

}  // namespace

// Forwards to rig::Gbk unchanged.
std::string Gbk(const std::string &utf8) { return rig::Gbk(utf8); }

uint16_t NextCommandSerial() {
  // A function-local static, so every Day in the process draws from one counter. The atomic
  // increment gives concurrent callers distinct serials, and unsigned wrap-around takes it from
  // 0xFFFF back to 0.
  static std::atomic<uint16_t> serial{0x3000};
  return serial++;
}

// ---- Day --------------------------------------------------------------------------------

Day::Day(DayOptions options) : options_(std::move(options)), timeline_(options_.echo, options_.verbose) {
  // The order fixes the indexes: entrance() returns sites_[0] and exit() returns sites_[1].
  const std::pair<const char *, int> kinds[] = {{"entrance", 1}, {"exit", 2}};
  int n = 0;
  for (const auto &[name, roadWay] : kinds) {
    auto site = std::make_unique<Site>();
    site->name = name;
    site->roadWay = roadWay;
    // n is pre-incremented, so the entrance gets a channel ending in 1 and the exit one ending in
    // 2.
    site->channel = "100000000000000" + std::to_string(++n);
    // Start removes and recreates this directory before anything is written to it.
    site->dir = options_.work / name;
    sites_.push_back(std::move(site));
  }
}

// A second Stop after an explicit one finds the watcher joined and programsStopped_ set, so the
// programs are not judged twice.
Day::~Day() { Stop(); }

// Pointers into sites_. They stay valid for the Day's lifetime because the sites are never
// removed.
std::vector<Site *> Day::sites() {
  std::vector<Site *> out;
  for (auto &s : sites_) out.push_back(s.get());
  return out;
}

void Day::Step(const std::string &text) { timeline_.Add("day", "", "== " + text); }

void Day::Wait(std::chrono::milliseconds duration, const std::string &where, const std::string &why) {
  char seconds[32];
  // %.3g keeps at most three significant digits: 12000 ms gives "12 s" and 1500 ms gives "1.5 s".
  std::snprintf(seconds, sizeof seconds, "%.3g s", duration.count() / 1000.0);
  timeline_.Add(where, "day", std::string("waiting ") + seconds + ": " + why);
  // Blocks only the calling step; the watcher thread keeps reporting meanwhile.
  std::this_thread::sleep_for(duration);
}

void Day::Waiting(const std::string &where, const std::string &forWhat) {
  timeline_.Add(where, "day", "waiting for " + forWhat);
}

// Kept in leftOut_ for the report and also said at once in the timeline.
void Day::LeftOut(const std::string &step, const std::string &needs) {
  leftOut_.push_back(step + " (needs " + needs + ")");
  timeline_.Add("day", "", "== left out: " + step + " (needs " + needs + ", not built yet)");
}

bool Day::StartSite(Site &site, std::string *error) {
  rig::LaneOptions lo;
  lo.dir = site.dir;
  lo.binaryDir = options_.binaryDir;
  lo.ownNamespace = true;
  site.lane = std::make_unique<rig::LaneStation>(lo);
  rig::ImageOptions io;
  io.dir = site.dir;
  io.binaryDir = options_.binaryDir;
  io.ownNamespace = true;
  // In a namespace of its own the image service reaches the cloud and the
  // storage on its own loopback.
  io.cloudAddress = "127.0.0.1";
  io.storageAddress = "127.0.0.1";
  io.deviceKey = rig::kRigDeviceKey;
  site.image = std::make_unique<rig::ImageStation>(io);
  // When both stations failed, the lane station's error is the one reported.
  if (!site.lane->ok() || !site.image->ok()) {
    *error = site.name + ": " + (site.lane->ok() ? site.image->error() : site.lane->error());
    return false;
  }
  if (!site.lane->StartCamera(5000) || !site.lane->StartServers() || !site.image->StartCamera(5000) ||
      !site.image->StartCloud()) {
    *error = site.name + ": a stand-in could not listen";
    return false;
  }
  rig::LaneStation &lane = *site.lane;
  rig::ImageStation &image = *site.image;
  lane.WriteDeviceId();
  lane.WriteStatic(lane.ServerLines());
  lane.WriteDynamic("ExistFlag_Ethernet=1\nParaCommunication_HeartBeatTimeOut=3\n"
                    "ExistFlag_GroundSenseOne=1\nExistFlag_GroundSenseTwo=1\n"
                    "ParaBusiness_RoadWayType=" +
                    std::to_string(site.roadWay) +
                    "\nParaCamera_PictureStoreType=3\nParaCamera_PictureStoreDays=30\n"
                    "ParaCamera_PictureCloudHttp=" +
                    image.cloud().sts_url() + "\nParaCamera_TenantID=" + kTenant +
                    "\nParaCamera_VehicleChannelID=" + site.channel +
                    "\nParaCamera_JuxCallBackAddress=" + image.cloud().callback_url() + "\n");
  // The lane controller hands these to the image service; written here too
  // so the service has them from its first capture on.
  image.WriteConf(std::string("7E=") + rig::kRigDeviceId + "\n7F=" + rig::kRigDeviceKey + "\n41=3\n42=30\n" +
                  image.CloudLines() + "44=" + kTenant + "\n45=" + site.channel + "\n");
  image.CreateCameraLog();
  // The servers run the lane open (running mode 1), as a parking lot's
  // servers do by day.
  for (srvsim::ServerSim *sim : {&lane.cloud(), &lane.front()}) sim->script([](srvsim::Script &s) { s.runningMode = 1; });
  // Both programs start last, after every file above has been written.
  image.StartProgram();
  lane.StartProgram();
  return true;
}

namespace {

// The programs the day runs, missing from the build it was given: said at
// once, not after the waits for their start.
std::string MissingPrograms(const std::string &binaryDir) {
  // Checks each required program for execute permission under binaryDir and collects one "no ...
  // at path" entry per missing one, joined by "; ".
  std::string missing;
  for (const auto &[relative, what] : {std::pair<const char *, const char *>{"lane/WUV80XN", "lane controller"},
                                       {"imageservice/wuva_image", "image service"}}) {
    const std::string path = rig::BuiltProgram(binaryDir, relative);
    if (::access(path.c_str(), X_OK) == 0) continue;
    missing += std::string(missing.empty() ? "" : "; ") + "no " + what + " at " + path;
  }
  // An empty result means both programs are present. Otherwise the explanation is appended once,
  // e.g. "no lane controller at X; no image service at Y (the build ...)".
  return missing.empty() ? missing : missing + " (the build directory given holds no build of the programs)";
}

// A program of the site that has ended while the day starts, and how.
std::string EndedAtStart(Site &site) {
  // The lane controller is checked first, and only the first ended program is reported. A station
  // with no program yet (nullptr) is skipped.
  for (const auto &[p, what] : {std::pair<rig::Process *, const char *>{site.lane->program(), "lane controller (WUV80XN)"},
                                {site.image->program(), "image service (wuva_image)"}})
    if (p != nullptr && !p->running())
      return site.name + ": the " + what + " ended at its start: " + HowItEnded(p->end().status);
  return {};
}

}  // namespace

// A null error pointer is redirected to a local string, so the failure paths below can always
// write *error.
bool Day::Start(std::string *error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  // Checked before the work directory is touched, so a wrong build directory fails at once without
  // deleting anything.
  if (const std::string missing = MissingPrograms(options_.binaryDir); !missing.empty()) {
    *error = missing;
    return false;
  }
  // The create_directories overload without an error_code throws filesystem_error if the directory
  // cannot be made.
  fs::create_directories(options_.work);
  // The tables are filled in child processes before any stand-in runs.
  std::vector<std::string> listed;
  for (const std::string &p : options_.whiteList) listed.push_back(rig::Gbk(p));
  for (auto &site : sites_) {
    std::error_code ec;
    // The error_code overload lets a missing directory (the first run) pass silently.
    fs::remove_all(site->dir, ec);
    fs::create_directories(site->dir);
    // The plates were converted to GBK once above. Each site's table is seeded before any program
    // starts, and an empty list skips seeding.
    if (!listed.empty() && !rig::SeedWhiteList(site->dir, listed)) {
      *error = site->name + ": the white list could not be written";
      return false;
    }
  }
  for (auto &site : sites_) {
    // A failure at the exit leaves the entrance's programs running; Stop, or the destructor, ends
    // them.
    if (!StartSite(*site, error)) return false;
  }
  timeline_.Add("day", "", "started: entrance and exit lane controllers, two image services, their stand-ins");
  // Set before the thread exists, so its loop runs at least one pass. StopPrograms clears it and
  // joins.
  watching_ = true;
  watcher_ = std::thread([this] {
    while (watching_.load()) {
      // Every event before the pass began is reported by its end; a margin
      // covers a reporter that took its time stamp just before the pass and
      // its lock just after.
      const auto begun = Timeline::Clock::now();
      Watch();
      timeline_.Settle(begun - kSettleMargin);
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.watchMs));
    }
  });
  // Each wait also ends when a program has ended: that is said, with how.
  std::string ended;
  // Polls for up to 30 s. anyEnded is checked before ready, so a program that ended wins over a
  // condition that also holds, and its description replaces the generic failure text.
  auto await = [&](const std::function<bool()> &ready, const std::string &failure) {
    auto anyEnded = [&] {
      for (auto &site : sites_)
        if (!(ended = EndedAtStart(*site)).empty()) return true;
      return false;
    };
    // ended is reassigned on every check, so it holds a text only while some site's program is
    // down. A true result is accepted only when ended is empty.
    if (rig::Eventually([&] { return anyEnded() || ready(); }, 30000) && ended.empty()) return true;
    *error = ended.empty() ? failure : ended;
    return false;
  };
  for (auto &site : sites_) {
    rig::LaneStation &lane = *site->lane;
    rig::ImageStation &image = *site->image;
    // For each site, in order: the board is configured, the image camera is open, and both server
    // links have sent frame type 0x13. Each ready check is called with a zero limit, so Eventually
    // does all the waiting.
    if (!await([&] { return lane.WaitBoardReady(0); }, site->name + ": the lane controller configured no board") ||
        !await([&] { return image.WaitReady(0); }, site->name + ": the image service did not open its camera") ||
        !await([&] { return !lane.cloud().frames(0x13).empty() && !lane.front().frames(0x13).empty(); },
               site->name + ": a server link did not sign in"))
      return false;
  }
  return true;
}

void Day::StopPrograms() {
  // The watcher is joined before the final pass, so that pass never runs alongside another.
  // Settling just behind its start reports every event up to the stop.
  if (watcher_.joinable()) {
    watching_ = false;
    watcher_.join();
    const auto begun = Timeline::Clock::now();
    Watch();
    timeline_.Settle(begun - kSettleMargin);
  }
  // Only the judging of the day's own sites is guarded. The watcher part above is skipped on later
  // calls because the thread is no longer joinable.
  if (programsStopped_) return;
  programsStopped_ = true;
  StopSitePrograms(sites());
}

void Day::StopSitePrograms(const std::vector<Site *> &sites) {
  struct Stopping {
    rig::Process *process;
    ProgramRun run;
  };
  std::vector<Stopping> stopping;
  std::vector<ProgramRun> runs;
  // Ends of programs the station replaced earlier are recorded as they were, with neither the stop
  // nor the hang flag set.
  auto add = [&](Site &site, rig::Process *process, const std::vector<rig::Process::End> &earlier, ProgramKind kind,
                 const char *program) {
    const std::string name = site.name + " " + program;
    // Programs the station replaced ended before the stop.
    for (const rig::Process::End &e : earlier) runs.push_back({name, kind, e, false, false, options_.stopGraceMs});
    // A station with no program contributes only its earlier ends.
    if (process == nullptr) return;
    // The signal goes only to a program still running: one that has
    // ended is judged as it ended.
    const bool signalled = process->Signal(SIGTERM);
    // The stored end may still be running at this point; it is re-read after the wait below.
    stopping.push_back({process, {name, kind, process->end(), signalled, false, options_.stopGraceMs}});
  };
  for (Site *site : sites) {
    if (site->lane) add(*site, site->lane->program(), site->lane->earlierEnds(), ProgramKind::kLaneController, "WUV80XN");
    if (site->image)
      add(*site, site->image->program(), site->image->earlierEnds(), ProgramKind::kImageService, "wuva_image");
  }
  // One grace time for all of them: they were told at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.stopGraceMs);
  // The deadline is taken after every program was signalled. With a 5000 ms grace, a program that
  // needs 3000 ms to exit leaves the next one about 2000 ms.
  for (Stopping &s : stopping) {
    // Only a run marked as stopped here is waited for; one that had already ended keeps the end it
    // had.
    if (s.run.atStop) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A passed deadline is clamped to a zero wait rather than a negative one. A result of -1 is
      // taken as still running, so the program is marked hung and killed.
      if (s.process->WaitExit(static_cast<int>(std::max<long long>(0, left.count()))) == -1) {
        s.run.hung = true;
        s.process->Stop(SIGKILL, 5000);
      }
    }
    // Re-read so the run carries the final status after the exit or the kill.
    s.run.end = s.process->end();
    runs.push_back(s.run);
  }
  // Earlier ends come first in runs, then the stopped programs in site order. Each run is judged
  // by ProgramEndProblem, and every run is kept whether or not it shows a problem.
  for (ProgramRun &run : runs) {
    const std::string problem = ProgramEndProblem(run);
    if (!problem.empty()) {
      programProblems_.push_back(problem);
      timeline_.Add("day", "check", problem);
    }
    programRuns_.push_back(std::move(run));
  }
}

void Day::Stop() {
  StopPrograms();
  timeline_.Flush();
  for (auto &site : sites_) {
    // The reader answers through the camera: let go of it first.
    if (site->cardReader && site->lane) site->lane->camera().commands().set_serial_sink(nullptr);
    // The reader was detached from the camera's serial sink above, so the camera no longer calls
    // into it once it is destroyed.
    site->cardReader.reset();
    // The HTTP unit is shut down before it is destroyed.
    if (site->etcHttp) site->etcHttp->Shutdown();
    site->etcHttp.reset();
    site->rsu.reset();
    site->lane.reset();
    site->answers.reset();
    site->image.reset();
  }
}

bool Day::UploadsBuilt() { return true; }

// ---- vehicles ---------------------------------------------------------------------------

std::string Day::NextPicture(Site &site, const std::string &plate, std::string *objectName) {
  // The capture clock follows the real one (the lane compares capture
  // times, e.g. for a repeated plate) but never gives one second twice: a
  // picture is named by its second.
  site.lastCapture = std::max<long long>(static_cast<long long>(std::time(nullptr)), site.lastCapture + 1);
  ++site.captures;
  // The capture second is the larger of now and last plus one: with the clock at 1000 and
  // lastCapture 1000, the next capture gets 1001. Plate stamps the camera time from the same
  // lastCapture value.
  const std::time_t when = static_cast<std::time_t>(site.lastCapture);
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  // stamp and day come from the same local time. The object name is tenant/day/channel/stamp.jpg,
  // unique per site because the second never repeats and across sites because the channels differ.
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  *objectName = std::string(kTenant) + "/" + day + "/" + site.channel + "/" + stamp + ".jpg";
  // A JPEG-like picture that differs per capture.
  std::string jpeg = "\xff\xd8\xff\xe0";
  const std::string tag = site.name + " " + plate + " " + stamp;
  // 4000 filler bytes from (k * 31 + captures * 7) & 0xff, shifted by each capture: with captures
  // = 1, k = 0 gives 7 and k = 1 gives 38.
  for (int k = 0; k < 4000; ++k) jpeg += static_cast<char>((k * 31 + site.captures * 7) & 0xff);
  // The tag carries the UTF-8 plate, not the GBK one.
  jpeg += tag;
  return jpeg + "\xff\xd9";
}

void Day::Plate(Site &site, const std::string &plateUtf8) {
  // An empty plate is sent as a fixed GBK text, and the present flag is set below.
  const std::string plate = plateUtf8.empty() ? Gbk("无牌车") : Gbk(plateUtf8);
  std::string object;
  // Also advances lastCapture, which the camera time below reuses.
  const std::string picture = NextPicture(site, plateUtf8, &object);
  const std::time_t when = static_cast<std::time_t>(site.lastCapture);
  std::tm tm{};
  ::localtime_r(&when, &tm);
  // The plate colour is given in GBK like the plate.
  camsim::PlateResultFields fields = camsim::sample_plate(plate, Gbk("蓝色"));
  if (plateUtf8.empty()) fields.fixed.s32PlatePresent = 1;
  camsim::set_camera_time(fields.fixed.au16CaptureTime, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                          tm.tm_min, tm.tm_sec);
  // The lane controller gets the plate result without the picture (it does
  // not keep pictures); the image service gets the picture.
  const std::vector<uint8_t> plain = camsim::plate_result_payload(fields);
  // The lane's payload was built above, before this assignment, so only the image service's
  // payload carries the picture.
  fields.picture.assign(picture.begin(), picture.end());
  const std::vector<uint8_t> withPicture = camsim::plate_result_payload(fields);
  // Counted even when a send below fails.
  ++vehicles_;
  timeline_.Add(site.name, "camera", "reads " + (plateUtf8.empty() ? std::string("a vehicle without plate") : plateUtf8));
  // A camera whose event link just dropped sends once the program is back.
  auto send = [&](camsim::CameraSim &camera, const std::vector<uint8_t> &payload) {
    // Retries sending for up to 10 s, so a link that is reconnecting still gets the capture.
    return rig::Eventually([&] { return camera.events().send_plain(kEvtpPlateResult, payload); }, 10000);
  };
  if (!send(site.lane->camera(), plain)) timeline_.Add(site.name, "camera", "could not send the plate: no event link");
  // Stamped before the image send, so any picture stored from this capture comes after this time.
  site.lastPlateAt = Timeline::Clock::now().time_since_epoch().count();
  // Only delivered captures enter captureBytes_, so Count's picturesLost never counts a capture
  // that was never sent.
  if (send(site.image->camera(), withPicture))
    captureBytes_[object] = picture;
  else
    timeline_.Add(site.name, "camera", "could not send the capture: no event link");
}

void Day::Loops(Site &site, bool one, bool two) {
  // A loop level of 0 means occupied, so true maps to 0.
  site.lane->Io(one ? 0 : 1, two ? 0 : 1);
  std::this_thread::sleep_for(400ms);
}

void Day::DriveThrough(Site &site) {
  // Four loop steps of about 400 ms each take about 1.6 s in all.
  timeline_.Add(site.name, "driver", "drives through (loop one, both, loop two, clear)");
  Loops(site, true, false);
  Loops(site, true, true);
  Loops(site, false, true);
  Loops(site, false, false);
}

size_t Day::Opens(Site &site) {
  size_t n = 0;
  for (const auto &b : site.lane->Barrier()) n += b == "open";
  return n;
}

bool Day::WaitBarrierOpen(Site &site, size_t before, int limit_ms) {
  // Strictly more than before: the caller takes Opens before the action that should open the
  // barrier.
  return rig::Eventually([&] { return Opens(site) > before; }, limit_ms);
}

bool Day::WaitBoard(Site &site, const std::string &text, int limit_ms) {
  // A substring match against all board texts so far.
  return rig::Eventually([&] { return site.lane->BoardTexts().find(text) != std::string::npos; }, limit_ms);
}

// ---- the servers ------------------------------------------------------------------------

void Day::ServersAway() {
  for (auto &site : sites_) {
    // The guard keeps stop and start inside the lane's namespace, so the servers come back on the
    // same ports there.
    rig::InNamespace in(site->lane->ns());
    site->lane->cloud().stop();
    site->lane->front().stop();
  }
  timeline_.Add("day", "servers", "cloud and front servers of both lanes go away");
}

void Day::ServersBack() {
  for (auto &site : sites_) {
    rig::InNamespace in(site->lane->ns());
    site->lane->cloud().start();
    site->lane->front().start();
  }
  timeline_.Add("day", "servers", "cloud and front servers are back on their ports");
}

// Cloud records first, then front. A record both servers acknowledged appears twice.
std::vector<UploadedRecord> Day::UploadedRecords(Site &site) {
  std::vector<UploadedRecord> out;
  for (srvsim::ServerSim *sim : {&site.lane->cloud(), &site.lane->front()}) {
    for (const auto &r : sim->acknowledged_pass_records())
      out.push_back({r.plate, r.recordType, r.remoteFlag, static_cast<long long>(r.time)});
  }
  return out;
}

// Groups acknowledged uploads from every server by plate and time. Within a group the earliest
// acknowledgement is the distinct record, and each later one is counted by the acknowledgement
// before it.
RecordUploads RecordUploadsOf(const std::vector<ServerUploads> &servers) {
  struct Ack {
    srvsim::UploadedPassRecord record;
    std::chrono::steady_clock::time_point at;
    bool laneSpokeAfter = false;
  };
  // Keyed by GBK plate plus "/" plus time.
  std::map<std::string, std::vector<Ack>> acks;
  for (const ServerUploads &server : servers) {
    for (const srvsim::PassRecordUpload &u : server.uploads) {
      if (!u.acknowledged) continue;
      // Whether the lane sent anything on that connection after this acknowledgement (command
      // 0x38).
      const bool spoke = LaneReadAcknowledgement(server.sent, server.received, u.connection, u.at, u.serial, 0x38);
      for (const auto &r : u.records) acks[r.plate + "/" + std::to_string(r.time)].push_back({r, u.at, spoke});
    }
  }
  std::vector<std::pair<std::chrono::steady_clock::time_point, UploadedRecord>> firsts;
  RecordUploads out;
  for (auto &[key, list] : acks) {
    std::sort(list.begin(), list.end(), [](const Ack &a, const Ack &b) { return a.at < b.at; });
    const srvsim::UploadedPassRecord &r = list.front().record;
    firsts.push_back({list.front().at, {r.plate, r.recordType, r.remoteFlag, static_cast<long long>(r.time)}});
    // Example: acknowledged on the cloud at t1, where the lane then sent nothing, and again on the
    // front at t2 gives resent = 1. A third acknowledgement at t3 after the lane spoke following
    // t2 adds duplicated = 1.
    for (size_t i = 1; i < list.size(); ++i) (list[i - 1].laneSpokeAfter ? out.duplicated : out.resent) += 1;
  }
  // Stable, so records first acknowledged at the same instant keep their key order.
  std::stable_sort(firsts.begin(), firsts.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  for (auto &[at, r] : firsts) out.distinct.push_back(std::move(r));
  return out;
}

RecordUploads Day::CountRecordUploads(Site &site) {
  std::vector<ServerUploads> servers;
  // Cloud, then front; each server's uploads are matched only with its own sent and received
  // frames.
  for (srvsim::ServerSim *sim : {&site.lane->cloud(), &site.lane->front()})
    servers.push_back({sim->request_log().passUploads, sim->sent(), sim->frames()});
  return RecordUploadsOf(servers);
}

// ---- killing a lane on purpose ---------------------------------------------------------------

bool Day::KillLane(Site &site, const std::string &why) {
  rig::Process *p = site.lane ? site.lane->program() : nullptr;
  // No timeline line is written when there is nothing to kill.
  if (p == nullptr || !p->running()) return false;
  // Waits up to 10 s for the program to end.
  p->Stop(SIGKILL, 10000);
  timeline_.Add(site.name, "day", "kills the lane controller (kill -9): " + why);
  return true;
}

void Day::FreezeLane(Site &site) {
  rig::Process *p = site.lane ? site.lane->program() : nullptr;
  // The positive-pid check matters because kill with 0 or a negative pid signals a process group
  // or every process, not one program.
  if (p != nullptr && p->pid() > 0) ::kill(p->pid(), SIGSTOP);
}

bool Day::RestartLane(Site &site, std::string *why) {
  // A server link signs in again on its own: a heartbeat after the start
  // says the program runs its main loop.
  const size_t cloudBeats = site.lane->cloud().frames(0x13).size();
  // Counts taken before the start, so only heartbeats from the new program count.
  const size_t frontBeats = site.lane->front().frames(0x13).size();
  // Uses the same working directory and configuration as before.
  site.lane->StartProgram();
  timeline_.Add(site.name, "day", "starts the lane controller again");
  // Either link will do (the servers may be away for the soak's outage).
  const bool up = rig::Eventually(
      [&] {
        return site.lane->cloud().frames(0x13).size() > cloudBeats ||
               site.lane->front().frames(0x13).size() > frontBeats;
      },
      30000);
  // A null why is allowed; the result alone is returned.
  if (!up && why != nullptr) *why = site.name + ": no server link signed in again after the restart";
  return up;
}

// ---- the devices -------------------------------------------------------------------------

cardsim::CardReaderSim &Day::CardReader(Site &site) {
  // Made on first use and attached to the lane's camera. Stop detaches it before resetting it.
  if (!site.cardReader) {
    site.cardReader = std::make_unique<cardsim::CardReaderSim>();
    site.cardReader->Attach(site.lane->camera());
  }
  return *site.cardReader;
}

rsusim::RsuSim *Day::Rsu(Site &site) {
  if (!site.rsu) {
    rig::InNamespace in(site.lane->ns());
    auto unit = std::make_unique<rsusim::RsuSim>(kRsuAddress, kRsuPort);
    // Kept only once it listens; after a failure nullptr is returned and a later call tries again.
    if (!rig::StartWithRetry(*unit, 10000)) return nullptr;
    site.rsu = std::move(unit);
  }
  return site.rsu.get();
}

etcsim::EtcHttpSim *Day::EtcHttp(Site &site) {
  if (!site.etcHttp) {
    rig::InNamespace in(site.lane->ns());
    // Port 0 lets the system pick a free port in the namespace.
    auto unit = std::make_unique<etcsim::EtcHttpSim>("127.0.0.1", 0);
    if (!rig::StartWithRetry(*unit, 10000)) return nullptr;
    site.etcHttp = std::move(unit);
  }
  return site.etcHttp.get();
}

bool Day::SetParameters(Site &site, const std::vector<srvsim::ParameterItem> &items, const std::string &what) {
  // Versions newer than anything the lane holds: the day's own counter in
  // the last bytes, the site's road way above it.
  const uint64_t number = 0x24000000ull + (static_cast<uint64_t>(site.roadWay) << 16) + ++site.parameterVersion;
  srvsim::Version version{};
  // With roadWay 2 and parameterVersion becoming 1, number is 0x24000000 + 0x20000 + 1 =
  // 0x24020001. It is stored big-endian in 8 bytes: 00 00 00 00 24 02 00 01.
  for (int i = 0; i < 8; ++i) version[7 - i] = static_cast<uint8_t>(number >> (8 * i));
  srvsim::CommandSender sender(site.lane->front(), 2, rig::kRigDeviceId);
  // A fresh serial, so the lane does not answer it as a repeat of an earlier command.
  sender.set_serial(NextCommandSerial());
  srvsim::ReplyExpectation expect;
  expect.linkByte = 2;
  expect.deviceId = rig::kRigDeviceId;
  expect.version = version;
  timeline_.Add(site.name, "day", "the operator sets the lane's devices: " + what);
  // On failure only the first problem reaches the timeline.
  const srvsim::CommandOutcome outcome = sender.send(srvsim::SetParameterBody(items, version), expect);
  if (!outcome.ok())
    timeline_.Add(site.name, "day", "the lane did not take the parameters" +
                                        (outcome.problems.empty() ? std::string() : ": " + outcome.problems[0]));
  return outcome.ok();
}

std::vector<srvsim::DeductionUpload> Day::DeductionUploads(Site &site) {
  // Front uploads first, then cloud; nothing is deduplicated.
  std::vector<srvsim::DeductionUpload> out = site.lane->front().request_log().deductionUploads;
  for (const auto &u : site.lane->cloud().request_log().deductionUploads) out.push_back(u);
  return out;
}

namespace {

// Reads the lane's daily logs on from where the last call stopped and
// counts the deduction records they say were stored (a long run's log is
// not read whole at every count).
void CountStoredDeductions(Site &site) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(site.dir, ec))
    if (e.path().filename().string().rfind("WUV80XN.Log.", 0) == 0) files.push_back(e.path());
  // Name order decides the order in which the files' bytes join the tail.
  std::sort(files.begin(), files.end());
  for (const fs::path &f : files) {
    std::ifstream in(f, std::ios::binary);
    // The offset persists per file in the site, so each call reads only the bytes added since the
    // last one. A file that cannot be opened adds nothing.
    size_t &offset = site.deductionLogOffsets[f.string()];
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset += bytes.size();
    site.deductionLogTail += bytes;
  }
  // Matched as GBK bytes because the lane's log is GBK.
  static const std::string stored = rig::Gbk("增加扣款记录");
  const std::string &tail = site.deductionLogTail;
  size_t begin = 0;
  for (size_t end; (end = tail.find('\n', begin)) != std::string::npos; begin = end + 1) {
    // Only a marker that starts before this line's newline counts. Example: with a tail of
    // "a\nxMARKy\npart", one record is counted and "part" is kept for the next call.
    const size_t at = tail.find(stored, begin);
    if (at != std::string::npos && at < end) ++site.deductionsStored;
  }
  // Drops the counted lines; an unfinished last line waits for more bytes.
  site.deductionLogTail.erase(0, begin);
}

}  // namespace

std::vector<PaidMoney> Day::PaidReleases(Site &site) {
  // Release orders (0x37) the lane took ("taken", under the order's serial)
  // whose channel says the car paid.
  std::vector<PaidMoney> out;
  // Each server is checked on its own: serials are matched only between its own received and sent
  // frames.
  for (srvsim::ServerSim *sim : {&site.lane->front(), &site.lane->cloud()}) {
    std::set<uint16_t> taken;
    for (const srvsim::Received &r : sim->frames())
      if ((r.frame.type & 0xF0) == 0x30 && r.frame.command() == 0x37 && r.frame.result() == 1) taken.insert(r.frame.serial);
    // Of the frames the server sent, only 0x37 orders whose type is outside the 0x30 range and
    // whose body has at least 14 bytes are read.
    for (const srvsim::Received &s : sim->sent()) {
      const srvsim::Bytes &b = s.frame.body;
      if ((s.frame.type & 0xF0) == 0x30 || s.frame.command() != 0x37 || b.size() < 14) continue;
      // Plate from body bytes 1 to 10, channel at 11, fee little-endian at 12 and 13 in tenths of
      // a yuan. Bytes 0x2C, 0x01 give 300, times 10 gives 3000 fen.
      if (taken.count(s.frame.serial) > 0 && ReleaseChannelPaid(b[11]))
        out.push_back({site.name, std::string(b.begin() + 1, b.begin() + 11), 0, (b[12] | (b[13] << 8)) * 10});
    }
  }
  return out;
}

std::vector<PaidMoney> Day::Charges(Site &site) {
  // Devices not yet made are passed as nullptr.
  return DeviceCharges(site.name, site.cardReader.get(), site.rsu.get(), site.etcHttp.get());
}

Totals Day::Count() {
  // A watch pass first, so storedSeen and the timeline are current.
  Watch();
  Totals t;
  t.vehicles = vehicles_;
  std::vector<PaidMoney> payments;
  std::vector<SiteDeductions> sites;
  int storedByLog = 0;
  bool allRead = true;
  for (auto &site : sites_) {
    // Sites without both stations are left out of every total.
    if (!site->lane || !site->image) continue;
    t.recordsStored += static_cast<int>(site->storedSeen);
    const RecordUploads records = CountRecordUploads(*site);
    t.recordsUploaded += static_cast<int>(records.distinct.size());
    t.recordsResent += records.resent;
    t.recordsDuplicated += records.duplicated;
    // The table is read only once the program has ended.
    rig::Process *program = site->lane->program();
    // A running program's table is not read and counts -1, so the total goes negative while a
    // program runs.
    t.recordsWaiting += program == nullptr || !program->running() ? static_cast<int>(site->lane->Passes().size()) : -1;
    t.picturesStored += static_cast<int>(site->image->Pictures().size());
    const auto objects = site->image->storage().objects();
    t.picturesUploaded += static_cast<int>(objects.size());
    // Each object stored more than once counts once here, however many times it was stored.
    for (const auto &[name, count] : site->image->storage().stored_counts()) t.picturesDuplicated += count > 1;
    // Deductions: what the devices charged, what the lane wrote down, what
    // the servers acknowledged, what is still on the device, vehicle by
    // vehicle (TallyMoney).
    for (PaidMoney &p : Charges(*site)) payments.push_back(std::move(p));
    LaneMoney money;
    money.site = site->name;
    for (PaidMoney &p : PaidReleases(*site)) {
      // fen / 10 turns the release fee back into tenths of a yuan.
      money.paidOnRelease += p.fen / 10;
      payments.push_back(std::move(p));
    }
    // Advances the site's cumulative count from the log, which is used only when some table is
    // unread.
    CountStoredDeductions(*site);
    storedByLog += site->deductionsStored;
    SiteDeductions held;
    held.site = site->name;
    std::set<std::string> once;
    std::vector<ServerDeductions> servers;
    for (srvsim::ServerSim *sim : {&site->lane->front(), &site->lane->cloud()})
      servers.push_back({sim->request_log().deductionUploads, sim->sent(), sim->frames()});
    AcknowledgedDeductions(servers, &held);
    for (const srvsim::UploadedDeduction &r : held.acknowledged) {
      // An acknowledged deduction is added once per plate, time and deduction info, however many
      // times it was acknowledged.
      if (once.insert(r.plate + "/" + std::to_string(r.time) + "/" + std::string(r.deductInfo.begin(), r.deductInfo.end()))
              .second)
        money.deducted[r.deductType] += r.realFee;
    }
    t.money.push_back(std::move(money));
    // The rows are read only from a program that has ended; one running site makes the whole total
    // fall back to the logs.
    if (program == nullptr || !program->running()) {
      held.rowsRead = true;
      held.rows = rig::DeductionRecords(site->dir);
    } else {
      allRead = false;
    }
    sites.push_back(std::move(held));
  }
  const MoneyTally money = TallyMoney(payments, sites);
  t.deductionsCharged = money.charged;
  // While a program runs its table stays shut: its log says what it stored.
  t.deductionsStored = allRead ? money.stored : storedByLog;
  t.deductionsUploaded = money.uploaded;
  t.deductionsResent = money.resent;
  t.deductionsDuplicated = money.duplicated;
  t.deductionsWaiting = money.waiting;
  t.deductionsLost = money.lost;
  t.deductionsChargedTwice = money.chargedTwice;
  t.deductionsWithoutCharge = money.withoutCharge;
  t.programProblems = programProblems_;
  // A capture counts as kept when any site's storage holds its object name or any site's pics
  // directory has the file.
  for (const auto &[name, bytes] : captureBytes_) {
    bool found = false;
    for (auto &site : sites_) {
      if (!site->image) continue;
      const auto objects = site->image->storage().objects();
      found = found || objects.count(name) > 0;
      // Not uploaded yet: still on the card counts as kept.
      found = found || fs::exists(site->dir / "pics" / name);
    }
    t.picturesLost += !found;
  }
  return t;
}

}  // namespace day
