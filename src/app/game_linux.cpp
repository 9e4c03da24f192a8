// The Linux pieces of the application's start-up.
#include "app/game.h"
#include "snoop/snoop_linux.h"

const Tracer *app_system_tracer(void)
{
    return &g_linux_tracer;
}

S8 app_terminal_name(void)
{
    return s8("terminal");
}
