// A stand-in for the desktop's file chooser: a program on PATH, named like
// the real one, that notes its arguments (one a line, in "<program>.args"
// beside it), waits $FAKE_SLEEP seconds if set, prints $FAKE_OUTPUT and
// exits with $FAKE_STATUS (default 0).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <unistd.h>

#include <string>

#include "os/os.h"

inline bool fake_chooser_install(const std::string &folder, const std::string &name)
{
    std::string path = folder + "/" + name;
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        return false;
    }
    fputs("#!/bin/sh\n"
          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
          "[ -z \"$FAKE_SLEEP\" ] || /bin/sleep \"$FAKE_SLEEP\"\n"
          "printf '%s' \"$FAKE_OUTPUT\"\n"
          "exit ${FAKE_STATUS:-0}\n",
          f);
    fclose(f);
    return chmod(path.c_str(), 0755) == 0;
}

inline std::string fake_chooser_args(const std::string &folder, const std::string &name)
{
    FILE *f = fopen((folder + "/" + name + ".args").c_str(), "r");
    if (!f) {
        return "<not run>";
    }
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) {
        out.append(buffer, n);
    }
    fclose(f);
    return out;
}

// Puts `folder` alone on PATH for as long as it lives.
struct ChooserPath {
    std::string old;
    explicit ChooserPath(const std::string &folder)
    {
        const char *p = getenv("PATH");
        old = p ? p : "";
        setenv("PATH", folder.c_str(), 1);
    }
    ~ChooserPath()
    {
        setenv("PATH", old.c_str(), 1);
        unsetenv("FAKE_OUTPUT");
        unsetenv("FAKE_STATUS");
        unsetenv("FAKE_SLEEP");
    }
};

// Waits (up to ten seconds) for the open chooser to answer; its callback has
// run when this returns true.
inline bool fake_chooser_wait()
{
    for (int waited = 0; waited < 10000; waited += 5) {
        if (!os_file_dialog_poll()) {
            return true;
        }
        usleep(5000);
    }
    return false;
}
