// The clipboard: texts go in whole, bytes unchanged, and an empty text leaves
// the clipboard as it was.
#include <gtest/gtest.h>

#include "os/os.h"

namespace {

TEST(OsClipboard, KeepsTheLastNonEmptyTextByteForByte)
{
    Arena arena;
    arena_setup(&arena);
    const char bytes[] = "C:\\Users\\Jos\xc3\xa9\\a b"; // UTF-8 beyond ASCII
    S8 path = {(const U8 *)bytes, (I64)sizeof(bytes) - 1};
    os_clipboard_set_text(path);
    EXPECT_TRUE(s8_equal(os_clipboard_text(&arena), path));
    os_clipboard_set_text(S8{nullptr, 0});
    EXPECT_TRUE(s8_equal(os_clipboard_text(&arena), path));
    os_clipboard_set_text(s8("second"));
    EXPECT_TRUE(s8_equal(os_clipboard_text(&arena), s8("second")));
    arena_release(&arena);
}

} // namespace
