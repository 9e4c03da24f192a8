// One UI frame of a window whose panels list thousands of rows: a toolbar of
// buttons over four scroll views, each holding 500 rows of four text cells.
// Every frame takes a mouse move and a wheel notch, so it builds the tree,
// hit-tests it (hot box and the move), scrolls a view, lays everything out
// and prunes. The counters show the tree's size and that the arenas stop
// taking regions (heap blocks) after the first frames.
#include <benchmark/benchmark.h>

#include "ui/ui_elements.h"
#include "ui/ui_fixture.h"

namespace {

const int view_count = 4;
const int rows_per_view = 500;

const S8 g_names[] = {
    s8("cc1plus"), s8("ld"), s8("/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus"), s8("rustc"),
    s8("make"), s8("sh -c g++ -O2 -c src/model/capture.cpp"), s8("as"),
    s8("build-script-build"), s8("cargo"), s8("collect2"),
};
const S8 g_states[] = {s8("exited 0"), s8("running"), s8("exited 1"), s8("killed by signal 9")};

void scene_build(U64 frame)
{
    UI_BoxSpec root = ui_spec_fixed(1600, 1000);
    root.fixed_x = UI_Fixed{1, 0};
    root.fixed_y = UI_Fixed{1, 0};
    root.layout_axis = 1;
    ui_push_parent(ui_box_make(&root));

    UI_BoxSpec toolbar = {};
    toolbar.size.width = ui_size(UI_SizeKind_Fill);
    toolbar.padding = 4;
    toolbar.child_gap = 4;
    toolbar.child_align[1] = 1;
    ui_push_parent(ui_box_make(&toolbar));
    for (int i = 0; i < 10; i += 1) {
        ui_button(UI_KEY(i), s8("Button"));
    }
    ui_fill_spacer();
    ui_pop_parent();
    ui_divider();

    UI_BoxSpec content = {};
    content.size.width = ui_size(UI_SizeKind_Fill);
    content.size.height = ui_size(UI_SizeKind_Fill);
    ui_push_parent(ui_box_make(&content));
    for (int v = 0; v < view_count; v += 1) {
        UI_BoxSpec view = {};
        view.size.width = ui_size(UI_SizeKind_Fill);
        view.size.height = ui_size(UI_SizeKind_Fill);
        view.background = ui_grey(0.94f);
        view.padding = 7;
        view.child_gap = 1;
        view.flags = UI_BoxFlag_AllowOverflowY;
        ui_scroll_view(UI_KEY(v), &view);
        for (int r = 0; r < rows_per_view; r += 1) {
            UI_BoxSpec row = {};
            row.key = UI_KEY(r);
            row.size.width = ui_size(UI_SizeKind_Fill);
            row.padding = 2;
            row.child_gap = 4;
            row.child_align[1] = 1;
            UI_Box *row_box = ui_box_make(&row);
            U32 signal = ui_signal(row_box);
            row_box->background = (signal & UI_Signal_Hot) ? ui_grey(0.92f) : ui_grey(r & 1 ? 1.0f : 0.98f);
            ui_push_parent(row_box);

            UI_BoxSpec cell = {};
            cell.text_color = ui_rgba(0, 0, 0, 1);
            cell.padding = 3;
            cell.key = UI_KEY(0);
            cell.size.width = ui_size(UI_SizeKind_Fixed, 60);
            cell.text_align = UI_TextAlign_Right;
            cell.text = ui_format("%d", r + (int)(frame & 1));
            ui_box_make(&cell);
            ui_spacer(6);

            cell.key = UI_KEY(1);
            cell.size.width = ui_size(UI_SizeKind_Fill);
            cell.text_align = UI_TextAlign_Left;
            cell.text = g_names[(r + v) % 10];
            ui_box_make(&cell);

            cell.key = UI_KEY(2);
            cell.size.width = ui_size(UI_SizeKind_Fit);
            cell.text = g_states[r % 4];
            ui_box_make(&cell);

            cell.key = UI_KEY(3);
            cell.text = s8("12.5 ms");
            ui_box_make(&cell);
            ui_pop_parent();
        }
        ui_pop_parent();
        ui_pop_parent();
    }
    ui_pop_parent();
    ui_pop_parent();
}

// The mouse wanders over the views and the wheel scrolls whichever it is over.
void scene_input(UiHarness &h, U64 frame)
{
    F32 x = 40 + (F32)((frame * 97) % 1500);
    F32 y = 60 + (F32)((frame * 53) % 900);
    h.move(x, y);
    ui_push_wheel(0, (frame / 20) % 2 ? 3.0f : -3.0f);
}

I64 keyed_box_count(const UI_State *ui)
{
    I64 n = 0;
    for (const UI_KeySlot &slot : ui->slots) {
        for (UI_Box *b = slot.first; b; b = b == slot.last ? nullptr : b->hash_next) {
            n += 1;
        }
    }
    return n;
}

I64 box_count(UI_Box *box)
{
    I64 n = 1;
    for (UI_Box *c = box->first; !ui_box_is_nil(c); c = c->next) {
        n += box_count(c);
    }
    return n;
}

void BM_UiFrame(benchmark::State &state)
{
    UiHarness h;
    U64 frame = 0;
    auto one_frame = [&] {
        scene_input(h, frame);
        h.frame([&] { scene_build(frame); });
        frame += 1;
    };
    const int warm_up = 3;
    for (int i = 0; i < warm_up; i += 1) {
        one_frame();
    }
    I64 regions_warm = ui_state_region_count(&h.ui);
    for (auto _ : state) {
        one_frame();
    }
    I64 regions = ui_state_region_count(&h.ui);
    state.counters["keyed_boxes"] = (double)keyed_box_count(&h.ui);
    state.counters["boxes"] = (double)box_count(h.ui.root);
    state.counters["arena_regions"] = (double)regions;
    state.counters["regions_added_after_warm_up"] = (double)(regions - regions_warm);
}
BENCHMARK(BM_UiFrame)->Unit(benchmark::kMicrosecond);

// Hit testing alone, at a point inside one of the views.
void BM_UiHitTest(benchmark::State &state)
{
    UiHarness h;
    for (U64 frame = 0; frame < 3; frame += 1) {
        h.frame([&] { scene_build(frame); });
    }
    UI_Vec2 point = ui_vec2(700, 500);
    UI_Box *hit = UI_NIL;
    for (auto _ : state) {
        hit = ui_hit_test(point);
        benchmark::DoNotOptimize(hit);
    }
    state.counters["found_keyed"] = hit->key != 0;
}
BENCHMARK(BM_UiHitTest)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
