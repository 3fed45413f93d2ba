/*
 * Runs a crash scenario in two forked children that share a temporary path root. The first
 * prepares, arms the kill point through the environment and runs until it dies or finishes; the
 * second checks what is left and sends its verdict back through a pipe. The parent only waits,
 * collects the results and deletes the root, and its own environment stays unchanged because the
 * variables are set in the children.
 */
#include "platform/kill_runner.h"

#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <string>

namespace platform {
namespace {

// Returns 0 even if the removal failed, because another value would stop the tree walk and leave
// the rest behind.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

std::string make_root() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vyn_kill_XXXXXX";
    // Replaces the six X characters in place, so it needs the string's own writable buffer.
    if (!mkdtemp(&pattern[0])) return "";
    return pattern;
}

// Exit code 3 gives "exit 3", SIGKILL gives "killed" and a segmentation fault gives "signal 11".
std::string describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == SIGKILL ? "killed" : "signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

// A write to a pipe may take only part of the text, so it goes on from where the last one stopped
// and gives up on an error.
void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Children leave through _exit: no test framework, atexit or leak check of
// the parent's image runs twice.
[[noreturn]] void run_first_child(const KillScenario& s, const std::string& root) {
    setenv("VYN_PATH_ROOT", root.c_str(), 1);
    unsetenv("VYN_KILL_POINT");
    try {
        if (s.prepare) s.prepare();
        // Armed only after prepare, so passes made there neither kill nor count. Point "step" with
        // pass 2 becomes "step:2".
        std::string setting = s.point + ":" + std::to_string(s.pass);
        setenv("VYN_KILL_POINT", setting.c_str(), 1);
        if (s.run) s.run();
    } catch (const std::exception& e) {
        fprintf(stderr, "kill scenario threw: %s\n", e.what());
        _exit(3);
    } catch (...) {
        _exit(3);
    }
    _exit(0);
}

[[noreturn]] void run_second_child(const KillScenario& s, const std::string& root, int out) {
    setenv("VYN_PATH_ROOT", root.c_str(), 1);
    unsetenv("VYN_KILL_POINT");
    std::string failure;
    try {
        if (s.check) failure = s.check();
    } catch (const std::exception& e) {
        failure = std::string("check threw: ") + e.what();
    } catch (...) {
        failure = "check threw";
    }
    write_all(out, failure);
    _exit(failure.empty() ? 0 : 1);
}

}  // namespace

KillOutcome run_kill_scenario(const KillScenario& scenario) {
    KillOutcome outcome;
    const std::string root = make_root();
    if (root.empty()) {
        outcome.check_failure = "cannot make a path root";
        return outcome;
    }
    fflush(nullptr);  // no buffered output is written twice by the children

    pid_t first = fork();
    if (first == 0) run_first_child(scenario, root);
    int status = 0;
    if (first < 0 || waitpid(first, &status, 0) != first) {
        outcome.first_child = "fork failed";
    } else {
        outcome.first_child = describe(status);
        outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    int fds[2];
    if (pipe(fds) != 0) {
        outcome.check_failure = "pipe failed";
    } else {
        pid_t second = fork();
        if (second == 0) {
            close(fds[0]);
            run_second_child(scenario, root, fds[1]);
        }
        // The parent's copy of the write end must be closed first, or the read loop would never
        // see the end of the pipe.
        close(fds[1]);
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        // Waits only after the pipe is drained: a child with more text than the pipe holds would
        // otherwise block in write while the parent waits for it. If the fork failed, the loop
        // above has already met the end of the pipe.
        if (second < 0 || waitpid(second, &status, 0) != second) {
            outcome.check_failure = "fork failed";
        } else if (!text.empty()) {
            outcome.check_failure = text;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            outcome.check_failure = "check child ended with " + describe(status);
        }
    }
    // Depth first, so folders are empty when their turn comes; links are removed, not followed.
    nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return outcome;
}

}  // namespace platform
