// Cloud upload of the image service: the upload thread that empties the
// upload queue newest first into object storage, the credential request to
// the parking cloud and the upload callback that tells the cloud about each
// stored picture.
#pragma once

#include "WuvaHandleImage.h"
#include "WuvaOss.h"

#include <chrono>
#include <string>
#include <vector>

// Fixed value of the "x-oss-meta-author" header of every request.
inline constexpr char kUploadAuthor[] = "Tessavoric";
// The credential request and the object date are worked out at UTC+8.
inline constexpr long TIME_ZONE = 28800;

// How one failed attempt failed: A no credentials (or an unusable file
// result), B the storage refused the picture, C the storage refused the
// credentials (403).
enum class UploadFailure { kA, kB, kC };

// Seconds to wait after the failure-th consecutive failure (1-based).
int wuva_handleimage_backoff_seconds(int failure, UploadFailure kind);

// Makes sure credentials are cached: 0 when they are (cached before or
// fetched now), 1 on any failure (nothing is cached then). Safe from the
// upload thread and the upload order at once.
int wuva_handleimage_fetch_sts();

// Copies the cached credentials into options and the bucket name under the
// credential lock; false when none are cached.
bool wuva_handleimage_sts_options(OssOptions &options, std::string &bucket);

// Drops the cached credentials (the storage refused them).
void wuva_handleimage_drop_sts();

// Object name "<tenant>/<date>/<channel>/<YYYYMMDDhhmmss>.jpg" and the
// callback JSON of a capture (cut to 511 characters).
void wuva_handleimage_build_callback(const ImageRecord &record, const char *tenant, const char *channel,
                                     const char *callback_url, std::string &object, std::string &callback);

// The upload thread's body; ends when the stop flag of the picture store is
// set. Started and joined by the picture store module.
void wuva_handleimage_upload_thread();

// Started by wuva_handleimage_init, stopped by wuva_handleimage_destroy
// after it has set the stop flag: wakes any back-off wait and joins.
int wuva_handleimage_upload_start();
void wuva_handleimage_upload_join();

// For tests of the picture store alone: whether wuva_handleimage_init
// starts the upload thread (it does unless told otherwise).
void wuva_handleimage_set_upload_autostart(bool on);

// For tests: the length of one back-off second, and the waits (in seconds,
// 0 for "none") of the failures since the last start.
void wuva_handleimage_set_backoff_unit(std::chrono::milliseconds unit);
std::vector<int> wuva_handleimage_backoff_log();
// For tests: how many credential requests were sent since the last start.
unsigned wuva_handleimage_sts_requests();
