// The files panel: the files a process read and wrote, in two sections whose
// headers stay pinned while their rows scroll. Only rows in view are built.
#include "app/details_panel.h"

#include "model/process_name.h"
#include "ui/ui_elements.h"

// Both heights serve the layout and the arithmetic that skips rows out of view, so rows must be
// exactly this high.
#define FILES_HEADER_HEIGHT 28
#define FILES_ROW_HEIGHT 24

// Without a measuring function every text counts as 0 wide, so nothing is shortened.
static F32 files_text_width(S8 text)
{
    UI_State *ui = ui_get_state();
    if (!ui->measure_text || text.count <= 0) {
        return 0;
    }
    return ui->measure_text(text, 0, 0).x;
}

static bool files_is_continuation(U8 byte)
{
    return byte >= 0x80 && byte <= 0xBF;
}

// Searches by halves for the largest number of bytes that still fits, split evenly between head
// and tail. `lo` is a count known to fit, starting with the bare ellipsis, and `hi` is one taken
// as too wide, starting with the whole directory. For 20 bytes the first try keeps 10: the first 5
// and the last 5.
S8 files_shorten_middle(S8 dir, F32 room)
{
    S8 ellipsis = s8("\xE2\x80\xA6");
    if (room < files_text_width(ellipsis)) {
        return S8{};
    }
    S8 best = ellipsis;
    I64 n = dir.count;
    I64 lo = 0;
    I64 hi = n;
    while (hi - lo > 1) {
        I64 head = (lo + hi) / 4;
        I64 mid = (lo + hi) / 2;
        if (lo + hi >= 4) {
            // A cut inside a character moves back to that character's first byte; the bytes given
            // up go to the tail, as `keep` is computed afterwards.
            while (head > 0 && files_is_continuation(dir.ptr[head])) {
                head -= 1;
            }
        }
        I64 keep = mid - head;
        I64 p = n - keep;
        if (p < n) {
            I64 steps = 0;
            // The tail's start moves forward instead, so a candidate can hold slightly fewer bytes
            // than `mid`.
            while (p < n && files_is_continuation(dir.ptr[p])) {
                if (steps == keep) {
                    p = n;
                    break;
                }
                p += 1;
                steps += 1;
            }
        }
        S8 candidate = ui_format("%v%v%v", S8{dir.ptr, head}, ellipsis, S8{dir.ptr + p, n - p});
        if (files_text_width(candidate) <= room) {
            best = candidate;
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return best;
}

static UI_Box *files_text(S8 text, UI_Color color, F32 padding)
{
    UI_BoxSpec s = {};
    s.text = text;
    s.text_color = color;
    s.padding = padding;
    return ui_box_make(&s);
}

static void files_row(GameState *state, FileRef *ref, U64 index, F32 top, F32 number_width,
                      F32 path_width)
{
    const Capture *c = &state->capture;
    U8 separator = os_path_separator(c->platform);
    S8 path = S8{};
    // An index beyond the string set leaves the path empty instead of reading out of range.
    if ((I64)ref->file < (I64)string_set_count(&c->strings)) {
        path = string_set_get(&c->strings, (I32)ref->file);
    }
    S8 dir = S8{};
    S8 name = path;
    // The directory keeps its separator: "/usr/lib/a.h" splits into "/usr/lib/" and "a.h". A path
    // without one is all name.
    for (I64 i = path.count - 1; i >= 0; i -= 1) {
        if (path.ptr[i] == separator) {
            dir = S8{path.ptr, i + 1};
            name = S8{path.ptr + i + 1, path.count - i - 1};
            break;
        }
    }
    // The name is not shortened. If it alone is too wide, the room is negative and the directory
    // comes back empty.
    F32 room = path_width - files_text_width(name);
    if (files_text_width(dir) > room) {
        dir = files_shorten_middle(dir, room);
    }

    UI_BoxSpec s = {};
    s.key = UI_KEY(ui_key_id_from_pointer(ref));
    s.size.width = ui_size(UI_SizeKind_Fill);
    s.size.height = ui_size(UI_SizeKind_Fixed, FILES_ROW_HEIGHT);
    s.fixed_y = UI_Fixed{1, top};
    s.child_align[1] = 1;
    s.text_color = ui_grey(0);
    s.background = ui_grey(index % 2 == 1 ? 1.0f : 0.98f);
    UI_Box *row = ui_box_make(&s);
    ui_press_background(row, ui_signal(row), ui_grey(0.85f), ui_grey(0.92f));
    ui_push_parent(row);
    UI_BoxSpec number = {};
    number.size.width = ui_size(UI_SizeKind_Fixed, number_width);
    number.text = ui_format("%llu", (unsigned long long)index);
    number.text_color = ui_grey(0.5f);
    number.text_align = UI_TextAlign_Right;
    ui_box_make(&number);
    ui_spacer(6);
    UI_BoxSpec path_spec = {};
    path_spec.padding = 4;
    ui_push_parent(ui_box_make(&path_spec));
    files_text(dir, ui_grey(0.5f), 0);
    files_text(name, ui_grey(0), 0);
    ui_pop_parent();
    ui_pop_parent();
    // The full path is what gets copied, even where the row shows it shortened.
    copy_on_click(row, path);
}

void file_list_section(GameState *state, S8 label, F32 *y, FileRef *first, F32 panel_width)
{
    UI_State *ui = ui_get_state();
    F32 section_top = *y;
    *y = section_top + FILES_HEADER_HEIGHT;
    U64 n = 0;
    for (FileRef *ref = first; ref; ref = ref->next) {
        n += 1;
    }
    // The files are counted first because the last number, n, sets the width of the number column
    // for all rows.
    F32 number_width = files_text_width(ui_format("%llu", (unsigned long long)n)) + 10;
    F32 path_width = panel_width - number_width - 6 - 8 - 10;

    F32 s = ui_top_parent()->view_offset.y;
    // The window's height: the root's own size (its layout comes after this).
    UI_Box *root = ui->root;
    F32 band = root->size.height.kind == UI_SizeKind_Fixed ? root->size.height.value
                                                           : root->final_size.y;
    U64 k = 1;
    for (FileRef *ref = first; ref; ref = ref->next, k += 1) {
        F32 r = *y;
        // Keeps rows that overlap the view: at an offset of 100 and a height of 600, those whose
        // top lies between 76 and 700. Skipped rows still advance *y, so positions do not depend
        // on scrolling.
        if (s < r + FILES_ROW_HEIGHT && r < s + band) {
            files_row(state, ref, k, r, number_width, path_width);
        }
        *y = r + FILES_ROW_HEIGHT;
    }

    // Pinned to the top of the view while its rows scroll past, pushed up
    // by the end of its own section.
    F32 header_y = s < section_top ? section_top : (*y - FILES_HEADER_HEIGHT < s ? *y - FILES_HEADER_HEIGHT : s);
    // With the section at 0 and 10 rows it ends at 268, so the header follows an offset of 100 but
    // stops at 240.
    UI_BoxSpec h = {};
    // The key comes from the label, so the sections of one panel need different labels.
    h.key = UI_KEY(s8_hash(label));
    h.size.width = ui_size(UI_SizeKind_Fill);
    h.size.height = ui_size(UI_SizeKind_Fixed, FILES_HEADER_HEIGHT);
    h.fixed_y = UI_Fixed{1, header_y};
    h.background = ui_grey(0.96f);
    h.text_color = ui_grey(0);
    h.child_align[1] = 1;
    if (header_y > section_top) {
        h.flags |= UI_BoxFlag_DropShadow;
    }
    UI_Box *header = ui_box_make(&h);
    ui_push_parent(header);
    ui_spacer(6);
    files_text(ui_format("%llu %s %v", (unsigned long long)n, n == 1 ? "file" : "files", label),
               ui_grey(0), 4);
    static const F32 line_ys[2] = {-1, 27}; // the header's top and bottom edges
    for (F32 line_y : line_ys) {
        UI_BoxSpec line = {};
        line.size.width = ui_size(UI_SizeKind_Fill);
        line.size.height = ui_size(UI_SizeKind_Fixed, 1);
        line.fixed_x = UI_Fixed{1, 0};
        line.fixed_y = UI_Fixed{1, line_y};
        line.background = ui_grey(0.875f);
        ui_box_make(&line);
    }
    ui_pop_parent();
}
