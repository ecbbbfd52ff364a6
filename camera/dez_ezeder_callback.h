// Callback types of the camera client library, shared by every program that
// registers callbacks (the lane controller's camera adapter, the image
// service). All return nothing. `address` is the connection's camera address
// field; `user` is the pointer given at registration. Pointers into an event
// are valid only during the call.
#pragma once

#include <cstdint>

// Real-time plate result (event 0x2002), on the connection's callback thread.
//  1 user, 2 camera address, 3 plate text (NUL-terminated, at most 15 bytes),
//  4 colour name (NUL-terminated GBK, at most 31 bytes), 5 confidence,
//  6 full picture (JPEG) or null when the full-image flag is 0, 7 its length
//  or 0, 8 close-up picture or null, 9 its length or 0, 10-13 plate box left,
//  top, right, bottom, 14 colour code (-1..9), 15 the camera's further code
//  (the plate type), 16 direction (0..2), 17 alarm type (0..23), 18 the
//  camera's measured value rounded to int, 19 capture time in seconds since
//  1970 (the camera's fields read as local time), 20 vehicle type (0..12),
//  21 high 32 bits of the result's address, sign-extended, 22 the result's
//  address (the raw payload).
using PlateCallback = void (*)(void *user, const char *address, const char *plate,
                               const char *colour, float confidence,
                               const unsigned char *picture, int picture_length,
                               const unsigned char *closeup, int closeup_length, int left,
                               int top, int right, int bottom, int colour_code, int plate_code,
                               int direction, int alarm_type, int measure, long capture_time,
                               int vehicle_type, int64_t result_high, const void *result);

// Offline (past) plate record, on the callback thread.
//  1 user, 2 camera address, 3 record time (seconds since 1970, local time),
//  4 plate text, 5 confidence, 6 colour name, 7 full picture (always), 8 its
//  length, 9 close-up or null, 10 its length, 11-14 plate box, 15 colour code,
//  16 the further code, 17 direction, 18 alarm type, 19-22 always 0.
using PastPlateCallback = void (*)(void *user, const char *address, long record_time,
                                   const char *plate, float confidence, const char *colour,
                                   const unsigned char *picture, int picture_length,
                                   const unsigned char *closeup, int closeup_length, int left,
                                   int top, int right, int bottom, int colour_code,
                                   int plate_code, int direction, int alarm_type, int reserved1,
                                   int reserved2, int reserved3, int reserved4);

// Bytes received on the camera's RS485 or RS232 port, on the callback thread.
using SerialPortCallback = void (*)(void *user, const char *address, const unsigned char *data,
                                    int length);

// Device events: kind 0 offline, 1 online (both on the connection's receive
// thread, the four levels 0), 2 IO change (on the callback thread, the four
// input levels in order, input 1 first).
using DeviceEventCallback = void (*)(void *user, const char *address, int kind, int io1, int io2,
                                     int io3, int io4);

// Camera state event (0x20FC): the payload as 32-bit integers and its length
// in bytes, on the callback thread.
using StateEventCallback = void (*)(void *user, const char *address, const int32_t *payload,
                                    int length);
