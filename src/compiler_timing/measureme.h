// Reader of the measureme paged profile files (".mm_profdata", file format
// version 9) that rustc writes with -Zself-profile: the container and its
// three streams, the string table with its virtual ids, the JSON metadata,
// and the raw events decoded into kind, label, arguments and times.
//
// Every length, address, reference and nesting depth is checked before it is
// used, and two budgets bound the work any file can cause: string scanning
// stops after 64 times the input size, and resolving produces at most 256 MiB
// of text in all.
#pragma once

#include "base/base.h"

#define MM_FILE_VERSION 9
#define MM_RAW_EVENT_SIZE 32
#define MM_MAX_VIRTUAL_ID 100000000ull
#define MM_METADATA_ID 100000001ull
#define MM_INVALID_ID 100000002ull
#define MM_FIRST_REGULAR_ID 100000003ull
#define MM_TAG_REFERENCE 0xFE
#define MM_TAG_TERMINATOR 0xFF
#define MM_ARG_SEPARATOR 0x1E
// Largest text one string may resolve to.
#define MM_MAX_STRING_BYTES (16ll * 1024 * 1024)
#define MM_OUTPUT_BUDGET (256ull * 1024 * 1024)
#define MM_MAX_DEPTH 64
// The string cache is emptied between events once it holds more strings or
// has produced more bytes than this.
#define MM_CACHE_FLUSH_STRINGS 65535
#define MM_CACHE_FLUSH_BYTES 8388607ull

struct MMStreams {
    S8 events;       // header included
    S8 string_data;  // header included; string addresses count from its start
    S8 string_index; // header included
};

// One event as the file stores it.
struct MMRawEvent {
    U64 kind; // string id
    U64 id;   // string id
    U32 thread;
    U32 payload1_low;
    U32 payload2_low;
    U32 payload_high; // payload 1's high 16 bits above payload 2's
};
static_assert(sizeof(MMRawEvent) == MM_RAW_EVENT_SIZE, "raw events are 32 bytes");

#define MM_INSTANT_MARKER 0xFFFFFFFFFFFFull
#define MM_INTEGER_MARKER 0xFFFFFFFFFFFEull

inline U64 mm_payload1(const MMRawEvent *e)
{
    return ((U64)(e->payload_high >> 16) << 32) | e->payload1_low;
}

inline U64 mm_payload2(const MMRawEvent *e)
{
    return ((U64)(e->payload_high & 0xFFFF) << 32) | e->payload2_low;
}

inline MMRawEvent mm_raw_event_at(S8 events, I64 index)
{
    MMRawEvent e;
    memcpy(&e, events.ptr + 8 + index * MM_RAW_EVENT_SIZE, sizeof(e));
    return e;
}

struct MMStringTable {
    S8 data; // the string data stream
    // Virtual id -> address: a direct array when the ids are dense (0 means
    // absent; no string starts inside the 8-byte header), else a hash map.
    U64 *direct;
    U64 direct_count;
    StableHashMap sparse;
    B8 use_direct;
    B8 has_metadata;
    U64 metadata_address;
    U64 index_entries;
    // Address -> S8 of resolved strings; a count of -1 marks an entry being
    // resolved (a cycle) or one that failed.
    HashMap cache;
    U64 scan_budget;
    U64 output_budget;
    U64 output_at_flush; // output budget left at the last flush
};

struct ProfileInfo {
    U64 process_id;
    U64 start_time;
    U64 event_count;
};

enum ProfileEventType : U8 {
    ProfileEventType_Interval = 0,
    ProfileEventType_Instant = 1,
    ProfileEventType_Integer = 2,
};

struct ProfileEvent {
    S8 kind;
    S8 label;
    U64 event_id;
    S8 *args;
    I64 arg_count;
    U32 thread_id;
    U8 type; // ProfileEventType
    U64 start;
    U64 end;
    U64 value; // integer events only
};

// 0 success, 1 malformed, 2 unsupported file format version. The three
// stream buffers are allocated in `arena`.
I32 mm_read_container(Arena *arena, S8 file, MMStreams *streams);
// Checks the stream headers, builds the virtual-id lookup (in `arena`), sets
// the budgets, reads the metadata and sets the event count. Release the
// table with mm_string_table_release, also after a failure.
bool mm_open_streams(Arena *arena, const MMStreams *streams, MMStringTable *table,
                     ProfileInfo *info);
void mm_string_table_release(MMStringTable *table);
// Empties the cache and rewinds the string arena to `mark` once the cache has
// grown past its limits; call it between events only.
void mm_string_table_maybe_flush(MMStringTable *table, ArenaTemp mark);
// The address of string `id` in the string data (not checked against the
// data's bounds for regular ids); false when the id has none.
bool mm_string_address(MMStringTable *table, U64 id, U64 *address);
// The text of string `id`. A text of one run points into the string data;
// one built from several pieces is NUL-terminated and lives in `arena`.
bool mm_resolve_string(Arena *arena, MMStringTable *table, U64 id, S8 *out, I32 depth);
// Times and type from the payloads, the label and the arguments from the
// event id text. The argument array goes to `arena`.
bool mm_decode_event(Arena *arena, S8 kind, S8 id_text, const MMRawEvent *raw, ProfileEvent *out);
// The pieces of `text` between 0x1E separators: n separators, n + 1 pieces.
void mm_split_args(Arena *arena, S8 text, ProfileEvent *event);

// Receives each decoded event; its texts last only until the callback
// returns. Returning false stops the walk with an error.
typedef bool MMEventFunc(void *user, const ProfileEvent *event);
// 0 success, 1 error. Opens the streams, then decodes every event in stream
// order, using a scratch arena other than `arena` for the strings.
I32 mm_for_each_event(Arena *arena, const MMStreams *streams, MMEventFunc *callback, void *user,
                      ProfileInfo *info);
