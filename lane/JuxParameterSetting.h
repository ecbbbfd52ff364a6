// The server's parameter-setting list: numbered parameter codes with their
// values, applied to the parameter blocks and files.
//
// Dynamic parameters take effect at once (block, file and the follow-up the
// change needs: display board, card reader, image service); static network
// and server parameters are only written to the static file and take
// effect at the next start, apart from the restart bits of
// ParaEthernet_DeviceRestartCameraFlag and the gateway flag.
//
// It lives with the lane because its follow-ups are lane devices (display
// board, loop records); the server link calls it for a parameter download
// and for a parameter push. Main thread only.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
// The head of one list item. The item is code, n, n value bytes and the
// 8-byte list version; the next item starts n + 10 bytes after this one.
// The last 8 bytes of a list are the version of its last item, which the
// server link keeps as the parameter version.
struct ParameterSettingItem {
  uint8_t ucCode;    // 1 to 144
  uint8_t ucLength;  // n
  // uint8_t ucValue[n]; uint8_t ucListVersion[8];
};
#pragma pack(pop)
static_assert(sizeof(ParameterSettingItem) == 2);

inline constexpr uint16_t kParameterSettingVersionLength = 8;
// The shortest item: code, n = 0 and the version.
inline constexpr uint16_t kParameterSettingItemMinLength = 2 + kParameterSettingVersionLength;

// Walks length bytes of items and applies each known code; unknown codes
// are passed over without a log line. The blocks change item by item; the
// files once, after the walk: each parameter file the list touched is
// rewritten whole with all its changed keys (device-id file, then static,
// dynamic and QR file), then "./image.conf" once when an item is the image
// service's, so a power cut leaves each file all old or all new. An item is applied only when its
// code, n and its n value bytes lie inside the list; the walk ends at the
// first one that does not. Value bytes a code reads beyond its n bytes read
// as 0 (never the version or the next item); an empty value has V[0] = 0.
//
// A change is live only once it is on the card. The first file the card
// refuses (full, read-only) ends the writes: it and the files after it keep
// their old text, and the block fields that belong to them go back to what
// they held before the list (the dynamic block with the dynamic file, the
// QR text with the QR file, the static block's marks with the static file,
// the running block's copies of the id and key with the device-id file),
// so the blocks hold what the files hold. The device follow-ups of the
// dynamic codes (display board frames, log grade, RS232 device, loop
// records) run after the writes, in the order of their items, and only
// when the dynamic file was written. After the walk the ETC driver is
// re-initialised from the blocks as they are then.
// Result: 0 when every file the list touched (and "./image.conf" when
// handed over) is written; 255 when the card refused one: the caller keeps
// the version it had, so that the server sends the list again.
uint8_t Parameter_Setting(const uint8_t *items, uint16_t length);

// The device follow-ups are direct calls into the devices (JuxDevices.h):
// code 33 chooses the RS232 parser (Devices_SelectSerialParser) and
// re-installs the card-number reader; every list ends by re-installing the
// ETC driver.
