// msvcrt's environment tables as the stand-in models them; part of the model's
// state (model.h), implemented in text.cpp.
#pragma once

#include <windows.h>

#include <list>
#include <string>
#include <utility>
#include <vector>

namespace standin {

// msvcrt keeps two tables, narrow and wide, and converts each change through the
// code page into the other; the wide table exists only after a first wide call.
// A default Environment is the one a process starts with here: empty, the wide
// table not yet built.
//
// __p__environ and __p__wenviron hand out the addresses of narrowPointer and
// widePointer, which callers may keep: the model's Environment lives as long as
// the process and is never copied; assigning to it (reset) keeps those
// addresses and re-derives the tables from the entries it takes over.
struct Environment {
    struct Entry {
        std::string narrow;
        std::vector<WCHAR> wide;  // zero-terminated
    };
    std::list<Entry> entries;
    std::vector<char*> narrowTable;
    char** narrowPointer = nullptr;
    std::vector<WCHAR*> wideTable;
    WCHAR** widePointer = nullptr;
    bool wideInitialised = false;

    Environment() { rebuild(); }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    Environment& operator=(Environment&& other) {
        entries = std::move(other.entries);
        wideInitialised = other.wideInitialised;
        rebuild();
        return *this;
    }

    // Points both tables at the entries again, after any change to them.
    void rebuild();
    // Builds the wide table, as msvcrt's first wide call does.
    void initWide();
    // Sets, replaces or (with an empty value) removes; -1 without '='. As
    // msvcrt, a narrow call finds the variable by its narrow name and a wide
    // call (byWideName) by its wide name, so two names that differ only in
    // characters the code page cannot hold stay two variables for wide callers.
    int put(const std::string& narrow, std::vector<WCHAR> wide, bool byWideName = false);
    Entry* find(const std::string& narrowName);
};

}  // namespace standin
