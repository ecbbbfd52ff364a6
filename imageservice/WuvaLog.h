// Console output of the image service. Every line goes to standard output,
// which the service keeps line-buffered so a supervisor sees lines as they
// happen. No line may carry the device key, the camera password or an
// upload credential.
#pragma once

void wuva_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
