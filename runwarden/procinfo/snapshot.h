// The system process snapshot (NT class 5) and checked reads of its records.
#pragma once

#include "backend.h"
#include "ntlayout.h"
#include "walker.h"

namespace rw {

// The shared size hint: the next snapshot first offers the service a buffer
// one byte longer than the hint (the largest hint wraps that to an empty
// buffer). It starts at kInitialSnapshotSize and grows by kSnapshotGrowth per
// too-small answer; it does not only grow: a growth that passes 32 bits wraps
// it to a small value (and that snapshot fails with 0xC0000004), so the next
// snapshot starts small again. Unlocked: a lost update costs one more growth
// step.
constexpr ULONG kInitialSnapshotSize = 0x10000;
constexpr ULONG kSnapshotGrowth = 0x10000;
extern volatile ULONG snapshotSizeHint;

// Takes a snapshot into a new heap buffer. On 0 the caller owns *buffer (null
// after a zero-length answer) and *length holds the valid bytes; on any other
// status there is nothing to release.
ULONG takeProcessSnapshot(BYTE** buffer, ULONG* length);
void releaseProcessSnapshot(BYTE* buffer);

// One snapshot, owned for the length of a query.
class ProcessSnapshot {
public:
    ProcessSnapshot() = default;
    ~ProcessSnapshot() { releaseProcessSnapshot(data_); }
    ProcessSnapshot(const ProcessSnapshot&) = delete;
    ProcessSnapshot& operator=(const ProcessSnapshot&) = delete;

    ULONG take() { return takeProcessSnapshot(&data_, &length_); }
    const BYTE* data() const { return data_; }
    ULONG length() const { return length_; }

    // A walker over the records (processRecordWalker over this snapshot).
    RecordWalker walker() const { return processRecordWalker(data_, length_); }

    // Offset of the thread records in this snapshot's process records, decided
    // once per snapshot (see threadLayoutOf).
    ULONG threadsOffset();

    // Thread record j of the record at rec, or null when it does not lie wholly
    // inside the snapshot.
    const BYTE* threadRecord(const BYTE* rec, ULONG j);
    // True when all of rec's thread records (its thread count) lie inside the snapshot.
    bool threadsInside(const BYTE* rec);

    // The image name's characters, or null when they do not lie inside the snapshot.
    const BYTE* imageName(const BYTE* rec, ULONG nameBytes) const;

private:
    BYTE* data_ = nullptr;
    ULONG length_ = 0;
    ULONG threadsOffset_ = 0;  // 0: not yet decided
};

// The image name of the record at rec in the length bytes at snapshot: its
// nameBytes bytes lie where the record's name address points (an address in
// the snapshot's own memory, pointer-sized on wider layouts), or null when
// they do not lie wholly inside the snapshot.
inline const BYTE* imageNameIn(const BYTE* snapshot, ULONG length, const BYTE* rec, ULONG nameBytes) {
    const ULONGLONG address = recordField(rec, kLayout.nameBuffer);
    const ULONGLONG base = reinterpret_cast<ULONG_PTR>(snapshot);
    if (address < base) return nullptr;
    const ULONGLONG offset = address - base;
    return fits(offset, nameBytes, length) ? snapshot + offset : nullptr;
}

// Decides where the thread records of a snapshot begin. The first record that
// can tell decides for the whole snapshot: one with a non-zero id and at least
// one thread whose first thread record names the process as its owner at
// exactly one of the two candidate offsets, or, failing that, whose image name
// begins right behind the thread records of exactly one candidate. Records of
// the idle process (id 0) and records without threads cannot tell. When no
// record can tell, the original layout (behind the fixed part) is assumed.
ULONG threadLayoutOf(const BYTE* snapshot, ULONG length);

}  // namespace rw
