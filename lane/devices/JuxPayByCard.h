// The transport-card reader on the camera's RS232 port (ExistFlag_ReserveRS485
// '2'): an exit lane charges the parking fee to a stored-value card.
//
// The driver initialises the reader once, then waits for the server link's
// payment notice (state 128 with the amount in fen); it reads the card,
// checks the balance, writes the deduction, stores a deduction record and
// posts its upload (request 0x3D, through the lane's mailbox). The lane's
// exit payment states watch the
// state byte: 145 opens the barrier, 240 and 241 ask for the card again.
//
// Frames, both directions (N = LEN + 16 bytes):
//   AA A5 LEN seq(u16 BE) 00x8 cmd data... CRC(u16 BE) CD
// LEN counts the command byte and the data; the CRC is CRC-16/XMODEM over
// the bytes from LEN to the last data byte. A reply carries the command with
// bit 7 cleared and its result code in byte 14.
//
// Money moves once. A deduction keeps its own copy of the payment order from
// the moment it starts. Only replies whose sequence number answers the
// command in flight are taken. The write in flight (trade serial number,
// amount, balance before, order) is saved with the trade serial number
// before it goes out; when its outcome is unknown (no reply, or one without
// a result) the card is read again and its balance compared: charged, the
// deduction is recorded; unchanged, a new write is safe; no answer, card
// gone or another balance, no second write for that vehicle (state 242, the
// payment failed) and the serial number is logged at level 2 for
// reconciliation. A write still unsettled at start-up is settled the same
// way once the reader is initialised.
//
// Main thread only, except the countdown, which the tick runs down.
#pragma once

#include <atomic>
#include <cstdint>

#include "JuxDeviceLane.h"
#include "JuxPassRecord.h"
#include "JuxPaymentState.h"

// ---- frame ------------------------------------------------------------------------

inline constexpr uint8_t kPayByCardHead1 = 0xAA;
inline constexpr uint8_t kPayByCardHead2 = 0xA5;
inline constexpr uint8_t kPayByCardEnd = 0xCD;
// Bytes of a frame besides the command and data (LEN).
inline constexpr uint16_t kPayByCardFrameOverhead = 16;
// Frame byte positions.
inline constexpr int kPayByCardLenAt = 2;
inline constexpr int kPayByCardCommandAt = 13;
inline constexpr int kPayByCardResultAt = 14;
// The largest reply: commands and replies pass through 256-byte buffers.
inline constexpr uint8_t kPayByCardMaxLen = 240;
inline constexpr uint16_t kPayByCardMaxFrame = kPayByCardMaxLen + kPayByCardFrameOverhead;

// Commands and their replies (command with bit 7 cleared).
inline constexpr uint8_t PAY_BY_CARD_COMMAND_INITIALIZE = 0x86;
inline constexpr uint8_t PAY_BY_CARD_COMMAND_READ_CARD = 0x87;
inline constexpr uint8_t PAY_BY_CARD_COMMAND_WRITE_CARD = 0x88;
inline constexpr uint8_t PAY_BY_CARD_COMMAND_REPEAT_READ = 0x8A;
inline constexpr uint8_t PAY_BY_CARD_COMMAND_GET_RECORD = 0x8D;
inline constexpr uint8_t PAY_BY_CARD_ANSWER_CODE_SUCCESS = 0x00;
inline constexpr uint8_t PAY_BY_CARD_ANSWER_CODE_OPERATING_MOVE_CARD = 0x13;

// The shortest LEN whose reply carries every field the driver takes: the
// init reply up to byte 30, the read reply up to 61 (types 1, 2), 53 (type
// 3) or 79 (type 4), the write reply up to byte 150.
inline constexpr uint8_t kPayByCardInitReplyMinLen = 18;
inline constexpr uint8_t kPayByCardReadReplyMinLen12 = 49;
inline constexpr uint8_t kPayByCardReadReplyMinLen3 = 41;
inline constexpr uint8_t kPayByCardReadReplyMinLen4 = 67;
inline constexpr uint8_t kPayByCardWriteReplyMinLen = 138;

// ---- driver states ---------------------------------------------------------------

inline constexpr uint8_t kPayByCardNone = 0;           // no reader: the driver does nothing
inline constexpr uint8_t kPayByCardInitialize = 1;     // initialise once the countdown is 0
inline constexpr uint8_t kPayByCardAwaitInit = 16;     // initialise sent
inline constexpr uint8_t kPayByCardReady = 32;         // ready, no deduction pending
inline constexpr uint8_t kPayByCardDeduct = 128;       // deduction requested: read the card
inline constexpr uint8_t kPayByCardWrite = 144;        // write the deduction
inline constexpr uint8_t kPayByCardDeducted = 145;     // deduction done
inline constexpr uint8_t kPayByCardSettle = 160;       // a write's outcome unknown: read the card again
inline constexpr uint8_t kPayByCardReadFailed = 240;   // reading failed
inline constexpr uint8_t kPayByCardRefused = 241;      // deduction refused or failed
inline constexpr uint8_t kPayByCardUnsettled = 242;    // a write's outcome could not be settled: payment failed

// Receive parser states.
inline constexpr uint8_t kPayByCardRxHead1 = 16;
inline constexpr uint8_t kPayByCardRxHead2 = 17;
inline constexpr uint8_t kPayByCardRxLength = 18;
inline constexpr uint8_t kPayByCardRxBody = 19;
inline constexpr uint8_t kPayByCardRxEnd = 20;

// Seconds the driver waits for a reply.
inline constexpr uint16_t kPayByCardReplyWait = 15;

// The section of the settings file (PayByCard_ParameterFileName) that
// keeps the trade serial number across restarts.
inline constexpr char PayByCard_ParameterSection[] = "Pay By Card";
inline constexpr char PayByCard_ParameterKey[] = "pPayByCardStatus->TradeSerialNo";

// The section of the settings file that keeps the write in flight. (Names
// match by their leading characters: no section or key here is the start of
// another.)
inline constexpr char PayByCard_WriteSection[] = "Card Write In Flight";

// A write whose outcome the driver does not know yet: saved before the
// write goes out, cleared once the deduction is recorded or the card shows
// it was not taken.
struct PayByCardWriteInFlight {
  bool bActive;            // unsettled
  uint16_t TradeSerialNo;  // the serial number the write carried
  uint32_t ulAmount;       // fen
  uint32_t ulBalance;      // the card's balance read before the write
  uint8_t ucCardType;
  uint8_t ucCardData12[46];  // the read reply's kept bytes, for the record and the card's number
  uint32_t ulWriteTime;      // device clock when the write went out
  DevicePaymentOrder tOrder;
};

struct PayByCardStatus {
  // Receive parser: state, the frame so far, its byte count and LEN.
  uint8_t ucReceiveStatus;
  uint8_t ucReceiveBuffer[512];
  uint16_t usReceiveCount;
  uint8_t ucReceiveLength;
  // Deduction state and its step (0 send the state's command, 1 await its
  // reply); the lane and the server link clear the step ("flag") when they
  // ask for a deduction.
  uint8_t ucStatus;
  uint8_t ucFlag;
  // Frame sequence counter (15 bits).
  uint16_t usSerialNo;
  uint16_t TradeSerialNo;
  // Amount to deduct, fen (written by the server link).
  uint32_t ulAmount;
  // Trade serial number of the last write (for the repeat read).
  uint16_t usLastTradeSerialNo;
  // Seconds of the reply wait; the tick decrements it while it is not 0.
  std::atomic<uint16_t> usCountDown;
  // Init reply: bytes 15-16, 17-20, the SAM card number 21-26, 27-30.
  uint8_t ucInitData1[2];
  uint8_t ucInitData2[4];
  uint8_t ucSamCardNo[6];
  uint8_t ucInitData3[4];
  // Read reply: the card type and the kept bytes of each type (from byte
  // 16): types 1 and 2, type 3, type 4.
  uint8_t ucCardType;
  uint8_t ucCardData12[46];
  uint8_t ucCardData3[38];
  uint8_t ucCardData4[64];
  // Write reply, bytes 16-287 (what did not arrive is zero).
  uint8_t ucWriteData[272];
  // The deduction record being built.
  PayByCardRecordEntry tRecord;
  // The running deduction's own copy of the payment order and its amount,
  // taken when it starts: a notice arriving meanwhile changes neither.
  DevicePaymentOrder tOrder;
  uint32_t ulDeductAmount;
  // The card's balance read before the write.
  uint32_t ulBalance;
  // Sequence numbers of the command whose reply is awaited and of the
  // write in flight (kPayByCardNoSerial: none).
  uint16_t usAwaitSerialNo;
  uint16_t usWriteSerialNo;
  PayByCardWriteInFlight tInFlight;
  // The settling runs at start-up (no vehicle waits for it).
  bool bSettleAtStartup;
  // The settings file holds the write in flight.
  bool bInFlightSaved;
  // The settled write's record waits in memory to be stored: the saved
  // write is cleared once it is.
  bool bInFlightAwaitsStore;
};

// No command awaited (sequence numbers are 15 bits).
inline constexpr uint16_t kPayByCardNoSerial = 0xFFFF;

extern PayByCardStatus tPayByCardStatus;
extern PayByCardStatus *pPayByCardStatus;

// Start values (start-up, before the tick runs): pointer set, parser,
// states, counters and countdown 0; registers the countdown with the tick.
void PayByCard_InitializeRecord();
// The reader chosen as the device on the RS232 port: parser 16, count 0,
// step 0, state 1 (initialise); a write left unsettled in the settings file
// is taken up, to be settled once the reader is initialised.
void PayByCard_StartParser();

// Runs the receive parser over the RS232 ring: the length of a complete,
// CRC-correct frame copied to out (kPayByCardMaxFrame bytes), or 0. Reads
// nothing unless ExistFlag_ReserveRS485 is '2'. A frame whose LEN exceeds
// kPayByCardMaxLen is dropped at its length byte.
uint16_t PayByCard_ReceiveRs232Data(uint8_t *out);

// One step of the driver, every main-loop step; nothing unless
// ExistFlag_ReserveRS485 is '2'. A deduction record takes the vehicle's
// payment order; its upload (request 0x3D) goes to the lane's mailbox.
void PayByCard_DealProcess(const DeviceVehicle &vehicle);

// The five commands, sent on RS232 under the sequence counter, which then
// advances modulo 32768. 0 sent, 255 failed.
uint8_t PayByCard_SendInitializeCardCommand();
uint8_t PayByCard_SendReadCardCommand();
// Deducts amount (fen) under the in-memory TradeSerialNo, which is then
// remembered as the last and incremented.
uint8_t PayByCard_SendWriteCardCommand(uint32_t amount);
uint8_t PayByCard_SendRepeatReadCardCommand();
uint8_t PayByCard_SendGetRecordCommand();

// ---- replies (also for tests and the fuzz target) --------------------------------

// What a reply gave the driver.
enum class PayByCardReply : uint8_t {
  kTaken,     // result 0 with every field it must carry: fields stored
  kRefused,   // a result other than 0 (the result byte is in the frame)
  kShort,     // result 0 but LEN does not cover the fields
  kBadType,   // read reply: a card type other than 1 to 4
};
// The reply to initialise (0x06): the init fields.
PayByCardReply PayByCard_TakeInitializeReply(const uint8_t *frame, uint16_t length);
// The reply to read card (0x07): the card type, the kept bytes of its type;
// *balance the card's balance in fen.
PayByCardReply PayByCard_TakeReadReply(const uint8_t *frame, uint16_t length, uint32_t *balance);
// The reply to write card (0x08): the bytes that arrived from 16 on, the
// rest of the kept field zeroed, also for a result-0 reply cut short
// (kShort), which still says the card was charged.
PayByCardReply PayByCard_TakeWriteReply(const uint8_t *frame, uint16_t length);
// Whether a reply answers the command sent under `serial` (its sequence
// number, bytes 3-4); a reply to another command is logged and dropped.
bool PayByCard_Answers(const uint8_t *frame, uint16_t serial);
// The trade serial number stored in the settings file: true with *serial
// set (0 when the file does not exist yet), false when the file exists but
// the number cannot be read from it (no deduction is made then).
bool PayByCard_ReadTradeSerialNo(uint16_t *serial);
// The record's common fields from the payment order (DeductType 1).
void PayByCard_FillCommonFields(PayByCardRecordEntry &record, const DevicePaymentOrder &order);
// The record's DeductInfo from the kept read and write replies, the SAM
// card number and ParaShangHai_IndustryCode.
void PayByCard_FillDeductInfo(unsigned char deductInfo[150]);

// While the reader only reads a card for a deduction (state 128: nothing
// written for its order, no write of its own unsettled): the plate of the
// order it reads for, all zero before its read command has gone out (it
// then takes the lane's notice as it is then); nullptr otherwise. Such a
// read takes no money: another vehicle's notice may replace its order.
const unsigned char *PayByCard_OnlyReadingFor();

// The reader's state byte as the lane's exit payment states see it.
uint8_t PayByCard_State();
void PayByCard_SetState(uint8_t state);
void PayByCard_ClearFlag();
