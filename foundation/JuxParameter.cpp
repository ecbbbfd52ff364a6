#include "JuxParameter.h"

tDeviceParameterDeviceIdInfoType tDeviceParameterDeviceIdInfo;
tDeviceParameterDeviceIdInfoType *pDeviceParameterDeviceIdInfo = nullptr;
tDeviceParameterStaticInfoType tDeviceParameterStaticInfo;
tDeviceParameterStaticInfoType *pDeviceParameterStaticInfo = nullptr;
tDeviceParameterDynamicInfoType tDeviceParameterDynamicInfo;
tDeviceParameterDynamicInfoType *pDeviceParameterDynamicInfo = nullptr;

const char Parameter_DeviceParameterDeviceIdFileName[] = "./WUV80XN.Parameter.DeviceId";
const char Parameter_DeviceParameterStaticFileName[] = "./WUV80XN.Parameter.Static";
const char Parameter_DeviceParameterDynamicFileName[] = "./WUV80XN.Parameter.Dynamic";
const char Parameter_DeviceParameterQrCodeFileName[] = "./WUV80XN.Parameter.QRCode";
const char Parameter_DeviceParameterDeviceIdFileNameOld[] = "./WUV80XN.Para.DeviceId";
