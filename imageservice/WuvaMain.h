// Frame of the image service program: signal handling, module start-up in
// order, the 200 ms poll loop and teardown in reverse order.
#pragma once

// Runs the service; 0 after an orderly stop, -1 when a start step fails.
int wuva_main(int argc, char **argv);

// Offset of the board's local time from UTC, in seconds, for now.
long wuva_main_local_gmtoff();

// User agent of the service's HTTP requests.
inline constexpr char kWuvaUserAgent[] = "TessavoricWUVA";
