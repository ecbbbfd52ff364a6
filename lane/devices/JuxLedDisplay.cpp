// exec-charset: GBK
// LED display layouts and the KOV04 board frames.
#include "JuxLedDisplay.h"

#include <cstdio>
#include <cstring>

#include "JuxGox40.h"
#include "JuxParameter.h"

// Fixed KOV04 frames sent byte for byte by ShowKov04; the money frame is only the head that
// ShowKov04 extends with the amount.
const uint8_t KOV04_DataRedLight[15] = {0xAA, 0x00, 0x0A, 0x00, 0x01, 0x03, 0x06, 0x01,
                                        0x01, 0x02, 0x04, 0x04, 0x10, 0x00, 0xA5};
const uint8_t KOV04_DataGreenLight[15] = {0xAA, 0x00, 0x0A, 0x00, 0x01, 0x03, 0x06, 0x01,
                                          0x01, 0x01, 0x04, 0x04, 0x10, 0x00, 0xA5};
const uint8_t KOV04_DataYellowLight[15] = {0xAA, 0x00, 0x0A, 0x00, 0x01, 0x03, 0x06, 0x01,
                                           0x01, 0x03, 0x04, 0x04, 0x10, 0x00, 0xA5};
const uint8_t KOV04_DataMoney[15] = {0xAA, 0x00, 0x10, 0x00, 0x01, 0x03, 0x0C, 0x02,
                                     0x01, 0x01, 0x04, 0x04, 0x10, 0x00, 0x00};

namespace {

// Plate-time source for the QR text; while nullptr the QR number is computed from 0.
DisplayPlateTimeFunction g_plateTime = nullptr;

// Seconds from this moment are appended to the QR base text.
constexpr uint32_t kQrEpoch = 1546300800u;
// The QR item's text starts with this byte.
constexpr char kQrLead = 0x1F;
constexpr char kWaitText[] = "请等待";
constexpr char kNoPlate[] = "无车牌";
constexpr char kComma[] = "，";

// Texts from callers pass through this, so a null pointer shows as an empty line.
const char *OrEmpty(const char *text) { return text != nullptr ? text : ""; }

// One LED text item: tag, three style bytes and a text it does not own; SendLedFrame may lower
// length.
struct LedItem {
  uint8_t tag;
  uint8_t style[3];
  const char *text;
  size_t length;
};

// One LED text frame under `serial`. Texts that would make the frame longer
// than the board takes are shortened from the last line, between characters.
void SendLedFrame(LedItem *items, int count, uint8_t holdTime, uint16_t serial) {
  // 12 fixed bytes: the 7-byte header, the closing 0x0B, 0x01 and hold time, checksum and end;
  // each item adds tag, length byte and three style bytes.
  size_t n = 12;
  for (int i = 0; i < count; ++i) n += items[i].length + 5;
  // Trims from the last item back: 20 bytes over the limit cut a 50-byte last text to 30, or 29 if
  // 30 would split a GBK character; a 12-byte last text drops to 0 and the rest comes off the item
  // before.
  for (int i = count - 1; i >= 0 && n > kLedMaxFrame; --i) {
    const size_t excess = n - kLedMaxFrame;
    LedItem &item = items[i];
    const size_t keep = Gbk_CutLength(item.text, item.length, item.length > excess ? item.length - excess : 0);
    n -= item.length - keep;
    item.length = keep;
  }
  Gox40FrameWriter frame(0x03, serial);
  size_t dataLength = 0;
  for (int i = 0; i < count; ++i) {
    const LedItem &item = items[i];
    frame.Byte(item.tag);
    // The item's length byte counts the three style bytes with the text.
    frame.Byte(static_cast<uint8_t>(item.length + 3));
    frame.Bytes(item.style, 3);
    frame.Bytes(item.text, item.length);
    dataLength += item.length + 5;
  }
  frame.Byte(0x0B);
  frame.Byte(0x01);
  frame.Byte(holdTime);
  // D covers the items only; the three closing bytes lie inside N but outside D.
  const uint16_t length = frame.Finish(static_cast<uint8_t>(dataLength));
  // The serial is not advanced here, so a caller can send several frames under one serial.
  GOX40_DisplayData(frame.Data(), length);
}

LedItem ItemOf(uint8_t tag, const DisplayLine &line, const char *text, size_t length) {
  return LedItem{tag, {line.style1, line.style2, line.style3}, text, length};
}

// Lines are measured only as far as a frame could carry them.
size_t Measure(const char *text) { return strnlen(OrEmpty(text), kLedMaxFrame); }

void ShowKov04(uint8_t event, const char *text2) {
  switch (event) {
    case 16:
      GOX40_DisplayData(KOV04_DataRedLight, sizeof KOV04_DataRedLight);
      return;
    case 32:
      GOX40_DisplayData(KOV04_DataGreenLight, sizeof KOV04_DataGreenLight);
      return;
    case 48:
      GOX40_DisplayData(KOV04_DataYellowLight, sizeof KOV04_DataYellowLight);
      return;
    case 64: {
      // An amount text ends in a two-byte unit ("元") the board does not
      // show; shorter texts and texts whose count does not fit its byte
      // carry no amount, so nothing is sent.
      const char *text = OrEmpty(text2);
      // Example: 12.50 followed by a two-byte unit is 7 bytes, so the length byte is 5, those 5
      // bytes sit at 16, the zero at 21 and 0xA5 at 22, 23 bytes in all; strnlen stops at 258, so
      // an over-long text fails n > 257.
      const size_t n = strnlen(text, 258);
      if (n < 3 || n > 257) return;
      unsigned char frame[15 + 1 + 255 + 2];
      memcpy(frame, KOV04_DataMoney, sizeof KOV04_DataMoney);
      frame[15] = static_cast<unsigned char>(n - 2);
      memcpy(frame + 16, text, n - 2);
      frame[16 + n - 2] = 0x00;
      frame[16 + n - 1] = 0xA5;
      GOX40_DisplayData(frame, static_cast<uint16_t>(n + 16));
      return;
    }
    default:
      return;
  }
}

// Panel types that take the 64x64 layouts; type 1 goes to ShowKov04 first and any other type shows
// nothing.
bool IsPanel(uint8_t type) {
  switch (type) {
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
    case 19:
      return true;
    default:
      return false;
  }
}

}  // namespace

void Display_SetPlateTimeFunction(DisplayPlateTimeFunction function) { g_plateTime = function; }

unsigned Display_BuildQrText(char *out) {
  const tDeviceParameterDynamicInfoType &dyn = *pDeviceParameterDynamicInfo;
  // The base text is measured within its field, so a field filled to the end without a terminator
  // is still bounded.
  const int base = static_cast<int>(strnlen(dyn.ParaQRCode_Text, sizeof dyn.ParaQRCode_Text));
  const uint32_t plateTime = g_plateTime != nullptr ? g_plateTime() : 0;
  int n;
  if (dyn.ParaQRCode_UseFlag == 2) {
    n = snprintf(out, 160, "%.*s", base, dyn.ParaQRCode_Text);
  } else {
    // Other modes append the plate time minus kQrEpoch in decimal; a plate time 3600 seconds after
    // kQrEpoch appends 3600. Output stops at 159 characters plus the terminator.
    n = snprintf(out, 160, "%.*s%d", base, dyn.ParaQRCode_Text, static_cast<int>(plateTime - kQrEpoch));
  }
  return n < 0 ? 0u : static_cast<unsigned>(n);
}

void Display_DisplayMode64x64(const DisplayLayout *layout) {
  // A line count outside 1..4 sends nothing and leaves the serial unchanged.
  if (layout == nullptr || layout->lineCount < 1 || layout->lineCount > 4) return;
  const int lines = layout->lineCount;
  // Read once so every frame of this layout goes out under one serial, advanced a single time at
  // the end.
  const uint16_t serial = GOX40_CommunicationSerialNo;
  static constexpr uint8_t kFirstTags[4][4] = {
      {0x11}, {0x21, 0x22}, {0x31, 0x32, 0x33}, {0x41, 0x42, 0x43, 0x44}};

  LedItem items[4];
  for (int i = 0; i < lines; ++i) {
    const DisplayLine &line = layout->lines[i];
    // First-frame tags run from 0x11 for one line to 0x41..0x44 for four; three lines take 0x31,
    // 0x32, 0x33.
    items[i] = ItemOf(kFirstTags[lines - 1][i], line, OrEmpty(line.text), Measure(line.text));
  }
  SendLedFrame(items, lines, layout->holdTime, serial);

  // Three or four lines also need a second frame, tagged from 0xA1 for three lines or 0xB1 for
  // four, which qrFlag 1 replaces with the QR frame.
  if (lines >= 3) {
    if (layout->qrFlag != 1) {
      const uint8_t base = lines == 3 ? 0xA1 : 0xB1;
      for (int i = 0; i < lines; ++i) {
        const DisplayLine &line = layout->lines[i];
        items[i] = ItemOf(static_cast<uint8_t>(base + i), line, OrEmpty(line.text), Measure(line.text));
      }
      SendLedFrame(items, lines, layout->holdTime, serial);
    } else {
      // QR variant: the code takes line 1's place; a fourth line joins the third.
      char qr[1 + 160];
      qr[0] = kQrLead;
      const unsigned qrLength = Display_BuildQrText(qr + 1);
      char joined[256];
      const DisplayLine &l1 = layout->lines[0];
      const DisplayLine &l2 = layout->lines[1];
      const DisplayLine &l3 = layout->lines[2];
      const char *third = OrEmpty(l3.text);
      size_t thirdLength = Measure(l3.text);
      if (lines == 4) {
        // The join is cut at a character boundary to fit 256 bytes, and its length becomes the
        // third item's.
        thirdLength = Gbk_BoundedJoin(joined, sizeof joined, l3.text, kComma, layout->lines[3].text);
        third = joined;
      }
      items[0] = ItemOf(0xA1, l1, qr, 1 + qrLength);
      items[1] = ItemOf(0xA2, l2, OrEmpty(l2.text), Measure(l2.text));
      items[2] = ItemOf(0xA3, l3, third, thirdLength);
      SendLedFrame(items, 3, layout->holdTime, serial);
    }
  }
  ++GOX40_CommunicationSerialNo;
}

void Display_DisplayAll(uint8_t event, uint8_t templateNo, const char *text1, const char *text2,
                        const char *text3, const char *text4) {
  const tDeviceParameterDynamicInfoType &dyn = *pDeviceParameterDynamicInfo;
  // ExistFlag_LedDisplay chooses the board; the KOV04 board (1) uses only event and text2.
  const uint8_t type = dyn.ExistFlag_LedDisplay;
  if (type == 1) {
    ShowKov04(event, text2);
    return;
  }
  if (!IsPanel(type)) return;

  const char *t1 = OrEmpty(text1);
  const char *t2 = OrEmpty(text2);
  const char *t3 = OrEmpty(text3);
  const char *t4 = OrEmpty(text4);
  // Symbol lines: the two bytes 0x02 and k.
  static constexpr char kSymbols[7][3] = {{}, {0x02, 1}, {0x02, 2}, {0x02, 3}, {0x02, 4}, {0x02, 5}, {0x02, 6}};
  // Symbol lines fix the styles 36, 3, 1; text lines fix 36 and take the other two per template.
  auto symbol = [](int k) { return DisplayLine{kSymbols[k], 36, 3, 1}; };
  auto line = [](const char *text, uint8_t s2, uint8_t s3) { return DisplayLine{text, 36, s2, s3}; };
  // The plate line: text2, or "无车牌" in the other colour when it is empty.
  const DisplayLine plate = t2[0] != '\0' ? line(t2, 3, 1) : line(kNoPlate, 3, 2);
  const uint8_t notice = dyn.ParaDisplayDevice_TimeNotice;

  DisplayLayout layout{};
  // joined sits at function scope because template 49's layout points into it until
  // Display_DisplayMode64x64 returns.
  char joined[64];
  switch (templateNo) {
    case 17:
      layout = {2, {symbol(2), line(t1, 3, 1)}, notice, 0};
      break;
    case 18:
      layout = {2, {symbol(6), line(t1, 3, 3)}, notice, 0};
      break;
    case 33:
      layout = {2, {line(t1, 3, 1), line(t2, 3, 1)}, notice, 0};
      break;
    case 49:
      // Text1 and text3 joined with a full-width comma, cut to fit 64 bytes.
      Gbk_BoundedJoin(joined, sizeof joined, t1, kComma, t3);
      layout = {3, {symbol(2), line(t2, 3, 1), line(joined, 3, 1)}, dyn.ParaDisplayDevice_TimeWelcomeSeeoff, 0};
      break;
    case 50:
      layout = {3, {symbol(3), plate, line(t3, 3, 3)}, notice,
                static_cast<uint8_t>(event == 226 || event == 227 || event == 233 ? 1 : 0)};
      break;
    case 51:
      layout = {3, {symbol(1), line(t1, 3, 3), line(t2, 3, 3)}, notice, 0};
      break;
    case 52:
      layout = {3, {symbol(3), plate, line(t1, 3, 2)}, notice, 0};
      break;
    case 53:
      layout = {3, {symbol(2), line(t2, 1, 1), line(t3, 3, 2)}, notice, 0};
      break;
    case 54:
      layout = {3, {symbol(2), line(t2, 1, 1), line(t3, 3, 3)}, notice, 0};
      break;
    case 55:
      layout = {3, {symbol(2), line(t2, 3, 1), line(t3, 3, 1)}, notice, 0};
      break;
    case 56:
      layout = {3, {symbol(1), plate, line(t1, 3, 3)}, notice, 0};
      break;
    case 57:
      layout = {3, {symbol(4), line(t2, 3, 1), line(t3, 3, 2)}, notice, 0};
      break;
    case 58:
      layout = {3, {symbol(5), plate, line(t3, 3, 3)}, notice, 0};
      break;
    case 65:
    case 66:
    case 67:
    case 68:
    case 69: {
      // "请等待" as text4 says there is no fourth line and, unless the event
      // is 128, no QR code.
      const bool waiting = strcmp(t4, kWaitText) == 0;
      layout = {4,
                {line(t1, 1, 1), line(t2, 2, 2), line(t3, 3, 1), line(waiting ? "  " : t4, 3, 1)},
                dyn.ParaDisplayDevice_TimePayment,
                static_cast<uint8_t>(event == 128 || !waiting ? 1 : 0)};
      break;
    }
    default:
      // An unknown template sends nothing and leaves the serial unchanged.
      return;
  }
  Display_DisplayMode64x64(&layout);
}

// Takes the same arguments as Display_DisplayAll and sends nothing.
void Display_DisplayXinLuWei(uint8_t, uint8_t, const char *, const char *, const char *, const char *) {}
