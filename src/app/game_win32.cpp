// The Windows pieces of the application's start-up.
#include "app/game.h"
#include "snoop/snoop_windows.h"

const Tracer *app_system_tracer(void)
{
    return &g_windows_tracer;
}

S8 app_terminal_name(void)
{
    return s8("Command Prompt or PowerShell");
}

S8 app_privilege_advice(Arena *)
{
    return S8{};
}
