// exec-charset: GBK — the colour names below are GBK on the device
#include "WuvaReceiveImage.h"

#include "JuxFileIo.h"
#include "JuxSettings.h"
#include "WuvaConfig.h"
#include "WuvaLog.h"
#include "dez_ezeder.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <time.h>

namespace {

// The service runs on the camera's own board.
using jux::settings::kCameraAddress;
constexpr int kOpenTries = 100;

static_assert(std::is_same_v<decltype(&UserGetImageCB), PlateCallback>,
              "the capture callback has the camera link's plate callback type");

// The real camera link: the connection's callback thread calls
// UserGetImageCB with user parameter 0.
WuvaCameraLink camera_link() {
  WuvaCameraLink link;
  link.open = [](const char *address, const char *password) {
    return password != nullptr ? DEZ_EZEDER_Open_Passwd(address, password, UserGetImageCB, nullptr)
                               : DEZ_EZEDER_Open(address, UserGetImageCB, nullptr);
  };
  link.close = [](int handle) { DEZ_EZEDER_Close(handle); };
  link.reboot = [](int handle) { return DEZ_EZEDER_Reboot(handle); };
  return link;
}

std::mutex g_link_mutex;  // guards the link against a test replacing it
WuvaCameraLink g_link = camera_link();
std::atomic<int> g_handle{0};  // read by the web and order threads

// The capture record is process-wide and used only on the callback thread.
ImageRecord g_capture;

std::uint8_t plate_colour_code(const char *colour) {
  if (colour == nullptr) return 0;
  // The camera names the colour in GBK; only the first two characters count.
  if (std::strncmp(colour, "蓝色", 4) == 0) return 1;
  if (std::strncmp(colour, "黄色", 4) == 0) return 9;
  if (std::strncmp(colour, "白色", 4) == 0) return 8;
  if (std::strncmp(colour, "黑色", 4) == 0) return 4;
  return 0;
}

// Float to u8 without undefined conversions: truncated toward zero, the low
// 8 bits of the unsigned value.
std::uint8_t score_of(float confidence) {
  if (!(confidence >= 0.0f)) return 0;
  if (confidence >= 4294967295.0f) return 0xFF;
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(confidence) & 0xFFu);
}

}  // namespace

void wuva_receiveimage_fill_record(const WuvaCaptureFields &f, ImageRecord &r) {
  r = ImageRecord{};
  struct tm local {};
  std::time_t when = f.capture_time;
  if (::localtime_r(&when, &local) == nullptr) local = tm{};
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, 0);
  std::snprintf(r.snaptime, sizeof r.snaptime, "%.17s", text);
  if (f.plate != nullptr) {
    const std::size_t n = strnlen(f.plate, sizeof r.plate - 1);
    std::memcpy(r.plate, f.plate, n);
    r.plate[n] = '\0';
  }
  r.pcolor = plate_colour_code(f.colour);
  r.vcolor = static_cast<std::uint8_t>(f.vehicle_colour);
  r.ptype = static_cast<std::uint8_t>(f.plate_type);
  r.vsize = static_cast<std::uint8_t>(f.vehicle_type);
  r.lx = static_cast<std::uint16_t>(f.left);
  r.ly = static_cast<std::uint16_t>(f.top);
  r.rx = static_cast<std::uint16_t>(f.right);
  r.ry = static_cast<std::uint16_t>(f.bottom);
  r.score = score_of(f.confidence);
  r.size = f.image_length;
  r.data = f.image;
}

void wuva_receiveimage_capture(const WuvaCaptureFields &fields) {
  wuva_receiveimage_fill_record(fields, g_capture);
  wuva_handleimage_process(g_capture);
}

void UserGetImageCB(void * /*user*/, const char * /*address*/, const char *plate, const char *colour,
                    float confidence, const unsigned char *picture, int picture_length,
                    const unsigned char * /*closeup*/, int /*closeup_length*/, int left, int top, int right,
                    int bottom, int colour_code, int plate_code, int /*direction*/, int /*alarm_type*/,
                    int /*measure*/, long capture_time, int vehicle_type, int64_t /*result_high*/,
                    const void * /*result*/) {
  WuvaCaptureFields fields;
  fields.plate = plate;
  fields.colour = colour;
  fields.confidence = confidence;
  // Without a full picture (or with a length no buffer has) there is no
  // image: the record carries none.
  if (picture != nullptr && picture_length > 0) {
    fields.image = picture;
    fields.image_length = static_cast<std::uint32_t>(picture_length);
  }
  fields.left = left;
  fields.top = top;
  fields.right = right;
  fields.bottom = bottom;
  fields.vehicle_colour = colour_code;
  fields.plate_type = plate_code;
  fields.capture_time = static_cast<std::time_t>(capture_time);
  fields.vehicle_type = vehicle_type;
  wuva_receiveimage_capture(fields);
}

void wuva_receiveimage_set_camera_link(WuvaCameraLink link) {
  std::lock_guard lock(g_link_mutex);
  g_link = link.open ? std::move(link) : camera_link();
}

int wuva_receiveimage_init() {
  WuvaCameraLink link;
  {
    std::lock_guard lock(g_link_mutex);
    link = g_link;
  }
  char password[64];
  wuva_config_get_camera_password(password, sizeof password);
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    int handle = link.open(kCameraAddress, password[0] != '\0' ? password : nullptr);
    if (handle != 0) {
      g_handle.store(handle);
      wuva_print("DEZ_EZEDER_Open OK!!!!\n");
      std::memset(password, 0, sizeof password);
      return 0;
    }
    wuva_print("DEZ_EZEDER_Open failed!!!\n");
    jux::io::SleepMicroseconds(5000);
  }
  std::memset(password, 0, sizeof password);
  return 1;
}

void wuva_receiveimage_destroy() {
  WuvaCameraLink link;
  {
    std::lock_guard lock(g_link_mutex);
    link = g_link;
  }
  const int handle = g_handle.exchange(0);
  if (handle != 0 && link.close) link.close(handle);
}

int wuva_receiveimage_reboot_camera() {
  WuvaCameraLink link;
  {
    std::lock_guard lock(g_link_mutex);
    link = g_link;
  }
  const int handle = g_handle.load();
  if (handle == 0 || !link.reboot) return 0;
  return link.reboot(handle);
}

int wuva_receiveimage_handle() { return g_handle.load(); }

int wuva_receiveimage_upgrade_camera(const char *) { return 0; }
