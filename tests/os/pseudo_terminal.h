// A command run by script(1) inside a pseudo-terminal of its own, whose
// keyboard the test types on: Ctrl+C and Ctrl+Z reach the terminal's
// foreground process group as they would from a user.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

struct PseudoTerminal {
    pid_t script = -1;
    int keyboard = -1; // what is written here is typed

    static bool available() { return system("command -v script > /dev/null 2>&1") == 0; }

    // Runs `command` with `sh -c` in the terminal, with the variables set;
    // its output goes to `output` (empty: the test's own).
    bool start(const std::string &command, const std::vector<std::pair<std::string, std::string>> &variables = {},
               const std::string &output = "")
    {
        int input[2];
        if (pipe(input) != 0) return false;
        script = fork();
        if (script < 0) return false;
        if (script == 0) {
            dup2(input[0], 0);
            close(input[0]);
            close(input[1]);
            if (!output.empty()) {
                int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(out, 1);
            }
            for (const auto &[name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
            execlp("script", "script", "-qefc", command.c_str(), "/dev/null", (char *)nullptr);
            _exit(127);
        }
        close(input[0]);
        keyboard = input[1];
        return true;
    }

    bool type(const std::string &keys) { return write(keyboard, keys.data(), keys.size()) == (ssize_t)keys.size(); }

    // True when script ended within the time, with its wait status; on a
    // timeout it is killed.
    bool wait_end(int timeout_ms, int *status)
    {
        for (int waited = 0;; waited += 10) {
            pid_t got = waitpid(script, status, WNOHANG);
            if (got == script) break;
            if ((got < 0 && errno != EINTR) || waited >= timeout_ms) {
                kill(script, SIGKILL);
                waitpid(script, status, 0);
                script = -1;
                return false;
            }
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        script = -1;
        return true;
    }

    ~PseudoTerminal()
    {
        if (script > 0) {
            kill(script, SIGKILL);
            waitpid(script, nullptr, 0);
        }
        if (keyboard >= 0) close(keyboard);
    }
};
