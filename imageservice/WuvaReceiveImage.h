// Camera module of the image service: turns each capture the camera reports
// into the capture record and hands it to the picture store, and holds the
// image service's connection to its camera (open with password and retries,
// close, reboot).
#pragma once

#include "WuvaHandleImage.h"

#include <cstdint>
#include <ctime>
#include <functional>

// The fields of one plate result that the image service uses, as the camera
// link's plate callback delivers them.
struct WuvaCaptureFields {
  const char *plate = nullptr;    // GBK plate text (a 16-byte field)
  const char *colour = nullptr;   // GBK colour name
  float confidence = 0.0f;
  const unsigned char *image = nullptr;  // full picture (JPEG)
  std::uint32_t image_length = 0;
  int left = 0, top = 0, right = 0, bottom = 0;  // plate box
  int vehicle_colour = 0;  // colour code, -1..9
  int plate_type = 0;      // the code that follows the colour code
  std::time_t capture_time = 0;  // seconds since 1970
  int vehicle_type = 0;
};

// Fills a capture record from the fields: snaptime in local time, plate cut
// to 15 bytes, plate colour code from the colour text.
void wuva_receiveimage_fill_record(const WuvaCaptureFields &fields, ImageRecord &record);

// The work of the plate callback `UserGetImageCB`: fill the process-wide
// capture record and store it. Runs on the camera connection's callback
// thread, one capture at a time.
void wuva_receiveimage_capture(const WuvaCaptureFields &fields);

// The camera connection. The camera link registers its open/close/reboot
// operations here (open returns a handle, 0 on failure; password is null for
// an open without password; the open registers the plate callback).
struct WuvaCameraLink {
  std::function<int(const char *address, const char *password)> open;
  std::function<void(int handle)> close;
  std::function<int(int handle)> reboot;
};
void wuva_receiveimage_set_camera_link(WuvaCameraLink link);

// Module convention: 0 with an open connection (or when this build carries no
// camera link), 1 after 100 failed tries.
int wuva_receiveimage_init();
void wuva_receiveimage_destroy();
int wuva_receiveimage_reboot_camera();
int wuva_receiveimage_handle();
