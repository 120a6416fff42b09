// What runwarden reads from the NT native services, in one place: the
// information classes it asks for, the length of each answer, where the fields
// it reads lie, the status values of the Win32Ext family, the bounds-checked
// readers, and the walker over the process records of a snapshot.
//
// The facts that depend on the architecture form one table, NtLayout; code reads
// fields only through kLayout, the table of this build. Another architecture is
// another table of the same shape (and a line that selects it), not another set
// of files. Fields that the platform stores pointer-sized (process and thread
// ids, the image-name address) carry their width in the table, so that a wider
// layout reads them whole and the ids through their low 32 bits.
#pragma once

#include <string.h>
#include <windows.h>

#include "walker.h"
#include "win32ext.h"

namespace rw {

// --- status values of the Win32Ext family ---

constexpr ULONG kStatusSuccess = 0;
constexpr ULONG kStatusUnsuccessful = 0xC0000001;
constexpr ULONG kStatusInfoLengthMismatch = 0xC0000004;  // also: the snapshot would outgrow 32-bit sizes
constexpr ULONG kStatusInvalidParameter = 0xC000000D;
constexpr ULONG kStatusNoMemory = 0xC0000017;
constexpr ULONG kNoBackend = WIN32EXT_NO_BACKEND;  // ERROR_APP_WRONG_OS, a Win32 code, not an NT status

// --- information classes ---

// NtQuerySystemInformation.
constexpr ULONG kSystemBasicInformation = 0;
constexpr ULONG kSystemPerformanceInformation = 2;
constexpr ULONG kSystemTimeOfDayInformation = 3;
constexpr ULONG kSystemProcessInformation = 5;
// NtQueryInformationProcess.
constexpr ULONG kProcessBasicInformation = 0;

// --- the layout table ---

// A field of an answer or record: its offset there and its width in bytes (1, 2, 4 or 8).
struct NtField {
    ULONG at;
    ULONG width;
};

struct NtLayout {
    // Answers of one fixed length: the buffer offered and the fields read in it.
    ULONG basicSize;        // class 0
    NtField processors;     // number of processors
    ULONG performanceSize;  // class 2
    NtField idleTime;       // idle time of all processors together, 100 ns units
    ULONG timeOfDaySize;    // class 3
    NtField currentTime;    // the system time, 100 ns units
    ULONG processBasicSize;  // ProcessBasicInformation
    NtField processBasicPid;

    // Process records of class 5. Every record begins with the 32-bit offset of
    // the next one (0 ends the list), on every architecture. The fixed part is
    // what every record holds and what GetProcessInformation copies.
    ULONG recordFixedPart;
    NtField threadCount;
    NtField createTime, userTime, kernelTime;  // FILETIME-style 64-bit counts
    NtField nameLength;                         // bytes of the UTF-16 image name, no terminator
    NtField nameBuffer;                         // the name's address (0: no name)
    NtField basePriority;
    NtField processId, parentId;
    NtField commitCharge;

    // Thread records, one per thread, back to back, at one of two offsets from
    // the start of their process record: right behind the fixed part (the
    // original layout) or behind the I/O counters (Windows 2000 and later, and
    // Wine). A layout where they can begin at one place only names it twice.
    ULONG threadRecordSize;
    NtField threadOwner, threadId;
    ULONG threadsAfterFixedPart, threadsAfterIoCounters;
};

// 32-bit x86.
constexpr NtLayout x86Layout() {
    NtLayout l{};
    l.basicSize = 44;
    l.processors = {40, 1};
    l.performanceSize = 312;
    l.idleTime = {0, 8};
    l.timeOfDaySize = 32;
    l.currentTime = {8, 8};
    l.processBasicSize = 24;
    l.processBasicPid = {16, 4};

    l.recordFixedPart = 0x88;
    l.threadCount = {0x04, 4};
    l.createTime = {0x20, 8};
    l.userTime = {0x28, 8};
    l.kernelTime = {0x30, 8};
    l.nameLength = {0x38, 2};
    l.nameBuffer = {0x3C, 4};
    l.basePriority = {0x40, 4};
    l.processId = {0x44, 4};
    l.parentId = {0x48, 4};
    l.commitCharge = {0x84, 4};

    l.threadRecordSize = 0x40;
    l.threadOwner = {0x20, 4};
    l.threadId = {0x24, 4};
    l.threadsAfterFixedPart = 0x88;
    l.threadsAfterIoCounters = 0xB8;  // 48 bytes of I/O counters
    return l;
}
inline constexpr NtLayout kLayoutX86 = x86Layout();

// x64: the published layout, as Wine answers it too. Ids and the image-name
// address are pointer-sized; the thread records follow the I/O counters
// (0xD0..0x100) and nothing else, so both candidate offsets name 0x100.
// GetProcessInformation copies the 0xD0 bytes before the counters, as the
// 32-bit build copies the 0x88 bytes before its own.
constexpr NtLayout x64Layout() {
    NtLayout l{};
    l.basicSize = 64;
    l.processors = {56, 1};
    l.performanceSize = 312;
    l.idleTime = {0, 8};
    l.timeOfDaySize = 32;
    l.currentTime = {8, 8};
    l.processBasicSize = 48;
    l.processBasicPid = {32, 8};

    l.recordFixedPart = 0xD0;
    l.threadCount = {0x04, 4};
    l.createTime = {0x20, 8};
    l.userTime = {0x28, 8};
    l.kernelTime = {0x30, 8};
    l.nameLength = {0x38, 2};
    l.nameBuffer = {0x40, 8};
    l.basePriority = {0x48, 4};
    l.processId = {0x50, 8};
    l.parentId = {0x58, 8};
    l.commitCharge = {0xC8, 8};  // PrivatePageCount, the twin of the 32-bit 0x84

    l.threadRecordSize = 0x50;
    l.threadOwner = {0x28, 8};  // ClientId.UniqueProcess
    l.threadId = {0x30, 8};     // ClientId.UniqueThread
    l.threadsAfterFixedPart = 0x100;
    l.threadsAfterIoCounters = 0x100;
    return l;
}
inline constexpr NtLayout kLayoutX64 = x64Layout();

// The layout of this build, by the width of its pointers.
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "a layout exists for 32- and 64-bit x86 only");
inline constexpr NtLayout kLayout = sizeof(void*) == 8 ? kLayoutX64 : kLayoutX86;

// --- bounds-checked little-endian readers ---

// True when the bytes [at, at + length) lie inside [0, size). Nothing is added,
// so no operands wrap the test; 32-bit callers pass their values unchanged.
constexpr bool fits(ULONGLONG at, ULONGLONG length, ULONGLONG size) { return at <= size && size - at >= length; }

// The unsigned little-endian value of width bytes (1, 2, 4 or 8) at offset at
// of the size bytes at data. 0 when data is null, the width is none of these,
// or the value does not lie wholly inside: callers test what they depend on
// before they read (the walker hands out only records whose fixed part lies
// inside), so the check is a last line, never an answer. Every build runs on
// x86, whose byte order is the records' own: a copy reads the value.
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the readers copy little-endian values as they are");
#endif
inline ULONGLONG readLittleEndian(const BYTE* data, ULONG size, ULONG at, ULONG width) {
    if (!data || !fits(at, width, size)) return 0;
    const BYTE* p = data + at;
    switch (width) {
        case 1: return p[0];
        case 2: {
            WORD v;
            memcpy(&v, p, sizeof v);
            return v;
        }
        case 4: {
            ULONG v;
            memcpy(&v, p, sizeof v);
            return v;
        }
        case 8: {
            ULONGLONG v;
            memcpy(&v, p, sizeof v);
            return v;
        }
        default: return 0;
    }
}

inline ULONG readU32(const BYTE* data, ULONG size, ULONG at) {
    return static_cast<ULONG>(readLittleEndian(data, size, at, 4));
}

// A field whole, and its low 32 bits (counts, and ids that are pointer-sized on
// wider layouts).
inline ULONGLONG readField(const BYTE* data, ULONG size, NtField f) {
    return readLittleEndian(data, size, f.at, f.width);
}
inline ULONG readLow32(const BYTE* data, ULONG size, NtField f) { return static_cast<ULONG>(readField(data, size, f)); }

// Reads of a process record's fixed part and of a thread record.
inline ULONGLONG recordField(const BYTE* record, NtField f) { return readField(record, kLayout.recordFixedPart, f); }
inline ULONG recordLow32(const BYTE* record, NtField f) { return readLow32(record, kLayout.recordFixedPart, f); }
inline ULONG threadLow32(const BYTE* thread, NtField f) { return readLow32(thread, kLayout.threadRecordSize, f); }

// --- the process-record walker ---

// The walker over the process records of the length bytes at snapshot (null:
// an empty walk), counted: a record is handed out only when its fixed part lies
// wholly inside, and the walk ends at a link that does not lead forward.
inline RecordWalker processRecordWalker(const BYTE* snapshot, ULONG length) {
    RecordWalker w = {snapshot, snapshot ? length : 0, 0, kLayout.recordFixedPart, kLinkedRelative, 0, 0};
    countRecords(&w);
    return w;
}

// --- consistency of a table ---

constexpr bool fieldInside(NtField f, ULONG size) {
    return (f.width == 1 || f.width == 2 || f.width == 4 || f.width == 8) && fits(f.at, f.width, size);
}

constexpr bool consistent(const NtLayout& l) {
    return fieldInside(l.processors, l.basicSize) && fieldInside(l.idleTime, l.performanceSize) &&
           fieldInside(l.currentTime, l.timeOfDaySize) && fieldInside(l.processBasicPid, l.processBasicSize) &&
           l.recordFixedPart >= 4 &&  // the link to the next record
           fieldInside(l.threadCount, l.recordFixedPart) && fieldInside(l.createTime, l.recordFixedPart) &&
           fieldInside(l.userTime, l.recordFixedPart) && fieldInside(l.kernelTime, l.recordFixedPart) &&
           fieldInside(l.nameLength, l.recordFixedPart) && fieldInside(l.nameBuffer, l.recordFixedPart) &&
           fieldInside(l.basePriority, l.recordFixedPart) && fieldInside(l.processId, l.recordFixedPart) &&
           fieldInside(l.parentId, l.recordFixedPart) && fieldInside(l.commitCharge, l.recordFixedPart) &&
           fieldInside(l.threadOwner, l.threadRecordSize) && fieldInside(l.threadId, l.threadRecordSize) &&
           l.threadsAfterFixedPart >= l.recordFixedPart && l.threadsAfterIoCounters >= l.threadsAfterFixedPart &&
           l.createTime.width == 8 && l.userTime.width == 8 && l.kernelTime.width == 8 && l.nameLength.width == 2;
}
static_assert(consistent(kLayoutX86) && consistent(kLayoutX64), "every field lies inside its answer or record");

// The public header describes the record that GetProcessInformation copies.
static_assert(kLayout.recordFixedPart == WIN32EXT_PROCESS_RECORD_SIZE, "the public record size");
static_assert(kLayout.createTime.at == WIN32EXT_PROCESS_RECORD_CREATE_TIME, "the public creation-time offset");

}  // namespace rw
