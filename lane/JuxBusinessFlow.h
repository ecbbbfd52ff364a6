// The lane record and what every part of the lane logic shares: the record
// BusinessFlowInfo (status, current vehicle, prepared messages, pass
// records), the record types and remote flags stored with a pass, choosing a
// server link and posting a request to it, announcing a message, the opening
// sequence, filling and storing pass records, the generated plate of a
// vehicle without one and the daily time windows.
//
// Main thread only, except the countdown, which the 100 ms tick runs down.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "JuxDeviceCommServer.h"
#include "JuxPassRecord.h"
#include "JuxVehiclePlateDetect.h"
#include "JuxWhiteList.h"

#pragma pack(push, 1)

// The current vehicle: its plate entry and what a remote-control open left
// for it.
struct BusinessCurrentVehicle {
  VehiclePlateEntry tPlate;
  uint8_t ucRemoteOpenFlag;             // 1: a remote-control open arrived for this vehicle
  unsigned char ucRemoteControlId[10];  // id of that remote control
  uint8_t ucSpare[6];
};
static_assert(sizeof(BusinessCurrentVehicle) == 64);

// The message of the sign-type display (ExistFlag_LedDisplay 6), whose
// display entry sends nothing; the server link keeps the parking minutes of
// a payment notice in its last field.
struct BusinessDisplayXinLuWei {
  uint8_t ucEvent;
  uint8_t ucTemplate;
  char cText[5][128];
  uint32_t ulValue;
  char cText6[128];
  uint32_t ulParkingMinutes;
};
static_assert(sizeof(BusinessDisplayXinLuWei) == 778);

// The last remote-control message. The zero byte sits right behind the
// key id, so the id reads as a terminated text.
struct BusinessRemoteMessage {
  unsigned char ucKeyId[10];
  uint8_t ucZero;
  uint8_t ucSpare[5];
  uint8_t ucMessageType;
};
static_assert(sizeof(BusinessRemoteMessage) == 17);
static_assert(offsetof(BusinessRemoteMessage, ucZero) == 10);
static_assert(offsetof(BusinessRemoteMessage, ucMessageType) == 16);

// The server's payment notice (body of command 0x35); amounts in 0.1 yuan.
struct BusinessPaymentNotice {
  unsigned char ucVehiclePlateNumber[10];
  uint8_t ucReserved;
  uint32_t Minutes;
  uint16_t ParkingFee;
  uint16_t RealFee;
  uint16_t Discount;
  uint16_t Payed;
  uint8_t ucPayMethod;  // bit 0x80: an earlier deduction failed
};
static_assert(sizeof(BusinessPaymentNotice) == 24);

#pragma pack(pop)

// The lane's whole state. Memory only (never stored or sent whole), so it
// keeps natural alignment around its byte-exact parts.
struct BusinessFlowInfoType {
  uint8_t ucStatus;     // lane state code (JuxBusiness.h)
  uint8_t ucSubStatus;  // phase inside a state
  // Seconds; the tick decrements it once a second while it is not 0.
  std::atomic<uint16_t> usCountDown;
  uint8_t ucFirstSignInFlag;  // the cloud link re-created the pre-payment table
  uint32_t ulLastPlateTime;   // device clock when the last plate was taken
  // The prepared opening message.
  uint8_t ucDisplayEvent;
  uint8_t ucDisplayTemplate;
  char cDisplayText1[128];
  char cDisplayText2[128];
  char cDisplayText3[128];
  char cDisplayText4[128];
  BusinessDisplayXinLuWei tDisplayXinLuWei;
  // The prepared voice prompt, as text and as clip list.
  char cVoiceText[256];
  uint16_t usVoiceIndexCount;
  uint8_t ucVoiceIndex[256];
  uint8_t ucSkipSenseFlag;  // 1: decide the next plate without waiting for loop one
  DeviceCommServer *pCommServer;  // the link the last post chose, or null
  BusinessCurrentVehicle tVehicle;
  uint8_t ucSecondVehicleFlag;  // 1: a following vehicle's plate is held
  VehiclePlateEntry tSecondVehicle;
  PlateListEntry tWhiteList;
  uint8_t ucSpare[3];
  PlateListEntry tPreAuthorization;
  PlateListEntry tPrePayment;
  PassRecordEntry tPassRecord;  // ucReserved stays 0
  BusinessRemoteMessage tRemoteMessage;
  uint8_t ucServerCaptureFlag;
  uint32_t ulServerCaptureTime;
  BusinessPaymentNotice tPaymentNotice;
  uint32_t ulNoticeCaptureTime;
  uint8_t ucNoticeVirtualFlag;
  uint8_t ucVirtualRequestFlag;  // request 0x2F went out for the current vehicle
  PassRecordEntry tVirtualPassRecord;  // ucReserved stays 1
  // The barrier command of the current opening did not reach the camera:
  // it goes again once a second while the lane holds the vehicle in its
  // open state, for at most jux::settings::kHeldOpeningMaxSeconds, and the
  // pass is stored only once it went out.
  uint8_t ucOpenGatePending;
  uint32_t ulOpenGateTryTime;    // device clock of the last try
  uint32_t ulOpenGateHeldSince;  // device clock of the opening's first try
  // The barrier command went out but the camera did not answer: the barrier
  // may have opened, so the opening counts as made; the command is repeated
  // at most twice within 3 s of that send, and never once another plate has
  // arrived (read or still queued), the camera reported the vehicle off its
  // loops, or the barrier was closed.
  uint8_t ucOpenGateUnanswered;
  uint8_t ucOpenGateRepeats;             // repeats sent so far
  uint32_t ulOpenGateUnansweredTime;     // device clock of the unanswered send
  unsigned char ucOpenGatePlate[10];     // plate of the vehicle it opened for
  // The camera's departure counts of loop one and input two
  // (Camera_InputDepartures) when the opening's command first went out.
  uint32_t ulOpenGateLeftOne;
  uint32_t ulOpenGateLeftTwo;
  // The current vehicle's fee was deducted at the lane (1 the transport-card
  // reader, 2 the ETC unit) before its opening; 0 otherwise.
  uint8_t ucPaidAtLaneDevice;
};

extern BusinessFlowInfoType BusinessFlowInfo;
extern BusinessFlowInfoType *pBusinessFlowInfo;

// Record types the lane stores in ucRecordType of a pass record (the
// white-list types 1, 8, 9, 10, 11 are stored as they are).
inline constexpr uint8_t BUSINESS_RECORD_TYPE_TEMP = 2;          // temporary, forced, generated plate
inline constexpr uint8_t BUSINESS_RECORD_TYPE_PRE_AUTHORIZE = 3;  // pre-authorised
inline constexpr uint8_t BUSINESS_RECORD_TYPE_ADMITTED = 5;      // admitted, auto-pass, special
inline constexpr uint8_t BUSINESS_RECORD_TYPE_PRE_PAYMENT = 6;   // pre-paid

// ucRemoteOperateFlag values the lane stores.
inline constexpr uint8_t BUSINESS_REMOTE_NONE = 0;          // decided by the lane
inline constexpr uint8_t BUSINESS_REMOTE_KEY = 1;           // remote-control key
inline constexpr uint8_t BUSINESS_REMOTE_FORCED = 3;        // passed while waiting or refused
inline constexpr uint8_t BUSINESS_REMOTE_NET_TIMEOUT = 8;   // network-exception time-out
inline constexpr uint8_t BUSINESS_REMOTE_OK_BUTTON = 9;     // OK button without a link
inline constexpr uint8_t BUSINESS_REMOTE_SERVICE_RULE = 10;  // service-exception rule

// Start values (start-up, first step): the record cleared, the server-capture
// time at the clock preset and the virtual pass record's reserved byte 1, so
// that a stored virtual record shows what it is. Also sets pBusinessFlowInfo.
void Business_InitializeRecord();
// Idle state (start-up, second step): sub-status 0 and this status.
void Business_SetIdleState(uint8_t status);
// Idle of this lane: 0x20 at an entrance (ParaBusiness_RoadWayType 1), else
// 0x90.
uint8_t Business_IdleStatus();
// Whether this controller serves an entrance (ParaBusiness_RoadWayType 1).
bool Business_IsEntrance();

// ---- server links ------------------------------------------------------------

// The front link when online, else the cloud link when online, else null.
DeviceCommServer *Business_GetCommunicationDevice();
// Posts a request: chooses the link (kept in pCommServer), advances its
// request serial and writes code into its protocol word. Without an online
// link nothing is posted (pass records wait in their table). Returns the
// link or null.
DeviceCommServer *Business_PostRequest(uint8_t code);
// The same for the server-wait requests 0x2F and 0x33, which also restart
// the link's count of server-exception replies.
DeviceCommServer *Business_PostWaitRequest(uint8_t code);
// Posts a record upload that comes apart from the current vehicle's flow (a
// kept record stored at last, a deduction settled after a restart or a late
// answer) unless the link's word holds one of the lane's own requests (0x2F,
// 0x33, 0x34, 0x36, 0x3A, 0x3C) still to go out, or a 0x2F/0x33 whose answer
// the vehicle still waits for: a post replaces the word, and the vehicle
// would wait for the answer to a request never sent. The link uploads its
// tables after every heartbeat, so an upload not posted here goes out then.
// Returns the link or null.
DeviceCommServer *Business_PostUpload(uint8_t code);
// Sees every post that reached a link (tests). nullptr: nobody.
using BusinessPostObserver = void (*)(DeviceCommServer *link, uint8_t code);
void Business_SetPostObserver(BusinessPostObserver observer);

// A press of the operator's OK button: request 0x36 on the online link (the
// choice kept in pCommServer). false when no link is online; the caller then
// tries the network-exception opening, which comes with the server waits.
bool Business_DealOkButton();

// ---- camera outputs ------------------------------------------------------------

// The barrier and the capture trigger (by default Camera_OpenGate,
// Camera_StartSnap and Camera_CloseGate: 0 done, else failed; the barrier
// opening also BUSINESS_GATE_UNANSWERED when the command went out and the
// camera did not answer). Tests redirect them; nullptr restores the camera's.
inline constexpr uint8_t BUSINESS_GATE_UNANSWERED = 254;
struct BusinessCameraOutputs {
  uint8_t (*OpenGate)();
  uint8_t (*StartSnap)();
  uint8_t (*CloseGate)();
};
void Business_SetCameraOutputs(const BusinessCameraOutputs *outputs);
uint8_t Business_OpenGate();
uint8_t Business_StartSnap();
// Also ends the repeats of an unanswered opening: the barrier is to close.
uint8_t Business_CloseGate();

// ---- messages ------------------------------------------------------------------

// Shows a message and speaks its voice text by ExistFlag_Voice: 1 as clips
// matched from the text, 2 as speech, any other value not at all.
void Business_Announce(uint8_t event, uint8_t templateNo, const char *text1, const char *text2,
                       const char *text3, const char *text4, const char *voice);
// Prepares the opening message of the current vehicle: event, template 49,
// line1, its plate, the welcome (entrance) or see-off (exit) phrase, and that
// phrase as voice text and clips.
void Business_PrepareOpenMessage(uint8_t event, const char *line1);
// The opening: the prepared message, its voice (clips for ExistFlag_Voice 1,
// speech for 2), the green light, then the barrier. A barrier command that
// did not reach the camera leaves the opening pending (ucOpenGatePending);
// one that went out unanswered counts as made and is repeated
// (ucOpenGateUnanswered).
void Business_OpenRoadGate();
// Where the current opening stands. A pending one is tried again, at most
// once per device second: out once the camera took it (or the command went
// out unanswered); dropped once it is older than
// jux::settings::kHeldOpeningMaxSeconds: then nothing is stored, the lane is
// idle and the vehicle is decided again when its plate is read again.
enum class BusinessOpening { kOut, kPending, kDropped };
BusinessOpening Business_OpeningOut();
// A pending opening the lane no longer holds (its vehicle backed out or
// left, the server moved the lane on) is not tried again, and a fee its
// vehicle paid at the lane is kept as for an opening dropped for its age:
// called after every pass of the state machine.
void Business_ForgetAbandonedOpening();
// A plate was read (a vehicle without plate as an empty one): an unanswered
// opening of another vehicle is not repeated any more.
void Business_NotePlateRead(const unsigned char *plate);
// Repeats an unanswered barrier command when due (once per device second,
// at most twice within 3 s of the unanswered send); called on every pass.
// Each send waits about a second for the camera, with the main loop held:
// before a repeat the lane looks at what the camera delivered meanwhile,
// not at what its state machine has taken up. A plate of another vehicle in
// the plate queue, or the camera's report that the vehicle left input two
// (the second loop) or left loop one with no second loop holding it, ends
// the repeats.
void Business_RepeatUnansweredOpening();
// The one place for an opening dropped unmade (for its age, or no longer
// held) whose vehicle had already paid at a lane device (card reader or ETC
// unit): the charge is settled and the vehicle must be let out as paid,
// never charged again.
// Logs it at level 2 and keeps the charge with the order it paid
// (Payment_KeepSettledCharge), so that the server's next notice for the
// plate lets the vehicle out with no second charge.
void Business_SettleDroppedPaidOpening();
// The lane's payment notice as the order a device pays (plate, fees, the
// vehicle's capture time, record type).
struct DevicePaymentOrder;
DevicePaymentOrder Business_NoticeOrder();

// ---- pass records --------------------------------------------------------------

// Reliability of a pass: 2 with a second loop, 1 with loop one, else 0.
uint8_t Business_CheckGroundSenseCount();
// The pass record of a decision: the current vehicle with record type T,
// decided by the lane (remote flag 0).
void Business_FillPassRecord(uint8_t recordType);
// The pass record of a vehicle that was waited for: with noPlate a generated
// plate first (type 2); otherwise the list type found (1, 8, 9, 10, 11) or 2.
// Remote flag r; with r = 1 the remote control's key id is the auxiliary
// plate. buffer: at least 20 bytes of scratch.
void fillWaitedPassRecord(uint8_t noPlate, uint8_t remoteFlag, char *buffer);
// The virtual pass record filled the same way, without generated plate.
void fillVirtualPassRecord(uint8_t remoteFlag);
// In virtual mode only: the virtual pass record (filled here unless the
// server link prepared it in 0xF3 / 0xF4) stored beside the pass record.
void Check_Whether_AddVirtualRecord(uint8_t remoteFlag, char *buffer);
// Stores the current pass record and reports it (request 0x38); a record
// the table cannot take now is kept and stored again. place names
// the spot in the log line; withVirtual also stores the virtual record (remote
// flag 0 in 0xF4, else 3).
void Business_SavePassRecord(const char *place, bool withVirtual);
// Pass records a full card could not take are stored again (at most once a
// second); when any went in, request 0x38 reports them. Main-loop step.
void Business_StoreKeptPassRecords();

// ---- small operations ------------------------------------------------------------

// Plate of a vehicle without one: "JX", the day of month as one character
// ('1'..'9', then 'A' for the 10th .. 'V' for the 31st), hhmmss of the device
// clock, a zero byte. buffer: at least 20 bytes; receives the date text.
void generateVehiclePlate(char *buffer);
// 1 when the device clock's minute of the day lies strictly inside the
// window (start < end), or outside [end, start] when start >= end.
uint8_t isInsideTimeSegment(uint16_t start, uint16_t end);
// 1 when the lane is closed (ParaBusiness_RunningMode 0). With announceOpen
// an open lane says "车道开启" and goes idle; with announceClosed a closed
// lane says "车道关闭" and goes to its closed state.
uint8_t checkLaneStateDisable(uint8_t announceOpen, uint8_t announceClosed);
