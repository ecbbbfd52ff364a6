// Log texts of the connection dispatcher, as the GBK bytes the camera's log
// holds.
#pragma once

namespace jux::camera::dez_text {
extern const char kLogSource[];
extern const char kTextOffline[];
extern const char kTextOnline[];
extern const char kTextRs485[];
extern const char kTextRs232Enter[];
extern const char kTextRs232Begin[];
extern const char kTextRs232End[];
extern const char kTextIoChanged[];
extern const char kTextPastPlate[];
extern const char kTextPlate[];
}  // namespace jux::camera::dez_text
