#include "Stations.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "BoardRecording.h"
#include "Payloads.h"
#include "dez_ezeder.h"
#include "dez_ezeder_texts.h"
#include "evtp.h"

namespace rig {

namespace fs = std::filesystem;

namespace {

// A program about to be replaced: stopped by the rig when it still runs,
// how it ended kept.
void KeepEnd(std::unique_ptr<Process> &program, std::vector<Process::End> &earlier) {
  // Nothing started yet: no end is recorded.
  if (!program) return;
  // Stop goes through Signal, so the kept End's lastSignal marks this kill as the rig's own. A
  // program that already ended keeps its own end.
  if (program->running()) program->Stop(SIGKILL, 5000);
  // If the kill did not take effect within 5 s, the kept End has ended == false.
  earlier.push_back(program->end());
  program.reset();
}

}  // namespace

// ---- LaneStation ------------------------------------------------------------------------

LaneStation::LaneStation(LaneOptions options) : options_(std::move(options)) {
  // A failed namespace only sets error_ and the station is still built. With ns_ null, every
  // InNamespace guard leaves the thread where it is, so callers must check ok().
  if (options_.ownNamespace) {
    ns_ = NetNamespace::Create(&error_);
    // Create may fail without a reason, and ok() must still turn false.
    if (!ns_ && error_.empty()) error_ = "no network namespace";
  }
  // Made here but not listening; the start calls open their sockets under the namespace guard.
  camera_ = std::make_unique<camsim::CameraSim>("127.0.0.1");
  // Port 0: the system picks the port at start(), and ServerLines reads it back through port().
  cloud_ = std::make_unique<srvsim::ServerSim>(srvsim::Options{"127.0.0.1", 0, options_.serverKey});
  front_ = std::make_unique<srvsim::ServerSim>(srvsim::Options{"127.0.0.1", 0, options_.serverKey});
}

LaneStation::~LaneStation() {
  // The program goes first, so it sees no stand-in vanish under it.
  program_.reset();
  if (camera_) camera_->stop();
  if (cloud_) cloud_->stop();
  if (front_) front_->stop();
}

void LaneStation::WriteDeviceId(const std::string &id, const std::string &key) {
  // Mode 0600 because the file carries the device key.
  WriteWhole(options_.dir / "WUV80XN.Parameter.DeviceId",
             "[DeviceParameterDeviceId]\nucDeviceName=" + id + "\nucDeviceDesKey=" + key + "\n", 0600);
}

void LaneStation::WriteStatic(const std::string &lines) {
  // Each line in `lines` must end with its own newline, and the file is replaced whole.
  WriteWhole(options_.dir / "WUV80XN.Parameter.Static", "[DeviceParameterStatic]\n" + lines);
}

void LaneStation::WriteDynamic(const std::string &lines) {
  WriteWhole(options_.dir / "WUV80XN.Parameter.Dynamic", "[DeviceParameterDynamic]\n" + lines);
}

std::string LaneStation::ServerLines() const {
  // With DNS off, the addresses are used as given. For example, cloud port 40001 and front port
  // 40002 give "...CloudServerPort=40001" and "...FrontServerPort=40002" lines.
  return "ParaEthernet_DnsUseFlag=0\nParaEthernet_CloudServerUseFlag=1\n"
         "ParaEthernet_CloudServerIP=127.0.0.1\nParaEthernet_CloudServerPort=" +
         std::to_string(cloud_->port()) +
         "\nParaEthernet_FrontServerUseFlag=1\nParaEthernet_FrontServerIP=127.0.0.1\n"
         "ParaEthernet_FrontServerPort=" +
         std::to_string(front_->port()) + "\n";
}

bool LaneStation::StartCamera(int limit_ms) {
  // The guard holds the thread in the namespace only for this call. The camera's sockets stay
  // there after the thread goes home.
  InNamespace in(ns_.get());
  return in.ok() && StartWithRetry(*camera_, limit_ms);
}

bool LaneStation::StartServers() {
  InNamespace in(ns_.get());
  // Short-circuit: a cloud that fails to start leaves the front server unstarted.
  return in.ok() && cloud_->start() && front_->start();
}

void LaneStation::StartProgram() {
  // The previous program is killed before the new one can bind anything.
  KeepEnd(program_, earlier_);
  ProcessOptions p;
  p.program = options_.binaryDir + "/lane/WUV80XN";
  p.args = options_.args;
  p.dir = options_.dir;
  p.env = {{"JUX_CAMERA_LOG_DIR", (options_.dir / "camlog").string()}, {"TZ", "UTC"}};
  // The caller's entries come after the station's own, and the last of a name counts, so they
  // override TZ or the log folder.
  for (const auto &kv : options_.env) p.env.push_back(kv);
  p.ns = ns_.get();
  program_ = std::make_unique<Process>(std::move(p));
}

bool LaneStation::WaitBoardReady(int limit_ms) {
  // Polled every 10 ms. Each poll decodes the camera's recorded RS485 requests afresh.
  return Eventually([&] { return Board().size() >= 7; }, limit_ms);
}

// An event goes to the program's event channel. The program opens that
// channel on its own after start-up (and again after a drop): on a loaded
// machine it may not be open yet when a test's first event is due, so the
// event waits for it (bounded) instead of being refused at once.
bool LaneStation::SendEvent(uint32_t type, const std::vector<uint8_t> &payload) {
  camsim::EventService &events = camera_->events();
  // The usual case: a connected client takes the event at once.
  if (events.send_plain(type, payload)) return true;
  // A client now, not one ever: after the service came back, the program's
  // connect may have finished before the service took it.
  return events.wait_connected(5000) && events.send_plain(type, payload);
}

bool LaneStation::PushPlate(const std::string &plateGbk, const std::string &colourGbk, const std::string &picture) {
  camsim::PlateResultFields plate = camsim::sample_plate(plateGbk, colourGbk);
  // The sample's picture is replaced, so an empty `picture` gives a result with no picture bytes.
  plate.picture.assign(picture.begin(), picture.end());
  return SendEvent(kEvtpPlateResult, camsim::plate_result_payload(plate));
}

bool LaneStation::PushPlateLater(const std::string &plateGbk, const std::string &colourGbk, int minutesLater) {
  camsim::PlateResultFields plate = camsim::sample_plate(plateGbk, colourGbk);
  // Capture time is 2024-05-01 08:00:00 plus the offset, e.g. 75 minutes gives 09:15:00.
  camsim::set_camera_time(plate.fixed.au16CaptureTime, 2024, 5, 1, 8 + minutesLater / 60, minutesLater % 60, 0);
  return SendEvent(kEvtpPlateResult, camsim::plate_result_payload(plate));
}

bool LaneStation::Io(uint8_t one, uint8_t two, uint8_t three, uint8_t four) {
  return SendEvent(kEvtpIoEvent, camsim::io_levels_payload(one, two, three, four));
}

bool LaneStation::PushRs232(const std::vector<uint8_t> &bytes) {
  return SendEvent(kEvtpRs232Data, camsim::serial_payload(bytes));
}

bool LaneStation::PushRs485(const std::vector<uint8_t> &bytes) {
  return SendEvent(kEvtpRs485Data, camsim::serial_payload(bytes));
}

std::vector<std::vector<uint8_t>> LaneStation::Rs232Sent() {
  std::vector<std::vector<uint8_t>> out;
  for (const auto &r : camera_->commands().requests()) {
    // Only RS232 command requests count, in the order the camera recorded them.
    if (r.header.u32Type == kCmdRs232) out.emplace_back(r.payload.begin(), r.payload.end());
  }
  return out;
}

std::vector<boardsim::BoardMessage> LaneStation::Board() {
  return boardsim::DecodeRs485Requests(camera_->commands().requests());
}

std::string LaneStation::BoardTexts() {
  std::string all;
  for (const auto &m : Board()) all += boardsim::DescribeBoardMessage(m) + "\n";
  return all;
}

std::vector<std::string> LaneStation::Barrier() {
  std::vector<std::string> out;
  for (const auto &r : camera_->commands().requests()) {
    // All other request types are skipped, so only gate commands appear.
    if (r.header.u32Type == kCmdOpenGate) out.push_back("open");
    if (r.header.u32Type == kCmdCloseGate) out.push_back("close");
  }
  return out;
}

// ---- ImageStation ----------------------------------------------------------------------

ImageStation::ImageStation(ImageOptions options) : options_(std::move(options)) {
  if (options_.ownNamespace) {
    ns_ = NetNamespace::Create(&error_);
    // Same rule as the lane station: ok() turns false with a reason.
    if (!ns_ && error_.empty()) error_ = "no network namespace";
  }
  camera_ = std::make_unique<camsim::CameraSim>("127.0.0.1");
  // The credentials stay empty until StartCloud fills them in from the running cloud.
  cloud_ = std::make_unique<cloudsim::CloudSim>(options_.cloudAddress, 0, options_.deviceKey, cloudsim::Credentials{});
  storage_ = std::make_unique<cloudsim::StorageSim>(options_.storageAddress, 0, cloudsim::StorageKeys{});
}

ImageStation::~ImageStation() {
  program_.reset();
  if (camera_) camera_->stop();
  if (cloud_) cloud_->stop();
  if (storage_) storage_->stop();
}

bool ImageStation::StartCamera(int limit_ms) {
  InNamespace in(ns_.get());
  return in.ok() && StartWithRetry(*camera_, limit_ms);
}

bool ImageStation::StartCloud() {
  InNamespace in(ns_.get());
  if (!in.ok()) return false;
  if (!cloud_->start() || !storage_->start()) return false;
  cloudsim::Credentials c = cloud_->credentials();
  c.endpoint = storage_->host();
  cloud_->set_credentials(c);
  storage_->set_keys({c.key_id, c.key_secret, c.sts_token, c.bucket});
  return true;
}

std::string ImageStation::CloudLines() const {
  return "43=" + cloud_->sts_url() + "\n46=" + cloud_->callback_url() + "\n";
}

void ImageStation::WriteConf(const std::string &lines) { WriteWhole(options_.dir / "image.conf", lines, 0600); }

void ImageStation::CreateCameraLog() {
  // The camera link writes its log into this folder, in a file named after the camera address.
  fs::create_directories(options_.dir / "dedorid");
  ::chmod((options_.dir / "dedorid").c_str(), 0700);
  WriteWhole(options_.dir / "dedorid" / "127.0.0.1", "");
}

int ImageStation::PlatesHandled() const {
  // The camera link logs each plate result after its callback returned.
  const std::string log = ReadWhole(options_.dir / "dedorid" / "127.0.0.1");
  const std::string text = jux::camera::dez_text::kTextPlate;
  int n = 0;
  // Searching again from at + 1 counts each occurrence once, e.g. two logged plates give 2.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

void ImageStation::StartProgram() { StartProgram(options_.args); }

void ImageStation::StartProgram(std::vector<std::string> args) {
  KeepEnd(program_, earlier_);
  ProcessOptions p;
  p.program = options_.binaryDir + "/imageservice/wuva_image";
  p.args = std::move(args);
  p.dir = options_.dir;
  p.output = options_.output;
  // The camera link's log folder and zone file stay inside the directory.
  p.env = {{"JUX_CAMERA_LOG_DIR", options_.dir.string()},
           {"JUX_CAMERA_TIME_FILE", (options_.dir / "no-camera-zone-file").string()}};
  // Appended after the station's own entries, so a test's value wins.
  p.env.insert(p.env.end(), options_.env.begin(), options_.env.end());
  p.ns = ns_.get();
  program_ = std::make_unique<Process>(std::move(p));
}

std::string ImageStation::Output() const { return ReadWhole(options_.dir / options_.output); }

bool ImageStation::WaitReady(int limit_ms) {
  return Eventually(
      [&] {
        const std::string out = Output();
        // Both markers, each with its newline, must appear, so a half-written line does not count.
        return out.find("wuva image inited!\n") != std::string::npos &&
               out.find("DEZ_EZEDER_Open OK!!!!\n") != std::string::npos;
      },
      limit_ms);
}

std::vector<std::string> ImageStation::Pictures() const {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path root = options_.dir / "pics";
  // A missing picture root sets ec and gives an empty list instead of an exception.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Pictures are written under a temporary name first (".part").
    if (it->is_regular_file() && it->path().extension() != ".part")
      out.push_back(fs::relative(it->path(), options_.dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace rig
