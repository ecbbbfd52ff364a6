// Upload of one local file to object storage, for the cloud's upload order.
#pragma once

#include <cstddef>

// Results of wuva_handleimage_upload_file.
inline constexpr int kUploadFileStored = 0;
inline constexpr int kUploadFileFailed = 1;     // no credentials, or the upload failed
inline constexpr int kUploadFileRefusedKeys = 2;  // the storage refused the credentials (403)
inline constexpr int kUploadFileUnreadable = 3;
inline constexpr int kUploadFileRefused = 4;    // a file the order may not name

// Uploads the file at path (a zero-terminated text in a buffer of size
// bytes) under the object name "<tenant>/<YYYYMMDD>/<channel>/<name>".
// Only a file inside the working directory's or the picture root's tree
// that is none of the system's own files is read (see WuvaPaths.h); any
// other is refused before anything is opened. Returns one of the results
// above; after kUploadFileStored path holds the object's URL.
int wuva_handleimage_upload_file(const char *name, char *path, std::size_t size);
