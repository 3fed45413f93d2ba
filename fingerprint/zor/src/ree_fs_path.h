// Where an agent path lives on this system: absolute paths go under the path
// root off Android (fixed paths keep their text in the code).
#pragma once

#include <string>

#ifndef __ANDROID__
#include "platform/path_root.h"
#endif

namespace ree {

inline std::string system_path(const char* path) {
#ifdef __ANDROID__
    return path;
#else
    return path[0] == '/' ? platform::rooted_path(path) : std::string(path);
#endif
}

}  // namespace ree
