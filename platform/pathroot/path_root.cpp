/*
 * Puts the optional test root in front of device paths, into a caller's buffer or as a string;
 * both forms read it through vyn_path_root.
 */
#include "platform/path_root.h"

#include <stdlib.h>
#include <string.h>

extern "C" const char* vyn_path_root(void) {
#ifdef __ANDROID__
  return "";
#else
  // secure_getenv: a set-id process never takes its paths from the caller.
  const char* root = secure_getenv("VYN_PATH_ROOT");
  return root ? root : "";
#endif
}

extern "C" int vyn_rooted_path(const char* path, char* out, size_t out_size) {
  if (!path || !out || out_size == 0) return -1;
  const char* root = vyn_path_root();
  size_t root_len = strlen(root);
  size_t path_len = strlen(path);
  // Subtracting avoids a sum that could overflow, and >= keeps one byte for the NUL.
  if (root_len >= out_size || path_len >= out_size - root_len) {
    out[0] = '\0';
    return -1;
  }
  memcpy(out, root, root_len);
  memcpy(out + root_len, path, path_len + 1);
  return 0;
}

namespace platform {
std::string rooted_path(const char* path) {
  std::string out = vyn_path_root();
  if (path) out += path;
  return out;
}
}  // namespace platform
