// What the picture store's own files share (not for other modules): the
// row and side-file steps of a capture, and the pictures and rows the index
// could not take at once (WuvaPendingImages.cpp).
#pragma once

#include "WuvaHandleImage.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace wuva_store {

// Held while a side file "<name>.part" is written, given its name, indexed
// or removed: by the capture thread for a whole capture, by the upload
// thread for each pending picture it settles. Taken before the queue's
// lock, never while the index is in use.
std::mutex &side_file_mutex();

// Writes the capture's row (INSERT OR REPLACE); false when it failed.
bool insert_row(const ImageRecord &record);
// The file name and digest of the row stored under snaptime; false when
// there is none or the index cannot be read.
bool find_row(const char *snaptime, std::string &filename, std::string &md5);
// Puts a synced side file under the picture's name; 0, or 1 when the
// rename failed (the side file is removed then).
int publish_part(const std::string &part, const std::string &filename);
std::string md5_base64(const unsigned char *data, std::size_t size);

// Deletes the row of an uploaded picture (snaptime and digest, so that a
// newer capture of its second keeps its row); false when the delete failed.
bool delete_uploaded_row(const char *snaptime, const char *md5);

// Pictures kept in their side files for want of a row, one per file name.
void remember_unindexed(const ImageRecord &record);
// Forgets the picture of that name: a new capture of the same second is
// about to write its side file.
void forget_unindexed(const char *filename);
// Whether the picture (file name and digest) is kept in its side file.
bool is_unindexed(const char *filename, const char *md5);
// Whether a picture of that name is (any digest).
bool is_unindexed_name(const char *filename);
std::vector<ImageRecord> unindexed();
// Rows of uploaded pictures whose delete failed.
bool is_undeleted(const char *snaptime, const char *md5);
std::size_t undeleted_count();
// Empties both at start: what a process remembered ends with it (the side
// files are found again by the start-up recovery).
void forget_pending();

}  // namespace wuva_store
