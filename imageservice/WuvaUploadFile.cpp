#include "WuvaUploadFile.h"

#include "WuvaLog.h"

// Waits for the object-storage client: until it is in place an upload order
// counts as failed.
int wuva_handleimage_upload_file(const char *, char *, std::size_t) {
  wuva_print("no object storage client\n");
  return 1;
}
