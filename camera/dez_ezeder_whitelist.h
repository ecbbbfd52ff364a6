// Parsing of the camera's list text into the list cache.
#pragma once

#include <cstddef>

#include "dez_ezeder_internal.h"

// Replaces the cache's entries with the lines of text (length bytes; it ends
// early at a NUL): lines end at LF, a CR before it is dropped, empty lines
// are skipped; each line's first six fields, split at runs of commas, tabs
// and blanks, are cut to 15 bytes. Kind "W" or empty counts white, "B"
// black. At most kListCacheEntries entries. Returns the entry count.
int camera_list_parse(const char *text, size_t length, ListCache *cache);
