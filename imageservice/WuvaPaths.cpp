#include "WuvaPaths.h"

#include "WuvaConfig.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// The path without links of an existing path, or "" when it does not
// resolve (error then holds why).
std::string real_path(const char *path, int *error = nullptr) {
  char out[PATH_MAX];
  if (::realpath(path, out) != nullptr) return out;
  if (error != nullptr) *error = errno;
  return {};
}

}  // namespace

bool wuva_system_file(std::string_view name) {
  // The hand-off files, and what a rewrite that never finished leaves
  // beside them ("image.conf.<pid>.<n>.tmp" holds the device key too).
  for (std::string_view file : {"image.conf", "upgrade.conf", "jux.pid"}) {
    if (wuva_same_text_ignoring_case(name, file)) return true;
    if (name.size() > file.size() && name[file.size()] == '.' &&
        wuva_same_text_ignoring_case(name.substr(0, file.size()), file)) {
      return true;
    }
  }
  // The picture index and SQLite's companion files.
  if (name.size() >= 6 && wuva_same_text_ignoring_case(name.substr(0, 6), "jux.db")) return true;
  // "<type>.Parameter.<name>", "<type>.Para.DeviceId", "<type>.Database.<table>".
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view second = name.substr(dot + 1);
  second = second.substr(0, second.find('.'));
  for (std::string_view piece : {"Parameter", "Para", "Database"}) {
    if (wuva_same_text_ignoring_case(second, piece)) return true;
  }
  return false;
}

bool wuva_same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool wuva_path_within(std::string_view resolved, std::string_view base) {
  if (base.empty() || resolved.size() < base.size() || resolved.substr(0, base.size()) != base) return false;
  return resolved.size() == base.size() || base == "/" || resolved[base.size()] == '/';
}

bool wuva_has_control_bytes(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

const char *wuva_upload_source_refusal(const char *path, std::string &resolved) {
  resolved.clear();
  const std::string_view given(path);
  if (given.empty()) return "no file";
  if (wuva_has_control_bytes(given)) return "control bytes in the path";
  const std::string work = real_path(".");
  if (work.empty()) return "the working directory cannot be had";
  const std::string root = real_path(wuva_config_get_image_root());
  auto allowed_place = [&work, &root](const std::string &real) {
    return wuva_path_within(real, work) || (!root.empty() && wuva_path_within(real, root));
  };
  int error = 0;
  const std::string real = real_path(path, &error);
  if (real.empty()) {
    // A file that is not there: its folder must still be an allowed one, so
    // a missing file is told apart from a path that leads elsewhere.
    if (error != ENOENT) return "the path does not resolve";
    const std::size_t slash = given.rfind('/');
    const std::string name(slash == std::string_view::npos ? given : given.substr(slash + 1));
    const std::string folder = slash == std::string_view::npos ? std::string(".")
                               : slash == 0                    ? std::string("/")
                                                               : std::string(given.substr(0, slash));
    const std::string real_folder = real_path(folder.c_str());
    if (real_folder.empty()) return "the path does not resolve";
    if (!allowed_place(real_folder)) return "outside the working directory and the picture root";
    if (name.empty() || name == "." || name == ".." || wuva_system_file(name)) return "a file of the system";
    return nullptr;
  }
  if (!allowed_place(real)) return "outside the working directory and the picture root";
  // The name the link leads to counts, and the name the order gave.
  const std::string_view name = std::string_view(real).substr(real.rfind('/') + 1);
  const std::size_t slash = given.rfind('/');
  const std::string_view given_name = slash == std::string_view::npos ? given : given.substr(slash + 1);
  if (wuva_system_file(name) || wuva_system_file(given_name)) return "a file of the system";
  resolved = real;
  return nullptr;
}
