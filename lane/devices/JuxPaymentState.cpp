// The payment devices' settings file: settled charges and the helpers the
// devices' in-flight records share.
#include "JuxPaymentState.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "BfDateTime.h"
#include "BfPublicForLinux.h"
#include "JuxFileIo.h"

namespace jux::payment {

// Writes each byte as two lowercase digits, high nibble first, for example {0x4A, 0x0F} gives
// "4a0f"; out needs 2 n + 1 chars for the terminator.
void PutHex(char *out, const uint8_t *bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  out[2 * n] = '\0';
}

// Digits of either case are accepted. bytes is filled as it goes, so a bad digit at pair 3 leaves
// the first two bytes already written.
bool GetHex(const char *text, uint8_t *bytes, size_t n) {
  // The length check comes first, so "4a0" for n = 2 fails before any byte is written.
  if (strlen(text) != 2 * n) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

namespace {

// A decimal text of at most ten digits, at most `limit`.
bool ParseNumber(const char *text, size_t length, uint32_t limit, uint32_t *value) {
  // At most ten digits, summed in 64 bits, so "9999999999" cannot wrap before the limit check. No
  // sign, space or empty text passes, and "65536" against 0xFFFF fails.
  if (length == 0 || length > 10) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (v > limit) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool GetNumber(const char *section, const char *key, uint32_t limit, uint32_t *value) {
  char text[24] = {};
  // Any return other than 1 counts as a missing key.
  if (BF_IniReadProfileString(section, key, text, sizeof text, nullptr, PayByCard_ParameterFileName) != 1) {
    return false;
  }
  return ParseNumber(text, strlen(text), limit, value);
}

void SetNumber(BfIniBatch &batch, const char *section, const char *key, uint32_t value) {
  char text[16];
  // Plain decimal with no padding or sign, which is the form ParseNumber reads back.
  snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
  batch.Set(section, key, text);
}

// Only fills the batch; nothing reaches the file until Commit. The plate goes out as hex so that
// NUL and non-ASCII bytes survive as INI text.
void SetOrder(BfIniBatch &batch, const char *section, const DevicePaymentOrder &o) {
  char plate[2 * sizeof o.ucVehiclePlateNumber + 1];
  PutHex(plate, o.ucVehiclePlateNumber, sizeof o.ucVehiclePlateNumber);
  batch.Set(section, "PlateNumber", plate);
  SetNumber(batch, section, "PlateType", o.ucPlateType);
  SetNumber(batch, section, "Minutes", o.Minutes);
  SetNumber(batch, section, "ParkingFee", o.ParkingFee);
  SetNumber(batch, section, "RealFee", o.RealFee);
  SetNumber(batch, section, "Discount", o.Discount);
  SetNumber(batch, section, "Payed", o.Payed);
  SetNumber(batch, section, "CaptureTime", o.ulCaptureTime);
  SetNumber(batch, section, "RecordType", o.ucRecordType);
}

bool GetOrder(const char *section, DevicePaymentOrder *order) {
  DevicePaymentOrder o{};
  char plate[2 * sizeof o.ucVehiclePlateNumber + 1] = {};
  uint32_t plateType = 0, parkingFee = 0, realFee = 0, discount = 0, payed = 0, record = 0;
  // The chain stops at the first bad key. Each limit matches the field's width (0xFF for 8-bit
  // fields, 0xFFFF for 16-bit fields), so the narrowing casts below lose nothing.
  const bool ok = BF_IniReadProfileString(section, "PlateNumber", plate, sizeof plate, nullptr,
                                          PayByCard_ParameterFileName) == 1 &&
                  GetHex(plate, o.ucVehiclePlateNumber, sizeof o.ucVehiclePlateNumber) &&
                  GetNumber(section, "PlateType", 0xFF, &plateType) &&
                  GetNumber(section, "Minutes", UINT32_MAX, &o.Minutes) &&
                  GetNumber(section, "ParkingFee", 0xFFFF, &parkingFee) &&
                  GetNumber(section, "RealFee", 0xFFFF, &realFee) &&
                  GetNumber(section, "Discount", 0xFFFF, &discount) &&
                  GetNumber(section, "Payed", 0xFFFF, &payed) &&
                  GetNumber(section, "CaptureTime", UINT32_MAX, &o.ulCaptureTime) &&
                  GetNumber(section, "RecordType", 0xFF, &record);
  // The work is done in the local o, so *order is untouched when any key fails.
  if (!ok) return false;
  o.ucPlateType = static_cast<uint8_t>(plateType);
  o.ParkingFee = static_cast<uint16_t>(parkingFee);
  o.RealFee = static_cast<uint16_t>(realFee);
  o.Discount = static_cast<uint16_t>(discount);
  o.Payed = static_cast<uint16_t>(payed);
  o.ucRecordType = static_cast<uint8_t>(record);
  *order = o;
  return true;
}

// With since = 1000, now = 1000 + kSettledChargeStaySeconds is still within the stay and one
// second later is not. The now < since test keeps the unsigned subtraction from wrapping.
bool WithinStay(uint32_t since, uint32_t now) {
  // A clock set back before `since` counts as its stay.
  return now < since || now - since <= kSettledChargeStaySeconds;
}

bool Commit(const BfIniBatch &batch) { return batch.Commit(PayByCard_ParameterFileName, jux::io::kRecordFileMode) == 1; }

}  // namespace jux::payment

namespace {

using jux::payment::GetHex;
using jux::payment::ParseNumber;
using jux::payment::PutHex;

constexpr char kSection[] = "Settled Charges";
// Keys Charge1 .. Charge4 (none is the start of another).
static_assert(kSettledChargeSlots <= 9, "one digit per slot key");
void SlotKey(int slot, char (&key)[12]) {
  // Slot 0 gives "Charge1" and slot 3 gives "Charge4". The modulo keeps any slot number on one of
  // these keys.
  snprintf(key, sizeof key, "Charge%c", static_cast<char>('1' + (slot % kSettledChargeSlots)));
}

// One charge as one value: device, charged at, plate in hex, plate type,
// minutes, parking fee, real fee, discount, payed, capture time, record
// type, separated by commas.
void Format(const SettledCharge &c, char (&text)[160]) {
  // The field order here is the one Parse reads by index: 0 device, 1 charged at, 2 plate, and so
  // on to 10 record type.
  const DevicePaymentOrder &o = c.tOrder;
  char plate[2 * sizeof o.ucVehiclePlateNumber + 1];
  PutHex(plate, o.ucVehiclePlateNumber, sizeof o.ucVehiclePlateNumber);
  snprintf(text, sizeof text, "%u,%lu,%s,%u,%lu,%u,%u,%u,%u,%lu,%u", c.ucDevice,
           static_cast<unsigned long>(c.ulChargedAt), plate, o.ucPlateType, static_cast<unsigned long>(o.Minutes),
           o.ParkingFee, o.RealFee, o.Discount, o.Payed, static_cast<unsigned long>(o.ulCaptureTime), o.ucRecordType);
}

bool Parse(const char *text, SettledCharge *out) {
  constexpr int kFields = 11;
  const char *field[kFields];
  size_t length[kFields];
  const char *p = text;
  // Splits into exactly eleven fields. "1,2" fails when its text ends at field 1, and a comma
  // after field 10 also fails. Empty fields pass the split but fail ParseNumber.
  for (int i = 0; i < kFields; ++i) {
    const char *end = strchr(p, ',');
    if (end == nullptr) end = p + strlen(p);
    field[i] = p;
    length[i] = static_cast<size_t>(end - p);
    if (*end == '\0' && i != kFields - 1) return false;
    if (*end == ',' && i == kFields - 1) return false;
    p = *end == ',' ? end + 1 : end;
  }
  SettledCharge c{};
  char plate[2 * sizeof c.tOrder.ucVehiclePlateNumber + 1] = {};
  // The plate field must be exactly twice the plate's size. It is copied into a terminated buffer
  // because GetHex measures it with strlen.
  if (length[2] != 2 * sizeof c.tOrder.ucVehiclePlateNumber) return false;
  memcpy(plate, field[2], length[2]);
  uint32_t device = 0, plateType = 0, parkingFee = 0, realFee = 0, discount = 0, payed = 0, record = 0;
  // Fields are short: parsed in place.
  auto number = [&](int i, uint32_t limit, uint32_t *v) { return ParseNumber(field[i], length[i], limit, v); };
  DevicePaymentOrder &o = c.tOrder;
  // A device of 1 to 3 is required, the range of the three DeductType values.
  const bool ok = number(0, 3, &device) && device >= 1 && number(1, UINT32_MAX, &c.ulChargedAt) &&
                  GetHex(plate, o.ucVehiclePlateNumber, sizeof o.ucVehiclePlateNumber) &&
                  number(3, 0xFF, &plateType) && number(4, UINT32_MAX, &o.Minutes) && number(5, 0xFFFF, &parkingFee) &&
                  number(6, 0xFFFF, &realFee) && number(7, 0xFFFF, &discount) && number(8, 0xFFFF, &payed) &&
                  number(9, UINT32_MAX, &o.ulCaptureTime) && number(10, 0xFF, &record);
  // A plate starting with a zero byte is rejected, the same empty-plate rule the public calls
  // apply.
  if (!ok || o.ucVehiclePlateNumber[0] == 0) return false;
  c.ucDevice = static_cast<uint8_t>(device);
  o.ucPlateType = static_cast<uint8_t>(plateType);
  o.ParkingFee = static_cast<uint16_t>(parkingFee);
  o.RealFee = static_cast<uint16_t>(realFee);
  o.Discount = static_cast<uint16_t>(discount);
  o.Payed = static_cast<uint16_t>(payed);
  o.ucRecordType = static_cast<uint8_t>(record);
  *out = c;
  return true;
}

// used[i] tells whether charge[i] holds a charge; slot i is stored under the key SlotKey gives for
// i.
struct Slots {
  bool used[kSettledChargeSlots] = {};
  SettledCharge charge[kSettledChargeSlots] = {};
};

// What the file held when it was last read, and by which signature (the
// lane asks on every pass while an exit waits on a notice: a stat, not a
// parse, unless the file changed).
struct FileSignature {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  // Two signatures of a missing file compare equal, since every other field stays zero.
  bool operator==(const FileSignature &o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileSignature SignatureNow() {
  FileSignature f;
  struct stat st {};
  // A failed stat leaves exists false, so a file still missing since the last read is not read
  // again.
  if (stat(PayByCard_ParameterFileName, &st) != 0) return f;
  f.exists = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtime = st.st_mtim;
  return f;
}

Slots ReadSlots();

// A rewrite within one tick of the file system's clock, to the same size and
// on a reused inode, looks unchanged: a write of our own therefore drops the
// cache, so that the read-back after it is a real read.
bool g_cached = false;

// Returns a copy, so callers may change their Slots without touching the cache. The first call
// always reads, because g_cached starts false.
Slots Load() {
  static FileSignature signature;
  static Slots slots;
  const FileSignature now = SignatureNow();
  if (!g_cached || !(now == signature)) {
    slots = ReadSlots();
    signature = now;
    g_cached = true;
  }
  return slots;
}

Slots ReadSlots() {
  Slots s;
  for (int i = 0; i < kSettledChargeSlots; ++i) {
    char key[12];
    SlotKey(i, key);
    char text[160] = {};
    // A missing key or empty value leaves the slot unused.
    if (BF_IniReadProfileString(kSection, key, text, sizeof text, nullptr, PayByCard_ParameterFileName) != 1) continue;
    if (text[0] == '\0') continue;
    if (Parse(text, &s.charge[i])) {
      s.used[i] = true;
    } else {
      // The unreadable text stays in the file until the next Save rewrites that key as empty.
      Debug_PrintInformation(2, "  Payment_SettledCharge: %s unreadable, dropped: %.80s\n", key, text);
    }
  }
  return s;
}

bool Save(const Slots &s) {
  BfIniBatch batch;
  // Every slot key is written, an unused slot as empty text, so a slot freed in memory is also
  // cleared in the file.
  for (int i = 0; i < kSettledChargeSlots; ++i) {
    char key[12];
    SlotKey(i, key);
    char text[160] = {};
    if (s.used[i]) Format(s.charge[i], text);
    batch.Set(kSection, key, text);
  }
  // The cache is dropped before the commit, so the next Load reads the file whether or not the
  // commit succeeds.
  g_cached = false;
  return jux::payment::Commit(batch);
}

// All 10 bytes are compared, including any padding after the plate text.
bool SamePlate(const unsigned char *a, const unsigned char *b) { return memcmp(a, b, 10) == 0; }

// The openings of the last minutes, newest last (memory only).
struct Opening {
  unsigned char plate[10];
  uint32_t at;
};
constexpr int kOpenings = 8;
// Ring of at most kOpenings entries, oldest at index 0; it is lost on restart, so after one no
// opening is remembered.
Opening g_openings[kOpenings] = {};
int g_openingCount = 0;

bool OpenedSince(const unsigned char *plate, uint32_t since) {
  for (int i = 0; i < g_openingCount; ++i) {
    // The >= means an opening in the same second as the charge counts as after it.
    if (SamePlate(g_openings[i].plate, plate) && g_openings[i].at >= since) return true;
  }
  return false;
}

// Loads the slots and finds the plate's charge (copied to `out` when
// given); drops charges past their stay (saved when any went). -1 when none.
int FindSlot(Slots &s, const unsigned char *plate, uint32_t now, SettledCharge *out) {
  // An empty plate returns -1 before loading, leaving s untouched.
  if (plate[0] == 0) return -1;
  s = Load();
  bool dropped = false;
  int found = -1;
  for (int i = 0; i < kSettledChargeSlots; ++i) {
    if (!s.used[i]) continue;
    if (!jux::payment::WithinStay(s.charge[i].ulChargedAt, now)) {
      Debug_PrintInformation(3, "  Payment_SettledCharge: %.10s %u (0.1 yuan) past its stay, pays nothing more\n",
                             reinterpret_cast<const char *>(s.charge[i].tOrder.ucVehiclePlateNumber),
                             s.charge[i].tOrder.RealFee);
      s.used[i] = false;
      dropped = true;
      continue;
    }
    // Only the first matching slot is returned, but the loop still runs over every slot so that
    // all expired charges are dropped.
    if (found < 0 && SamePlate(s.charge[i].tOrder.ucVehiclePlateNumber, plate)) found = i;
  }
  // A failed save is ignored; the expired charges are still dropped from the returned copy.
  if (dropped) Save(s);
  if (found >= 0 && out != nullptr) *out = s.charge[found];
  return found;
}

}  // namespace

bool Payment_KeepSettledCharge(const SettledCharge &charge) {
  const unsigned char *plate = charge.tOrder.ucVehiclePlateNumber;
  if (plate[0] == 0) return false;
  if (OpenedSince(plate, charge.ulChargedAt)) {
    Debug_PrintInformation(3, "  Payment_KeepSettledCharge: %.10s was let out since, the charge is only recorded\n",
                           reinterpret_cast<const char *>(plate));
    return false;
  }
  Slots s = Load();
  int slot = -1;
  int oldest = 0;
  // One pass finds a duplicate, the first free slot and the oldest used slot.
  for (int i = 0; i < kSettledChargeSlots; ++i) {
    if (s.used[i]) {
      const SettledCharge &c = s.charge[i];
      if (c.ucDevice == charge.ucDevice && c.ulChargedAt == charge.ulChargedAt && SamePlate(c.tOrder.ucVehiclePlateNumber, plate) &&
          c.tOrder.RealFee == charge.tOrder.RealFee) {
        return true;  // kept already
      }
      // Keeps the used slot with the smallest ulChargedAt. With charge times 50, 20, 70, 30 the
      // choice moves to index 1 and stays there. The !used test lets the first used slot replace
      // an unused index 0.
      if (s.charge[i].ulChargedAt < s.charge[oldest].ulChargedAt || !s.used[oldest]) oldest = i;
    } else if (slot < 0) {
      slot = i;
    }
  }
  // Only when all slots are used is the oldest charge overwritten.
  if (slot < 0) {
    slot = oldest;
    Debug_PrintInformation(2, "  Payment_KeepSettledCharge: %.10s %u (0.1 yuan) no longer kept, room for the next\n",
                           reinterpret_cast<const char *>(s.charge[slot].tOrder.ucVehiclePlateNumber),
                           s.charge[slot].tOrder.RealFee);
  }
  s.used[slot] = true;
  s.charge[slot] = charge;
  // Read back: a damaged file (a key cut short matches every longer key)
  // may take the write and still not give the charge back.
  SettledCharge back{};
  const bool saved = Save(s);
  // Load rereads the file because Save dropped the cache. The check compares charge time, plate
  // and RealFee.
  const Slots again = saved ? Load() : Slots{};
  if (!saved || !again.used[slot] || (back = again.charge[slot]).ulChargedAt != charge.ulChargedAt ||
      !SamePlate(back.tOrder.ucVehiclePlateNumber, plate) || back.tOrder.RealFee != charge.tOrder.RealFee) {
    Debug_PrintInformation(2, "  Payment_KeepSettledCharge: %s not written, %.10s %u (0.1 yuan) not kept\n",
                           PayByCard_ParameterFileName, reinterpret_cast<const char *>(plate), charge.tOrder.RealFee);
    return false;
  }
  Debug_PrintInformation(2, "  Payment_KeepSettledCharge: %.10s paid %u (0.1 yuan) by device %u, kept for its exit\n",
                         reinterpret_cast<const char *>(plate), charge.tOrder.RealFee, charge.ucDevice);
  return true;
}

bool Payment_FindSettledCharge(const unsigned char *plate, uint32_t now, SettledCharge *out) {
  Slots s;
  // The loaded slots are discarded; only the result and *out remain.
  return FindSlot(s, plate, now, out) >= 0;
}

bool Payment_TakeSettledCharge(const unsigned char *plate, uint32_t now, SettledCharge *out) {
  Slots s;
  const int i = FindSlot(s, plate, now, out);
  if (i < 0) return false;
  // s is the copy FindSlot loaded, already without expired charges, so this save also drops those.
  s.used[i] = false;
  if (!Save(s)) {
    // It pays for this exit all the same; the opening forgets it again.
    Debug_PrintInformation(2, "  Payment_TakeSettledCharge: %s not written\n", PayByCard_ParameterFileName);
  }
  return true;
}

void Payment_VehicleLetOut(const unsigned char *plate, uint32_t now) {
  if (plate[0] == 0) return;
  // With the list full, the oldest entry is shifted out, so the ninth opening replaces the first.
  if (g_openingCount == kOpenings) {
    memmove(g_openings, g_openings + 1, sizeof g_openings[0] * (kOpenings - 1));
    --g_openingCount;
  }
  memcpy(g_openings[g_openingCount].plate, plate, 10);
  g_openings[g_openingCount].at = now;
  ++g_openingCount;
  Slots s = Load();
  bool changed = false;
  // Every slot for the plate is freed, not only the first.
  for (int i = 0; i < kSettledChargeSlots; ++i) {
    if (s.used[i] && SamePlate(s.charge[i].tOrder.ucVehiclePlateNumber, plate)) {
      s.used[i] = false;
      changed = true;
    }
  }
  if (changed) Save(s);
}

// Only the memory list is cleared; kept charges in the file stay.
void Payment_ForgetOpenings() { g_openingCount = 0; }
