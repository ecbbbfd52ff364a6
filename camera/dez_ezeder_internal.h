// The connection record shared by the connection table and the commands.
#pragma once

#include <atomic>
#include <ctime>
#include <cstdint>
#include <memory>
#include <mutex>

#include "dez_ezeder.h"
#include "evtp.h"
#include "log.h"

struct CameraConnection {
  char address[32] = {};  // also the camera-address argument of every callback
  // Callbacks are registered once at start-up but read by the channel's
  // threads: atomics keep each read whole.
  std::atomic<PlateCallback> plate_callback{nullptr};
  std::atomic<void *> plate_user{nullptr};
  std::atomic<int> full_image{1};
  std::atomic<int> second_snap{0};
  char password[4096] = {};
  std::atomic<int> trigger_wait{0};
  std::unique_ptr<uint8_t[]> trigger_result;  // kTriggerResultSize bytes
  size_t trigger_length = 0;
  std::atomic<SerialPortCallback> rs485_callback{nullptr};
  std::atomic<void *> rs485_user{nullptr};
  std::atomic<SerialPortCallback> rs232_callback{nullptr};
  std::atomic<void *> rs232_user{nullptr};
  std::atomic<PastPlateCallback> past_plate_callback{nullptr};
  std::atomic<void *> past_plate_user{nullptr};
  LogHandle *log = nullptr;  // owned; released at close

  // The event channel; guarded so that a status query never meets a channel
  // that close is stopping.
  std::mutex channel_mutex;
  EventChannel *channel = nullptr;
};

// A dotted-quad address the library accepts: its conversion is neither 0
// (0.0.0.0) nor all ones (255.255.255.255, or a text that is no address).
// The address goes to *out in network byte order.
bool camera_address_valid(const char *text, uint32_t *out);

// The record of an open handle, kept alive for the caller even if another
// thread closes the handle meanwhile; null for a handle outside 1..64 or not
// open.
std::shared_ptr<CameraConnection> dez_connection(int handle);

// The local-time conversion of DEZ_EZEDER_SyncTimeExt (mktime). A board
// whose time_t is 32 bits cannot convert dates past 2038; tests put a
// failing conversion here to show that such a date is refused.
extern std::atomic<time_t (*)(struct tm *)> camera_mktime;
