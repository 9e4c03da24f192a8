// Messages for the user, wherever the program can show them.
#include "app/main_window.h"

MessageBoxSink *g_message_box_sink;

void show_message_box(S8 text)
{
    if (g_message_box_sink) {
        g_message_box_sink(text);
    } else {
        log_print("%v\n", text);
    }
}
