// Pictures and rows the index could not take at once, and the side files a
// power cut left: each picture stored reaches the storage once. A picture
// under its name without a row counts as uploaded (nothing scans the card
// for those), so a picture whose row is missing must keep its side file
// until it is indexed or sent, and a sent picture whose row outlived it
// must not be sent again.
#include "JuxFileIo.h"
#include "WuvaConfig.h"
#include "WuvaHandleImage.h"
#include "WuvaHandleImageParts.h"
#include "WuvaLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Taken last: nothing else is locked while it is held.
struct Pending {
  std::mutex mutex;
  std::vector<ImageRecord> unindexed;                          // size 0, no data
  std::vector<std::pair<std::string, std::string>> undeleted;  // snaptime, digest
};

Pending g_pending;

bool same_picture(const ImageRecord &r, const char *filename, const char *md5) {
  return std::strcmp(r.filename, filename) == 0 && std::strcmp(r.md5, md5) == 0;
}

// Removes the picture from the kept ones; false when it was not kept (a
// newer capture of its second took it over).
bool take_unindexed(const char *filename, const char *md5) {
  std::lock_guard lock(g_pending.mutex);
  auto &v = g_pending.unindexed;
  const auto it = std::find_if(v.begin(), v.end(), [&](const ImageRecord &r) { return same_picture(r, filename, md5); });
  if (it == v.end()) return false;
  v.erase(it);
  return true;
}

void remember_undeleted(const char *snaptime, const char *md5) {
  std::lock_guard lock(g_pending.mutex);
  const std::pair<std::string, std::string> row{snaptime, md5};
  if (std::find(g_pending.undeleted.begin(), g_pending.undeleted.end(), row) == g_pending.undeleted.end()) {
    g_pending.undeleted.push_back(row);
  }
}

struct DirCloser {
  void operator()(DIR *d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Names of the entries of dir that are directories (links are not) or,
// with want_dirs false, regular files named "*.part". A picture folder
// holds thousands of pictures: only the side files have their inodes read.
std::vector<std::string> entries(const std::string &dir, bool want_dirs) {
  std::vector<std::string> out;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  Dir d(::fdopendir(fd));
  if (!d) {
    ::close(fd);
    return out;
  }
  while (const dirent *e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!want_dirs && !std::string_view(e->d_name).ends_with(".part")) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (want_dirs ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) out.emplace_back(e->d_name);
  }
  return out;
}

bool read_whole(const std::string &path, std::string &bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    ok = jux::io::ReadUpTo(fd, bytes.data(), bytes.size()) == bytes.size();
  }
  ::close(fd);
  return ok;
}

std::string digest_of(const std::string &bytes) {
  return wuva_store::md5_base64(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

// A JPEG whose writing ended ends with its end-of-image marker.
bool whole_jpeg(const std::string &bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[bytes.size() - 2]) == 0xFF &&
         static_cast<unsigned char>(bytes[bytes.size() - 1]) == 0xD9;
}

bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One side file "<YYYYMMDDhhmmss>.jpg.part" in root/tenant/day/channel,
// found at start-up.
void recover_part(const std::string &folder, const std::string &day, const std::string &channel,
                  const std::string &name, bool index) {
  constexpr std::string_view kSuffix = ".jpg.part";
  const std::string_view n(name);
  if (n.size() != 14 + kSuffix.size() || !n.ends_with(kSuffix) || !digits(n.substr(0, 14))) return;
  if (n.substr(0, 8) != day) return;  // not where a capture of that time is written
  ImageRecord r;
  std::snprintf(r.snaptime, sizeof r.snaptime, "%.14s000", name.c_str());
  const int length = std::snprintf(r.filename, sizeof r.filename, "%s/%s/%s/%.14s.jpg", folder.c_str(), day.c_str(),
                                   channel.c_str(), name.c_str());
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof r.filename) return;
  const std::string filename = r.filename;
  const std::string part = filename + ".part";

  // A capture holds this lock from before its side file is written until
  // the picture has its name (and its queue entry): no side file seen under
  // it is being written.
  const std::lock_guard side_files(wuva_store::side_file_mutex());
  if (wuva_store::is_unindexed_name(r.filename)) return;
  std::string bytes;
  if (!read_whole(part, bytes)) return;
  std::string row_file, row_md5;
  if (wuva_store::find_row(r.snaptime, row_file, row_md5)) {
    if (row_file != filename) {
      wuva_print("leave side file %s: the row of its second names %s\n", part.c_str(), row_file.c_str());
      return;
    }
    // Its row was written, its rename cut off: the row's digest tells a
    // whole picture from one whose writing was cut off.
    if (digest_of(bytes) == row_md5) {
      if (wuva_store::publish_part(part, filename) == 0) wuva_print("recovered image %s with its row\n", filename.c_str());
    } else {
      ::unlink(part.c_str());
      wuva_print("removed unfinished image %s\n", part.c_str());
    }
    return;
  }
  if (!whole_jpeg(bytes)) {
    ::unlink(part.c_str());
    wuva_print("removed unfinished image %s\n", part.c_str());
    return;
  }
  if (!index) {
    // A store type that uploads nothing: the picture only takes its name.
    if (wuva_store::publish_part(part, filename) == 0) wuva_print("recovered image %s\n", filename.c_str());
    return;
  }
  const std::string md5 = digest_of(bytes);
  std::snprintf(r.md5, sizeof r.md5, "%s", md5.c_str());
  if (wuva_store::insert_row(r)) {
    if (wuva_store::publish_part(part, filename) != 0) {
      wuva_handleimage_delete_row(r.snaptime);
      return;
    }
    wuva_print("recovered image %s, its row made from its name\n", filename.c_str());
    return;
  }
  wuva_print("keep image %s in its side file until its row is written\n", filename.c_str());
  wuva_store::remember_unindexed(r);
}

}  // namespace

namespace wuva_store {

void remember_unindexed(const ImageRecord &record) {
  ImageRecord kept = record;
  kept.size = 0;
  kept.data = nullptr;
  kept.capacity = 0;
  std::lock_guard lock(g_pending.mutex);
  std::erase_if(g_pending.unindexed, [&](const ImageRecord &r) { return std::strcmp(r.filename, kept.filename) == 0; });
  g_pending.unindexed.push_back(kept);
}

void forget_unindexed(const char *filename) {
  std::lock_guard lock(g_pending.mutex);
  std::erase_if(g_pending.unindexed, [&](const ImageRecord &r) { return std::strcmp(r.filename, filename) == 0; });
}

bool is_unindexed(const char *filename, const char *md5) {
  std::lock_guard lock(g_pending.mutex);
  return std::any_of(g_pending.unindexed.begin(), g_pending.unindexed.end(),
                     [&](const ImageRecord &r) { return same_picture(r, filename, md5); });
}

bool is_unindexed_name(const char *filename) {
  std::lock_guard lock(g_pending.mutex);
  return std::any_of(g_pending.unindexed.begin(), g_pending.unindexed.end(),
                     [&](const ImageRecord &r) { return std::strcmp(r.filename, filename) == 0; });
}

std::vector<ImageRecord> unindexed() {
  std::lock_guard lock(g_pending.mutex);
  return g_pending.unindexed;
}

bool is_undeleted(const char *snaptime, const char *md5) {
  std::lock_guard lock(g_pending.mutex);
  const std::pair<std::string, std::string> row{snaptime, md5};
  return std::find(g_pending.undeleted.begin(), g_pending.undeleted.end(), row) != g_pending.undeleted.end();
}

std::size_t undeleted_count() {
  std::lock_guard lock(g_pending.mutex);
  return g_pending.undeleted.size();
}

void forget_pending() {
  std::lock_guard lock(g_pending.mutex);
  g_pending.unindexed.clear();
  g_pending.undeleted.clear();
}

}  // namespace wuva_store

std::string wuva_handleimage_upload_path(const ImageRecord &entry, bool &from_part) {
  from_part = entry.size == 0 && wuva_store::is_unindexed(entry.filename, entry.md5);
  return from_part ? std::string(entry.filename) + ".part" : std::string(entry.filename);
}

void wuva_handleimage_upload_done(const ImageRecord &entry, bool from_part, bool uploaded) {
  if (from_part) {
    const std::lock_guard side_files(wuva_store::side_file_mutex());
    if (!take_unindexed(entry.filename, entry.md5)) return;  // a newer capture of its second took it over
    if (!uploaded) return;                                     // its side file is gone
    // Under its name without a row the picture counts as uploaded: no
    // restart sends it again. (A rename that fails removes the side file:
    // sent, it must not be found again either.)
    if (wuva_store::publish_part(std::string(entry.filename) + ".part", entry.filename) == 0) {
      wuva_print("image %s uploaded, named without a row\n", entry.filename);
    }
    // An index that could not be read when the side file was found at
    // start may still hold the picture's row from before: it goes too (or
    // is remembered, so that no refill sends the picture again).
    if (!wuva_store::delete_uploaded_row(entry.snaptime, entry.md5)) remember_undeleted(entry.snaptime, entry.md5);
    return;
  }
  if (!wuva_handleimage_delete_row(entry.snaptime)) {
    // The row outlived the upload: it is kept from the queue and only its
    // delete is tried again, never the upload.
    remember_undeleted(entry.snaptime, entry.md5);
    wuva_print("image %s uploaded, its row to be deleted later\n", entry.snaptime);
  }
}

bool wuva_handleimage_index_pending() {
  // An index not opened yet holds rows to be read back once it opens.
  if (wuva_imageindex_waiting()) return true;
  std::lock_guard lock(g_pending.mutex);
  return !g_pending.unindexed.empty() || !g_pending.undeleted.empty();
}

void wuva_handleimage_settle_index() {
  std::vector<std::pair<std::string, std::string>> deletes;
  {
    std::lock_guard lock(g_pending.mutex);
    deletes = g_pending.undeleted;
  }
  for (const auto &[snaptime, md5] : deletes) {
    if (!wuva_store::delete_uploaded_row(snaptime.c_str(), md5.c_str())) break;  // the index still refuses
    std::lock_guard lock(g_pending.mutex);
    std::erase(g_pending.undeleted, std::pair{snaptime, md5});
  }
  for (const ImageRecord &r : wuva_store::unindexed()) {
    const std::lock_guard side_files(wuva_store::side_file_mutex());
    if (!wuva_store::is_unindexed(r.filename, r.md5)) continue;  // sent or taken over meanwhile
    const std::string part = std::string(r.filename) + ".part";
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0) {
      // The card's purge took its day: nothing is left to send.
      take_unindexed(r.filename, r.md5);
      wuva_print("side file %s gone\n", part.c_str());
      continue;
    }
    if (!wuva_store::insert_row(r)) break;  // the index still refuses
    take_unindexed(r.filename, r.md5);
    if (wuva_store::publish_part(part, r.filename) != 0) {
      wuva_handleimage_delete_row(r.snaptime);
      continue;
    }
    wuva_print("image %s indexed, named\n", r.filename);
  }
}

void wuva_handleimage_recover_parts() {
  char tenant[32];
  wuva_config_get_tenant_id(tenant, sizeof tenant);
  if (!wuva_handleimage_plain_name(tenant)) return;
  char type[3];
  wuva_config_get_store_type(type, sizeof type);
  int store_type = 0;
  if (std::sscanf(type, "%d", &store_type) != 1) store_type = 0;
  const std::string folder = std::string(wuva_config_get_image_root()) + "/" + tenant;
  for (const std::string &day : entries(folder, true)) {
    if (wuva_handleimage_upload_stop_flag().load() != 0) return;  // a stop does not wait for a large card
    for (const std::string &channel : entries(folder + "/" + day, true)) {
      for (const std::string &name : entries(folder + "/" + day + "/" + channel, false)) {
        recover_part(folder, day, channel, name, store_type == 3);
      }
    }
  }
}
