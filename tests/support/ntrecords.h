// The NT answers as the host tests spell them: the published layouts of
// 32-bit and of 64-bit Windows, one table each, and the one of the build's
// width. Written out here on purpose, apart from the library's table
// (runwarden/procinfo/ntlayout.h) and from the stand-in's, so that a wrong
// offset in either shows as a disagreement instead of being shared.
//
// Every process record begins with the 32-bit offset of the next one; ids and
// the image-name address are pointer-sized (4 bytes on 32-bit, 8 on 64-bit).
#pragma once

#include <standin/control.h>
#include <string.h>

#include <vector>

namespace ntrecords {

struct Layout {
    size_t pointer;  // width of ids and addresses
    // class 0: exact length, the byte with the number of processors
    size_t basicSize, processors;
    // ProcessBasicInformation: exact length, UniqueProcessId
    size_t processBasicSize, processBasicPid;
    // class 5 process record
    size_t fixedPart;  // what GetProcessInformation copies; the I/O counters follow
    size_t threadsWithoutCounters, threadsAfterCounters;  // where the thread records begin
    size_t threadCount, createTime, nameLength, nameBuffer, processId, parentId;
    // thread record
    size_t threadSize, threadOwner, threadId;
    // the Toolhelp records (ANSI forms)
    size_t processEntrySize, threadEntrySize;
};

constexpr Layout x86() {
    Layout l{};
    l.pointer = 4;
    l.basicSize = 44;
    l.processors = 40;
    l.processBasicSize = 24;
    l.processBasicPid = 16;
    l.fixedPart = 136;
    l.threadsWithoutCounters = 0x88;
    l.threadsAfterCounters = 0xB8;
    l.threadCount = 0x04;
    l.createTime = 0x20;
    l.nameLength = 0x38;
    l.nameBuffer = 0x3C;
    l.processId = 0x44;
    l.parentId = 0x48;
    l.threadSize = 0x40;
    l.threadOwner = 0x20;
    l.threadId = 0x24;
    l.processEntrySize = 296;
    l.threadEntrySize = 28;
    return l;
}

// 64-bit Windows has the layout with the I/O counters only: the thread records
// begin at 0x100 in every record.
constexpr Layout x64() {
    Layout l{};
    l.pointer = 8;
    l.basicSize = 64;
    l.processors = 56;
    l.processBasicSize = 48;
    l.processBasicPid = 32;
    l.fixedPart = 208;
    l.threadsWithoutCounters = 0x100;
    l.threadsAfterCounters = 0x100;
    l.threadCount = 0x04;
    l.createTime = 0x20;
    l.nameLength = 0x38;
    l.nameBuffer = 0x40;
    l.processId = 0x50;
    l.parentId = 0x58;
    l.threadSize = 0x50;
    l.threadOwner = 0x28;
    l.threadId = 0x30;
    l.processEntrySize = 304;  // its pointer-sized field is 8 bytes, on an 8-byte boundary
    l.threadEntrySize = 28;
    return l;
}

constexpr bool kWide = sizeof(void*) == 8;
constexpr Layout kOwn = kWide ? x64() : x86();

// Where the stand-in puts the thread records in the layout given (on 64-bit
// both give the one place there is).
constexpr size_t threadsAt(standin::ThreadLayout layout) {
    return layout == standin::ThreadLayout::AfterIoCounters ? kOwn.threadsAfterCounters
                                                            : kOwn.threadsWithoutCounters;
}

inline void put32(std::vector<unsigned char>& b, size_t at, ULONG v) { memcpy(&b[at], &v, 4); }
inline ULONG get32(const std::vector<unsigned char>& b, size_t at) {
    ULONG v;
    memcpy(&v, &b[at], 4);
    return v;
}
// A pointer-sized field: an id or an address.
inline void putPointer(std::vector<unsigned char>& b, size_t at, ULONG_PTR v) { memcpy(&b[at], &v, sizeof v); }
inline ULONG_PTR getPointer(const std::vector<unsigned char>& b, size_t at) {
    ULONG_PTR v;
    memcpy(&v, &b[at], sizeof v);
    return v;
}

// The offsets of the process records of a class-5 answer, in chain order.
inline std::vector<size_t> recordOffsets(const std::vector<unsigned char>& b) {
    std::vector<size_t> out;
    size_t at = 0;
    while (at + 4 <= b.size()) {
        out.push_back(at);
        const ULONG link = get32(b, at);
        if (link == 0) break;
        at += link;
    }
    return out;
}

// The bytes a service writes for answer a into a buffer at base: the
// relocated (pointer-sized) fields rebased to it.
inline std::vector<unsigned char> delivered(const standin::NtAnswer& a, const void* base) {
    std::vector<unsigned char> b(a.bytes.begin(), a.bytes.end());
    for (size_t at : a.relocations) putPointer(b, at, getPointer(b, at) + reinterpret_cast<ULONG_PTR>(base));
    return b;
}

}  // namespace ntrecords
