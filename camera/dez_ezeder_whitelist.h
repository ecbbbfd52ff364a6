// Parsing of the camera's list text into the list cache.
#pragma once

#include <cstddef>

#include "dez_ezeder_internal.h"

// Replaces the cache's entries with the lines of text (length bytes; it ends
// early at a NUL): lines end at LF, a CR before it is dropped, empty lines
// are skipped. A line with a comma is split at every comma, empty fields
// kept in their place and blanks and tabs around each field dropped; a line
// without one is split at runs of blanks and tabs. The first six fields are
// cut to 15 bytes. The kind is the sixth field: "W" or empty counts white,
// "B" black. At most kListCacheEntries entries. Returns the entry count.
int camera_list_parse(const char *text, size_t length, ListCache *cache);
