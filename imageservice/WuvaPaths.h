// Which files the cloud's orders may name. Orders come from the cloud by
// way of the lane controller, so a path in one is outside input: an order
// may never write or read the files the two programs keep their keys,
// parameters, records, pid and orders in, nor anything outside the trees
// the service owns.
#pragma once

#include <string>
#include <string_view>

// "image.conf", "upgrade.conf", "jux.pid" (and the temporary files their
// rewrites leave, "<name>.<anything>"), the picture index "jux.db*", and the
// lane controller's "<type>.Parameter.*", "<type>.Para.*" and
// "<type>.Database.*". Case is ignored.
bool wuva_system_file(std::string_view name);

// Whether a and b are the same text but for the case of ASCII letters.
bool wuva_same_text_ignoring_case(std::string_view a, std::string_view b);

// Whether resolved (a path without links) is base or lies below it.
bool wuva_path_within(std::string_view resolved, std::string_view base);

// Whether text holds a control byte (below 0x20, or 0x7f): such a value
// would change what an HTTP header or a URL says.
bool wuva_has_control_bytes(std::string_view text);

// Why an upload order may not read the file at path, or nullptr when it
// may. The path (relative to the working directory, or absolute) must
// resolve, links followed, to a file inside the working directory's tree or
// the picture root's, and must not be a file of the system. On success
// resolved holds the file's path without links; it is empty when the file
// does not exist though its folder is allowed (the upload then finds it
// unreadable). Nothing is opened or read.
const char *wuva_upload_source_refusal(const char *path, std::string &resolved);
