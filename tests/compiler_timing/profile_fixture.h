// Shared by the compiler timing tests: self-profile files built byte by byte,
// and real ones made by the machine's rustc.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../command-wrapper/rustc_profile_events.h"
#include "compiler_timing/measureme.h"
#include "compiler_timing/rustc_timing.h"
#include "model/recording_fixture.h"

namespace profile {

using fixture::s8_of;
using fixture::string_of;

inline void put_le(std::vector<U8> &b, U64 v, int size)
{
    for (int i = 0; i < size; i += 1) {
        b.push_back((U8)(v >> (8 * i)));
    }
}

// One piece of a string: text, or a reference to another string id.
struct Piece {
    std::string text;
    U64 ref = 0;
    bool is_ref = false;
};

inline Piece text(const std::string &t) { return Piece{t, 0, false}; }
inline Piece ref(U64 id) { return Piece{"", id, true}; }

// A measureme file under construction: string data, string index, events.
struct Builder {
    std::vector<U8> data{'M', 'M', 'S', 'D', 9, 0, 0, 0};
    std::vector<U8> index{'M', 'M', 'S', 'I', 9, 0, 0, 0};
    std::vector<U8> events{'M', 'M', 'E', 'S', 9, 0, 0, 0};
    U32 version = 9;

    // Regular id of a new string made of `pieces`.
    U64 parts(const std::vector<Piece> &pieces)
    {
        U64 address = data.size();
        for (const Piece &p : pieces) {
            if (p.is_ref) {
                data.push_back(MM_TAG_REFERENCE);
                put_le(data, p.ref, 8);
            } else {
                data.insert(data.end(), p.text.begin(), p.text.end());
            }
        }
        data.push_back(MM_TAG_TERMINATOR);
        return address + MM_FIRST_REGULAR_ID;
    }
    U64 str(const std::string &t) { return parts({text(t)}); }
    // Points virtual (or the metadata) id `id` at the string with regular id `regular`.
    void map(U64 id, U64 regular)
    {
        put_le(index, id, 8);
        put_le(index, regular - MM_FIRST_REGULAR_ID, 8);
    }
    void metadata(const std::string &json) { map(MM_METADATA_ID, str(json)); }
    void standard_metadata() { metadata("{\"start_time\":1700000000000000000,\"process_id\":4242,\"cmd\":\"rustc a.rs\"}"); }

    void raw_event(U64 kind, U64 id, U32 thread, U64 p1, U64 p2)
    {
        put_le(events, kind, 8);
        put_le(events, id, 8);
        put_le(events, thread, 4);
        put_le(events, p1 & 0xFFFFFFFF, 4);
        put_le(events, p2 & 0xFFFFFFFF, 4);
        put_le(events, ((p1 >> 32) << 16) | (p2 >> 32), 4);
    }
    void interval(U64 kind, U64 id, U32 thread, U64 start, U64 end) { raw_event(kind, id, thread, start, end); }
    void instant(U64 kind, U64 id, U32 thread, U64 time) { raw_event(kind, id, thread, time, MM_INSTANT_MARKER); }
    void integer(U64 kind, U64 id, U32 thread, U64 value) { raw_event(kind, id, thread, value, MM_INTEGER_MARKER); }

    // The whole file: each stream cut into pages of at most `page` bytes.
    std::vector<U8> file(size_t page = 1 << 20) const
    {
        std::vector<U8> f{'M', 'M', 'P', 'D'};
        put_le(f, version, 4);
        const std::vector<U8> *streams[3] = {&events, &data, &index};
        for (U8 tag = 0; tag < 3; tag += 1) {
            const std::vector<U8> &s = *streams[tag];
            for (size_t at = 0; at < s.size(); at += page) {
                size_t n = s.size() - at < page ? s.size() - at : page;
                f.push_back(tag);
                put_le(f, n, 4);
                f.insert(f.end(), s.begin() + (long)at, s.begin() + (long)(at + n));
            }
        }
        return f;
    }
};

inline S8 s8_of(const std::vector<U8> &b)
{
    return S8{b.data(), (I64)b.size()};
}

// Rustc-like events: generic activities and queries in the usual form
// (query name, 0x1E, key), each query invocation under its own virtual id.
struct Rustc : Builder {
    U64 activity_kind;
    U64 query_kind;
    U64 next_virtual = 0;

    Rustc()
    {
        activity_kind = str("GenericActivity");
        query_kind = str("Query");
        standard_metadata();
    }
    void activity(const std::string &label, U32 thread, U64 start, U64 end)
    {
        interval(activity_kind, str(label), thread, start, end);
    }
    void query(const std::string &label, const std::string &key, U32 thread, U64 start, U64 end)
    {
        U64 id = parts({ref(str(label)), text("\x1e"), ref(str(key))});
        map(next_virtual, id);
        interval(query_kind, next_virtual, thread, start, end);
        next_virtual += 1;
    }
};

// ---- The machine's rustc ------------------------------------------------------------------

// The event list the compiler wrapper passes to rustc.
inline const char *wrapper_events()
{
    return "-Zself-profile-events=" TNW_RUSTC_PROFILE_EVENTS;
}

// rustc on PATH or where rustup puts it; empty when neither has it.
inline std::string find_rustc()
{
    if (system("command -v rustc >/dev/null 2>&1") == 0) {
        return "rustc";
    }
    const char *home = getenv("HOME");
    std::string candidate = std::string(home ? home : "") + "/.cargo/bin/rustc";
    return access(candidate.c_str(), X_OK) == 0 ? candidate : "";
}

// Compiles `source` in `dir` with self-profiling into "<dir>/prof", asking
// for the `events` option's event kinds; the profile's path, or empty when
// rustc failed.
inline std::string rustc_profile(const std::string &rustc, const std::string &dir, const std::string &source,
                                 const std::string &flags, const std::string &events = wrapper_events())
{
    std::string src = dir + "/main.rs";
    FILE *f = fopen(src.c_str(), "wb");
    if (!f) {
        return "";
    }
    fwrite(source.data(), 1, source.size(), f);
    fclose(f);
    std::string command = "cd '" + dir + "' && RUSTC_BOOTSTRAP=1 '" + rustc + "' -Zself-profile='" + dir +
                          "/prof' " + events + " " + flags + " main.rs -o out 2>rustc.log";
    if (system(command.c_str()) != 0) {
        return "";
    }
    std::string found;
    std::string prof = dir + "/prof";
    if (DIR *d = opendir(prof.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 12 && name.substr(name.size() - 12) == ".mm_profdata") {
                found = prof + "/" + name;
            }
        }
        closedir(d);
    }
    return found;
}

} // namespace profile
