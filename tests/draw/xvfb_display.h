// A private virtual X display for tests that open a window: Xvfb picks a
// free display number itself (-displayfd), Mesa renders in software. The
// display is stopped when the object goes away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>

struct XvfbDisplay {
    pid_t pid = -1;
    char name[32] = {};           // ":N" once running
    const char *error = "not started"; // why there is none

    bool start(const char *screen = "1280x800x24")
    {
        const char *candidates[] = {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"};
        const char *xvfb = nullptr;
        for (const char *c : candidates) {
            if (access(c, X_OK) == 0) {
                xvfb = c;
            }
        }
        if (!xvfb) {
            error = "Xvfb is not installed";
            return false;
        }
        int fds[2];
        if (pipe(fds) != 0) {
            error = "pipe failed";
            return false;
        }
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            char fd[16];
            snprintf(fd, sizeof(fd), "%d", fds[1]);
            execl(xvfb, "Xvfb", "-displayfd", fd, "-screen", "0", screen, "-dpi",
                  "96", "-nolisten", "tcp", "-noreset", (char *)nullptr);
            _exit(127);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            error = "fork failed";
            return false;
        }
        // Xvfb writes the display number once it accepts clients.
        char buffer[32] = {};
        size_t got = 0;
        while (got < sizeof(buffer) - 1) {
            ssize_t n = read(fds[0], buffer + got, sizeof(buffer) - 1 - got);
            if (n <= 0) {
                break;
            }
            got += (size_t)n;
            if (memchr(buffer, '\n', got)) {
                break;
            }
        }
        close(fds[0]);
        if (got == 0 || buffer[0] < '0' || buffer[0] > '9') {
            stop();
            error = "Xvfb did not start";
            return false;
        }
        snprintf(name, sizeof(name), ":%.*s", (int)strcspn(buffer, "\n"), buffer);
        setenv("DISPLAY", name, 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        return true;
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        pid = -1;
    }

    ~XvfbDisplay() { stop(); }
};
