// Per-camera log file of the camera client library.
//
// Each open camera logs to "<folder>/dedorid/<camera address>". The library
// never creates that file: logging for a camera is switched on by creating
// the file by hand, and while it is absent nothing is written.
//
// This log is the camera link's own; it does not use the lane controller's
// levelled log, because the library is linked into both programs.
#pragma once

#include <mutex>

// One per open camera. The mutex serialises the lines of the receive thread,
// the callback thread and command callers so that they never mix.
struct LogHandle {
  char name[16];    // camera address, cut to the field
  char folder[256];
  char path[512];   // "%s/dedorid/%s" of folder and name
  int flag;         // stored for the caller, not read
  std::mutex mutex;
};

// Folder the library passes to log_init: "/var/log" on the device. The ONE
// setting that moves it: when the environment variable JUX_CAMERA_LOG_DIR is
// set and not empty, its value is used instead (tests and the demo point it
// at a temporary directory).
inline constexpr char kCameraLogFolder[] = "/var/log";
inline constexpr char kCameraLogFolderEnv[] = "JUX_CAMERA_LOG_DIR";
const char *log_folder();

// Null when memory is short. Name and folder are cut to their fields.
LogHandle *log_init(const char *name, const char *folder, int flag);
// Ignores null.
void log_unInit(LogHandle *handle);
// printf-style. Appends "YYYY-MM-DD hh:mm:ss  ", the message and "\n".
// Returns the bytes written, or -1 when nothing was written (null handle,
// missing file, failed open).
int Logf(LogHandle *handle, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Creates every missing directory along path with mode 0755; 0 or -1 (after
// printing "mkdir   error" with the reason to standard error).
int CreateDir(const char *path);
