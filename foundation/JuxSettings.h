// Built-in defaults of the deployment, kept in one place.
//
// These are the values a device starts with before it is provisioned or
// before a server sends its own. They are settings, not secrets: every one of
// them can be overridden through the parameter files, "image.conf" or server
// messages. Change them here, and only here, for another deployment.
#pragma once

namespace jux::settings {

// Factory device number. While the device id file still holds it, the lane
// controller's main loop idles (the device is not provisioned).
inline constexpr char kDeviceIdNumber[] = "47042056781515994650";

// Default 8-character DES key shared with the servers, used until the device
// is provisioned. Shared by the lane controller and the image service.
inline constexpr char kDeviceKey[] = "JuxK3y08";

// The camera's own services (events 8200, commands 8117, ONVIF 8080): both
// programs run on the camera's board and reach them on its loopback.
inline constexpr char kCameraAddress[] = "127.0.0.1";

// TCP ports of the cloud and the front server until the static parameter
// file or a server's parameter list names others.
inline constexpr unsigned short kCloudServerPort = 10080;
inline constexpr unsigned short kFrontServerPort = 10080;

// The lane's running mode until a server's sign-in or heartbeat reply sends
// one: 1 runs normally (0 closes the lane, 2 refuses temporary vehicles, 3
// refuses registered ones).
inline constexpr unsigned char kRunningMode = 1;

// The parking cloud: default host name, its last-known dotted address and the
// auxiliary DNS resolver. Loopback values keep an unprovisioned device or a
// test run from ever reaching out to another host.
inline constexpr char kCloudServerName[] = "localhost";
inline constexpr char kCloudServerIP[] = "127.0.0.1";
inline constexpr char kDnsServerAux[] = "127.0.0.53";

// Base address of the parking cloud's HTTP interface used by the image
// service ("http://" + host name).
inline constexpr char kCloudBaseUrl[] = "http://localhost";

// Connectivity check of the local web page ("/ping"): the home page of a
// public search site; the cloud is probed at kCloudBaseUrl.
inline constexpr char kProbePublicUrl[] = "http://www.baidu.com/";

// Default QR base text shown by the display board until the server sends one.
inline constexpr char kQrCodeDefault[] = "http://localhost/Zimdex/q/";

// Image service: built-in tenant (19 digits) and channel (16 digits) ids.
inline constexpr char kTenantId[] = "1000000000000000001";
inline constexpr char kChannelId[] = "1000000000000001";

// Process name of the image service. The lane controller signals the pid in
// "jux.pid" only when /proc/<pid>/comm says this name: after a crash the pid
// may have been reused by an unrelated process, which SIGUSR1 would kill.
inline constexpr char kImageServiceName[] = "wuva_image";

// Cloud server host name of the ETC road-side unit maker's test site. While
// ParaEthernet_CloudServerName equals it, the unit driver accepts reads of
// on-board units that report they were removed from their vehicle. Empty:
// never (a deployment sets it only for the maker's acceptance tests).
inline constexpr char kEtcMakerTestServerName[] = "";

// Bounds of the lane controller on a full card and with a camera that does
// not take the barrier command. Fixed: no parameter file or server sets them.
//
// Room kept for records on the working directory's file system: a file of
// this size is held while there is room and released when a record cannot
// be inserted on a full file system.
inline constexpr char kRecordReserveFileName[] = "./WUV80XN.Reserve";
inline constexpr unsigned kRecordReserveBytes = 64 * 1024;
// Pass records kept in memory while no room can be made for them (31 bytes
// each); past this the oldest goes.
inline constexpr unsigned kPassRecordKeepCapacity = 1024;
// Seconds an opening whose barrier command did not reach the camera is held
// and tried again; older, it is dropped with no record and the vehicle is
// decided again when its plate is read again.
inline constexpr unsigned kHeldOpeningMaxSeconds = 10;

// Server orders that are not safe to carry out twice (door control, release
// order, clearing tables, the upload-now order, the upgrade order) are
// remembered on disk: one that comes again under the same serial with the
// same body within this many seconds of the device clock is neither carried
// out nor answered, after a restart too. The last kServerOrderMemoryEntries
// such orders are kept.
inline constexpr unsigned kServerOrderRepeatSeconds = 60;
inline constexpr unsigned kServerOrderMemoryEntries = 8;

// Bound of a payment notice's parking time (0x35), which the notice itself
// does not give: up to ten years in minutes.
inline constexpr unsigned kServerOrderParkingMinutesMax = 10u * 366u * 1440u;

// Copies of a damaged picture index ("jux.db.corrupt-<stamp>") kept in the
// working directory, which also holds the records and the logs: the one
// just set aside and the newest before it; older ones are removed when a
// new one is made.
inline constexpr unsigned kDamagedIndexCopiesKept = 3;

// The picture index's write-ahead log ("jux.db-wal") shares the working
// directory with the records and logs, whatever its size: it is written
// back into the index every kIndexLogCheckpointPages pages (of 4 KiB) and
// cut back to kIndexLogLimitBytes when it starts over, so it stays near
// 64 KiB (SQLite's own default lets it grow to 4 MB).
inline constexpr int kIndexLogCheckpointPages = 16;
inline constexpr int kIndexLogLimitBytes = 64 * 1024;

// Seconds of the device clock an unanswered deduction at the ETC road-side
// unit keeps the unit to itself: no other payment notice is handed to the
// unit meanwhile, so that an answer that comes late cannot be taken for
// another vehicle's.
inline constexpr unsigned kEtcSettleSeconds = 30;

// Seconds of the device clock during which money a payment device took for
// a vehicle belongs to the same stay of that vehicle: a charge settled with
// no vehicle waiting (after a restart, a late answer) pays the server's
// next notice for that plate, and a card write whose outcome is unknown is
// settled by that vehicle's next read, only within it.
inline constexpr unsigned kSettledChargeStaySeconds = 600;

}  // namespace jux::settings

// The names the rest of the code uses.
#define Device_IdNumber (::jux::settings::kDeviceIdNumber)
#define Device_Key (::jux::settings::kDeviceKey)
