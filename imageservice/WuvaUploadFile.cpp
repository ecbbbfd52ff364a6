#include "WuvaUploadFile.h"

#include "WuvaConfig.h"
#include "WuvaLog.h"
#include "WuvaOss.h"
#include "WuvaPaths.h"
#include "WuvaUpload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

// Closes the descriptor it holds.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the open descriptor is the file the check allowed: a folder of
// the path swapped for a link between the check and the open would lead
// somewhere else.
bool opened_what_was_checked(int fd, const std::string &resolved) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 && static_cast<std::size_t>(n) < sizeof target && std::string(target, static_cast<std::size_t>(n)) == resolved;
}

}  // namespace

int wuva_handleimage_upload_file(const char *name, char *path, std::size_t size) {
  // The object's date is the day at UTC+8, whatever the board's zone.
  const std::time_t shifted = std::time(nullptr) + TIME_ZONE;
  struct tm day {};
  ::gmtime_r(&shifted, &day);
  const std::string file = path;
  std::string resolved;
  const char *why = wuva_upload_source_refusal(file.c_str(), resolved);
  if (why == nullptr && wuva_has_control_bytes(name)) why = "control bytes in the object name";
  if (why != nullptr) {
    wuva_print("upload of %s refused: %s\n", wuva_escape(file).c_str(), why);
    return kUploadFileRefused;
  }
  if (wuva_handleimage_fetch_sts() != 0) return kUploadFileFailed;
  // A copy of the credentials of this order's own: the upload thread keeps
  // using the cached ones meanwhile.
  OssOptions options;
  std::string bucket;
  if (!wuva_handleimage_sts_options(options, bucket)) return kUploadFileFailed;
  char tenant[32];
  char channel[32];
  wuva_config_get_tenant_id(tenant, sizeof tenant);
  wuva_config_get_channel_id(channel, sizeof channel);
  char object[256];
  std::snprintf(object, sizeof object, "%s/%04d%02d%02d/%s/%.99s", tenant, day.tm_year + 1900, day.tm_mon + 1,
                day.tm_mday, channel, name);
  const OssHeaders headers = {{"x-oss-meta-author", kUploadAuthor}, {"Content-Type", "text/plain"}};
  wuva_print("filename:%s\n", wuva_escape(file).c_str());
  wuva_print("OBJECT_NAME:%s\n", wuva_escape(object).c_str());
  wuva_print("OSS_ENDPOINT:%s\n", options.endpoint.c_str());
  // A missing file is not opened at all: one made meanwhile has not been
  // checked. A FIFO or device never blocks the open.
  Descriptor source;
  if (!resolved.empty()) source.fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (source.fd >= 0 && !opened_what_was_checked(source.fd, resolved)) {
    wuva_print("upload of %s refused: the file changed while it was checked\n", wuva_escape(file).c_str());
    return kUploadFileRefused;
  }
  const OssStatus status = source.fd >= 0 ? oss_put_object_from_fd(options, bucket, object, source.fd, headers)
                                          : OssStatus{kOssOpenFileError, {}, {}};
  if (status.ok()) {
    // The path buffer now names the stored object (at most 188 characters).
    std::snprintf(path, std::min<std::size_t>(size, 189), "http://%s.%s/%s", bucket.c_str(), options.endpoint.c_str(),
                  object);
    wuva_print("http://%s.%s/%s\n", bucket.c_str(), options.endpoint.c_str(), wuva_escape(object).c_str());
    return kUploadFileStored;
  }
  wuva_print("put object from file with md5 failed,(%d, %s,%s) error\n", status.code,
             wuva_escape(status.error_code).c_str(), wuva_escape(status.error_msg).c_str());
  if (status.code == 403) return kUploadFileRefusedKeys;
  if (status.code >= kOssOpenFileError && status.code <= kOssFileReadError) {
    // The order names the file; it is the cloud's to delete, not ours.
    wuva_print("file open or read error, delete\n");
    return kUploadFileUnreadable;
  }
  return kUploadFileFailed;
}
