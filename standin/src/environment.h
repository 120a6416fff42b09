// The process environment as the stand-in models it: the process's wide
// environment block (kernel32's) and msvcrt's two tables; part of the model's
// state (model.h), implemented in text.cpp.
#pragma once

#include <windows.h>

#include <standin/control.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace standin {

// A process starts with its environment block; msvcrt takes its narrow table
// from it through the ANSI code page (lossy: '?' or a best fit for what the code
// page cannot hold) and builds its wide table on the first wide call, from the
// narrow table through the code page (as Windows' msvcrt does) or from the block
// (as Wine's does). A default Environment is the one a process starts with here:
// empty, the wide table not yet built, derived as Windows derives it.
//
// Like msvcrt's, the tables are arrays of pointers to separately allocated
// entries: every put allocates fresh table arrays and frees the old ones, and a
// put that replaces or removes a variable frees its entry, so a reader that
// keeps a table or an entry across another thread's put reads freed memory.
//
// __p__environ and __p__wenviron hand out the addresses of narrowPointer and
// widePointer, which callers may keep: the model's Environment lives as long as
// the process and is never copied; assigning to it (reset) keeps those
// addresses and re-derives the tables from the entries it takes over.
struct Environment {
    struct Entry {
        std::unique_ptr<char[]> narrow;  // zero-terminated
        std::unique_ptr<WCHAR[]> wide;   // zero-terminated; derived when the wide table is built
    };
    std::vector<Entry> entries;
    std::unique_ptr<char*[]> narrowTable;
    char** narrowPointer = nullptr;
    std::unique_ptr<WCHAR*[]> wideTable;
    WCHAR** widePointer = nullptr;
    bool wideInitialised = false;

    // The process's environment block, entry by entry (name=value, no terminator).
    std::vector<std::vector<WCHAR>> block;
    WideDerivation derivation = WideDerivation::FromNarrow;
    // Whether msvcrt's puts also change the block (SetEnvironmentVariable), as
    // Windows' and Wine's do.
    bool blockFollowsPuts = true;

    Environment() { rebuild(); }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    Environment& operator=(Environment&& other) {
        entries = std::move(other.entries);
        wideInitialised = other.wideInitialised;
        block = std::move(other.block);
        derivation = other.derivation;
        blockFollowsPuts = other.blockFollowsPuts;
        rebuild();
        return *this;
    }

    // Fresh table arrays pointing at the entries, after any change to them; the
    // old arrays are freed.
    void rebuild();
    // Builds the wide table, as msvcrt's first wide call does.
    void initWide(UINT codePage);
    // Sets, replaces or (with an empty value) removes; -1 without '=' or with a
    // leading '=', as msvcrt. A narrow call finds the variable by its narrow
    // name and a wide call (byWideName) by its wide name, so two names that
    // differ only in characters the code page cannot hold stay two variables for
    // wide callers. `wide` is the text without terminator.
    int put(const std::string& narrow, const std::vector<WCHAR>& wide, bool byWideName = false);
    Entry* find(const std::string& narrowName);
};

}  // namespace standin
