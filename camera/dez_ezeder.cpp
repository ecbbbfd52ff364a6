// The camera client library's global state: load-time start-up with the
// time-zone thread, the table of open connections, the callback
// registrations and the dispatcher that turns each event of a connection's
// event channel into a callback call.
//
// The load-time constructor and destructor live in this object together with
// DEZ_EZEDER_Open, so every program that opens a camera through the static
// library links them (and a program that never opens one does not start the
// thread).
#include "dez_ezeder.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>

#include "dez_ezeder_internal.h"
#include "dez_ezeder_plate.h"
#include "dez_ezeder_texts.h"
#include "evtp_texts.h"

const char *const g_szTimeZone[kCameraZoneCount] = {
    "GMT+12:00", "GMT+11:00", "GMT+10:00", "GMT+09:00", "GMT+08:00", "GMT+07:00", "GMT+06:00",
    "GMT+05:00", "GMT+04:30", "GMT+04:00", "GMT+03:30", "GMT+03:00", "GMT+02:00", "GMT+01:00",
    "GMT+00:00", "GMT-01:00", "GMT-02:00", "GMT-03:00", "GMT-03:30", "GMT-04:00", "GMT-04:30",
    "GMT-05:00", "GMT-05:30", "GMT-05:45", "GMT-06:00", "GMT-06:30", "GMT-07:00", "GMT-08:00",
    "GMT-09:00", "GMT-09:30", "GMT-10:00", "GMT-11:00", "GMT-12:00", "GMT-13:00"};

namespace {

using namespace jux::camera::dez_text;

// 1 between the load-time constructor and the destructor.
std::atomic<int> g_init{0};

// Process-wide device and state callbacks with their one shared user pointer.
std::atomic<DeviceEventCallback> g_pfOnDeviceEvent{nullptr};
std::atomic<StateEventCallback> g_pfStateEvent{nullptr};
std::atomic<void *> g_pvDeviceEventParam{nullptr};

// Library state that must outlive every static destructor (the load-time
// destructor may run after them): created once, never destroyed.
struct Library {
  std::mutex g_mutex;  // guards g_sdk_handle
  std::shared_ptr<CameraConnection> g_sdk_handle[kCameraMaxConnections];
  std::mutex init_mutex;  // serialises Init and Fini
  std::unique_ptr<std::thread> tid_settz;
  std::unique_ptr<std::thread> orphan;  // a forked child's copy of the handle
  pid_t owner = 0;        // process that started the thread
  std::string zone_file;
  std::mutex tz_mutex;
  std::condition_variable tz_wake;  // cuts the thread's 1 s sleep short at Fini
};

Library &lib() {
  static Library *library = new Library;
  return *library;
}

// The zone index of one line: a decimal number, blanks around it allowed.
// False for anything else (an empty line or text would otherwise read as 0,
// which is GMT+12).
bool parse_zone_line(const char *line, long *index) {
  char *end = nullptr;
  errno = 0;
  const long v = strtol(line, &end, 10);
  if (end == line || errno != 0) return false;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  if (*end != '\0') return false;
  *index = v;
  return true;
}

// Reads the zone file once: the fourth line is the index. True, with the
// index in *index, when four lines were read (no more are looked at) and
// the fourth is a number; false otherwise, *index then untouched.
bool read_zone_index(const char *path, long *index) {
  FILE *f = fopen(path, "r");
  if (f == nullptr) return false;
  char line[128];
  int lines = 0;
  bool number = false;
  while (lines < 4 && fgets(line, sizeof line, f) != nullptr) {
    ++lines;
    if (lines == 4) number = parse_zone_line(line, index);
  }
  fclose(f);
  return lines == 4 && number;
}

void ice_tzset_thread() {
  Library &l = lib();
  long last = -1;
  std::unique_lock<std::mutex> lock(l.tz_mutex);
  while (g_init.load() == 1) {
    long index = -1;
    lock.unlock();
    if (read_zone_index(l.zone_file.c_str(), &index) && index >= 0 &&
        index < kCameraZoneCount && index != last) {
      setenv("TZ", g_szTimeZone[index], 1);
      tzset();
      last = index;
    }
    lock.lock();
    // A missing file waits the same second as a read one.
    l.tz_wake.wait_for(lock, std::chrono::seconds(1), [] { return g_init.load() != 1; });
  }
}

__attribute__((constructor)) void dez_ezeder_load() { DEZ_EZEDER_Init(); }
__attribute__((destructor)) void dez_ezeder_unload() { DEZ_EZEDER_Fini(); }

void log_line(const CameraConnection &c, const char *text) {
  Logf(c.log, "%s:%s %s", kLogSource, c.address, text);
}

// The camera's f32 plus 0.5, truncated; values no int holds give 0 instead of
// an undefined conversion.
int rounded(float value) {
  const double v = static_cast<double>(value) + 0.5;
  if (!std::isfinite(v) || v >= 2147483648.0 || v <= -2147483649.0) return 0;
  return static_cast<int>(v);
}

void dispatch_plate(CameraConnection &c, const uint8_t *data, int length) {
  CameraPlateDecoded d;
  if (length < 0 || !camera_plate_result_decode(data, static_cast<size_t>(length), d)) return;
  if (c.trigger_wait.load() != 0 && c.trigger_result) {
    // A result larger than the area is cut to it.
    const size_t n = std::min(static_cast<size_t>(length), kTriggerResultSize);
    memcpy(c.trigger_result.get(), data, n);
    c.trigger_length = n;
    c.trigger_wait.store(0);
  }
  const CameraPlateResult &r = d.fixed;
  const auto *closeup = d.closeup;
  const int closeup_length = static_cast<int>(d.closeup_length);
  if (d.past) {
    PastPlateCallback cb = c.past_plate_callback.load();
    if (cb == nullptr) return;
    cb(c.past_plate_user.load(), c.address, camera_time_to_seconds(r.au16RecordTime), d.plate,
       r.f32Confidence, d.colour, d.picture, static_cast<int>(d.picture_length), closeup,
       closeup_length, r.as16PlateBox[0], r.as16PlateBox[1], r.as16PlateBox[2],
       r.as16PlateBox[3], d.colour_code, r.s32PlateCode, r.s32Direction, r.s32AlarmType, 0, 0,
       0, 0);
    log_line(c, kTextPastPlate);
    return;
  }
  PlateCallback cb = c.plate_callback.load();
  if (cb == nullptr) return;
  const bool full = c.full_image.load() != 0;
  const auto address = reinterpret_cast<uintptr_t>(data);
  const auto high = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint64_t>(address) >> 32));
  cb(c.plate_user.load(), c.address, d.plate, d.colour, r.f32Confidence,
     full ? d.picture : nullptr, full ? static_cast<int>(d.picture_length) : 0, closeup,
     closeup_length, r.as16PlateBox[0], r.as16PlateBox[1], r.as16PlateBox[2], r.as16PlateBox[3],
     d.colour_code, r.s32PlateCode, r.s32Direction, r.s32AlarmType, rounded(r.f32Measure),
     camera_time_to_seconds(r.au16CaptureTime), r.s32VehicleType, high, data);
  log_line(c, kTextPlate);
}

// The dispatcher: one call per event of the connection's channel.
void callback(CameraConnection &c, uint8_t code, int /*zero*/, const void *data, int length) {
  log_line(c, jux::camera::evtp_text::kTextCallback);
  if (code == 0x60) return;
  const auto *bytes = static_cast<const uint8_t *>(data);
  if (data == nullptr) {
    DeviceEventCallback cb = g_pfOnDeviceEvent.load();
    if (cb != nullptr) {
      cb(g_pvDeviceEventParam.load(), c.address, length, 0, 0, 0, 0);
      Logf(c.log, "%s", length == 0 ? kTextOffline : kTextOnline);
    }
    return;
  }
  switch (code) {
    case 'c': {
      SerialPortCallback cb = c.rs485_callback.load();
      if (cb != nullptr) cb(c.rs485_user.load(), c.address, bytes, length);
      Logf(c.log, "%s:%s %s %d", kLogSource, c.address, kTextRs485, length);
      return;
    }
    case '_': {
      log_line(c, kTextRs232Enter);
      SerialPortCallback cb = c.rs232_callback.load();
      if (cb != nullptr) {
        log_line(c, kTextRs232Begin);
        cb(c.rs232_user.load(), c.address, bytes, length);
        log_line(c, kTextRs232End);
      }
      return;
    }
    case '^': {
      // One level per input. A shorter event is dropped: a missing level
      // read as 0 would mean "active" (vehicle present, button pressed), so
      // the last levels reported stand instead.
      if (length < 4) return;
      int level[4];
      for (int i = 0; i < 4; ++i) level[i] = bytes[i];
      DeviceEventCallback cb = g_pfOnDeviceEvent.load();
      if (cb != nullptr) cb(g_pvDeviceEventParam.load(), c.address, 2, level[0], level[1], level[2], level[3]);
      Logf(c.log, "%s %d%d%d%d", kTextIoChanged, level[0], level[1], level[2], level[3]);
      return;
    }
    case '\\': {
      StateEventCallback cb = g_pfStateEvent.load();
      if (cb != nullptr) {
        cb(g_pvDeviceEventParam.load(), c.address, static_cast<const int32_t *>(data), length);
      }
      return;
    }
    case 'e':
      dispatch_plate(c, bytes, length);
      return;
    default:
      return;
  }
}

// The sink of every connection's event channel.
void evtp_callback(void *user, uint32_t type, const void *data, int length) {
  uint8_t code;
  switch (type) {
    case kEvtpPlateResult: code = 'e'; break;
    case kEvtpRs485Data: code = 'c'; break;
    case kEvtpRs232Data: code = '_'; break;
    case kEvtpIoEvent: code = '^'; break;
    case kEvtpStateEvent: code = '\\'; break;
    default: code = static_cast<uint8_t>(type); break;
  }
  callback(*static_cast<CameraConnection *>(user), code, 0, data, length);
}

int open_connection(const char *address, const char *password, PlateCallback cb, void *user) {
  uint32_t unused;
  if (!camera_address_valid(address, &unused)) return 0;
  std::shared_ptr<CameraConnection> conn;
  try {
    conn = std::make_shared<CameraConnection>();
  } catch (const std::bad_alloc &) {
    return 0;
  }
  conn->trigger_result.reset(new (std::nothrow) uint8_t[kTriggerResultSize]);
  if (!conn->trigger_result) return 0;
  memcpy(conn->address, address, strnlen(address, sizeof conn->address - 1));
  conn->plate_callback.store(cb);
  conn->plate_user.store(user);

  Library &l = lib();
  int handle = 0;
  {
    std::lock_guard<std::mutex> lock(l.g_mutex);
    for (int i = 0; i < kCameraMaxConnections; ++i) {
      if (!l.g_sdk_handle[i]) {
        l.g_sdk_handle[i] = conn;
        handle = i + 1;
        break;
      }
    }
  }
  if (handle == 0) return 0;
  conn->log = log_init(conn->address, log_folder(), 1);
  if (password != nullptr) {
    memcpy(conn->password, password, strnlen(password, sizeof conn->password - 1));
  }
  EventChannel *channel =
      evtp_start_passwd(conn->address, kEventServicePort, conn->log,
                        password != nullptr ? conn->password : nullptr, evtp_callback, conn.get());
  if (channel == nullptr) {
    DEZ_EZEDER_Close(handle);
    return 0;
  }
  std::lock_guard<std::mutex> lock(conn->channel_mutex);
  conn->channel = channel;
  return handle;
}

}  // namespace

bool camera_address_valid(const char *text, uint32_t *out) {
  if (text == nullptr) return false;
  const in_addr_t a = inet_addr(text);
  if (a == 0 || a == INADDR_NONE) return false;
  *out = a;
  return true;
}

std::shared_ptr<CameraConnection> dez_connection(int handle) {
  if (handle < 1 || handle > kCameraMaxConnections) return nullptr;
  Library &l = lib();
  std::lock_guard<std::mutex> lock(l.g_mutex);
  return l.g_sdk_handle[handle - 1];
}

int DEZ_EZEDER_Init() {
  Library &l = lib();
  std::lock_guard<std::mutex> lock(l.init_mutex);
  if (g_init.load() == 1) return 0;
  g_init.store(1);
  const char *file = getenv(kCameraZoneFileEnv);
  l.zone_file = (file != nullptr && file[0] != '\0') ? file : kCameraZoneFile;
  l.owner = getpid();
  try {
    l.tid_settz = std::make_unique<std::thread>(ice_tzset_thread);
  } catch (const std::system_error &) {
    // Without the thread the zone simply stays as the process started.
  }
  return 1;
}

void DEZ_EZEDER_Fini() {
  Library &l = lib();
  std::lock_guard<std::mutex> lock(l.init_mutex);
  if (g_init.load() != 1) return;
  {
    std::lock_guard<std::mutex> tz_lock(l.tz_mutex);
    g_init.store(0);
  }
  l.tz_wake.notify_all();
  if (l.tid_settz) {
    if (getpid() == l.owner) {
      l.tid_settz->join();
      l.tid_settz.reset();
    } else {
      // A forked child has no copy of the thread: joining would wait for
      // ever. The handle is parked where it is never destroyed.
      l.orphan = std::move(l.tid_settz);
    }
  }
}

int DEZ_EZEDER_Open(const char *address, PlateCallback callback, void *user) {
  return open_connection(address, nullptr, callback, user);
}

int DEZ_EZEDER_Open_Passwd(const char *address, const char *password, PlateCallback callback,
                           void *user) {
  return open_connection(address, password, callback, user);
}

void DEZ_EZEDER_Close(int handle) {
  if (handle < 1 || handle > kCameraMaxConnections) return;
  Library &l = lib();
  std::shared_ptr<CameraConnection> conn;
  {
    std::lock_guard<std::mutex> lock(l.g_mutex);
    conn = std::move(l.g_sdk_handle[handle - 1]);
  }
  if (!conn) return;
  EventChannel *channel;
  {
    std::lock_guard<std::mutex> lock(conn->channel_mutex);
    channel = conn->channel;
    conn->channel = nullptr;
  }
  evtp_stop(channel);  // waits for its threads: no callback runs after this
  log_unInit(conn->log);
  conn->log = nullptr;
  memset(conn->password, 0, sizeof conn->password);
}

void DEZ_EZEDER_SetPastPlateCallBack(int handle, PastPlateCallback callback, void *user) {
  if (auto c = dez_connection(handle)) {
    c->past_plate_user.store(user);
    c->past_plate_callback.store(callback);
  }
}

void DEZ_EZEDER_SetSerialPortCallBack(int handle, SerialPortCallback callback, void *user) {
  if (auto c = dez_connection(handle)) {
    c->rs485_user.store(user);
    c->rs485_callback.store(callback);
  }
}

void DEZ_EZEDER_SetSerialPortCallBack_RS232(int handle, SerialPortCallback callback, void *user) {
  if (auto c = dez_connection(handle)) {
    c->rs232_user.store(user);
    c->rs232_callback.store(callback);
  }
}

void DEZ_EZEDER_SetDeviceEventCallBack(DeviceEventCallback callback, void *user) {
  g_pvDeviceEventParam.store(user);
  g_pfOnDeviceEvent.store(callback);
}

void DEZ_EZEDER_SetStateEventCallBack(StateEventCallback callback, void *user) {
  g_pvDeviceEventParam.store(user);
  g_pfStateEvent.store(callback);
}

void ICE_ICPSDK_SetSnapCfg(int handle, int full_image, int second_flag) {
  if (auto c = dez_connection(handle)) {
    c->full_image.store(full_image);
    c->second_snap.store(second_flag);
  }
}

int DEZ_EZEDER_GetStatus(int handle) {
  auto c = dez_connection(handle);
  if (!c) return 0;
  std::lock_guard<std::mutex> lock(c->channel_mutex);
  return evtp_get_status(c->channel);
}
