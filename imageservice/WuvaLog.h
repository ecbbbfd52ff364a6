// Console output of the image service. Every line goes to standard output,
// which the service keeps line-buffered so a supervisor sees lines as they
// happen. No line may carry the device key, the camera password or an
// upload credential.
#pragma once

#include <string>
#include <string_view>

void wuva_print(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Shows outside text in a log line: bytes outside printable ASCII (and the
// backslash) appear as \xNN, so a line never carries control bytes.
std::string wuva_escape(std::string_view text);
