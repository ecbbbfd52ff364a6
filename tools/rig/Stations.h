// The two programs of one camera, each with the stand-ins it talks to, in a
// working directory of its own: a lane controller station (WUV80XN, its
// camera stand-in, optionally the cloud and front server stand-ins) and an
// image service station (wuva_image, its camera stand-in, the parking-cloud
// and object-storage stand-ins). Each may run in a network namespace of its
// own (the camera address 127.0.0.1 is fixed in both programs), so several
// stations run side by side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BoardDecode.h"
#include "CameraSim.h"
#include "CloudSim.h"
#include "ProgramRig.h"
#include "ServerSim.h"
#include "StorageSim.h"

namespace rig {

inline constexpr char kRigDeviceId[] = "12345678901234567890";
inline constexpr char kRigDeviceKey[] = "Ab3dEf7h";

// Starts a stand-in service, retrying for up to limit_ms: the camera's
// fixed address may be held for a moment by a test of another build on the
// same machine.
template <typename Sim>
bool StartWithRetry(Sim &sim, int limit_ms = 30000) {
  return Eventually([&] { return sim.start(); }, limit_ms);
}

// ---- lane controller ----------------------------------------------------------------

struct LaneOptions {
  std::filesystem::path dir;   // working directory; must exist
  std::string binaryDir;       // where WUV80XN was built (lane/WUV80XN below it)
  bool ownNamespace = false;   // runs in a network namespace of its own
  std::vector<std::string> args = {"-f"};
  std::vector<std::pair<std::string, std::string>> env;  // besides the camera log folder and TZ=UTC
  std::string serverKey = kRigDeviceKey;  // the server stand-ins check sign-ins with it
};

class LaneStation {
 public:
  // Creates the namespace when asked (ok() tells whether that worked).
  explicit LaneStation(LaneOptions options);
  ~LaneStation();
  LaneStation(const LaneStation &) = delete;
  LaneStation &operator=(const LaneStation &) = delete;

  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  const std::filesystem::path &dir() const { return options_.dir; }
  const NetNamespace *ns() const { return ns_.get(); }

  // ---- parameter files (written whole; texts are the files' lines) ----
  void WriteDeviceId(const std::string &id = kRigDeviceId, const std::string &key = kRigDeviceKey);
  void WriteStatic(const std::string &lines);
  void WriteDynamic(const std::string &lines);
  // Static lines pointing both server links at the server stand-ins (no
  // name look-up); valid once StartServers succeeded.
  std::string ServerLines() const;

  // ---- stand-ins and the program ----
  bool StartCamera(int limit_ms = 30000);
  // Cloud and front server stand-ins on 127.0.0.1, ports chosen by the
  // system, checking sign-ins against LaneOptions::serverKey. They exist
  // (not listening) from the start, so a test may keep references.
  bool StartServers();
  // Starts the program; one started before is stopped first (SIGKILL, the
  // rig's own kill) and how it ended kept (earlierEnds).
  void StartProgram();
  // An environment variable for the program (before StartProgram; it
  // overrides the station's own, e.g. TZ).
  void SetEnv(const std::string &name, const std::string &value) { options_.env.emplace_back(name, value); }
  // The program's main loop runs once the board's start-up configuration
  // (seven frames) went out through the camera.
  bool WaitBoardReady(int limit_ms = 20000);
  Process *program() { return program_.get(); }
  // How each program this station started before the present one ended.
  const std::vector<Process::End> &earlierEnds() const { return earlier_; }
  camsim::CameraSim &camera() { return *camera_; }
  srvsim::ServerSim &cloud() { return *cloud_; }
  srvsim::ServerSim &front() { return *front_; }

  // ---- inputs through the camera ----
  // A plate result (GBK texts), with a picture when given.
  bool PushPlate(const std::string &plateGbk, const std::string &colourGbk, const std::string &picture = {});
  // The same, captured `minutesLater` after the stand-in's usual capture
  // time (a vehicle read again later has a capture of its own).
  bool PushPlateLater(const std::string &plateGbk, const std::string &colourGbk, int minutesLater);
  // Loop levels as the camera reports them: 0 = a vehicle on the input.
  bool Io(uint8_t one, uint8_t two, uint8_t three = 1, uint8_t four = 1);
  // Bytes a device sent to the camera's RS232 port (gate board, transport-card
  // reader, scanner, card-number reader) or its RS485 port.
  bool PushRs232(const std::vector<uint8_t> &bytes);
  bool PushRs485(const std::vector<uint8_t> &bytes);

  // ---- what came out ----
  std::vector<boardsim::BoardMessage> Board();
  // Every board message described, one per line (UTF-8).
  std::string BoardTexts();
  // Every send the program made on the camera's RS232 port, in order, one
  // entry per send (the bytes the device on the port receives).
  std::vector<std::vector<uint8_t>> Rs232Sent();
  // Barrier outputs the camera was told, in order: "open" or "close".
  std::vector<std::string> Barrier();
  std::vector<PassRow> Passes() const { return PassRecords(options_.dir); }
  std::string LogGbk() const { return LaneLogGbk(options_.dir); }
  std::string Log() const { return Utf8(LogGbk()); }

 private:
  bool SendEvent(uint32_t type, const std::vector<uint8_t> &payload);

  LaneOptions options_;
  std::string error_;
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<camsim::CameraSim> camera_;
  std::unique_ptr<srvsim::ServerSim> cloud_;
  std::unique_ptr<srvsim::ServerSim> front_;
  std::unique_ptr<Process> program_;
  std::vector<Process::End> earlier_;
};

// ---- image service --------------------------------------------------------------------

struct ImageOptions {
  std::filesystem::path dir;
  std::string binaryDir;
  bool ownNamespace = false;
  // Addresses of the parking-cloud and object-storage stand-ins (port
  // chosen by the system). In a namespace of its own 127.0.0.1 serves both.
  std::string cloudAddress = "127.0.5.1";
  std::string storageAddress = "127.0.5.2";
  std::string deviceKey = "Dev1Key8";
  std::vector<std::string> args = {"-image_root", "pics"};
  std::string output = "out.txt";
  // Further environment of the program (a test's fault injection).
  std::vector<std::pair<std::string, std::string>> env;
};

class ImageStation {
 public:
  explicit ImageStation(ImageOptions options);
  ~ImageStation();
  ImageStation(const ImageStation &) = delete;
  ImageStation &operator=(const ImageStation &) = delete;

  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }
  const std::filesystem::path &dir() const { return options_.dir; }
  const NetNamespace *ns() const { return ns_.get(); }

  bool StartCamera(int limit_ms = 30000);
  // Cloud and storage stand-ins, the storage's keys those the cloud hands
  // out. They exist (not listening) from the start, so a test may keep
  // references.
  bool StartCloud();
  // The image.conf lines naming the cloud's credential and callback
  // addresses (valid once StartCloud succeeded).
  std::string CloudLines() const;
  void WriteConf(const std::string &lines);
  // The camera link's log file, where the link notes each handled capture.
  void CreateCameraLog();
  int PlatesHandled() const;
  // As LaneStation::StartProgram.
  void StartProgram();
  // The program with other arguments than ImageOptions::args.
  void StartProgram(std::vector<std::string> args);
  // Environment of the next starts (the last of a name counts).
  void SetEnv(const std::string &name, const std::string &value) { options_.env.emplace_back(name, value); }
  // "wuva image inited!" and the camera opened.
  bool WaitReady(int limit_ms = 10000);

  Process *program() { return program_.get(); }
  const std::vector<Process::End> &earlierEnds() const { return earlier_; }
  camsim::CameraSim &camera() { return *camera_; }
  cloudsim::CloudSim &cloud() { return *cloud_; }
  cloudsim::StorageSim &storage() { return *storage_; }
  std::string Output() const;
  std::vector<ImageRow> Rows() const { return ImageRows(options_.dir); }
  // Files under the picture root (relative to dir), sorted; pictures still
  // being written (".part") are left out.
  std::vector<std::string> Pictures() const;

 private:
  ImageOptions options_;
  std::string error_;
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<camsim::CameraSim> camera_;
  std::unique_ptr<cloudsim::CloudSim> cloud_;
  std::unique_ptr<cloudsim::StorageSim> storage_;
  std::unique_ptr<Process> program_;
  std::vector<Process::End> earlier_;
};

}  // namespace rig
