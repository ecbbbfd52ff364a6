// What a server order's decoded body must be before the lane carries it out.
//
// An order is recognised by its command byte, and DES codes each 8-byte
// block on its own with nothing that authenticates the frame: a party
// without the key that puts random blocks before a block of a captured
// frame (which ends in valid padding) makes the lane decode some order one
// frame in 256. So an order counts only when its body has exactly the
// length its fields give and no field it acts on holds a value that means
// nothing there (a plate field that holds no plate text). Every value the
// order gives a meaning to is taken, "any other value" included:
//
//   order                     length  fields
//   0x23, 0x26, 0x28, 0x29    1       -
//   0x24 parameters           1 + whole items, at least one: each of a known
//                             code with a value of its form; items of other
//                             codes are passed over (JuxFieldCheck.h)
//   0x25 white list           1 + 28 * k, k >= 1: each item's plate a plate
//   0x30 door control         32      plate (or none); any order byte (1 open,
//                                     2 close, 4 capture, others only the reply)
//   0x31 running mode         2       mode 0 to 3
//   0x32 free spaces          13      any two u16 counts
//   0x35 payment notice       25      plate (or none), parking minutes at most
//                                     kServerOrderParkingMinutesMax
//   0x37 release order        49      plate (or none); any record type, any
//                                     channel, any bytes behind channel 4, any
//                                     time (a lane that reaches only the front
//                                     server keeps its boot clock)
//   0x72 upgrade order        226     program name and a decimal size (may be
//                                     empty); for a program, a 32-digit MD5 in
//                                     hex and an http(s) URL; for "GET" (an
//                                     upload) an object name and a local file,
//                                     for "PUT" (a transfer) a target path and
//                                     an http(s) URL; each NUL-padded
//
// (Bounds in JuxSettings.h.) Other commands (the identify request, replies)
// pass. Main thread only (reads the device clock).
#pragma once

#include <cstdint>

// Why the order cannot be carried out; nullptr when it may.
const char *Communication_OrderRefusal(const uint8_t *body, uint16_t length);
