// What a server order's decoded body must be before the lane carries it out.
//
// An order is recognised by its command byte, and DES codes each 8-byte
// block on its own with nothing that authenticates the frame: a party
// without the key that puts random blocks before a block of a captured
// frame (which ends in valid padding) makes the lane decode some order one
// frame in 256. So an order counts only when its body has exactly the
// length its fields give and every field it acts on holds a value that
// order can have:
//
//   order                     length  fields
//   0x23, 0x26, 0x28, 0x29    1       -
//   0x24 parameters           1 + whole items, at least one: each of a known
//                             code with a value that parameter can have
//                             (JuxFieldCheck.h)
//   0x25 white list           1 + 28 * k, k >= 1: each item's plate a plate
//   0x30 door control         32      plate (or none), order 1, 2 or 4
//   0x31 running mode         2       mode 0 to 3
//   0x32 free spaces          13      both counts at most kServerOrderFreeSpacesMax
//   0x35 payment notice       25      plate (or none), parking minutes at most
//                                     kServerOrderParkingMinutesMax
//   0x37 release order        49      plate (or none); record type 0 to 11; a
//                                     payment channel the lane has a prompt
//                                     for (0-5, 16-25, 27, 32-43; not looked
//                                     at for a long-term vehicle), channel 4's
//                                     text a text ending within byte 40 (the
//                                     time is not bounded: a lane that reaches
//                                     only the front server keeps its boot clock)
//   0x72 upgrade order        226     program name, 32-digit MD5 in hex, an
//                                     http(s) URL and a decimal size (may be
//                                     empty), each NUL-padded to its field
//
// (Bounds in JuxSettings.h.) Other commands (the identify request, replies)
// pass. Main thread only (reads the device clock).
#pragma once

#include <cstdint>

// Why the order cannot be carried out; nullptr when it may.
const char *Communication_OrderRefusal(const uint8_t *body, uint16_t length);
