// Camera module of the image service: turns each capture the camera reports
// into the capture record and hands it to the picture store, and holds the
// image service's connection to its camera (open with password and retries,
// close, reboot).
#pragma once

#include "WuvaHandleImage.h"
#include "dez_ezeder_callback.h"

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

// The plate callback registered with the camera connection (a
// `PlateCallback`): decodes the fields the service uses and stores the
// capture. The plate and colour texts are the library's NUL-terminated
// copies, valid only during the call; they are copied here.
void UserGetImageCB(void *user, const char *address, const char *plate, const char *colour,
                    float confidence, const unsigned char *picture, int picture_length,
                    const unsigned char *closeup, int closeup_length, int left, int top, int right,
                    int bottom, int colour_code, int plate_code, int direction, int alarm_type,
                    int measure, long capture_time, int vehicle_type, int64_t result_high,
                    const void *result);

// The camera connection's operations: open returns a handle, 0 on failure
// (password null: an open without password; the open registers
// `UserGetImageCB`); close; reboot. The real camera link is used unless a
// test puts a stand-in in its place; an empty link restores the real one.
struct WuvaCameraLink {
  std::function<int(const char *address, const char *password)> open;
  std::function<void(int handle)> close;
  std::function<int(int handle)> reboot;
};
void wuva_receiveimage_set_camera_link(WuvaCameraLink link);

// Module convention: 0 with an open connection to the camera at 127.0.0.1,
// 1 after 100 failed tries.
int wuva_receiveimage_init();
// Closes the connection (no callback runs after the return). Not from the
// plate callback.
void wuva_receiveimage_destroy();
// Reboots the camera through the connection (which restarts both programs):
// the camera's answer (1), or 0 without a connection or answer.
int wuva_receiveimage_reboot_camera();
int wuva_receiveimage_handle();
// Installs a camera firmware package (full path). What an install takes lies
// with the camera, not with this service: nothing to do here, 0 (success).
int wuva_receiveimage_upgrade_camera(const char *package);
