#include "WuvaUploadFile.h"

#include "WuvaConfig.h"
#include "WuvaLog.h"
#include "WuvaOss.h"
#include "WuvaUpload.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

int wuva_handleimage_upload_file(const char *name, char *path, std::size_t size) {
  // The object's date is the day at UTC+8, whatever the board's zone.
  const std::time_t shifted = std::time(nullptr) + TIME_ZONE;
  struct tm day {};
  ::gmtime_r(&shifted, &day);
  if (wuva_handleimage_fetch_sts() != 0) return 1;
  // A copy of the credentials of this order's own: the upload thread keeps
  // using the cached ones meanwhile.
  OssOptions options;
  std::string bucket;
  if (!wuva_handleimage_sts_options(options, bucket)) return 1;
  char tenant[32];
  char channel[32];
  wuva_config_get_tenant_id(tenant, sizeof tenant);
  wuva_config_get_channel_id(channel, sizeof channel);
  char object[256];
  std::snprintf(object, sizeof object, "%s/%04d%02d%02d/%s/%.99s", tenant, day.tm_year + 1900, day.tm_mon + 1,
                day.tm_mday, channel, name);
  const OssHeaders headers = {{"x-oss-meta-author", kUploadAuthor}, {"Content-Type", "text/plain"}};
  const std::string file = path;
  wuva_print("filename:%s\n", wuva_escape(file).c_str());
  wuva_print("OBJECT_NAME:%s\n", wuva_escape(object).c_str());
  wuva_print("OSS_ENDPOINT:%s\n", options.endpoint.c_str());
  const OssStatus status = oss_put_object_from_file(options, bucket, object, file, headers);
  if (status.ok()) {
    // The path buffer now names the stored object (at most 188 characters).
    std::snprintf(path, std::min<std::size_t>(size, 189), "http://%s.%s/%s", bucket.c_str(), options.endpoint.c_str(),
                  object);
    wuva_print("http://%s.%s/%s\n", bucket.c_str(), options.endpoint.c_str(), wuva_escape(object).c_str());
    return 0;
  }
  wuva_print("put object from file with md5 failed,(%d, %s,%s) error\n", status.code,
             wuva_escape(status.error_code).c_str(), wuva_escape(status.error_msg).c_str());
  if (status.code == 403) return 2;
  if (status.code >= kOssOpenFileError && status.code <= kOssFileReadError) {
    // The order names the file; it is the cloud's to delete, not ours.
    wuva_print("file open or read error, delete\n");
    return 3;
  }
  return 1;
}
