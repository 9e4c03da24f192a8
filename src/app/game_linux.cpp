// The Linux pieces of the application's start-up.
#include "app/game.h"
#include "os/os.h"
#include "snoop/snoop_linux.h"

// Supplies the Linux side of three per-system hooks declared in game.h, of which the privilege
// advice alone builds its text at run time, in the caller's arena.
const Tracer *app_system_tracer(void)
{
    return &g_linux_tracer;
}

S8 app_terminal_name(void)
{
    return s8("terminal");
}

S8 app_privilege_advice(Arena *arena)
{
    // Capabilities are attached to an executable file, so the command has to name this program's
    // own path.
    S8 program = os_executable_path(arena);
    return s8_format(arena,
                     "Recording every process of the machine needs root, or the capabilities granted once "
                     "with:\nsudo setcap cap_bpf,cap_perfmon,cap_net_admin+ep '%v'\n"
                     "A build started with the program (tarnwick <build command>, or tnw record) is recorded "
                     "without them.",
                     program.count ? program : s8("tarnwick"));
}
