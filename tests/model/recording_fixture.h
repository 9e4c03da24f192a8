// Shared by the recording tests: hand-built file bytes, captures fed through
// capture_ingest, and a private temporary folder.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "model/capture.h"
#include "model/capture_json.h"

namespace fixture {

// Supplies recordings to tests in two forms. Bytes, Header and FileSpec write a file field by
// field, so that a test can also produce old layouts or counts that disagree with the content.
// CaptureBuilder instead interns texts and feeds events to capture_ingest, which gives a live
// capture, and dump turns a capture into JSON text that can be compared. TempDir holds files for
// the length of a test. The view returned here borrows the string's bytes and is valid only as
// long as the string.
inline S8 s8_of(const std::string &s)
{
    return S8{(const U8 *)s.data(), (I64)s.size()};
}

inline std::string string_of(S8 s)
{
    // The count is tested first so that an empty view with a null pointer is never handed to
    // std::string.
    return s.count > 0 ? std::string((const char *)s.ptr, (size_t)s.count) : std::string();
}

// ---- Recording bytes, written field by field --------------------------------------------

struct Bytes {
    std::vector<U8> b;

    // Appends the lowest `size` bytes of `v`, low byte first, whatever the host's byte order:
    // le(0x1234, 2) pushes 0x34, then 0x12. Higher bytes are dropped without notice. `size` must
    // not exceed 8, as a shift by 64 is undefined. Returning the object lets fields be chained in
    // file order.
    Bytes &le(U64 v, int size)
    {
        for (int i = 0; i < size; i += 1) {
            b.push_back((U8)(v >> (8 * i)));
        }
        return *this;
    }
    Bytes &u8(U64 v) { return le(v, 1); }
    Bytes &u16(U64 v) { return le(v, 2); }
    Bytes &u32(U64 v) { return le(v, 4); }
    Bytes &u64(U64 v) { return le(v, 8); }
    Bytes &raw(const std::string &s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes &append(const Bytes &other)
    {
        b.insert(b.end(), other.b.begin(), other.b.end());
        return *this;
    }

    // Event records; `version` picks the older layouts.
    Bytes &head(U8 type, I64 time, U64 pid) { return u8(type).u64((U64)time).u64(pid); }
    Bytes &fork(I64 time, U64 pid, U64 parent) { return head(0, time, pid).u64(parent); }
    // Before version 5: the parent in the pid field, the child after it.
    Bytes &fork_v4(I64 time, U64 parent, U64 child) { return head(0, time, parent).u64(child); }
    // The cast keeps the bit pattern, so a status of -1 is written as eight 0xFF bytes.
    Bytes &exit(I64 time, U64 pid, I64 status) { return head(1, time, pid).u64((U64)status); }
    // The only record here of varying length: its argument count is taken from `args` and written
    // before them. The head takes 17 bytes and the four numbers 16, so two arguments make a record
    // of 41 bytes.
    Bytes &exec(I64 time, U64 pid, U32 exe, U32 cwd, U32 third, std::vector<U32> args)
    {
        head(2, time, pid).u32(exe).u32(cwd).u32(third).u32((U32)args.size());
        for (U32 a : args) {
            u32(a);
        }
        return *this;
    }
    Bytes &file(I64 time, U64 pid, U32 path, U8 access) { return head(3, time, pid).u32(path).u8(access); }
    Bytes &spawn(I64 time, U64 pid, U64 parent, U32 exe, U32 cmd, U32 cwd)
    {
        return head(4, time, pid).u64(parent).u32(exe).u32(cmd).u32(cwd);
    }
    // Before version 7: no working directory.
    Bytes &spawn_v6(I64 time, U64 pid, U64 parent, U32 exe, U32 cmd)
    {
        return head(4, time, pid).u64(parent).u32(exe).u32(cmd);
    }
    Bytes &info(I64 time, U64 pid, U32 exe, U32 cmd, U32 cwd)
    {
        // Same layout as a spawn, with eight zero bytes where the parent would be; leaving them
        // out would shift the three text ids.
        return head(5, time, pid).u64(0).u32(exe).u32(cmd).u32(cwd);
    }
};

struct Header {
    // Written raw with no length before it, so a magic of other than four bytes shifts everything
    // after it.
    std::string magic = "TNWB";
    U32 version = 8;
    U32 flags = 0;
    U64 event_count = 0;
    U8 platform = 2;
    U8 machine = 1;
    U16 build_tag[3] = {0, 14, 14};
    U16 os[3] = {6, 1, 12};
};

// A whole file: header, the texts, their table and the event bytes. The
// string count and byte total come from `texts` unless overridden.
struct FileSpec {
    Header header;
    std::vector<std::string> texts;
    Bytes events;
    // A negative value means derive it from `texts`. Zero is a real override, which lets a test
    // claim no strings while still writing some.
    I64 string_count = -1;
    I64 string_bytes = -1;
    // (offset, length) entries written instead of the ones `texts` give.
    std::vector<std::pair<U64, U64>> table;
};

// The fields have no padding between them, so the order of calls is the format. With a four-byte
// magic the header takes 46 bytes and the first text starts at offset 46.
inline std::vector<U8> file_bytes(const FileSpec &spec)
{
    U64 total = 0;
    for (const std::string &t : spec.texts) {
        total += t.size();
    }
    Bytes f;
    f.raw(spec.header.magic).u32(spec.header.version).u32(spec.header.flags);
    // Not derived from `events`, which is plain bytes here; a test that adds records has to set
    // the count itself.
    f.u64(spec.header.event_count);
    f.u32(spec.string_count >= 0 ? (U64)spec.string_count : spec.texts.size());
    f.u64(spec.string_bytes >= 0 ? (U64)spec.string_bytes : total);
    f.u16(spec.header.build_tag[0]).u16(spec.header.build_tag[1]).u16(spec.header.build_tag[2]);
    f.u8(spec.header.platform).u8(spec.header.machine);
    f.u16(spec.header.os[0]).u16(spec.header.os[1]).u16(spec.header.os[2]);
    for (const std::string &t : spec.texts) {
        f.raw(t);
    }
    if (!spec.table.empty()) {
        for (const auto &[offset, length] : spec.table) {
            f.u64(offset).u64(length);
        }
    } else {
        U64 offset = 0;
        for (const std::string &t : spec.texts) {
            // Offsets count from the start of the text block, not of the file: "ab" and "cde" give
            // (0, 2) and (2, 3).
            f.u64(offset).u64(t.size());
            offset += t.size();
        }
    }
    f.append(spec.events);
    return f.b;
}

// ---- Captures built through ingestion ----------------------------------------------------

// Owns an initialised capture and feeds it events the way the drain does.
struct CaptureBuilder {
    Capture c = {};

    CaptureBuilder()
    {
        capture_init(&c);
        c.platform = Platform_Linux;
    }
    ~CaptureBuilder() { capture_release(&c); }
    // A copy would refer to the same memory, and both destructors would release it.
    CaptureBuilder(const CaptureBuilder &) = delete;
    CaptureBuilder &operator=(const CaptureBuilder &) = delete;

    // 1-based id of an interned text.
    U32 id(const std::string &text) { return (U32)string_set_intern(&c.strings, &c.arena, s8_of(text)) + 1; }

    // Takes the event by value so that there is a local object whose address can be passed on.
    void ingest(CaptureEvent e) { capture_ingest(&c, &e); }
    CaptureEvent head(U8 type, I64 time, U64 pid)
    {
        CaptureEvent e = {};
        e.type = type;
        e.time = time;
        e.pid = pid;
        return e;
    }
    // All three texts go through id(), so an empty one is interned too and gets an id of its own
    // rather than 0.
    void spawn(I64 time, U64 pid, U64 parent, const std::string &exe, const std::string &cmd,
               const std::string &cwd)
    {
        CaptureEvent e = head(CaptureEventType_Spawn, time, pid);
        e.spawn.parent_pid = parent;
        e.spawn.executable = id(exe);
        e.spawn.command_line = id(cmd);
        e.spawn.working_directory = id(cwd);
        ingest(e);
    }
    void info(I64 time, U64 pid, const std::string &exe, const std::string &cmd, const std::string &cwd)
    {
        CaptureEvent e = head(CaptureEventType_Info, time, pid);
        e.spawn.executable = id(exe);
        e.spawn.command_line = id(cmd);
        e.spawn.working_directory = id(cwd);
        ingest(e);
    }
    void fork(I64 time, U64 pid, U64 parent)
    {
        CaptureEvent e = head(CaptureEventType_Fork, time, pid);
        e.fork.parent_pid = parent;
        ingest(e);
    }
    void exec(I64 time, U64 pid, const std::string &exe, const std::string &cwd,
              const std::vector<std::string> &args)
    {
        CaptureEvent e = head(CaptureEventType_Exec, time, pid);
        e.exec.executable = id(exe);
        e.exec.working_directory = id(cwd);
        e.exec.argc = (U32)args.size();
        // Allocated in the capture's arena, so the argument array lasts as long as the capture and
        // not just this call.
        e.exec.args = arena_push_array<U32>(&c.arena, (I64)args.size());
        for (size_t i = 0; i < args.size(); i += 1) {
            // Arguments are 0-based indices, so the 1-based id is taken back by one; the
            // executable and folder above keep the 1-based form.
            e.exec.args[i] = id(args[i]) - 1;
        }
        ingest(e);
    }
    void file(I64 time, U64 pid, const std::string &path, bool read, bool write)
    {
        CaptureEvent e = head(CaptureEventType_File, time, pid);
        // Paths are 0-based indices as well, unlike the ids in a spawn.
        e.file.path = id(path) - 1;
        e.file.read = read;
        e.file.write = write;
        ingest(e);
    }
    void exit(I64 time, U64 pid, I64 status)
    {
        CaptureEvent e = head(CaptureEventType_Exit, time, pid);
        e.exit.status = status;
        ingest(e);
    }
};

inline std::string dump(Capture *c)
{
    Arena arena = {};
    arena_setup(&arena);
    S8List out = {};
    capture_json_dump(&out, &arena, c);
    // Copies the joined text out, since the original lives in the arena released on the next line.
    std::string s = string_of(s8_list_join(&arena, out, S8Join{}));
    arena_release(&arena);
    return s;
}

// ---- A private folder ------------------------------------------------------------------

struct TempDir {
    std::string path;

    TempDir()
    {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/tnw_test_XXXXXX";
        char *made = mkdtemp(name);
        // On failure the path stays empty, which keeps the destructor from removing anything.
        path = made ? made : "";
    }
    ~TempDir()
    {
        if (!path.empty()) {
            // FTW_DEPTH visits the contents before their folder, which can only be removed once
            // empty. FTW_PHYS does not follow symbolic links, so a link is removed and its target
            // left alone.
            nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    static int remove_entry(const char *name, const struct stat *, int, struct FTW *)
    {
        remove(name);
        // A nonzero result would stop the walk, so an entry that cannot be removed does not keep
        // the rest from going.
        return 0;
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }

    // Names come in the order readdir gives them, which is not sorted, and without the folder's
    // path. A folder that cannot be opened looks the same as an empty one.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        DIR *d = opendir(path.c_str());
        if (!d) {
            return names;
        }
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        closedir(d);
        return names;
    }
};

} // namespace fixture
