// The main window's frame state.
#include "app/main_window.h"

WindowRequests g_window_requests;
Process *g_hovered_process;
Process *g_clicked_process;
