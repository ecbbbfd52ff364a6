// Whatever plate text, colour text and codes the camera reports: the plate
// callback's work and the reader's classification stay inside their fields
// and vocabularies, and the lane gets a 10-byte plate.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "BfPublicForLinux.h"
#include "JuxCameraHuaXiaMstar.h"
#include "JuxParameter.h"
#include "JuxVehiclePlateDetect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Parameter_DebugPrintInformationFlag = 0;
  pDeviceParameterDynamicInfo = &tDeviceParameterDynamicInfo;
  pDeviceParameterRunningInfo = &tDeviceParameterRunningInfo;
  if (size < 5) return 0;
  tDeviceParameterDynamicInfo.ExistFlag_CameraRS485 = data[0] & 1;
  tDeviceParameterDynamicInfo.ExistFlag_ReserveRS485 = data[0] & 2;
  const int code = static_cast<int8_t>(data[1]);
  const int direction = static_cast<int8_t>(data[2]);
  const int alarm = static_cast<int8_t>(data[3]);
  const int type = static_cast<int8_t>(data[4]);
  // Rest: plate text, a NUL, colour text (both as the library would hand
  // them: terminated within their fields).
  const std::string rest(reinterpret_cast<const char *>(data + 5), size - 5);
  const size_t cut = rest.find('\0');
  const std::string plate = rest.substr(0, std::min<size_t>(cut, 15));
  const std::string colour = cut == std::string::npos ? "" : rest.substr(cut + 1, 31);
  Camera_PutPlate(plate.c_str(), colour.c_str(), code, direction, alarm, static_cast<long>(code) * 86400, type);
  VehiclePlateEntry out;
  std::memset(&out, 0, sizeof out);
  const uint8_t r = VehiclePlateDetect_GetPlate(&out);
  if (r != 0 && r != 1 && r != 255) __builtin_trap();
  if (r != 0 && VehiclePlateType_Name(out.ucPlateType)[0] == '\0') __builtin_trap();
  return 0;
}
