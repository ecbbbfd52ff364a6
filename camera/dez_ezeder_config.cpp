// Configuration blocks of the camera: whole-block get and set commands, the
// checks made before any connection, and the operations that change or read
// single fields (fetch the block, change it, send it back).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "dez_ezeder.h"
#include "dez_ezeder_transport.h"

using jux::camera::CommandCall;
using jux::camera::copy_field;

namespace {

// Reads a block of exactly its size: the reply must carry u32Size 32 + size
// and the whole block must arrive. The camera's result word, else 0.
int block_get(int handle, uint32_t request, void *block, size_t size) {
  // A null buffer fails before any handle lookup or connection, so a bad argument costs no network
  // traffic.
  if (block == nullptr) return 0;
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  CommandCall call(*conn);
  if (!call.connected()) return 0;
  call.send_request(request, nullptr, 0);
  // The size test is exact: a reply announcing a longer or shorter body is refused before any body
  // byte is read. For example, a 100-byte block needs u32Size 132.
  if (!call.read_reply(request) || call.reply().u32Size != 32 + size) return 0;
  // A block cut short is no block: the caller's buffer would mix old and
  // new bytes.
  if (!call.read_body(block, size)) return 0;
  // The result word is passed through as is, so a camera that answers with result 0 looks the same
  // to every caller as a failed exchange.
  return static_cast<int>(call.reply().u32Result);
}

// Sends a block; the reply must carry u32Size 32. The camera's result word,
// else 0.
int block_set(int handle, uint32_t request, const void *block, size_t size) {
  // Only the block pointer is checked here; the size is trusted to match the request's block type,
  // which each public setter guarantees by passing sizeof of its own block.
  if (block == nullptr) return 0;
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  CommandCall call(*conn);
  if (!call.connected()) return 0;
  call.send_request(request, block, size);
  // Only a header-only reply (u32Size exactly 32) is accepted; a reply of the right type that
  // carries a body counts as failure.
  if (!call.read_reply(request) || call.reply().u32Size != 32) return 0;
  return static_cast<int>(call.reply().u32Result);
}

bool osd_ranges_valid(const CameraOsdBlock &b) {
  // The casts to unsigned make any negative value fail as well. For example, -1 becomes
  // 0xFFFFFFFF, which is above 5. So the first group setting must be 0..5 and the second 0..6 in
  // both groups.
  return static_cast<uint32_t>(b.s32Group1[0]) <= 5 && static_cast<uint32_t>(b.s32Group2[0]) <= 5 &&
         static_cast<uint32_t>(b.s32Group1[1]) <= 6 && static_cast<uint32_t>(b.s32Group2[1]) <= 6;
}

// The two OSD field setters: the fetched block, sent without the range
// test; 1 when answered with the reply code and size 32. Without a fetched
// block nothing is sent: a zeroed one would wipe both texts and every group
// setting on the camera.
template <typename Change>
int osd_change(int handle, Change change) {
  // This check fails fast on an unknown handle before the fetch. The record is looked up again
  // below because each lookup holds it only for the call that made it.
  if (!dez_connection(handle)) return 0;
  CameraOsdBlock block{};
  // The fetch fills the whole block from the camera, so every field the change leaves alone goes
  // back to the camera unchanged.
  if (DEZ_EZEDER_GetOSDCfg(handle, &block) == 0) return 0;
  change(block);
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  CommandCall call(*conn);
  if (!call.connected()) return 0;
  call.send_request(kCmdSetOsdCfg, &block, sizeof block);
  // The result is 1 rather than the camera's result word, unlike the whole-block setter.
  return call.read_reply(kCmdSetOsdCfg) && call.reply().u32Size == 32 ? 1 : 0;
}

// Fetch, change, send back with the block's setter; 0 when the fetch fails.
template <typename Block, typename Change>
int field_set(int handle, int (*get)(int, Block *), int (*set)(int, const Block *),
              Change change) {
  // The zeroed block never reaches the setter: a failed fetch returns before the change runs.
  Block block{};
  if (get(handle, &block) == 0) return 0;
  // A change returns false to refuse a value it cannot store, such as a loop rectangle that does
  // not fit. In that case nothing is sent and the result is 0.
  if (!change(block)) return 0;
  // The result is the setter's, so a setter's range test (for example the area test behind the VDC
  // setter) can still refuse the changed block.
  return set(handle, &block);
}

template <typename Block, typename Read>
int field_get(int handle, int (*get)(int, Block *), Read read) {
  Block block{};
  if (get(handle, &block) == 0) return 0;
  read(block);
  // This is 1 on any successful fetch, not the camera's result word.
  return 1;
}

// x * (to / from) in single precision, truncated; false when the result is no
// 16-bit value (or the scale is not finite).
bool scale_axis(int value, int to, int from, int16_t *out) {
  // When from is 0 the scale is infinite or NaN, and the finiteness test below rejects it.
  const float scale = static_cast<float>(to) / static_cast<float>(from);
  const float v = static_cast<float>(value) * scale;
  // The bounds are open and one unit wider than int16_t because the cast truncates toward zero.
  // For example, -32768.7 becomes -32768 and still fits, while -32769.0 is refused.
  if (!std::isfinite(v) || v <= -32769.0f || v >= 32768.0f) return false;
  *out = static_cast<int16_t>(static_cast<int>(v));
  return true;
}

bool scale_int(int value, int to, int from, int *out) {
  const float v = static_cast<float>(value) * (static_cast<float>(to) / static_cast<float>(from));
  // These open bounds keep the float-to-int conversion within int's range, so the cast below is
  // defined.
  if (!std::isfinite(v) || v <= -2147483649.0f || v >= 2147483648.0f) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

// Checks the four corners of the detection area, stored as x,y pairs on a 176 by 144 grid, before
// the VDC block is sent.
bool camera_area_valid(const int16_t area[8]) {
  int x[4], y[4];
  for (int i = 0; i < 4; ++i) {
    x[i] = area[2 * i];
    // The y coordinates are flipped so they grow upward. A stored y of 0 becomes 143 and a stored
    // 142 becomes 1.
    y[i] = 143 - area[2 * i + 1];
  }
  // The order test requires corner 0 left of corner 1, corner 3 not right of corner 2, and corner
  // 3 above corner 0 and corner 2 above corner 1 after the flip. Any crossed or reversed area
  // fails.
  if (!(x[0] < x[1] && x[3] <= x[2] && y[0] < y[3] && y[1] < y[2])) return false;
  for (int i = 0; i < 4; ++i) {
    // After the flip every y must lie in 1..143, which means a stored y of 0..142. Every x must
    // lie in 1..175.
    if (x[i] < 1 || x[i] > 175 || y[i] < 1 || y[i] > 143) return false;
  }
  return true;
}

int DEZ_EZEDER_GetOSDCfg(int handle, CameraOsdBlock *block) {
  return block_get(handle, kCmdGetOsdCfg, block, sizeof *block);
}

int DEZ_EZEDER_SetOsdCfg_new(int handle, const CameraOsdBlock *block) {
  // A null block or an unknown handle gives 0, while a range failure gives -2, so callers can tell
  // a bad argument from a bad setting.
  if (block == nullptr || !dez_connection(handle)) return 0;
  // The range test runs before any connection is opened, so a rejected block is never sent.
  if (!osd_ranges_valid(*block)) return -2;
  return block_set(handle, kCmdSetOsdCfg, block, sizeof *block);
}

int DEZ_EZEDER_GetVDCParam(int handle, CameraVdcBlock *block) {
  return block_get(handle, kCmdGetVdcParam, block, sizeof *block);
}

int DEZ_EZEDER_SetVDCParam(int handle, const CameraVdcBlock *block) {
  if (block == nullptr || !dez_connection(handle)) return 0;
  int16_t area[8];
  // The area is copied into a local array so the check reads aligned int16_t values, whatever the
  // block's layout.
  memcpy(area, block->as16Area, sizeof area);
  // An invalid area returns -1, which differs from the 0 of a failed exchange.
  if (!camera_area_valid(area)) return -1;
  return block_set(handle, kCmdSetVdcParam, block, sizeof *block);
}

int DEZ_EZEDER_GetExpAttr(int handle, CameraExposureBlock *block) {
  return block_get(handle, kCmdGetExpAttr, block, sizeof *block);
}
int DEZ_EZEDER_SetExpAttr(int handle, const CameraExposureBlock *block) {
  return block_set(handle, kCmdSetExpAttr, block, sizeof *block);
}
int DEZ_EZEDER_GetARegCfg(int handle, CameraARegBlock *block) {
  return block_get(handle, kCmdGetARegCfg, block, sizeof *block);
}
int DEZ_EZEDER_SetARegCfg(int handle, const CameraARegBlock *block) {
  return block_set(handle, kCmdSetARegCfg, block, sizeof *block);
}
int DEZ_EZEDER_GetPhyChnCfg(int handle, CameraPhyChnBlock *block) {
  return block_get(handle, kCmdGetPhyChnCfg, block, sizeof *block);
}
int DEZ_EZEDER_SetPhyChnCfg(int handle, const CameraPhyChnBlock *block) {
  return block_set(handle, kCmdSetPhyChnCfg, block, sizeof *block);
}
int DEZ_EZEDER_GetLightParam(int handle, CameraLightBlock *block) {
  return block_get(handle, kCmdGetLightParam, block, sizeof *block);
}
int DEZ_EZEDER_SetLightParam(int handle, const CameraLightBlock *block) {
  return block_set(handle, kCmdSetLightParam, block, sizeof *block);
}

// All five outputs must be non-null. Outputs checked before a null one is found are already set to
// 0.
int DEZ_EZEDER_GetWhiteListParam(int handle, int *a, int *b, int *c, int *d, int *e) {
  int *out[5] = {a, b, c, d, e};
  for (int *p : out) {
    if (p == nullptr) return 0;
    *p = 0;
  }
  CameraWhiteListParamBlock block{};
  const int result = block_get(handle, kCmdGetWhiteListParam, &block, sizeof block);
  if (result == 0) return 0;
  // The outputs are written only after a successful fetch; on failure they stay 0.
  for (int i = 0; i < 5; ++i) *out[i] = block.s32Values[i];
  return result;
}

int DEZ_EZEDER_SetWhiteListParam(int handle, int a, int b, int c, int d, int e) {
  // The block is built from zero rather than fetched, so the five values are the only content
  // sent.
  CameraWhiteListParamBlock block{};
  const int values[5] = {a, b, c, d, e};
  memcpy(block.s32Values, values, sizeof values);
  return block_set(handle, kCmdSetWhiteListParam, &block, sizeof block);
}

// --- field operations ----------------------------------------------------------

int DEZ_EZEDER_SetOsdCfg(int handle, int a1, int a2, int a3, int a4, int a5, const char *text1,
                         int a7, int a8, int a9, int a10, int a11, const char *text2) {
  // Each call replaces the five first-group settings, the four second-group settings plus the
  // extra one, and both texts, keeping the block's other fields. The range test of SetOsdCfg_new
  // is not applied.
  return osd_change(handle, [&](CameraOsdBlock &b) {
    const int g1[5] = {a1, a2, a3, a4, a5};
    const int g2[4] = {a7, a8, a9, a10};
    memcpy(b.s32Group1, g1, sizeof g1);
    memcpy(b.s32Group2, g2, sizeof g2);
    b.s32Group2Extra = a11;
    copy_field(b.szGroup1Text, sizeof b.szGroup1Text, text1);
    copy_field(b.szGroup2Text, sizeof b.szGroup2Text, text2);
  });
}

int DEZ_EZEDER_SetOsdExtCfg(int handle, int a1, int a2, int a3, int a4, int a5) {
  return osd_change(handle, [&](CameraOsdBlock &b) {
    const int ext[5] = {a1, a2, a3, a4, a5};
    memcpy(b.s32Extension, ext, sizeof ext);
  });
}

int DEZ_EZEDER_SetCity(int handle, int city) {
  return field_set<CameraVdcBlock>(handle, DEZ_EZEDER_GetVDCParam, DEZ_EZEDER_SetVDCParam,
                                   [&](CameraVdcBlock &b) {
                                     // The camera stores the city code offset by 3, for example
                                     // city 5 is stored as 8. The unsigned arithmetic wraps
                                     // instead of overflowing near INT_MAX.
                                     b.s32City = static_cast<int32_t>(static_cast<uint32_t>(city) + 3u);
                                     return true;
                                   });
}

int DEZ_EZEDER_GetCity(int handle, int *city) {
  if (city == nullptr) return 0;
  // This undoes the setter's offset of 3 with the same wrapping arithmetic, so any stored value
  // maps back.
  return field_get<CameraVdcBlock>(handle, DEZ_EZEDER_GetVDCParam, [&](const CameraVdcBlock &b) {
    *city = static_cast<int>(static_cast<uint32_t>(b.s32City) - 3u);
  });
}

int DEZ_EZEDER_SetSupportPlateType(int handle, int types, int flag) {
  return field_set<CameraVdcBlock>(handle, DEZ_EZEDER_GetVDCParam, DEZ_EZEDER_SetVDCParam,
                                   [&](CameraVdcBlock &b) {
                                     // With flag 1 and a non-zero mask, the low two bits are
                                     // forced on. For example, types 4 becomes 7. A mask of 0 is
                                     // stored as 0 whatever the flag.
                                     b.s32PlateTypes = (flag == 1 && types != 0) ? (types | 3) : types;
                                     return true;
                                   });
}

int DEZ_EZEDER_GetSupportPlateType(int handle, int *types) {
  if (types == nullptr) return 0;
  return field_get<CameraVdcBlock>(handle, DEZ_EZEDER_GetVDCParam,
                                   [&](const CameraVdcBlock &b) { *types = b.s32PlateTypes; });
}

int ICE_ICPSDK_SetLoop(int handle, int left, int top, int right, int bottom, int width,
                       int height) {
  // The rectangle is given in the caller's picture of width by height. It is scaled to the
  // camera's own image size read from the fetched block.
  if (width <= 0 || height <= 0 || left < 0 || top <= 0 || right <= 0 || bottom < 0) return 0;
  return field_set<CameraVdcBlock>(
      handle, DEZ_EZEDER_GetVDCParam, DEZ_EZEDER_SetVDCParam, [&](CameraVdcBlock &b) {
        int16_t l, t, r, btm;
        // If the camera reports an image width or height of 0, the scale is 0, every edge becomes
        // 0, and the size test below refuses the rectangle.
        if (!scale_axis(left, b.s32ImageWidth, width, &l) ||
            !scale_axis(right, b.s32ImageWidth, width, &r) ||
            !scale_axis(top, b.s32ImageHeight, height, &t) ||
            !scale_axis(bottom, b.s32ImageHeight, height, &btm)) {
          return false;
        }
        // For example, with a caller height of 1080 and a camera height of 576, top 200 becomes
        // 106 and bottom 900 becomes 480. They are swapped so the upper edge is 480.
        if (btm > t) std::swap(btm, t);  // the upper edge holds the larger y
        // Both sides must be at least 20 camera units after scaling; a thinner loop is refused and
        // nothing is sent.
        if (r - l <= 19 || t - btm <= 19) return false;
        b.s16LoopLeft = l;
        b.s16LoopUpper = t;
        b.s16LoopRight = r;
        b.s16LoopLower = btm;
        return true;
      });
}

int ICE_ICPSDK_GetLoop(int handle, int *left, int *top, int *right, int *bottom, int width,
                       int height) {
  if (width <= 0 || height <= 0 || left == nullptr || top == nullptr || right == nullptr ||
      bottom == nullptr) {
    return 0;
  }
  CameraVdcBlock b{};
  if (DEZ_EZEDER_GetVDCParam(handle, &b) == 0) return 0;
  // A camera that reports no image size gives no rectangle (no division by
  // zero).
  if (b.s32ImageWidth <= 0 || b.s32ImageHeight <= 0) return 0;
  int l, t, r, btm;
  // This is the reverse scaling, from camera units to the caller's width and height, truncated
  // toward zero.
  if (!scale_int(b.s16LoopLeft, width, b.s32ImageWidth, &l) ||
      !scale_int(b.s16LoopRight, width, b.s32ImageWidth, &r) ||
      !scale_int(b.s16LoopUpper, height, b.s32ImageHeight, &t) ||
      !scale_int(b.s16LoopLower, height, b.s32ImageHeight, &btm)) {
    return 0;
  }
  *left = l;
  *right = r;
  *top = std::max(t, btm);
  *bottom = std::min(t, btm);
  return 1;
}

int DEZ_EZEDER_SetExposureMode(int handle, int mode) {
  return field_set<CameraExposureBlock>(handle, DEZ_EZEDER_GetExpAttr, DEZ_EZEDER_SetExpAttr,
                                        [&](CameraExposureBlock &b) {
                                          b.s32Mode = mode;
                                          return true;
                                        });
}

int DEZ_EZEDER_GetExposureMode(int handle, int *mode) {
  if (mode == nullptr) return 0;
  return field_get<CameraExposureBlock>(handle, DEZ_EZEDER_GetExpAttr,
                                        [&](const CameraExposureBlock &b) { *mode = b.s32Mode; });
}

int DEZ_EZEDER_SetAutoExpParam(int handle, int v1, int v2, int v3, int v4, int v5, int v6) {
  return field_set<CameraExposureBlock>(handle, DEZ_EZEDER_GetExpAttr, DEZ_EZEDER_SetExpAttr,
                                        [&](CameraExposureBlock &b) {
                                          const int v[6] = {v1, v2, v3, v4, v5, v6};
                                          memcpy(b.s32Auto, v, sizeof v);
                                          return true;
                                        });
}

int DEZ_EZEDER_GetAutoExpParam(int handle, int *v1, int *v2, int *v3, int *v4, int *v5,
                               int *v6) {
  // Null outputs are refused before the fetch, and nothing is written unless the fetch succeeds.
  int *out[6] = {v1, v2, v3, v4, v5, v6};
  for (int *p : out) {
    if (p == nullptr) return 0;
  }
  return field_get<CameraExposureBlock>(handle, DEZ_EZEDER_GetExpAttr,
                                        [&](const CameraExposureBlock &b) {
                                          for (int i = 0; i < 6; ++i) *out[i] = b.s32Auto[i];
                                        });
}

int DEZ_EZEDER_SetManualExpParam(int handle, int v1, int v2, int v3) {
  return field_set<CameraExposureBlock>(handle, DEZ_EZEDER_GetExpAttr, DEZ_EZEDER_SetExpAttr,
                                        [&](CameraExposureBlock &b) {
                                          const int v[3] = {v1, v2, v3};
                                          memcpy(b.s32Manual, v, sizeof v);
                                          return true;
                                        });
}

int DEZ_EZEDER_GetManualExpParam(int handle, int *v1, int *v2, int *v3) {
  if (v1 == nullptr || v2 == nullptr || v3 == nullptr) return 0;
  return field_get<CameraExposureBlock>(handle, DEZ_EZEDER_GetExpAttr,
                                        [&](const CameraExposureBlock &b) {
                                          *v1 = b.s32Manual[0];
                                          *v2 = b.s32Manual[1];
                                          *v3 = b.s32Manual[2];
                                        });
}

int DEZ_EZEDER_SetDistance(int handle, int code, int flag) {
  // The picture sizes for distance codes 0 to 4, in that order.
  static constexpr int kSizes[5][2] = {
      {704, 396}, {960, 540}, {1280, 720}, {1600, 900}, {1920, 1080}};
  return field_set<CameraExposureBlock>(handle, DEZ_EZEDER_GetExpAttr, DEZ_EZEDER_SetExpAttr,
                                        [&](CameraExposureBlock &b) {
                                          b.s32DistanceCode = code;
                                          b.s32DistanceFlag = flag;
                                          // The picture size follows the code only when the flag
                                          // is non-zero and the code is 0..4. For example, code 2
                                          // sets 1280 by 720. Any other code is still stored, but
                                          // the previous picture size is kept.
                                          if (flag != 0 && code >= 0 && code < 5) {
                                            b.s32PictureWidth = kSizes[code][0];
                                            b.s32PictureHeight = kSizes[code][1];
                                          }
                                          return true;
                                        });
}

int DEZ_EZEDER_GetDistance(int handle, int *code, int *flag) {
  if (code == nullptr || flag == nullptr) return 0;
  return field_get<CameraExposureBlock>(handle, DEZ_EZEDER_GetExpAttr,
                                        [&](const CameraExposureBlock &b) {
                                          *code = b.s32DistanceCode;
                                          *flag = b.s32DistanceFlag;
                                        });
}

int DEZ_EZEDER_SetARegParam(int handle, int value) {
  static constexpr int32_t kCompanions[11] = {10, 75, 65, 120, 80, 110, 90, 160, 30, 70, 5};
  return field_set<CameraARegBlock>(handle, DEZ_EZEDER_GetARegCfg, DEZ_EZEDER_SetARegCfg,
                                    [&](CameraARegBlock &b) {
                                      b.s32Param = value;
                                      // All eleven companion values are overwritten with this
                                      // fixed table on every call, whatever the camera held
                                      // before.
                                      memcpy(b.s32Values, kCompanions, sizeof kCompanions);
                                      return true;
                                    });
}

int DEZ_EZEDER_GetARegParam(int handle, int *value) {
  if (value == nullptr) return 0;
  return field_get<CameraARegBlock>(handle, DEZ_EZEDER_GetARegCfg,
                                    [&](const CameraARegBlock &b) { *value = b.s32Param; });
}

int DEZ_EZEDER_SetSnapSize(int handle, int width, int height) {
  return field_set<CameraPhyChnBlock>(handle, DEZ_EZEDER_GetPhyChnCfg, DEZ_EZEDER_SetPhyChnCfg,
                                      [&](CameraPhyChnBlock &b) {
                                        // The values are truncated to 16 bits without a range
                                        // check. For example, 70000 is stored as 4464.
                                        b.u16SnapWidth = static_cast<uint16_t>(width);
                                        b.u16SnapHeight = static_cast<uint16_t>(height);
                                        return true;
                                      });
}

int DEZ_EZEDER_GetSnapSize(int handle, int *width, int *height) {
  if (width == nullptr || height == nullptr) return 0;
  return field_get<CameraPhyChnBlock>(handle, DEZ_EZEDER_GetPhyChnCfg,
                                      [&](const CameraPhyChnBlock &b) {
                                        *width = b.u16SnapWidth;
                                        *height = b.u16SnapHeight;
                                      });
}

// Asks the camera to restore its default parameters, with a header-only request and reply as in
// the whole-block setter. The result is the camera's result word, else 0.
int DEZ_EZEDER_DefaultParam(int handle) {
  const auto conn = dez_connection(handle);
  if (!conn) return 0;
  CommandCall call(*conn);
  if (!call.connected()) return 0;
  call.send_request(kCmdDefaultParam, nullptr, 0);
  if (!call.read_reply(kCmdDefaultParam) || call.reply().u32Size != 32) return 0;
  return static_cast<int>(call.reply().u32Result);
}
