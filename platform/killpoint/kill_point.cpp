#include "platform/kill_point.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;     // guards g_armed and g_passes
std::string g_armed;    // the setting the pass count belongs to
int g_passes = 0;

}  // namespace

extern "C" void kill_point(const char* name) {
    // secure_getenv: a set-id process never dies on its caller's word.
    const char* setting = secure_getenv("VYN_KILL_POINT");
    if (!setting || !name || !*name) return;
    size_t len = strlen(name);
    if (strncmp(setting, name, len) != 0) return;
    long pass = 1;
    if (setting[len] == ':') {
        char* end = nullptr;
        pass = strtol(setting + len + 1, &end, 10);
        if (*end != '\0' || pass < 1) return;
    } else if (setting[len] != '\0') {
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_armed != setting) {
        g_armed = setting;
        g_passes = 0;
    }
    if (++g_passes == pass) kill(getpid(), SIGKILL);
}
