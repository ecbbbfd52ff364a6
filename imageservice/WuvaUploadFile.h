// Upload of one local file to object storage, for the cloud's upload order.
#pragma once

#include <cstddef>

// Uploads the file at path (a zero-terminated text in a buffer of size
// bytes) under the object name "<tenant>/<YYYYMMDD>/<channel>/<name>".
// 0: stored, path now holds the object's URL; 1: no credentials or the
// upload failed; 2: the storage refused the credentials (403); 3: the file
// cannot be read.
int wuva_handleimage_upload_file(const char *name, char *path, std::size_t size);
