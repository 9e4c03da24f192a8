// One recording: the append-only event log, its texts, and the process tree
// and row layout derived from the log.
#pragma once

#include "base/base.h"

enum CaptureEventType : U8 {
    CaptureEventType_Fork = 0,
    CaptureEventType_Exit = 1,
    CaptureEventType_Exec = 2,
    CaptureEventType_File = 3,
    CaptureEventType_Spawn = 4,
    CaptureEventType_Info = 5,
    CaptureEventType_Usage = 6, // what a process used, just before its exit
    CaptureEventType_Load = 7,  // the machine's CPU and memory use (pid 0)
    CaptureEventType_Stamp = 8, // a file's modification time, when first read
};

enum ExitKind : U8 {
    ExitKind_None = 0, // has not exited
    ExitKind_Exited = 1,
    ExitKind_Signalled = 2,
    ExitKind_Stopped = 3,
};

enum ProcessFlag : U8 {
    ProcessFlag_Collapsed = 1 << 0, // children hidden, taking no rows
    ProcessFlag_Settled = 1 << 1,   // the subtree's layout is final
    ProcessFlag_Outlived = 1 << 2,  // a descendant ran past this process's end
    ProcessFlag_HasUsage = 1 << 3,  // cpu and peak memory were recorded at its exit
};

enum Platform : U8 {
    Platform_Windows = 0,
    Platform_MacOS = 1,
    Platform_Linux = 2,
    Platform_Other = 3,
};

// Tool classes of executables (see process_name.h).
enum ToolClass : U8 {
    ToolClass_Other = 0,
    ToolClass_Utility = 1,
    ToolClass_BuildDriver = 2,
    ToolClass_Interpreter = 3,
};

#define TIME_MAX ((I64)0x7fffffffffffffffll)
#define TIME_MIN ((I64)(-0x7fffffffffffffffll - 1))

// Text ids are 1-based string-set indexes (0: no text), except file paths,
// which are 0-based indexes.
struct CaptureEvent {
    U8 type; // CaptureEventType
    U64 pid;
    I64 time;        // nanoseconds since 1970-01-01 UTC
    U64 tracer_ppid; // as the tracer reported it; not saved
    union {
        struct {
            U64 parent_pid;
        } fork;
        struct {
            I64 status; // raw, decoded with exit_status_decode
        } exit;
        struct {
            U32 executable;
            U32 working_directory;
            U32 third; // kept and saved, not interpreted
            U32 argc;  // (before args: the union packs into 24 bytes)
            U32 *args; // argc 0-based text indexes
        } exec;
        struct {
            U32 path; // 0-based
            U8 read;
            U8 write;
        } file;
        struct {
            U64 parent_pid; // ignored by info events
            U32 executable;
            U32 command_line;
            U32 working_directory;
        } spawn; // also info
        struct {
            U64 cpu_user_ns;
            U64 cpu_system_ns;
            U64 peak_memory; // bytes
        } usage;
        struct {
            U32 cpu_milli; // cores busy since the sample before, in thousandths
            U32 cpu_count;
            U64 memory_used; // bytes
            U64 memory_total;
        } load;
        struct {
            U32 path; // 0-based, as file events
            I64 mtime; // nanoseconds since 1970
        } stamp;
    };
};

// One sample of the machine's load (CaptureEventType_Load).
struct LoadSample {
    I64 time;
    U32 cpu_milli;
    U32 cpu_count;
    U64 memory_used;
    U64 memory_total;
};

// The log keeps file events, which outnumber all others by far in a
// recording of files, three to a slot: a compile reads a thousand headers.
// Events that do not fit (a process id beyond 32 bits) keep a slot each.
#define FILE_PACK_SLOTS 3
enum { EventSlot_FilePack = 0xff }; // the slot's first byte, where an event has its type

struct PackedFileEvent {
    I64 time;
    U32 pid;
    U32 path; // 0-based
};

struct FilePack {
    U8 type; // EventSlot_FilePack
    U8 count;
    U8 access[FILE_PACK_SLOTS]; // bit 0 read, bit 1 write
    PackedFileEvent files[FILE_PACK_SLOTS];
};

union EventSlot {
    CaptureEvent event;
    FilePack pack;
};
static_assert(sizeof(FilePack) <= sizeof(CaptureEvent), "a pack takes one slot");

#define EVENT_CHUNK_SLOTS 64

struct EventChunk {
    EventChunk *next;
    U64 first_event; // the index of its first event in the log
    EventSlot slots[EVENT_CHUNK_SLOTS];
};

// A place in the log, for reading it in order.
struct CaptureCursor {
    const EventChunk *chunk;
    U32 slot;
    U32 in_pack; // the next event of a pack
    U64 index;   // of the next event
};

struct ProcessExec {
    ProcessExec *next;
    ProcessExec *prev;
    I64 time;
    U32 executable;        // 1-based
    U32 working_directory; // 1-based
    S8 *argv;
    U32 argc;
    U8 tool; // ToolClass
    S8 name; // display label, computed on first use
};

struct ProcessInfo {
    U32 executable;
    U32 working_directory;
    U8 tool;
    S8 *argv;
    U32 argc;
    S8 name;
};

struct FileRef {
    FileRef *next;
    U32 file; // 0-based
};

struct Process;

// A child in the settled run of a sibling list, with the fields of it that
// no longer change, packed so that a long run reads sequentially.
struct SettledChild {
    Process *process;
    I64 start;
    I64 end; // the end time: every child in the run has finished
    I32 row;
    I32 subtree_rows;
    U8 flags; // ProcessFlag
    U8 has_children;
};

// What the row layout remembers of a long sibling list: the rows after its
// leading run of children whose layout is final, so a frame does not place
// thousands of finished children again (see capture_layout).
struct LayoutPrefix {
    Process *last; // last child of the run
    U64 epoch;     // valid while it equals the layout epoch
    I64 latest;    // largest latest end of the run's children
    I64 latest_end; // largest end time of the run's children
    I64 *rows;     // the child rows after the run
    U32 row_count;
    U32 row_capacity;
    SegArray children; // SettledChild: the run, in sibling order
};

// A node of the search tree over a long sibling list (a treap in list
// order), so that a process whose start time moved finds its new place in
// logarithmic time instead of walking the list (see process_resort).
struct SiblingNode {
    Process *process;
    SiblingNode *left;
    SiblingNode *right;
    SiblingNode *up;
    U32 priority;
};

struct Process {
    Process *parent;
    Process *first_child;
    Process *last_child;
    Process *next_sibling;
    Process *prev_sibling;
    ProcessExec first_exec; // its time is the start time
    ProcessExec *last_exec;
    FileRef *reads;  // newest first
    FileRef *writes; // newest first
    U64 pid;
    I64 end_time; // TIME_MIN until the process exits
    I64 exit_value;
    I32 row;
    I32 subtree_rows;
    U8 exit_kind; // ExitKind
    U8 flags;     // ProcessFlag
    LayoutPrefix *layout_prefix; // children's settled run, or null
    // The layout generation in which process_unsettle last cleared this
    // process and every ancestor (see process_unsettle).
    U64 unsettled_in;
    SiblingNode *sibling_node;  // in the sibling list's tree, or null
    SiblingNode *children_tree; // the children's tree (long lists only), or null
    // Valid with ProcessFlag_HasUsage.
    U64 cpu_user_ns;
    U64 cpu_system_ns;
    U64 peak_memory; // bytes
};

// Fork labels ("fork of make") by the parent's label, which is interned, so
// its address names it: a build forks from the same few programs over and
// over (see process_fork_label).
#define FORK_LABEL_CACHE_SLOTS 16
struct ForkLabelCache {
    const U8 *parent_label[FORK_LABEL_CACHE_SLOTS];
    S8 label[FORK_LABEL_CACHE_SLOTS];
};

struct Capture {
    U64 process_count;
    U32 row_count;
    Process *first_root;
    Process *last_root;
    HashMap pid_to_info;    // pid -> ProcessInfo*
    HashMap pid_to_process; // pid -> Process*
    HashMap file_reads;     // (Process*, file index) pairs already listed
    HashMap file_writes;
    Arena arena;
    U8 events_dropped;
    // Made by a tracer that sees other users' processes: saved for the
    // owner's eyes only (RECORDING_FLAG_OTHER_USERS).
    U8 holds_other_users;
    // Read from a file its recorder never finished (killed while it
    // recorded): it holds what was written up to the recorder's last flush.
    U8 cut_short;
    // Holds usage, load or stamp events (saved as version 11).
    U8 usage_events;
    U64 event_count;
    U64 saved_event_count;
    EventChunk *first_chunk;
    EventChunk *last_chunk;
    U32 last_chunk_slots; // slots the last chunk uses
    I64 end_time;
    I64 latest_end;
    StringSet strings;
    U16 build_tag[3];
    U8 machine;
    U8 platform;
    U16 os_major;
    U16 os_minor;
    U16 os_build;
    LayoutPrefix *root_prefix; // the roots' settled run, or null
    SiblingNode *roots_tree;   // the roots' tree (long lists only), or null
    ForkLabelCache fork_labels;
    // Compiler timing tables of its rustc processes (model/timing_tables.h).
    struct ProcessTiming *first_timing;
    struct ProcessTiming *last_timing;
    I64 timing_count;
    // The build the terminal mode launched (its shell), or 0: the newest
    // process with this id, and when `launched_start` is not TIME_MIN the
    // one that started then.
    U64 launched_pid;
    I64 launched_start;
    // Different for every capture_init of the program's run, so what was
    // derived from one capture is never taken for another's.
    U64 generation;
    SegArray load_samples; // LoadSample, in time order
    // File (0-based path id, as U64) -> its modification time (I64) when the
    // recording first saw it read.
    HashMap file_stamps;
};

// ---- Capture ------------------------------------------------------------------------

void capture_init(Capture *c);
void capture_release(Capture *c);
void capture_append_event(Capture *c, const CaptureEvent *event);
// The text of a 1-based id; id 0 gives an empty text.
S8 capture_string(const Capture *c, U32 id);
// The event at `index`, found by walking the log's chunks.
CaptureEvent capture_event_get(const Capture *c, U64 index);
// The cursor before the event at `index` (at most event_count), and the
// event after it: false at the end of the log.
CaptureCursor capture_cursor_at(const Capture *c, U64 index);
bool capture_cursor_next(const Capture *c, CaptureCursor *cursor, CaptureEvent *event);
I64 capture_origin(const Capture *c);
// Remembers `pid` as the launched build, whose start is not known yet.
void capture_set_launched(Capture *c, U64 pid);
// The launched build's process, or null when the recording has none (or the
// tracer never saw it).
Process *capture_launched_process(Capture *c);
bool capture_has_unsaved_changes(const Capture *c);
// The modification time a file had when the recording first saw it read, or
// 0 when the tracer did not report one.
I64 capture_file_mtime(const Capture *c, U32 file);
inline I64 capture_load_count(const Capture *c)
{
    return sa_count(&c->load_samples);
}
inline const LoadSample *capture_load_at(const Capture *c, I64 i)
{
    return sa_at<LoadSample>(&c->load_samples, (U64)i);
}

// ---- Processes ------------------------------------------------------------------------

inline I64 process_start_time(const Process *p)
{
    return p->first_exec.time;
}

// The process after `p` in tree order (depth first) within the subtree of
// `top`, or null when the subtree is done; `top` null walks every root's
// tree. No recursion: recordings can nest arbitrarily deep.
inline Process *process_next_in_tree(Process *p, const Process *top)
{
    if (p->first_child) {
        return p->first_child;
    }
    while (p != top && !p->next_sibling) {
        p = p->parent;
        if (!p) {
            return nullptr;
        }
    }
    return p == top ? nullptr : p->next_sibling;
}

Process *process_get_or_create(Capture *c, Process *parent, const CaptureEvent *event);
void process_append_child(Process *parent, Process *child);
void process_resort(Capture *c, Process *p);
// Clears ProcessFlag_Settled on p and every ancestor of p. The walk stops at
// an ancestor that an earlier walk since the last layout already cleared
// with all of its own ancestors, so a burst of events in a deep tree costs
// its depth once per layout, not once per event.
void process_unsettle(Process *p);
I64 process_effective_end(const Process *p, const Capture *c);

struct ExitStatus {
    U8 kind; // ExitKind
    I64 value;
};
ExitStatus exit_status_decode(U8 platform, I64 raw);

// Lays the tree out in rows; settled subtrees are not visited again, and long
// runs of finished siblings are not placed again.
void capture_layout(Capture *c);
// Makes the next layout of every capture place every sibling again.
void capture_layout_forget_runs(void);
// The settled run of the children of `parent` (the roots when null) as the
// last layout left it: the leading children whose layout is final. Empty
// when there is none, or when the layout has been invalidated since; the
// children after it are `next` onwards.
struct SettledRun {
    const SegArray *children; // SettledChild
    U32 count;
    Process *next;
};
SettledRun capture_settled_run(const Capture *c, const Process *parent);

// ---- Ingestion --------------------------------------------------------------------------

// Appends one event to the log and applies it to the process tree.
void capture_ingest(Capture *c, const CaptureEvent *event);
