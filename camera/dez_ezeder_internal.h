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

// One entry of the list cache: six terminated fields, plate first, the list
// kind ("W", "B" or empty) last.
struct ListCacheEntry {
  char field[6][kListFieldSize];
};
static_assert(sizeof(ListCacheEntry) == 96);

struct ListCache {
  ListCacheEntry entries[kListCacheEntries];
  int count = 0;
  int white_count = 0;
  int black_count = 0;
  int white[kListCacheEntries];  // entry numbers of the white entries
  int black[kListCacheEntries];
};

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

  // One trigger with wait at a time per connection.
  std::mutex trigger_mutex;
  // The camera's own list as last read, allocated at first use; one refresh
  // or reader at a time.
  std::mutex list_mutex;
  std::unique_ptr<ListCache> list_cache;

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

// Reads exactly n bytes from a command socket within one deadline of ms for
// all of them (the reply-reading path of every command): false on a
// time-out, an error or the peer's close. A signal never shortens the wait.
bool camera_recv_within(int fd, void *buffer, size_t n, int ms);

// The local-time conversion of DEZ_EZEDER_SyncTimeExt (mktime). A board
// whose time_t is 32 bits cannot convert dates past 2038; tests put a
// failing conversion here to show that such a date is refused.
extern std::atomic<time_t (*)(struct tm *)> camera_mktime;
