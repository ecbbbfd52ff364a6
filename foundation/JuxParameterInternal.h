// Pieces of the start-up reader shared between the parameter files' sources.
#pragma once

namespace jux::parameter {
// The dynamic file, the QR file and the auto-pass rules (creates the dynamic
// file with defaults when it is missing).
void ReadDynamicFile();
}  // namespace jux::parameter
