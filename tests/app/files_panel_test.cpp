// The files panel: middle shortening of directories, sections and rows,
// virtualised rows, pinned headers and the scroll extent.
#include "app/details_panel.h"

#include "window_fixture.h"

namespace {

using namespace window_test;

const I64 T0 = 1700000000000000000ll;

struct ShortenTest : ::testing::Test {
    UiHarness h;
};

// The test measurer makes every byte 10 px wide, so "…" (3 bytes) is 30.
TEST_F(ShortenTest, DirectoriesKeepTheirBeginningAndEndAroundAnEllipsis)
{
    h.frame([&] {
        S8 dir = s8("/home/user/projects/tarnwick/src/app/");
        struct Case {
            F32 room;
            const char *shown;
        } cases[] = {
            {29, ""},              // not even the ellipsis fits
            {30, "\xE2\x80\xA6"},  // only the ellipsis
            {150, "/home/\xE2\x80\xA6" "c/app/"}, // 150 px exactly
            {300, "/home/user/pr\xE2\x80\xA6nwick/src/app/"},
        };
        for (const Case &k : cases) {
            S8 shown = files_shorten_middle(dir, k.room);
            EXPECT_EQ(str(shown), k.shown) << k.room;
            EXPECT_LE(10.0f * (F32)shown.count, k.room);
        }
    });
}

TEST_F(ShortenTest, NoUtf8CharacterIsCutInTwo)
{
    h.frame([&] {
        // Two-byte letters throughout, so most cut points fall inside one.
        std::string d = "/";
        for (int i = 0; i < 20; i += 1) {
            d += "\xC3\xA9\xC3\xB1/";
        }
        S8 dir = S8{(const U8 *)d.data(), (I64)d.size()};
        for (F32 room = 30; room < 10.0f * (F32)d.size(); room += 10) {
            S8 shown = files_shorten_middle(dir, room);
            std::string s = str(shown);
            size_t e = s.find("\xE2\x80\xA6");
            ASSERT_NE(e, std::string::npos) << room;
            std::string head = s.substr(0, e);
            std::string tail = s.substr(e + 3);
            EXPECT_EQ(d.compare(0, head.size(), head), 0) << room;
            EXPECT_EQ(d.compare(d.size() - tail.size(), tail.size(), tail), 0) << room;
            // Neither side starts or ends inside a character.
            if (!tail.empty()) {
                EXPECT_FALSE(((U8)tail[0] & 0xC0) == 0x80) << room;
            }
            if (!head.empty()) {
                EXPECT_FALSE(((U8)head.back() & 0xE0) == 0xC0) << room; // a lead byte alone
            }
        }
    });
}

struct FilesPanelTest : WindowFixture {
    F32 width = 1200;
    F32 height = 600;

    void SetUp() override
    {
        WindowFixture::SetUp();
        state->files_panel_width = 400;
        state->timing_panel_width = 400;
        state->details_height = 300;
        fork(1, 0, T0);
        exec(1, T0, "/usr/bin/cc");
        state->selected_process = proc(1);
    }
    void frame()
    {
        h.frame([&] {
            ui_test_root(width, height);
            details_panel_build(state);
        });
    }
    // The files panel's scroll content.
    UI_Box *content()
    {
        UI_Box *strip = h.ui.root->first;
        UI_Box *outer = strip->first->next->next;
        return outer->first;
    }
    std::vector<UI_Box *> boxes(F32 h)
    {
        std::vector<UI_Box *> out;
        for (UI_Box *b = content()->first; !ui_box_is_nil(b); b = b->next) {
            if (b->key != 0 && b->final_size.y == h) {
                out.push_back(b);
            }
        }
        return out;
    }
    std::vector<UI_Box *> rows() { return boxes(24); }
    std::vector<UI_Box *> headers() { return boxes(28); }
    static std::string header_text(UI_Box *header) { return str(header->first->next->text); }
    // Row number, directory part and name.
    static std::string row_text(UI_Box *row)
    {
        UI_Box *path = row->first->next->next;
        return str(row->first->text) + " " + str(path->first->text) + "|" + str(path->first->next->text);
    }
    F32 local_y(UI_Box *b) { return b->position.y - content()->position.y + content()->view_offset.y; }
};

TEST_F(FilesPanelTest, OneFileReadAndNoneWritten)
{
    file(1, T0 + 1, "/usr/include/stdio.h", 1, 0);
    frame();
    std::vector<UI_Box *> h = headers();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(header_text(h[0]), "1 file read");
    EXPECT_EQ(header_text(h[1]), "0 files written");
    std::vector<UI_Box *> r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(row_text(r[0]), "1 /usr/include/|stdio.h");
    EXPECT_EQ(r[0]->first->text_align, UI_TextAlign_Right);
    EXPECT_EQ(local_y(r[0]), 28);
    EXPECT_EQ(local_y(h[1]), 52);
}

TEST_F(FilesPanelTest, RowsNumberFromOneInEachSectionAndLongDirectoriesShorten)
{
    for (int i = 0; i < 12; i += 1) {
        file(1, T0 + 1, ("/r/" + std::to_string(i) + ".c").c_str(), 1, 0);
    }
    file(1, T0 + 2, "a.out", 0, 1); // no separator: all name
    file(1, T0 + 2, "/very/long/build/output/directory/for/objects/of/the/project/x.o", 0, 1);
    frame();
    std::vector<UI_Box *> r = rows();
    ASSERT_EQ(r.size(), 14u);
    EXPECT_EQ(row_text(r[0]), "1 /r/|11.c"); // newest first
    EXPECT_EQ(row_text(r[11]), "12 /r/|0.c");
    EXPECT_EQ(r[0]->first->final_size.x, 30);  // "12" and 10 px
    EXPECT_EQ(row_text(r[12]), "1 /very/long/bui\xE2\x80\xA6of/the/project/|x.o");
    EXPECT_EQ(r[12]->first->final_size.x, 20); // "2" and 10 px
    EXPECT_EQ(row_text(r[13]), "2 |a.out");
    // The directory fits the row: 400 - 20 - 6 - 8 - 10 - the name's 30.
    EXPECT_LE(r[12]->first->next->next->first->final_size.x, 326);
    EXPECT_EQ(r[0]->background.r, 1.0f);  // odd rows white
    EXPECT_EQ(r[1]->background.r, 0.98f); // even rows grey
}

TEST_F(FilesPanelTest, OnlyRowsInViewAreBuiltAndTheExtentCoversAll)
{
    for (int i = 0; i < 1000; i += 1) {
        file(1, T0 + 1, ("/src/f" + std::to_string(i) + ".c").c_str(), 1, 0);
    }
    for (int i = 0; i < 100; i += 1) {
        file(1, T0 + 2, ("/out/f" + std::to_string(i) + ".o").c_str(), 0, 1);
    }
    frame();
    frame();
    // Rows whose band meets [0, 600): tops 28, 52, ... below 600.
    EXPECT_EQ(rows().size(), 24u);
    F32 total = 28 + 1000 * 24 + 28 + 100 * 24;
    EXPECT_EQ(content()->content_size.y, total);

    // Scrolled into the middle of the read rows: the header is pinned at the
    // top with a shadow, over the rows in view.
    content()->view_offset.y = 12000;
    frame();
    std::vector<UI_Box *> h = headers();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(local_y(h[0]), 12000);
    EXPECT_TRUE(h[0]->flags & UI_BoxFlag_DropShadow);
    EXPECT_FALSE(h[1]->flags & UI_BoxFlag_DropShadow);
    std::vector<UI_Box *> r = rows();
    EXPECT_LE(r.size(), 27u);
    EXPECT_EQ(local_y(r[0]), 28 + 24 * 498); // the first row reaching into view
    EXPECT_EQ(row_text(r[0]).substr(0, 4), "499 ");

    // Near the end of the read rows the header is pushed up by them...
    content()->view_offset.y = 24010;
    frame();
    h = headers();
    EXPECT_EQ(local_y(h[0]), 24000);
    EXPECT_EQ(local_y(h[1]), 24028); // ... and the written one is at its place
    // ... and then the written header is pinned in its turn.
    content()->view_offset.y = 24040;
    frame();
    h = headers();
    EXPECT_EQ(local_y(h[1]), 24040);
    EXPECT_TRUE(h[1]->flags & UI_BoxFlag_DropShadow);
}

} // namespace
