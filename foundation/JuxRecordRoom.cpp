// Room for records on the working directory's file system. The card the
// lane controller works on is shared with its daily logs and with the image
// service's index; when it is full, a pass record or a deduction is worth
// more than any of them. A reserve file holds some room back while there is
// plenty; an insert that meets a full file system releases it, and then
// cuts today's log, before it gives up on the row.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "BfPublicForLinux.h"
#include "JuxFileIo.h"
#include "JuxPassRecord.h"
#include "JuxRecordTable.h"
#include "JuxSettings.h"

namespace {

using jux::settings::kRecordReserveBytes;
using jux::settings::kRecordReserveFileName;

// Free bytes of the working directory's file system for an unprivileged
// writer; false when the system cannot tell.
bool RoomFreeBytes(unsigned long long &bytes) {
  struct statvfs fs {};
  if (::statvfs(".", &fs) != 0) return false;
  bytes = static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
  return true;
}

bool RoomReserveInPlace() {
  struct stat st {};
  return ::lstat(kRecordReserveFileName, &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size >= static_cast<off_t>(kRecordReserveBytes);
}

// Bytes that no file system compresses away: a reserve of zeros on a
// compressing flash file system would hold back next to nothing.
void RoomFillBlock(std::vector<unsigned char> &block, std::uint32_t &state) {
  for (unsigned char &b : block) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<unsigned char>(state);
  }
}

}  // namespace

namespace jux::records {

bool Room_FileSystemShort() {
  unsigned long long free = 0;
  return RoomFreeBytes(free) && free < kRecordReserveBytes;
}

bool Room_ReleaseReserve() {
  struct stat st {};
  if (::lstat(kRecordReserveFileName, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(kRecordReserveFileName) == 0;
}

}  // namespace jux::records

bool RecordRoom_KeepReserve() {
  if (RoomReserveInPlace()) return true;
  // Only with room for the reserve three times over besides: the reserve
  // must never be what fills the card.
  unsigned long long free = 0;
  if (!RoomFreeBytes(free) || free < 4ull * kRecordReserveBytes) return false;
  int fd;
  do {
    fd = ::open(kRecordReserveFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                static_cast<mode_t>(jux::io::kRecordFileMode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  std::vector<unsigned char> block(4096);
  std::uint32_t state = 0x2545F491u;
  bool written = true;
  for (unsigned done = 0; written && done < kRecordReserveBytes; done += static_cast<unsigned>(block.size())) {
    RoomFillBlock(block, state);
    written = jux::io::WriteAll(fd, block.data(), block.size());
  }
  ::close(fd);
  if (!written) {
    // A part of a reserve would be taken for a whole one at the next look.
    (void)::unlink(kRecordReserveFileName);
    return false;
  }
  Debug_PrintInformation(4, "  RecordRoom_KeepReserve: %u bytes held in %s for records on a full card\n",
                         kRecordReserveBytes, kRecordReserveFileName);
  return true;
}

bool RecordRoom_GiveUpReserve() { return jux::records::Room_FileSystemShort() && jux::records::Room_ReleaseReserve(); }
