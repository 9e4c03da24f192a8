// The clipboard on Linux. The system clipboard needs the window's display
// connection, so the window hands it in as a sink; the text is also kept
// inside the program, readable back through os_clipboard_text.
#include "os/os.h"

#include <stdlib.h>

OsClipboardSink *g_os_clipboard_sink;

static U8 *g_clipboard_bytes;
static I64 g_clipboard_count;

void os_clipboard_set_text(S8 text)
{
    if (text.count <= 0) {
        return;
    }
    U8 *bytes = (U8 *)malloc((size_t)text.count);
    if (!bytes) {
        return; // the clipboard keeps what it had, as when it cannot be opened
    }
    memcpy(bytes, text.ptr, (size_t)text.count);
    free(g_clipboard_bytes);
    g_clipboard_bytes = bytes;
    g_clipboard_count = text.count;
    if (g_os_clipboard_sink) {
        g_os_clipboard_sink(text);
    }
}

S8 os_clipboard_text(Arena *arena)
{
    if (g_clipboard_count == 0) {
        return S8{nullptr, 0};
    }
    return s8_format(arena, "%v", S8{g_clipboard_bytes, g_clipboard_count});
}
