// Configuration module of the image service: the values of "image.conf",
// the picture root from the command line, the pid file "jux.pid" through
// which the lane controller addresses its signals, and the device-id writer
// used by the initialisation page.
#pragma once

#include <cstddef>

// Start-up: checks the command line, loads "image.conf" once and writes
// "jux.pid". Returns 0 on success, 1 on failure (module convention). A pid
// file that finds no room (ENOSPC, EDQUOT) does not fail the start: it is
// left pending for wuva_config_retry_pid_file.
int wuva_config_init(int argc, char **argv);

// Whether "jux.pid" still waits for room to be written.
bool wuva_config_pid_file_pending();
// Tries the pending pid file once more (quietly); true when this call
// wrote it, false when none was pending or there is still no room.
bool wuva_config_retry_pid_file();

// Reads "image.conf" into the configuration. Keys "47" and "48" are emptied
// first; every other key keeps its value unless the file sets it.
void wuva_config_load();

// Removes "jux.pid" when it still holds this process's id, so that the lane
// controller signals no other process that later gets the same id. Called
// at an orderly stop and after a start that failed once the file was
// written.
void wuva_config_remove_pid_file();

// Sets the stop flag and forgets every loaded value.
void wuva_config_destroy();

// Getters: each copies the stored value (or its default when the stored value
// is empty) into out, cut to size - 1 characters and zero-terminated.
void wuva_config_get_device_id(char *out, std::size_t size);        // "7E"
void wuva_config_get_device_key(char *out, std::size_t size);       // "7F"
void wuva_config_get_store_type(char *out, std::size_t size);       // "41"
void wuva_config_get_store_days(char *out, std::size_t size);       // "42"
void wuva_config_get_sts_url(char *out, std::size_t size);          // "43"
void wuva_config_get_tenant_id(char *out, std::size_t size);        // "44"
void wuva_config_get_channel_id(char *out, std::size_t size);       // "45"
void wuva_config_get_callback_url(char *out, std::size_t size);     // "46"
void wuva_config_get_key47(char *out, std::size_t size);            // "47"
void wuva_config_get_camera_password(char *out, std::size_t size);  // "48"

// Set once at start-up, read without the lock.
const char *wuva_config_get_image_root();
const char *wuva_config_get_web_port();

// Rewrites "image.conf" with the given id and key (and the other non-empty
// values) and the lane controller's device-id file, each replaced whole
// through a synced private temporary file, so a failure leaves the old file.
// 0 on success, 1 on any failure. After a success the id and key in memory
// are the new ones; after a failure they are unchanged.
int wuva_config_write_device_id(const char *id, const char *key);
