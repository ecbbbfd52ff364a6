// The day's watcher: what the programs did, read from the stand-ins and the
// lane's log, each event reported at its own time (the camera stand-in's
// receive time of a command, a server stand-in's receive or send time of a
// frame, a log line's stamp, a picture file's time), so the timeline prints
// cause before effect whatever poll found them.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>

#include "BoardDecode.h"
#include "DayNames.h"
#include "LaneDay.h"
#include "dez_ezeder.h"

namespace day {

namespace fs = std::filesystem;
using Clock = Timeline::Clock;

namespace {

// Board messages that only keep the board's clock and status current.
bool Routine(const boardsim::BoardMessage &m) { return m.name == "SetDateTime" || m.name == "Status"; }

// A board text with its control marks ("{02}{01}") left out.
std::string Plain(const std::string &text) {
  std::string plain = text;
  for (size_t at; (at = plain.find('{')) != std::string::npos && plain.size() >= at + 4 && plain[at + 3] == '}';)
    plain.erase(at, 4);
  return plain;
}

std::string Hex(const std::vector<uint8_t> &bytes, size_t most) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < bytes.size() && i < most; ++i) {
    std::snprintf(b, sizeof b, "%02X ", bytes[i]);
    out += b;
  }
  if (bytes.size() > most) out += "...";
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A point of the system clock (seconds, with fraction) on the steady clock
// the timeline counts with.
Clock::time_point FromSystem(double systemSeconds) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(now - systemSeconds));
}

// The stamp a log line begins with ("20261215 11:16:43 ="), on the
// system clock: the device's calendar runs whole hours off it (its zone),
// found by the nearest whole hour. false for a line without stamp.
bool LogStamp(const std::string &line, double *systemSeconds) {
  std::tm tm{};
  if (line.size() < 19 || std::sscanf(line.c_str(), "%4d%2d%2d %2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                      &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
    return false;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const double device = static_cast<double>(timegm(&tm));
  const double now = static_cast<double>(std::time(nullptr));
  const double zone = std::round((device - now) / 3600.0) * 3600.0;
  *systemSeconds = device - zone;
  return true;
}

}  // namespace

void Day::Watch() {
  std::lock_guard<std::mutex> lock(watchMutex_);
  for (auto &site : sites_) {
    if (site->lane && site->image) WatchSite(*site);
  }
  for (Site *site : alsoWatched_) WatchSite(*site);
}

void Day::WatchAlso(Site &site) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  alsoWatched_.push_back(&site);
}

void Day::StopWatching(Site &site) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  const auto at = std::find(alsoWatched_.begin(), alsoWatched_.end(), &site);
  if (at == alsoWatched_.end()) return;
  WatchSite(site);
  alsoWatched_.erase(at);
}

void Day::WatchSite(Site &site) {
  const Clock::time_point readAt = Clock::now();
  // The stand-ins first, the log after: a log line is written before the
  // frame it leads to is sent, so a frame seen here has its log line seen
  // in the same pass.
  WatchCommands(site);
  WatchServers(site);
  WatchLog(site, readAt);
  if (site.image) WatchPictures(site, readAt);
}

// What the lane told the camera: the barrier outputs, the board frames
// (RS485) and the serial bytes for devices on RS232, each at its receive time.
void Day::WatchCommands(Site &site) {
  rig::LaneStation &lane = *site.lane;
  const auto requests = lane.camera().commands().requests();
  for (size_t i = site.commandsSeen; i < requests.size(); ++i) {
    const camsim::CommandRequest &r = requests[i];
    const uint32_t type = r.header.u32Type;
    if (type == kCmdOpenGate || type == kCmdCloseGate) {
      timeline_.Report(r.at, site.name, "barrier", type == kCmdOpenGate ? "opens" : "closes");
      continue;
    }
    if (type == kCmdRs232) {
      // The devices' own stand-ins say what these bytes mean.
      timeline_.Report(r.at, site.name, "lane", "sends on RS232: " + Hex(r.payload, 48), true);
      continue;
    }
    if (type != kCmdRs485) continue;
    boardsim::BoardMessage m;
    std::string error;
    if (!boardsim::DecodeBoardFrame(r.payload.data(), r.payload.size(), &m, &error)) {
      timeline_.Report(r.at, site.name, "board", "gets a frame it cannot read (" + error + "): " + Hex(r.payload, 48));
      continue;
    }
    if (options_.quietBoard && Routine(m)) continue;
    const std::string raw = boardsim::DescribeBoardMessage(m);
    const double at = timeline_.Seconds(r.at);
    if (m.name == "LedText") {
      std::string text;
      for (const auto &line : m.lines) {
        const std::string plain = Plain(line.text);
        if (!plain.empty()) text += (text.empty() ? "\"" : " | \"") + plain + "\"";
      }
      // The lane sends each text in two layouts at once, under one serial
      // number (the board shows the one it has): the second is the same
      // text again.
      const bool again = !m.kov04 && m.serial == site.lastLedSerial && at - site.lastLedText < 1.0;
      site.lastLedText = at;
      site.lastLedSerial = m.kov04 ? -1 : m.serial;
      if (!again && !text.empty()) timeline_.Report(r.at, site.name, "board", "shows " + text);
      timeline_.Report(r.at, site.name, "board", "frame " + raw, true);
    } else if (m.name == "Speak") {
      std::string text;
      for (const auto &t : m.texts) text += (text.empty() ? "\"" : " \"") + Plain(t) + "\"";
      timeline_.Report(r.at, site.name, "board", "says " + text);
    } else {
      timeline_.Report(r.at, site.name, "board", "frame " + raw, true);
    }
  }
  site.commandsSeen = requests.size();
  if (options_.trimCommands && site.commandsSeen > 400) {
    // Long runs: the recorded commands are let go once reported (one
    // arriving between the copy and the clear is left out of the timeline).
    lane.camera().commands().clear_requests();
    site.commandsSeen = 0;
  }
}

// The lane's requests and uploads and the servers' answers and commands,
// each side named as the actor. Taken in the order they happened, so that
// a pass record is said with the answer or order that decided it.
void Day::WatchServers(Site &site) {
  rig::LaneStation &lane = *site.lane;
  struct News {
    Clock::time_point at;
    const char *server;
    bool fromLane;
    srvsim::Frame frame;
  };
  std::vector<News> news;
  for (auto [label, sim] : {std::pair<const char *, srvsim::ServerSim *>{"cloud", &lane.cloud()},
                            std::pair<const char *, srvsim::ServerSim *>{"front", &lane.front()}}) {
    const auto received = sim->frames();
    size_t &seen = site.framesSeen[label];
    for (size_t i = seen; i < received.size(); ++i) news.push_back({received[i].at, label, true, received[i].frame});
    seen = received.size();
    const auto sent = sim->sent();
    size_t &sentSeen = site.sentSeen[label];
    for (size_t i = sentSeen; i < sent.size(); ++i) news.push_back({sent[i].at, label, false, sent[i].frame});
    sentSeen = sent.size();
  }
  std::stable_sort(news.begin(), news.end(), [](const News &a, const News &b) { return a.at < b.at; });
  for (const News &n : news) {
    const srvsim::Frame &f = n.frame;
    if (!n.fromLane) {
      site.deciders.FromServer(f);
      timeline_.Report(n.at, site.name, n.server, ServerFrameText(f), RoutineFrame(f));
      continue;
    }
    site.deciders.FromLane(f);
    const bool routine = RoutineFrame(f) || f.command() == 0x11;
    timeline_.Report(n.at, site.name, "lane", LaneFrameText(f, n.server, &site.deciders), routine);
    if (f.command() == 0x38 && (f.type & 0xF0) != 0x30) site.uploadTimes.push_back(timeline_.Seconds(n.at));
  }
}

std::string Day::NewLogBytes(Site &site) {
  // Daily files in name order; each is read on from its last offset.
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(site.dir, ec))
    if (e.path().filename().string().rfind("WUV80XN.Log.", 0) == 0) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string out;
  for (const fs::path &f : files) {
    std::ifstream in(f, std::ios::binary);
    size_t &offset = site.logOffsets[f.string()];
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset += bytes.size();
    out += bytes;
  }
  return out;
}

// Pass records stored and forced passages, from the lane's log: the
// device's tables are never opened while it runs (a reader's lock could
// make its insert fail). A line's stamp has whole seconds; it happened
// within that second and before this pass read it, and a stored record
// before the upload that carries it.
void Day::WatchLog(Site &site, Clock::time_point readAt) {
  site.logTail += NewLogBytes(site);
  static const std::string stored = rig::Gbk("增加通行记录");
  static const std::string forced = rig::Gbk("保存冲卡记录");
  static const std::string used = rig::Gbk("使用数量=");
  // A remote opening logs the record it prepares with the same words as a
  // stored one; the pass stores it later.
  static const std::string prepared = rig::Gbk("遥控器开闸");
  const double read = timeline_.Seconds(readAt);
  size_t lineEnd;
  while ((lineEnd = site.logTail.find('\n')) != std::string::npos) {
    const std::string line = site.logTail.substr(0, lineEnd);
    site.logTail.erase(0, lineEnd + 1);
    const bool isStored = line.find(stored) != std::string::npos && line.find(prepared) == std::string::npos;
    const bool isForced = line.find(forced) != std::string::npos;
    if (!isStored && !isForced) continue;
    double at = read, earliest = 0;
    double system;
    const bool stamped = LogStamp(line, &system);
    if (stamped) {
      earliest = timeline_.Seconds(FromSystem(system));
      at = std::min(at, earliest + 1.0);
    }
    if (isForced) {
      // Said with the pass record that follows it.
      site.forcedPending = true;
      continue;
    }
    ++site.storedSeen;
    // The first upload at or after the line's second carries this record.
    auto upload = std::find_if(site.uploadTimes.begin(), site.uploadTimes.end(),
                               [&](double t) { return stamped && t >= earliest; });
    if (upload != site.uploadTimes.end()) {
      at = std::min(at, *upload - 0.001);
      site.uploadTimes.erase(site.uploadTimes.begin(), upload + 1);
    }
    const size_t from = line.find(used);
    const size_t end = from == std::string::npos ? from : line.find(',', from);
    const std::string held = end != std::string::npos ? line.substr(from + used.size(), end - from - used.size()) : "?";
    const std::string what = site.forcedPending ? "stores a forced passage: the car drove through while the lane waited"
                                               : "stores the pass record";
    site.forcedPending = false;
    timeline_.Report(timeline_.At(at), site.name, "lane", what + " (" + held + " waiting for upload)");
  }
  // Uploads older than any stored record still to come belong to none.
  while (site.uploadTimes.size() > 16) site.uploadTimes.erase(site.uploadTimes.begin());
}

// Pictures on the card (at the file's time) and in storage (when seen).
void Day::WatchPictures(Site &site, Clock::time_point readAt) {
  rig::ImageStation &image = *site.image;
  for (const std::string &p : image.Pictures()) {
    // A picture is written under a temporary name first.
    if (p.size() > 5 && p.compare(p.size() - 5, 5, ".part") == 0) continue;
    if (!site.picturesSeen.insert(p).second) continue;
    Clock::time_point at = readAt;
    struct stat st {};
    if (::stat((site.dir / p).c_str(), &st) == 0)
      at = std::min(at, FromSystem(static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9));
    // A file's time has the kernel's coarse tick: never before the capture
    // that brought the picture was sent.
    const Clock::time_point sent{Clock::duration(site.lastPlateAt.load())};
    at = std::clamp(at, sent, std::max(sent, readAt));
    timeline_.Report(at, site.name, "image", "stores the picture on the card");
    timeline_.Report(at, site.name, "image", "picture " + p, true);
  }
  for (const auto &[name, bytes] : image.storage().objects()) {
    if (!site.objectsSeen.insert(name).second) continue;
    timeline_.Report(readAt, site.name, "storage", "has the picture (" + std::to_string(bytes.size()) + " bytes)");
    timeline_.Report(readAt, site.name, "storage", "object " + name, true);
  }
  const auto callbacks = image.cloud().callbacks();
  for (size_t i = site.callbacksSeen; i < callbacks.size(); ++i) {
    auto it = callbacks[i].find("filename");
    timeline_.Report(readAt, site.name, "image",
                     "tells the parking cloud of " + (it != callbacks[i].end() ? it->second : std::string("?")), true);
  }
  site.callbacksSeen = callbacks.size();
}

}  // namespace day
