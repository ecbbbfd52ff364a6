// Picture store module of the image service: the capture record, the dated
// picture tree on the memory card, the index table `image` in "jux.db" and
// the upload queue handed to the upload thread.
#pragma once

#include "WuvaImageIndex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One capture. Used for the capture record filled by the camera callback, for
// every queue slot and for the upload thread's current record.
struct ImageRecord {
  std::uint16_t width = 0;   // always 0: the capture carries no picture size
  std::uint16_t height = 0;  // always 0
  std::uint8_t vcolor = 0;   // vehicle colour code (the camera's -1 arrives as 255)
  std::uint8_t vbrand = 0;   // always 0
  std::uint8_t vsize = 0;    // vehicle type code
  std::uint8_t pcolor = 0;   // plate colour code from the colour text
  char plate[16] = {};       // GBK, at most 15 bytes, zero-terminated
  std::uint16_t lx = 0, ly = 0, rx = 0, ry = 0;  // plate box left, top, right, bottom
  std::uint8_t ptype = 0;                        // plate type code
  std::uint8_t snaptype = 0;                     // always 0
  char snaptime[18] = {};                        // YYYYMMDDhhmmss + "000", local time
  std::uint8_t score = 0;                        // confidence, truncated, low 8 bits
  char filename[100] = {};  // path of the JPEG; empty when the entry carries its bytes
  char md5[33] = {};        // Base64 of the JPEG's MD5 when indexed
  std::uint32_t size = 0;   // image bytes held in data; 0: the entry refers to its file
  const unsigned char *data = nullptr;  // the image bytes (camera buffer or slot buffer)
  std::uint32_t capacity = 0;           // size of a slot's buffer
};

// Hand-off from the capture path to the upload thread: ten slots, entries
// from head up to (not including) tail counting on from 9 to 0, one slot
// always free, so at most nine entries.
inline constexpr unsigned kUploadQueueSlots = 10;

// Module convention: 0 on success, 1 on failure.
int wuva_handleimage_init(int argc, char **argv);
void wuva_handleimage_destroy();

// Stores and queues one capture by the store type of key "41".
void wuva_handleimage_process(ImageRecord &record);

// Writes record.size bytes at record.data to record.filename, creating the
// dated directory. 0 on success, 1 on failure. A failed write leaves no file
// under the picture's name; a full disk wakes the retention cleaner.
int wuva_handleimage_write_jpeg(const ImageRecord &record);

// Builds the directory and file name of a capture into dir / record.filename.
// Refuses (returns false) tenant or channel ids that are not plain names and
// paths that do not fit their buffers.
bool wuva_handleimage_build_path(ImageRecord &record, const char *root, const char *tenant,
                                 const char *channel, char (&dir)[64]);

// Whether an id may name a folder directly below the picture root: not
// empty, not "." or "..", no "/" and no control character. The retention
// cleaner applies the same rule before it removes anything.
bool wuva_handleimage_plain_name(const char *text);

// Index rows.
int wuva_handleimage_delete_before(const char *bound);  // returns the step's result code
// Deletes the rows whose snaptime sorts at or before the bound and whose
// picture is gone from the card (neither under its name nor in its side
// file): what the disk-full purge removed. A picture still there (a capture
// stored while its day was removed) keeps its row. The result code of the
// failing step, or SQLITE_DONE.
int wuva_handleimage_delete_gone_before(const char *bound);
// Deletes one row; false when the delete failed (the row may stay).
bool wuva_handleimage_delete_row(const char *snaptime);
// Whether the index holds a row of a picture below the folder prefix (a
// path ending in "/"); also true when the index cannot tell.
bool wuva_handleimage_rows_under(const std::string &prefix);

// Queue operations. Push inserts at the front (newest first) and drops the
// oldest entry when full; refill appends up to nine table rows at the back.
void wuva_handleimage_queue_push(const ImageRecord &record);
void wuva_handleimage_queue_refill();
// For tests: called on the capture thread once a capture's row is written,
// before its picture takes its name (nullptr: nothing is called).
void wuva_handleimage_set_row_written_hook(void (*hook)());

// For the upload thread. Every entry gets a sequence number of its own when
// it is pushed or refilled (never 0, never reused while the process runs), so
// the entry being uploaded is found again even when the capture thread has
// meanwhile pushed other captures of the same second into its slot.
// Front copies the head entry (its image bytes into bytes) and returns its
// sequence number, or 0 when the queue is empty. Take removes the entry with
// that sequence number, keeping the order of entries pushed in front of it
// meanwhile; it returns false when the entry is no longer queued (dropped
// from the back while it was uploaded). Wait blocks until the queue holds an
// entry or stop is set (destroy sets it and wakes the waiter).
std::uint64_t wuva_handleimage_queue_front(ImageRecord &out, std::vector<unsigned char> &bytes);
bool wuva_handleimage_queue_take(std::uint64_t sequence);
// After a file entry was uploaded and its row deleted: removes every other
// queued file entry of the same picture (same snaptime, file and digest),
// keeping the order of the rest; returns how many went. A later capture of
// the same second has other bytes, so it stays.
std::size_t wuva_handleimage_queue_drop_copies(const ImageRecord &uploaded);
void wuva_handleimage_queue_wait(const std::atomic<unsigned> &stop);
// As queue_wait, but for at most limit_ms milliseconds. (Kept free of
// <chrono>: GBK sources include this header.)
void wuva_handleimage_queue_wait_for(const std::atomic<unsigned> &stop, long limit_ms);
std::size_t wuva_handleimage_queue_size();

// Pictures and rows the index could not take at once (a full working
// directory, "jux.db" locked past its wait), settled by the upload thread:
// - a capture whose row could not be written keeps its picture in the side
//   file "<name>.part", not under its name, until its row is written (then
//   it takes its name) or it has been uploaded (then it takes its name
//   without a row: a picture under its name without a row counts as
//   uploaded). Meanwhile it is queued and uploaded from the side file;
// - an uploaded picture whose row could not be deleted is remembered, so a
//   refill does not queue it again; only the delete is retried.
// Where the upload reads a file entry's picture: its side file while its
// row waits to be written (from_part set), else its name.
std::string wuva_handleimage_upload_path(const ImageRecord &entry, bool &from_part);
// After a file entry was uploaded (uploaded) or its picture turned out to
// be gone (not uploaded): deletes its row (remembering a delete that
// failed), or, for an entry read from its side file, gives the picture its
// name without a row.
void wuva_handleimage_upload_done(const ImageRecord &entry, bool from_part, bool uploaded);
// Whether rows wait to be written or deleted again.
bool wuva_handleimage_index_pending();
// Tries them once more: the deletes first, then the rows of pictures kept
// in their side files (which take their names once their rows are in).
void wuva_handleimage_settle_index();
// Start-up, before the first refill: side files "<name>.part" in the
// tenant's picture tree left by a power cut or by a run that could not
// write their rows. A side file whose MD5 matches its row takes its name;
// one without a row whose JPEG is whole (it ends in FF D9) gets a row made
// from its name (no plate or codes: those were in memory only) and takes
// its name; any other is an unfinished write and is removed. The picture
// store must be started. Captures may be stored meanwhile.
void wuva_handleimage_recover_parts();

// The upload thread's stop flag, set by destroy.
std::atomic<unsigned> &wuva_handleimage_upload_stop_flag();
