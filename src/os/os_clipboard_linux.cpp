// The clipboard on Linux. Until the window backend owns a real clipboard
// (it needs a display connection), the text is kept inside the program: a
// copy is readable back through os_clipboard_text but not by other programs.
#include "os/os.h"

#include <stdlib.h>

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
}

S8 os_clipboard_text(Arena *arena)
{
    if (g_clipboard_count == 0) {
        return S8{nullptr, 0};
    }
    return s8_format(arena, "%v", S8{g_clipboard_bytes, g_clipboard_count});
}
