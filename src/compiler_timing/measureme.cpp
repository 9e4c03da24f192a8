/*
 * Reads a profile by splitting the container into three streams, indexing the string table and
 * handing decoded events to a callback. mm_open_streams must succeed before strings are resolved
 * or events are read. mm_resolve_string assembles texts from pieces that may refer to other
 * strings, and caches each result by its address in the string data. Scan and output budgets, a
 * depth limit and a length limit bound the work a small input can cause. Cached texts may live in
 * the caller's scratch memory, so cache and memory have to be dropped together.
 */
#include "compiler_timing/measureme.h"

#include "compiler_timing/json_reader.h"

// Copying the bytes allows any alignment; the value is taken in the machine's byte order.
static U32 mm_read_u32(const U8 *p)
{
    U32 v;
    memcpy(&v, p, 4);
    return v;
}

static U64 mm_read_u64(const U8 *p)
{
    U64 v;
    memcpy(&v, p, 8);
    return v;
}

// ---- Container ------------------------------------------------------------------------

I32 mm_read_container(Arena *arena, S8 file, MMStreams *streams)
{
    *streams = MMStreams{};
    // Result 1 means a malformed container, 2 an unexpected version.
    if (file.count < 8 || memcmp(file.ptr, "MMPD", 4) != 0) {
        return 1;
    }
    if (mm_read_u32(file.ptr + 4) != MM_FILE_VERSION) {
        return 2;
    }
    I64 totals[3] = {0, 0, 0};
    // The first pass checks every block and adds up the stream sizes, so the second can copy
    // without checks. A block is a tag byte, a four-byte length and the content: one at offset 8
    // with 20 content bytes puts the next at 33.
    for (I64 at = 8; at < file.count;) {
        if (file.count - at < 5) {
            return 1;
        }
        U8 tag = file.ptr[at];
        I64 length = (I64)mm_read_u32(file.ptr + at + 1);
        if (tag > 2 || length == 0 || length > file.count - at - 5) {
            return 1;
        }
        totals[tag] += length;
        at += 5 + length;
    }
    // Each stream starts with its own 8-byte header, which mm_open_streams checks.
    if (totals[0] < 8 || totals[1] < 8 || totals[2] < 8) {
        return 1;
    }
    U8 *buffers[3];
    for (I32 i = 0; i < 3; i += 1) {
        buffers[i] = (U8 *)arena_push(arena, totals[i], 8);
    }
    I64 filled[3] = {0, 0, 0};
    for (I64 at = 8; at < file.count;) {
        U8 tag = file.ptr[at];
        I64 length = (I64)mm_read_u32(file.ptr + at + 1);
        // Blocks of different streams may alternate in the file; `filled` keeps each stream's
        // blocks in file order.
        memcpy(buffers[tag] + filled[tag], file.ptr + at + 5, (size_t)length);
        filled[tag] += length;
        at += 5 + length;
    }
    streams->events = S8{buffers[0], totals[0]};
    streams->string_data = S8{buffers[1], totals[1]};
    streams->string_index = S8{buffers[2], totals[2]};
    return 0;
}

// ---- Metadata -----------------------------------------------------------------------------

// One JSON object holding "start_time" and "process_id" as plain unsigned
// integers; every other member is skipped; nothing may follow the object.
static bool mm_parse_metadata_json(S8 text, ProfileInfo *info)
{
    JsonCursor c = {text, 0};
    if (!json_skip_whitespace(&c) || text.ptr[c.position] != '{') {
        return false;
    }
    c.position += 1;
    // An empty object can be refused at once, since both members are required.
    if (!json_skip_whitespace(&c) || text.ptr[c.position] == '}') {
        return false;
    }
    bool have_start = false;
    bool have_pid = false;
    for (;;) {
        S8 name;
        if (!json_read_string(&c, &name) || !json_skip_whitespace(&c) ||
            text.ptr[c.position] != ':') {
            return false;
        }
        c.position += 1;
        bool ok;
        // Names are compared in raw form, so a name spelled with escapes is skipped as unknown. If
        // a member repeats, the last one counts.
        if (s8_equal(name, s8("start_time"))) {
            ok = json_read_u64(&c, &info->start_time);
            have_start = true;
        } else if (s8_equal(name, s8("process_id"))) {
            ok = json_read_u64(&c, &info->process_id);
            have_pid = true;
        } else {
            ok = json_skip_value(&c, 1);
        }
        if (!ok || !json_skip_whitespace(&c)) {
            return false;
        }
        U8 b = text.ptr[c.position];
        c.position += 1;
        if (b == '}') {
            break;
        }
        if (b != ',') {
            return false;
        }
    }
    // Here reaching the end is the success case: a false result from the skip means nothing
    // follows the object.
    return !json_skip_whitespace(&c) && have_start && have_pid;
}

// rustc writes the metadata's texts with its own escapes: "\u{e9}" for a
// character (a path with "é" in it) and "\0" for a zero, which JSON lacks.
// The texts are only skipped, so each of those becomes a JSON escape of one
// character ("\u003f", "\u0000"); the rest is copied as it is.
static S8 mm_metadata_as_json(Arena *arena, S8 text)
{
    U8 *out = arena_push_array<U8>(arena, text.count * 2 + 1);
    I64 at = 0;
    for (I64 i = 0; i < text.count; i += 1) {
        U8 b = text.ptr[i];
        // A lone backslash at the very end is copied too, and the JSON reader then rejects it.
        if (b != '\\' || i + 1 >= text.count) {
            out[at++] = b;
            continue;
        }
        U8 next = text.ptr[i + 1];
        I64 close = i + 2;
        if (next == 'u' && close < text.count && text.ptr[close] == '{') {
            while (close < text.count && close - i <= 10 && text.ptr[close] != '}') {
                close += 1;
            }
        }
        if (next == 'u' && close < text.count && text.ptr[close] == '}' && close > i + 3) {
            memcpy(out + at, "\\u003f", 6);
            at += 6;
            i = close;
        } else if (next == '0') {
            memcpy(out + at, "\\u0000", 6);
            at += 6;
            i += 1;
        } else {
            // Taking the pair together matters for an escaped backslash followed by 0: its second
            // backslash must not be seen as the start of \0.
            out[at++] = b; // a JSON escape: both bytes as they are
            out[at++] = next;
            i += 1;
        }
    }
    return S8{out, at};
}

static bool mm_parse_metadata(S8 raw, ProfileInfo *info)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    bool parsed = mm_parse_metadata_json(mm_metadata_as_json(scratch.arena, raw), info);
    // Only integers were stored in `info`, so nothing points into the scratch memory released
    // here.
    scratch_end(scratch);
    return parsed;
}

// ---- Streams and the string table ---------------------------------------------------------

static bool mm_stream_header(S8 stream, const char *magic)
{
    return stream.count >= 8 && memcmp(stream.ptr, magic, 4) == 0 &&
           mm_read_u32(stream.ptr + 4) == MM_FILE_VERSION;
}

bool mm_open_streams(Arena *arena, const MMStreams *streams, MMStringTable *table,
                     ProfileInfo *info)
{
    *table = MMStringTable{};
    *info = ProfileInfo{};
    // Set up before the first failure return, so that mm_string_table_release can be called
    // whatever the result.
    hm_init(&table->cache, hm_hash_u64, nullptr, 8, sizeof(S8));
    S8 data = streams->string_data;
    S8 index = streams->string_index;
    if (!mm_stream_header(streams->events, "MMES") || !mm_stream_header(data, "MMSD") ||
        !mm_stream_header(index, "MMSI") || (streams->events.count - 8) % MM_RAW_EVENT_SIZE != 0 ||
        (index.count - 8) % 16 != 0) {
        return false;
    }
    table->data = data;
    U64 total = (U64)streams->events.count + (U64)data.count + (U64)index.count;
    // Allows 64 scanned bytes per input byte, capped at the largest U64 when the product would not
    // fit. An input of 1,000,000 bytes gets 64,000,000.
    table->scan_budget = total > ~(U64)0 / 64 ? ~(U64)0 : total * 64;
    table->output_budget = MM_OUTPUT_BUDGET;
    table->output_at_flush = MM_OUTPUT_BUDGET;

    I64 entries = (index.count - 8) / 16;
    table->index_entries = (U64)entries;
    bool any_virtual = false;
    U64 largest = 0;
    for (I64 i = 0; i < entries; i += 1) {
        const U8 *entry = index.ptr + 8 + i * 16;
        U64 id = mm_read_u64(entry);
        U64 address = mm_read_u64(entry + 8);
        // Addresses 0 to 7 lie in the stream header. Refusing them also frees 0 to mean "no entry"
        // in the direct array.
        if (id > MM_METADATA_ID || address < 8 || address >= (U64)data.count) {
            return false;
        }
        if (id <= MM_MAX_VIRTUAL_ID) {
            any_virtual = true;
            largest = id > largest ? id : largest;
        }
    }
    // Dense ids (fewer than two slots per entry) get a plain array.
    table->use_direct = !any_virtual || largest < (U64)(index.count - 8) / 8;
    // With 100 entries the bound is 200: a largest id of 150 gives a direct array of 151 slots,
    // while 200 goes to the sparse table.
    if (table->use_direct) {
        table->direct_count = any_virtual ? largest + 1 : 0;
        table->direct = arena_push_zeroed<U64>(arena, (I64)table->direct_count);
    } else {
        shm_init(&table->sparse, hm_hash_u64, nullptr, 8, 8, 8, 8);
    }
    // When an id occurs more than once, the last entry wins in all three places.
    for (I64 i = 0; i < entries; i += 1) {
        const U8 *entry = index.ptr + 8 + i * 16;
        U64 id = mm_read_u64(entry);
        U64 address = mm_read_u64(entry + 8);
        if (id == MM_METADATA_ID) {
            table->has_metadata = true;
            table->metadata_address = address;
        } else if (table->use_direct) {
            table->direct[id] = address;
        } else {
            shm_insert(&table->sparse, arena, &id, &address);
        }
    }
    S8 metadata;
    // The metadata is resolved like any other string and may refer to others, so the index has to
    // be complete by now.
    if (!mm_resolve_string(arena, table, MM_METADATA_ID, &metadata, 0) ||
        !mm_parse_metadata(metadata, info)) {
        return false;
    }
    info->event_count = (U64)(streams->events.count - 8) / MM_RAW_EVENT_SIZE;
    return true;
}

void mm_string_table_release(MMStringTable *table)
{
    hm_release(&table->cache);
}

// Call it only between events: texts resolved since `mark` are gone after a flush.
void mm_string_table_maybe_flush(MMStringTable *table, ArenaTemp mark)
{
    // The output budget only falls, so the difference is the number of bytes assembled since the
    // last flush. A flush does not give them back; the budget covers the whole run.
    if (table->cache.value_count > MM_CACHE_FLUSH_STRINGS ||
        table->output_at_flush - table->output_budget > MM_CACHE_FLUSH_BYTES) {
        // The cache goes before the memory its entries may point into; an entry that survived
        // would hand out overwritten text.
        hm_release(&table->cache);
        hm_init(&table->cache, hm_hash_u64, nullptr, 8, sizeof(S8));
        arena_temp_end(mark);
        table->output_at_flush = table->output_budget;
    }
}

// ---- Resolving strings --------------------------------------------------------------------

bool mm_string_address(MMStringTable *t, U64 id, U64 *address)
{
    if (id <= MM_MAX_VIRTUAL_ID) {
        if (t->use_direct) {
            *address = id < t->direct_count ? t->direct[id] : 0;
            return *address != 0;
        }
        U64 *found = (U64 *)shm_get(&t->sparse, &id);
        *address = found ? *found : 0;
        return found != nullptr;
    }
    if (id == MM_METADATA_ID) {
        *address = t->metadata_address;
        return t->has_metadata;
    }
    if (id == MM_INVALID_ID) {
        return false;
    }
    *address = id - MM_FIRST_REGULAR_ID;
    return true;
}

// The position of the next tag byte (0xFE or 0xFF) at or after `from`, or -1
// when the data or the scan budget ends first; charges what it scanned.
static I64 mm_scan_tag(MMStringTable *t, I64 from)
{
    const U8 *p = t->data.ptr;
    I64 limit = t->data.count;
    // With `from` at 100, a budget of 50 and 1000 bytes of data, the scan stops at 150. Finding a
    // tag at 110 would cost 11.
    if (t->scan_budget < (U64)(limit - from)) {
        limit = from + (I64)t->scan_budget;
    }
    for (I64 i = from; i < limit; i += 1) {
        if (p[i] >= MM_TAG_REFERENCE) {
            t->scan_budget -= (U64)(i + 1 - from);
            return i;
        }
    }
    t->scan_budget -= (U64)(limit - from);
    return -1;
}

bool mm_resolve_string(Arena *arena, MMStringTable *t, U64 id, S8 *out, I32 depth)
{
    U64 address = 0;
    if (!mm_string_address(t, id, &address)) {
        // An id without a string, such as the invalid id, gives a placeholder text instead of
        // failing the whole profile.
        if (id > MM_INVALID_ID) {
            return false;
        }
        *out = s8("<unknown>");
        return true;
    }
    // A regular id must point past the stream header and into the data.
    if (id >= MM_FIRST_REGULAR_ID && address <= 7) {
        return false;
    }
    // The key is the address, so a virtual and a regular id for the same string share one entry.
    if (S8 *cached = (S8 *)hm_get_u64(&t->cache, address)) {
        if (cached->count < 0) {
            return false;
        }
        *out = *cached;
        return true;
    }
    // A count of -1 marks the string as in progress. If A refers to B and B back to A, the inner
    // lookup of A meets the mark and fails instead of recursing for ever. A string that fails
    // keeps the mark, so a later attempt fails without another scan.
    hm_put(&t->cache, address, S8{nullptr, -1});
    // The depth limit bounds the stack on long reference chains. The address test is for regular
    // ids, as indexed addresses were checked when the table was opened.
    if (depth >= MM_MAX_DEPTH || address >= (U64)t->data.count) {
        return false;
    }
    const U8 *data = t->data.ptr;
    I64 start = (I64)address;
    I64 tag = mm_scan_tag(t, start);
    if (tag < 0) {
        return false;
    }
    if (data[tag] == MM_TAG_TERMINATOR) {
        if (tag - start > MM_MAX_STRING_BYTES) {
            return false;
        }
        *out = S8{data + start, tag - start};
        hm_put(&t->cache, address, *out);
        return true;
    }
    // Several pieces: resolve every reference first (each lands in the
    // cache) to learn the length, then copy the pieces in a second walk.
    I64 total = 0;
    // For "ab", a reference to "xyz" and then "c", total goes 2, 5, 6, and the buffer below takes
    // 7 bytes with its zero.
    for (I64 at = start;;) {
        total += tag - at;
        if (data[tag] == MM_TAG_TERMINATOR) {
            break;
        }
        if (t->data.count - (tag + 1) < 8) {
            return false;
        }
        S8 piece;
        if (!mm_resolve_string(arena, t, mm_read_u64(data + tag + 1), &piece, depth + 1)) {
            return false;
        }
        total += piece.count;
        if (total > MM_MAX_STRING_BYTES) {
            return false;
        }
        // Skips the tag and its 8 id bytes, which may themselves hold values that look like tags.
        at = tag + 9;
        tag = mm_scan_tag(t, at);
        if (tag < 0) {
            return false;
        }
    }
    // The text after the last reference was added just before the loop ended, so the length is
    // tested once more.
    if (total > MM_MAX_STRING_BYTES || (U64)total + 1 > t->output_budget) {
        return false;
    }
    // The budget limits growth by repetition: if each of 30 strings names the one before it twice,
    // the last is about a billion times as long as the first.
    t->output_budget -= (U64)total + 1;
    U8 *buffer = (U8 *)arena_push(arena, total + 1, 1);
    I64 written = 0;
    for (I64 at = start;;) {
        I64 next = at;
        // The first walk has already found this string's terminator, so the loop needs no bound
        // and charges no scan budget.
        while (data[next] < MM_TAG_REFERENCE) {
            next += 1;
        }
        memcpy(buffer + written, data + at, (size_t)(next - at));
        written += next - at;
        if (data[next] == MM_TAG_TERMINATOR) {
            break;
        }
        S8 piece;
        // The reference resolved in the first walk and nothing flushes the cache in between, so it
        // yields the same text with the same length.
        bool again = mm_resolve_string(arena, t, mm_read_u64(data + next + 1), &piece, depth + 1);
        Assert(again && written + piece.count <= total);
        if (piece.count > 0) {
            memcpy(buffer + written, piece.ptr, (size_t)piece.count);
        }
        written += piece.count;
        at = next + 9;
    }
    Assert(written == total);
    buffer[total] = 0;
    *out = S8{buffer, total};
    // Replaces the mark through a new lookup, because insertions made by the nested calls may have
    // moved the cache's slots.
    hm_put(&t->cache, address, *out);
    return true;
}

// ---- Events -----------------------------------------------------------------------------------

void mm_split_args(Arena *arena, S8 text, ProfileEvent *event)
{
    // One more than the number of separators, so empty arguments are kept and an empty text gives
    // one empty argument. Counting first lets the array be allocated at its exact size; its
    // elements are views into `text`.
    I64 count = 1;
    for (S8Split s = s8_split_first(text, MM_ARG_SEPARATOR); s.found; s = s8_split_first(s.tail, MM_ARG_SEPARATOR)) {
        count += 1;
    }
    S8 *args = arena_push_array<S8>(arena, count);
    S8 rest = text;
    for (I64 n = 0; n < count; n += 1) {
        S8Split s = s8_split_first(rest, MM_ARG_SEPARATOR);
        args[n] = s.found ? s.head : rest;
        rest = s.tail;
    }
    event->args = args;
    event->arg_count = count;
}

bool mm_decode_event(Arena *arena, S8 kind, S8 id_text, const MMRawEvent *raw, ProfileEvent *out)
{
    *out = ProfileEvent{};
    U64 p1 = mm_payload1(raw);
    U64 p2 = mm_payload2(raw);
    // The second payload doubles as a type mark, so both marker values are tested before it is
    // taken as an end time.
    if (p2 == MM_INSTANT_MARKER) {
        out->type = ProfileEventType_Instant;
        out->start = p1;
        out->end = p1;
    } else if (p2 == MM_INTEGER_MARKER) {
        out->type = ProfileEventType_Integer;
        out->value = p1;
    } else {
        // Equal times make a valid interval of length zero.
        if (p2 < p1) {
            return false;
        }
        out->type = ProfileEventType_Interval;
        out->start = p1;
        out->end = p2;
    }
    out->thread_id = raw->thread;
    out->event_id = raw->id;
    out->kind = kind;
    S8Split split = s8_split_first(id_text, MM_ARG_SEPARATOR);
    out->label = split.head;
    if (split.head.count == 0) {
        return false;
    }
    if (split.found) {
        mm_split_args(arena, split.tail, out);
    }
    return true;
}

// The event and its texts are valid only during the callback, which must copy what it keeps. A
// false return from it stops the loop and gives 1, the same result as malformed data.
I32 mm_for_each_event(Arena *arena, const MMStreams *streams, MMEventFunc *callback, void *user,
                      ProfileInfo *info)
{
    ArenaTemp strings = scratch_begin(&arena, 1);
    MMStringTable table;
    I32 result = 0;
    if (!mm_open_streams(arena, streams, &table, info)) {
        result = 1;
    }
    I64 count = result == 0 ? (I64)info->event_count : 0;
    for (I64 i = 0; i < count; i += 1) {
        // Runs before this event's texts are resolved, when nothing from the previous event is in
        // use any more.
        mm_string_table_maybe_flush(&table, strings);
        MMRawEvent raw = mm_raw_event_at(streams->events, i);
        S8 kind;
        S8 id_text;
        ProfileEvent event;
        if (!mm_resolve_string(strings.arena, &table, raw.kind, &kind, 0) ||
            !mm_resolve_string(strings.arena, &table, raw.id, &id_text, 0)) {
            result = 1;
            break;
        }
        // Marked after both texts are resolved, so ending it frees the argument array but not the
        // texts the cache still points to.
        ArenaTemp per_event = arena_temp_begin(strings.arena);
        bool ok = mm_decode_event(strings.arena, kind, id_text, &raw, &event) &&
                  callback(user, &event);
        arena_temp_end(per_event);
        if (!ok) {
            result = 1;
            break;
        }
    }
    mm_string_table_release(&table);
    scratch_end(strings);
    return result;
}
