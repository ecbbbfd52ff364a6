// Retention cleaner of the image service: the part the picture store needs
// now. The cleaner thread with its daily and disk-full purges joins this
// module later; until then a disk-full request is recorded and waits for it.
#pragma once

// Asks the retention cleaner for a disk-full purge (called by the JPEG write
// on ENOSPC or EDQUOT). Safe from any thread.
void wuva_cleanimage_notify_disk_full();

// True while a disk-full purge has been asked for and not yet taken up.
bool wuva_cleanimage_disk_full_requested();

// Takes the request up: returns whether one was pending and clears it.
bool wuva_cleanimage_take_disk_full();
