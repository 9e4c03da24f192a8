// The capture: event log, texts, process tree and row layout.
#include "model/capture.h"

#include <string.h>

#include "os/os_version.h"

// ---- Hashes ---------------------------------------------------------------------------

// (process pointer, file index) pairs: wyhash of the 12 significant bytes,
// written out for that length; the 4 padding bytes of the key are not hashed.
static U64 capture_pair_hash(const void *key)
{
    U64 a;
    U32 b;
    memcpy(&a, key, 8);
    memcpy(&b, (const U8 *)key + 8, 4);
    U64 u = 0xca813bf4c7abf0a9ull ^ (((U64)b << 32) | (a >> 32));
    U64 v = ((a << 32) | (a >> 32)) ^ 0x8bb84b93962eacc9ull;
    __uint128_t uv = (__uint128_t)u * v;
    U64 m = (U64)(uv >> 64) ^ 0x8bb84b93962eacc9ull;
    U64 w = (U64)uv ^ 0x2d358dccaa6c78a9ull;
    __uint128_t wm = (__uint128_t)w * m;
    return (U64)wm ^ (U64)(wm >> 64);
}

// ---- Capture --------------------------------------------------------------------------

static U64 g_capture_generation;

void capture_init(Capture *c)
{
    memset(c, 0, sizeof(*c));
    c->generation = __atomic_add_fetch(&g_capture_generation, 1, __ATOMIC_RELAXED);
    c->build_tag[0] = 0;
    c->build_tag[1] = 14;
    c->build_tag[2] = 14;
    c->machine = 1;
    OsVersion version = os_version();
    c->platform = version.platform;
    c->os_major = version.major;
    c->os_minor = version.minor;
    c->os_build = version.build;
    arena_setup(&c->arena);
    string_set_init(&c->strings);
    hm_init(&c->pid_to_info, hm_hash_u64, nullptr, 8, 8);
    hm_init(&c->pid_to_process, hm_hash_u64, nullptr, 8, 8);
    // The pair keys are compared as 16 bytes; their padding is always zero.
    hm_init(&c->file_reads, capture_pair_hash, nullptr, 16, 0);
    hm_init(&c->file_writes, capture_pair_hash, nullptr, 16, 0);
    hm_init(&c->file_stamps, hm_hash_u64, nullptr, 8, 8);
}

void capture_release(Capture *c)
{
    string_set_release(&c->strings);
    hm_release(&c->file_reads);
    hm_release(&c->file_writes);
    hm_release(&c->file_stamps);
    hm_release(&c->pid_to_process);
    hm_release(&c->pid_to_info);
    arena_release(&c->arena);
    memset(c, 0, sizeof(*c));
}

I64 capture_file_mtime(const Capture *c, U32 file)
{
    U64 key = file;
    const I64 *mtime = (const I64 *)hm_get_u64((HashMap *)&c->file_stamps, key);
    return mtime ? *mtime : 0;
}

static bool event_packs(const CaptureEvent *e)
{
    return e->type == CaptureEventType_File && e->pid <= 0xffffffffull && e->file.read <= 1 &&
           e->file.write <= 1;
}

static EventSlot *capture_new_slot(Capture *c)
{
    EventChunk *chunk = c->last_chunk;
    if (!chunk || c->last_chunk_slots == EVENT_CHUNK_SLOTS) {
        chunk = (EventChunk *)arena_push(&c->arena, sizeof(EventChunk), 8);
        chunk->next = nullptr;
        chunk->first_event = c->event_count;
        if (c->last_chunk) {
            c->last_chunk->next = chunk;
        } else {
            c->first_chunk = chunk;
        }
        c->last_chunk = chunk;
        c->last_chunk_slots = 0;
    }
    return &chunk->slots[c->last_chunk_slots++];
}

void capture_append_event(Capture *c, const CaptureEvent *event)
{
    if (event_packs(event)) {
        EventSlot *last = c->last_chunk_slots ? &c->last_chunk->slots[c->last_chunk_slots - 1] : nullptr;
        FilePack *pack = last && last->pack.type == EventSlot_FilePack && last->pack.count < FILE_PACK_SLOTS
                             ? &last->pack
                             : nullptr;
        if (!pack) {
            pack = &capture_new_slot(c)->pack;
            memset(pack, 0, sizeof(*pack));
            pack->type = EventSlot_FilePack;
        }
        U8 at = pack->count++;
        pack->access[at] = (U8)(event->file.read | (event->file.write << 1));
        pack->files[at] = PackedFileEvent{event->time, (U32)event->pid, event->file.path};
    } else {
        capture_new_slot(c)->event = *event;
    }
    c->event_count += 1;
    if (event->type >= CaptureEventType_Usage) {
        c->usage_events = 1;
    }
    if (event->time > c->end_time) {
        c->end_time = event->time;
    }
}

// The slots of `chunk` in use: all but in the last chunk.
static U32 chunk_slots_used(const Capture *c, const EventChunk *chunk)
{
    return chunk == c->last_chunk ? c->last_chunk_slots : EVENT_CHUNK_SLOTS;
}

static U32 slot_events(const EventSlot *slot)
{
    return slot->pack.type == EventSlot_FilePack ? slot->pack.count : 1;
}

CaptureCursor capture_cursor_at(const Capture *c, U64 index)
{
    Assert(index <= c->event_count);
    CaptureCursor cursor = {c->first_chunk, 0, 0, 0};
    while (cursor.chunk && cursor.chunk->next && cursor.chunk->next->first_event <= index) {
        cursor.chunk = cursor.chunk->next;
    }
    if (!cursor.chunk) {
        return cursor;
    }
    cursor.index = cursor.chunk->first_event;
    for (;;) {
        U32 used = chunk_slots_used(c, cursor.chunk);
        if (cursor.slot >= used) {
            break; // the end of the log
        }
        const EventSlot *slot = &cursor.chunk->slots[cursor.slot];
        U32 n = slot_events(slot);
        // The log's last pack takes the events still to come while it has room.
        bool open_pack = cursor.chunk == c->last_chunk && cursor.slot + 1 == used &&
                         slot->pack.type == EventSlot_FilePack && n < FILE_PACK_SLOTS;
        if (cursor.index + n > index || (open_pack && cursor.index + n == index)) {
            cursor.in_pack = (U32)(index - cursor.index);
            cursor.index = index;
            break;
        }
        cursor.index += n;
        cursor.slot += 1;
    }
    return cursor;
}

bool capture_cursor_next(const Capture *c, CaptureCursor *cursor, CaptureEvent *event)
{
    if (!cursor->chunk) {
        cursor->chunk = c->first_chunk; // the log was empty
    }
    while (cursor->chunk) {
        U32 used = chunk_slots_used(c, cursor->chunk);
        if (cursor->slot < used) {
            const EventSlot *slot = &cursor->chunk->slots[cursor->slot];
            if (slot->pack.type != EventSlot_FilePack) {
                *event = slot->event;
                cursor->slot += 1;
                cursor->index += 1;
                return true;
            }
            // A pack's last event can still be followed by more in it.
            if (cursor->in_pack < slot->pack.count) {
                U32 at = cursor->in_pack++;
                const PackedFileEvent &f = slot->pack.files[at];
                *event = {};
                event->type = CaptureEventType_File;
                event->pid = f.pid;
                event->time = f.time;
                event->file.path = f.path;
                event->file.read = slot->pack.access[at] & 1;
                event->file.write = (slot->pack.access[at] >> 1) & 1;
                cursor->index += 1;
                return true;
            }
            if (cursor->in_pack < FILE_PACK_SLOTS && cursor->slot + 1 == used && cursor->chunk == c->last_chunk) {
                return false; // the pack may still fill: stay at it
            }
            cursor->slot += 1;
            cursor->in_pack = 0;
            continue;
        }
        if (!cursor->chunk->next) {
            return false; // stay at the end, for events still to come
        }
        cursor->chunk = cursor->chunk->next;
        cursor->slot = 0;
        cursor->in_pack = 0;
    }
    return false;
}

CaptureEvent capture_event_get(const Capture *c, U64 index)
{
    Assert(index < c->event_count);
    CaptureCursor cursor = capture_cursor_at(c, index);
    CaptureEvent event = {};
    bool found = capture_cursor_next(c, &cursor, &event);
    Assert(found);
    return event;
}

S8 capture_string(const Capture *c, U32 id)
{
    if (id == 0) {
        return s8("");
    }
    return string_set_get(&c->strings, (I32)(id - 1));
}

I64 capture_origin(const Capture *c)
{
    Assert(c->first_root != NULL);
    return process_start_time(c->first_root);
}

void capture_set_launched(Capture *c, U64 pid)
{
    c->launched_pid = pid;
    c->launched_start = TIME_MIN;
}

Process *capture_launched_process(Capture *c)
{
    if (c->launched_pid == 0) {
        return nullptr;
    }
    // The launched shell is a top-level process: its parent, the launcher's
    // keeper, started before the recording. Any other place is looked at
    // after the roots.
    Process *found = nullptr;
    auto consider = [&](Process *p) {
        if (p->pid != c->launched_pid) {
            return;
        }
        if (c->launched_start != TIME_MIN ? process_start_time(p) == c->launched_start
                                          : !found || process_start_time(p) >= process_start_time(found)) {
            found = p;
        }
    };
    for (Process *root = c->first_root; root; root = root->next_sibling) {
        consider(root);
    }
    if (!found) {
        for (Process *p = c->first_root; p; p = process_next_in_tree(p, nullptr)) {
            consider(p);
        }
    }
    return found;
}

bool capture_has_unsaved_changes(const Capture *c)
{
    return c->event_count != c->saved_event_count;
}

// ---- Processes ----------------------------------------------------------------------------

// ---- Layout prefixes ------------------------------------------------------------------------
// A finished, settled child never changes again unless the user collapses or
// expands it, or its siblings are reordered. Either bumps this epoch, which
// drops every remembered run (main thread only).
static U64 g_layout_epoch = 1;

static void layout_epoch_advance(void)
{
    g_layout_epoch += 1;
}

void capture_layout_forget_runs(void)
{
    layout_epoch_advance();
}

// Bumped by every layout: marks of process_unsettle from before it are stale,
// since the layout sets ProcessFlag_Settled again (main thread only).
static U64 g_unsettle_generation = 1;

void process_unsettle(Process *p)
{
    for (; p; p = p->parent) {
        // Cleared in this generation together with every ancestor; nothing
        // sets the flag again before the next layout, so the rest of the way
        // up is already clear.
        if (p->unsettled_in == g_unsettle_generation) {
            break;
        }
        bool was_final = (p->flags & ProcessFlag_Settled) &&
                         (p->exit_kind == ExitKind_Exited || p->exit_kind == ExitKind_Signalled);
        if (was_final) {
            layout_epoch_advance();
        }
        p->flags &= (U8)~ProcessFlag_Settled;
        p->unsettled_in = g_unsettle_generation;
    }
}

// ---- Sibling trees ----------------------------------------------------------------------------
// A sibling list that a resort had to walk far gets a treap whose in-order
// sequence is the list, searched by start time (the list is always sorted by
// it). Lists never shrink, so a tree, once there, stays.

#define SIBLING_TREE_MIN_WALK 32

static U32 g_sibling_priority = 0x2545f491u;

static U32 sibling_priority_next(void)
{
    // xorshift32: deterministic, so layouts and tests repeat exactly.
    U32 x = g_sibling_priority;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    g_sibling_priority = x;
    return x;
}

static SiblingNode **sibling_tree_of(Capture *c, Process *p)
{
    return p->parent ? &p->parent->children_tree : &c->roots_tree;
}

// Moves n one level up, above its parent, keeping the in-order sequence.
static void sibling_tree_rotate_up(SiblingNode **root, SiblingNode *n)
{
    SiblingNode *parent = n->up;
    SiblingNode *grand = parent->up;
    if (parent->left == n) {
        parent->left = n->right;
        if (n->right) {
            n->right->up = parent;
        }
        n->right = parent;
    } else {
        parent->right = n->left;
        if (n->left) {
            n->left->up = parent;
        }
        n->left = parent;
    }
    parent->up = n;
    n->up = grand;
    if (!grand) {
        *root = n;
    } else if (grand->left == parent) {
        grand->left = n;
    } else {
        grand->right = n;
    }
}

// Puts n right after `after` in sequence (null: first).
static void sibling_tree_insert_after(SiblingNode **root, SiblingNode *n, SiblingNode *after)
{
    n->left = nullptr;
    n->right = nullptr;
    n->up = nullptr;
    if (!*root) {
        *root = n;
        return;
    }
    SiblingNode *at = after;
    if (!after || after->right) {
        at = after ? after->right : *root;
        while (at->left) {
            at = at->left;
        }
        at->left = n;
    } else {
        at->right = n;
    }
    n->up = at;
    while (n->up && n->up->priority < n->priority) {
        sibling_tree_rotate_up(root, n);
    }
}

static void sibling_tree_remove(SiblingNode **root, SiblingNode *n)
{
    while (n->left || n->right) {
        SiblingNode *child = n->right;
        if (n->left && (!n->right || n->left->priority > n->right->priority)) {
            child = n->left;
        }
        sibling_tree_rotate_up(root, child);
    }
    if (!n->up) {
        *root = nullptr;
    } else if (n->up->left == n) {
        n->up->left = nullptr;
    } else {
        n->up->right = nullptr;
    }
    n->up = nullptr;
}

// The last process in sequence that starts at or before t; null when none.
static Process *sibling_tree_last_starting_by(const SiblingNode *root, I64 t)
{
    Process *found = nullptr;
    for (const SiblingNode *n = root; n;) {
        if (process_start_time(n->process) <= t) {
            found = n->process;
            n = n->right;
        } else {
            n = n->left;
        }
    }
    return found;
}

// Gives p, just linked into its list, a node behind its previous sibling's.
static void sibling_tree_add(Capture *c, SiblingNode **root, Process *p)
{
    SiblingNode *n = arena_push_zeroed<SiblingNode>(&c->arena);
    n->process = p;
    n->priority = sibling_priority_next();
    p->sibling_node = n;
    Process *before = p->prev_sibling;
    sibling_tree_insert_after(root, n, before ? before->sibling_node : nullptr);
}

// Gives the sibling list of `member` its tree.
static void sibling_tree_build(Capture *c, Process *member)
{
    SiblingNode **root = sibling_tree_of(c, member);
    Process *first = member->parent ? member->parent->first_child : c->first_root;
    for (Process *p = first; p; p = p->next_sibling) {
        sibling_tree_add(c, root, p);
    }
}

void process_append_child(Process *parent, Process *child)
{
    Assert(parent && child);
    Assert(child->next_sibling == NULL);
    Assert(child->prev_sibling == NULL);
    Assert(child->parent == NULL);
    child->parent = parent;
    child->prev_sibling = parent->last_child;
    if (parent->last_child) {
        parent->last_child->next_sibling = child;
    } else {
        parent->first_child = child;
    }
    parent->last_child = child;
    process_unsettle(parent);
}

Process *process_get_or_create(Capture *c, Process *parent, const CaptureEvent *event)
{
    HashMapInsert slot = hm_insert(&c->pid_to_process, &event->pid);
    if (slot.found) {
        return *(Process **)slot.value;
    }
    Process *p = (Process *)arena_push(&c->arena, sizeof(Process), 8);
    memset(p, 0, sizeof(*p));
    p->first_exec.time = TIME_MAX;
    p->last_exec = &p->first_exec;
    p->pid = event->pid;
    p->end_time = TIME_MIN;
    *(Process **)slot.value = p;
    if (parent) {
        process_append_child(parent, p);
    } else {
        p->prev_sibling = c->last_root;
        if (c->last_root) {
            c->last_root->next_sibling = p;
        } else {
            c->first_root = p;
        }
        c->last_root = p;
    }
    SiblingNode **tree = sibling_tree_of(c, p);
    if (*tree) {
        sibling_tree_add(c, tree, p);
    }
    c->process_count += 1;
    return p;
}

// Unlinks p from its sibling list (the parent's children or the roots).
static void process_unlink(Capture *c, Process *p)
{
    Process **first = p->parent ? &p->parent->first_child : &c->first_root;
    Process **last = p->parent ? &p->parent->last_child : &c->last_root;
    if (p->prev_sibling) {
        p->prev_sibling->next_sibling = p->next_sibling;
    } else {
        *first = p->next_sibling;
    }
    if (p->next_sibling) {
        p->next_sibling->prev_sibling = p->prev_sibling;
    } else {
        *last = p->prev_sibling;
    }
    p->next_sibling = nullptr;
    p->prev_sibling = nullptr;
}

// Links p into its sibling list right after `after` (null: at the front).
static void process_link_after(Capture *c, Process *p, Process *after)
{
    Process **first = p->parent ? &p->parent->first_child : &c->first_root;
    Process **last = p->parent ? &p->parent->last_child : &c->last_root;
    p->prev_sibling = after;
    p->next_sibling = after ? after->next_sibling : *first;
    if (p->next_sibling) {
        p->next_sibling->prev_sibling = p;
    } else {
        *last = p;
    }
    if (after) {
        after->next_sibling = p;
    } else {
        *first = p;
    }
}

void process_resort(Capture *c, Process *p)
{
    I64 start = process_start_time(p);
    SiblingNode **tree = sibling_tree_of(c, p);
    Process *after = p->prev_sibling;
    U32 walked = 0;
    if (after && process_start_time(after) > start) {
        if (*tree) {
            // The list without p is sorted, and everything behind p starts
            // at or after its previous sibling, so the last process that
            // starts by `start` is the one the walk below would stop at.
            sibling_tree_remove(tree, p->sibling_node);
            after = sibling_tree_last_starting_by(*tree, start);
        } else {
            while (after && process_start_time(after) > start) {
                after = after->prev_sibling;
                walked += 1;
            }
        }
    } else {
        // Not moving towards the front; maybe towards the back.
        Process *next = p->next_sibling;
        if (!next || process_start_time(next) >= start) {
            return;
        }
        while (next->next_sibling && process_start_time(next->next_sibling) < start) {
            next = next->next_sibling;
            walked += 1;
        }
        after = next;
        if (*tree) {
            sibling_tree_remove(tree, p->sibling_node);
        }
    }
    process_unlink(c, p);
    process_link_after(c, p, after);
    if (*tree) {
        sibling_tree_insert_after(tree, p->sibling_node, after ? after->sibling_node : nullptr);
    } else if (walked >= SIBLING_TREE_MIN_WALK) {
        sibling_tree_build(c, p);
    }
    layout_epoch_advance();
    process_unsettle(p->parent);
}

I64 process_effective_end(const Process *p, const Capture *c)
{
    if (p->exit_kind == ExitKind_Exited || p->exit_kind == ExitKind_Signalled) {
        return p->end_time;
    }
    return c->end_time;
}

ExitStatus exit_status_decode(U8 platform, I64 raw)
{
    I64 low7 = raw & 0x7F;
    switch (platform) {
    case Platform_Windows:
        if (raw == 259) {
            return ExitStatus{ExitKind_None, 0};
        }
        return ExitStatus{ExitKind_Exited, raw};
    case Platform_MacOS:
        if (low7 == 0x7F) {
            I64 signal = raw >> 8;
            if (signal == 19) {
                return ExitStatus{ExitKind_None, 0};
            }
            return ExitStatus{ExitKind_Stopped, signal};
        }
        if (low7 != 0) {
            return ExitStatus{ExitKind_Signalled, low7};
        }
        return ExitStatus{ExitKind_Exited, (raw >> 8) & 0xFF};
    case Platform_Linux:
        if (low7 == 0) {
            return ExitStatus{ExitKind_Exited, (raw >> 8) & 0xFF};
        }
        if (((raw - 1) & 0x7F) < 126) {
            return ExitStatus{ExitKind_Signalled, low7};
        }
        if ((raw & 0xFF) == 0x7F) {
            return ExitStatus{ExitKind_Stopped, (raw >> 8) & 0xFF};
        }
        return ExitStatus{ExitKind_None, 0};
    case Platform_Other:
        return ExitStatus{ExitKind_Exited, raw};
    default:
        InvalidPath();
    }
}

// ---- Row lists ---------------------------------------------------------------------------------
// A level's rows: the end time of each. Placing a process looks for the first
// rows that are free by its start; a long list (thousands of siblings that
// still run) gets an index so that the search does not scan every row.

// One node of the free-row index over a range of rows, for the rows that are
// free by `RowList::free_by` (rows past the list's count count as free).
struct RowRun {
    I64 min_busy; // smallest end among the busy rows in the range; TIME_MAX if none
    U32 prefix;   // free rows at the range's start
    U32 suffix;   // free rows at its end
    U32 best;     // longest run of free rows in it
};

// What one placement overwrote in a row list, so that the rows as they were
// before it can be had back without copying them all beforehand.
struct RowUndo {
    SegArray writes; // RowWrite, in the order written
    U32 count_before; // rows before the placement
};

struct RowWrite {
    U32 row;
    I64 end; // the end it had
};

struct RowList {
    SegArray ends; // I64 per row
    RowRun *index; // 2 * leaves nodes, node 1 the root; null when not (or no longer) built
    U32 leaves;    // rows the index covers, a power of two
    I64 free_by;   // the start time the index was computed for
    RowUndo *undo; // while set, notes every row overwritten
    Arena *undo_arena;
};

// Lists shorter than this are scanned: cheaper than keeping an index.
#define ROW_INDEX_MIN_ROWS 128

static I64 row_end(const RowList *rows, U64 i)
{
    return *(const I64 *)sa_get(&rows->ends, i, sizeof(I64));
}

static void row_run_leaf(RowRun *n, I64 end, I64 free_by)
{
    bool free = end <= free_by;
    n->min_busy = free ? TIME_MAX : end;
    n->prefix = n->suffix = n->best = free ? 1 : 0;
}

static void row_run_join(RowRun *n, const RowRun *l, const RowRun *r, U32 half)
{
    n->min_busy = l->min_busy < r->min_busy ? l->min_busy : r->min_busy;
    n->prefix = l->prefix == half ? half + r->prefix : l->prefix;
    n->suffix = r->suffix == half ? half + l->suffix : r->suffix;
    U32 best = l->best > r->best ? l->best : r->best;
    U32 across = l->suffix + r->prefix;
    n->best = across > best ? across : best;
}

// Recomputes the nodes above leaf node `n`.
static void row_index_update_above(RowList *rows, U32 n)
{
    U32 half = 1;
    for (n /= 2; n >= 1; n /= 2) {
        row_run_join(&rows->index[n], &rows->index[2 * n], &rows->index[2 * n + 1], half);
        half *= 2;
    }
}

static void row_index_build(RowList *rows, Arena *arena, I64 free_by)
{
    U32 count = rows->ends.count;
    U32 leaves = 64;
    while (leaves < 2 * count) {
        leaves *= 2;
    }
    if (leaves != rows->leaves || !rows->index) {
        rows->index = arena_push_array<RowRun>(arena, 2 * (I64)leaves);
        rows->leaves = leaves;
    }
    rows->free_by = free_by;
    for (U32 i = 0; i < leaves; i += 1) {
        row_run_leaf(&rows->index[leaves + i], i < count ? row_end(rows, i) : TIME_MIN, free_by);
    }
    U32 half = 1;
    for (U32 level = leaves / 2; level >= 1; level /= 2) {
        for (U32 n = level; n < 2 * level; n += 1) {
            row_run_join(&rows->index[n], &rows->index[2 * n], &rows->index[2 * n + 1], half);
        }
        half *= 2;
    }
}

static void row_set(RowList *rows, U64 i, I64 end)
{
    I64 *slot = (I64 *)sa_get(&rows->ends, i, sizeof(I64));
    if (rows->undo && i < rows->undo->count_before) {
        sa_push_value(&rows->undo->writes, rows->undo_arena, RowWrite{(U32)i, *slot});
    }
    *slot = end;
    if (!rows->index) {
        return;
    }
    if (i >= rows->leaves) {
        rows->index = nullptr; // rebuilt larger at the next search
        return;
    }
    U32 n = rows->leaves + (U32)i;
    row_run_leaf(&rows->index[n], end, rows->free_by);
    row_index_update_above(rows, n);
}

// Frees in the index the rows that end at or before `start`; starts only grow
// along a sibling list, so each row is freed once per value written to it.
static void row_index_free_by(RowList *rows, Arena *arena, I64 start)
{
    if (start == rows->free_by) {
        return;
    }
    if (start < rows->free_by || start == TIME_MAX) {
        row_index_build(rows, arena, start);
        return;
    }
    RowRun *index = rows->index;
    while (index[1].min_busy <= start) {
        U32 n = 1;
        while (n < rows->leaves) {
            n = index[2 * n].min_busy <= start ? 2 * n : 2 * n + 1;
        }
        index[n].min_busy = TIME_MAX;
        index[n].prefix = index[n].suffix = index[n].best = 1;
        row_index_update_above(rows, n);
    }
    rows->free_by = start;
}

// Smallest first row r such that rows r .. min(r + k, count) - 1 are all free
// by `start`; the count when none is.
static U32 rows_find_place(RowList *rows, Arena *arena, I64 start, U32 k)
{
    U32 count = rows->ends.count;
    if (k == 0) {
        return 0;
    }
    if (!rows->index && count < ROW_INDEX_MIN_ROWS) {
        U32 r = 0;
        while (r < count) {
            U32 end = r + k < count ? r + k : count;
            U32 i = r;
            while (i < end && row_end(rows, i) <= start) {
                i += 1;
            }
            if (i == end) {
                return r;
            }
            r = i + 1;
        }
        return count;
    }
    if (!rows->index) {
        row_index_build(rows, arena, start);
    } else {
        row_index_free_by(rows, arena, start);
    }
    // Rows past the count are free in the index, so a window that runs past
    // the end is found as a run of k free rows, and the last run reaching
    // the index's end starts at or before the count.
    RowRun *index = rows->index;
    if (index[1].best < k) {
        return rows->leaves - index[1].suffix;
    }
    U32 n = 1;
    U32 low = 0;
    U32 half = rows->leaves / 2;
    while (half >= 1) {
        const RowRun *l = &index[2 * n];
        const RowRun *r = &index[2 * n + 1];
        if (l->best >= k) {
            n = 2 * n;
        } else if (l->suffix + r->prefix >= k) {
            return low + half - l->suffix;
        } else {
            n = 2 * n + 1;
            low += half;
        }
        half /= 2;
    }
    return low;
}

// Sets the list to `count` rows of the given ends.
static void rows_assign(RowList *rows, Arena *arena, const I64 *values, U32 count)
{
    sa_reserve(&rows->ends, arena, count, sizeof(I64));
    rows->ends.count = count;
    rows->index = nullptr;
    for (U32 i = 0; i < count; i += 1) {
        row_set(rows, i, values[i]);
    }
}

// Adds rows up to `count`, each ending at 0: the list only grows, and the
// segments that sa_reserve adds are zeroed, so the new rows already are. The
// index counts rows past the old count as free until they are set.
static void rows_grow(RowList *rows, Arena *arena, U32 count)
{
    sa_reserve(&rows->ends, arena, count, sizeof(I64));
    rows->ends.count = count;
    if (rows->index && count > rows->leaves) {
        rows->index = nullptr; // rebuilt larger at the next search
    }
}

// ---- Layout ------------------------------------------------------------------------------

struct LayoutResult {
    I64 latest;
    bool finished;
};

struct SiblingsResult {
    I64 latest;
    bool all_finished;
};

static LayoutResult layout_process(Capture *c, Process *p, RowList *rows, Arena *rows_arena,
                                   U32 depth);

#define LAYOUT_MAX_DEPTH 1000

// Runs shorter than this are laid out again each time; remembering them
// would cost more than it saves.
#define LAYOUT_PREFIX_MIN_RUN 8

// Keeps the rows as they were before the placement `undo` noted (as they
// are, when null) as the rows after the run.
static void layout_prefix_store(Capture *c, LayoutPrefix *prefix, const RowList *rows, const RowUndo *undo)
{
    U32 count = undo ? undo->count_before : rows->ends.count;
    if (count > prefix->row_capacity) {
        // Row lists only grow, so earlier buffers are few and small.
        prefix->row_capacity = count * 2;
        prefix->rows = arena_push_array<I64>(&c->arena, prefix->row_capacity);
    }
    for (U32 i = 0; i < count; i += 1) {
        prefix->rows[i] = row_end(rows, i);
    }
    for (U32 w = undo ? undo->writes.count : 0; w > 0; w -= 1) {
        const RowWrite *write = sa_at<RowWrite>(&undo->writes, w - 1);
        prefix->rows[write->row] = write->end;
    }
    prefix->row_count = count;
}

// Appends the children after the run's last (from `first` when there is
// none) up to `to` to the run's packed copy.
static void settled_run_extend(Capture *c, LayoutPrefix *prefix, Process *first, Process *to)
{
    Process *from = prefix->last ? prefix->last->next_sibling : first;
    for (Process *p = from;; p = p->next_sibling) {
        Assert(p);
        SettledChild s = {};
        s.process = p;
        s.start = process_start_time(p);
        s.end = p->end_time;
        s.row = p->row;
        s.subtree_rows = p->subtree_rows;
        s.flags = p->flags;
        s.has_children = p->first_child != nullptr;
        sa_push_value(&prefix->children, &c->arena, s);
        if (p == to) {
            break;
        }
    }
}

SettledRun capture_settled_run(const Capture *c, const Process *parent)
{
    const LayoutPrefix *prefix = parent ? parent->layout_prefix : c->root_prefix;
    Process *first = parent ? parent->first_child : c->first_root;
    if (!prefix || prefix->epoch != g_layout_epoch || !prefix->last) {
        return SettledRun{nullptr, 0, first};
    }
    return SettledRun{&prefix->children, prefix->children.count, prefix->last->next_sibling};
}

// Lays out a sibling list into `rows`, starting behind the remembered run of
// leading children whose layout is final: finished, and settled or hidden.
// Such a child takes the same place in the same rows every time, so the
// result is the same as laying out every child.
static SiblingsResult layout_siblings(Capture *c, Process *first, LayoutPrefix **slot,
                                      RowList *rows, Arena *rows_arena, U32 depth)
{
    SiblingsResult out = {TIME_MIN, true};
    LayoutPrefix *prefix = *slot;
    I64 run_latest = TIME_MIN;
    I64 run_latest_end = TIME_MIN;
    U32 run = 0;
    Process *child = first;
    if (prefix && prefix->epoch == g_layout_epoch && prefix->last) {
        rows_assign(rows, rows_arena, prefix->rows, prefix->row_count);
        run_latest = out.latest = prefix->latest;
        run_latest_end = prefix->latest_end;
        if (run_latest_end > c->latest_end) {
            c->latest_end = run_latest_end;
        }
        run = LAYOUT_PREFIX_MIN_RUN;
        child = prefix->last->next_sibling;
    } else if (prefix) {
        prefix->last = nullptr;
        prefix->epoch = g_layout_epoch;
        prefix->children.count = 0;
    }
    // The rows after the run are kept once, when the run ends, not after each
    // child that extends it: with thousands of children alive at once that
    // copy made the layout quadratic. Until the run ends, each child's
    // placement notes what it overwrote, so the rows before the child that
    // ends the run can be had back.
    bool extending = true;
    bool store_pending = false;
    RowUndo undo = {};
    for (; child; child = child->next_sibling) {
        if (extending) {
            undo.writes.count = 0;
            undo.count_before = rows->ends.count;
            rows->undo = &undo;
            rows->undo_arena = rows_arena;
        }
        LayoutResult r = layout_process(c, child, rows, rows_arena, depth);
        rows->undo = nullptr;
        if (r.latest > out.latest) {
            out.latest = r.latest;
        }
        out.all_finished = out.all_finished && r.finished;
        if (!extending) {
            continue;
        }
        bool hidden = child->subtree_rows == 0;
        if (!r.finished || !((child->flags & ProcessFlag_Settled) || hidden)) {
            extending = false;
            if (store_pending) {
                layout_prefix_store(c, prefix, rows, &undo);
                store_pending = false;
            }
            continue;
        }
        // Later layouts of a settled child visit it alone: its own end is
        // all it adds to the latest end.
        if (r.latest > run_latest) {
            run_latest = r.latest;
        }
        if (!hidden && child->end_time > run_latest_end) {
            run_latest_end = child->end_time;
        }
        run += 1;
        if (run < LAYOUT_PREFIX_MIN_RUN) {
            continue;
        }
        if (!prefix) {
            prefix = arena_push_zeroed<LayoutPrefix>(&c->arena);
            prefix->epoch = g_layout_epoch;
            *slot = prefix;
        }
        settled_run_extend(c, prefix, first, child);
        prefix->last = child;
        prefix->latest = run_latest;
        prefix->latest_end = run_latest_end;
        store_pending = true;
    }
    if (store_pending) {
        layout_prefix_store(c, prefix, rows, nullptr);
    }
    return out;
}

static LayoutResult layout_process(Capture *c, Process *p, RowList *rows, Arena *rows_arena,
                                   U32 depth)
{
    I64 start = process_start_time(p);
    I64 own_end = (p->exit_kind == ExitKind_None || p->exit_kind == ExitKind_Stopped)
                      ? c->end_time
                      : p->end_time;

    // A short-lived child that was killed by SIGHUP before running anything
    // is noise (a shell's subshell torn down with its job); it takes no row.
    if (p->exit_kind == ExitKind_Signalled && p->exit_value == 1 && !p->first_child &&
        (F64)i64_sub_saturated(p->end_time, start) / 1e9 < 0.5 && p->last_exec == &p->first_exec &&
        p->parent) {
        p->row = 0;
        p->subtree_rows = 0;
        return LayoutResult{TIME_MIN, true};
    }

    // Beyond LAYOUT_MAX_DEPTH levels a process is laid out as if collapsed:
    // only a recording made to harm reaches that deep, and each level costs
    // stack and copies the rows of everything below it.
    if (!p->first_child || (p->flags & ProcessFlag_Collapsed) || depth >= LAYOUT_MAX_DEPTH) {
        p->flags |= ProcessFlag_Settled;
        p->subtree_rows = 1;
    }
    bool finished = p->exit_kind == ExitKind_Exited || p->exit_kind == ExitKind_Signalled;
    LayoutResult result = {own_end, finished};

    ArenaTemp scratch = {};
    RowList child_rows = {};
    U32 n = 0;
    if (!(p->flags & ProcessFlag_Settled)) {
        scratch = scratch_begin(&rows_arena, 1);
        p->subtree_rows = 1;
        SiblingsResult children =
            layout_siblings(c, p->first_child, &p->layout_prefix, &child_rows, scratch.arena, depth + 1);
        I64 children_latest = children.latest;
        bool all_finished = children.all_finished;
        if (children_latest > result.latest) {
            result.latest = children_latest;
        }
        n = child_rows.ends.count;
        if (n > 0) {
            p->subtree_rows = (I32)n + 2;
        }
        bool outlived = (finished && !all_finished) || children_latest > own_end;
        p->flags &= (U8)~(ProcessFlag_Outlived | ProcessFlag_Settled);
        if (outlived) {
            p->flags |= ProcessFlag_Outlived;
        }
        if (all_finished && !outlived) {
            p->flags |= ProcessFlag_Settled;
        }
        result.finished = finished && all_finished;
    }

    U32 k = (U32)p->subtree_rows;
    U32 r = rows_find_place(rows, rows_arena, start, k);
    p->row = (I32)r;
    if (r + k > rows->ends.count) {
        rows_grow(rows, rows_arena, r + k);
    }
    row_set(rows, r, own_end);
    for (U32 i = 1; i < k; i += 1) {
        I64 end = own_end;
        if (i <= n) {
            I64 child_end = row_end(&child_rows, i - 1);
            if (child_end > end) {
                end = child_end;
            }
        }
        row_set(rows, r + i, end);
    }
    if (p->end_time > c->latest_end) {
        c->latest_end = p->end_time;
    }
    if (scratch.arena) {
        scratch_end(scratch);
    }
    return result;
}

void capture_layout(Capture *c)
{
    ArenaTemp scratch = scratch_begin(nullptr, 0);
    g_unsettle_generation += 1;
    c->latest_end = TIME_MIN;
    RowList rows = {};
    layout_siblings(c, c->first_root, &c->root_prefix, &rows, scratch.arena, 0);
    c->row_count = rows.ends.count;
    scratch_end(scratch);
}
