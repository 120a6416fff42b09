/*
 * Takes the NT class-5 process snapshot into a heap buffer and lets ProcessSnapshot find thread
 * records and image names inside it, each offset checked against the valid length before a pointer
 * is returned. take must succeed before any other member is used. Where the thread records sit is
 * decided once per snapshot and cached, so threadRecord and threadsInside agree on the same
 * offset.
 */
#include "snapshot.h"

namespace rw {

volatile ULONG snapshotSizeHint = kInitialSnapshotSize;

namespace {

BYTE* allocate(ULONG bytes) { return static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, bytes)); }

}  // namespace

void releaseProcessSnapshot(BYTE* buffer) {
    if (buffer) HeapFree(GetProcessHeap(), 0, buffer);
}

// The buffer is one byte longer than the hint, as the service's callers have
// always offered it; the hint is shared, and a growth holds for later snapshots.
ULONG takeProcessSnapshot(BYTE** buffer, ULONG* length) {
    *buffer = nullptr;
    ULONG size = snapshotSizeHint + 1;
    BYTE* data = allocate(size);
    if (!data) return kStatusNoMemory;
    ULONG returned = 0;
    LONG status = nativeServices.querySystemInformation(kSystemProcessInformation, data, size, &returned);
    // Each length mismatch raises the shared hint by kSnapshotGrowth and retries with a fresh
    // buffer: hint 0x10000 gives a buffer of 0x10001 bytes, then 0x20001, then 0x30001; the size
    // the service reports back is not used.
    while (static_cast<ULONG>(status) == kStatusInfoLengthMismatch) {
        const ULONG hint = snapshotSizeHint;
        const ULONG grown = hint + kSnapshotGrowth;
        snapshotSizeHint = grown;
        releaseProcessSnapshot(data);
        // The old buffer is already freed, so a wrapped sum (grown smaller than hint) returns
        // without leaking.
        if (grown < hint) return kStatusInfoLengthMismatch;
        size = grown + 1;
        data = allocate(size);
        if (!data) return kStatusNoMemory;
        status = nativeServices.querySystemInformation(kSystemProcessInformation, data, size, &returned);
    }
    if (status != 0) {
        releaseProcessSnapshot(data);
        return static_cast<ULONG>(status);
    }
    // The buffer is freed and *buffer stays null, so the walker sees an empty walk.
    if (returned == 0) {
        releaseProcessSnapshot(data);
        *length = 0;
        return kStatusSuccess;
    }
    // A service that claims more than the buffer holds is not believed past the buffer.
    *length = returned < size ? returned : size;
    *buffer = data;
    return kStatusSuccess;
}

ULONG ProcessSnapshot::threadsOffset() {
    // When data_ is null, length 0 is passed, the walk is empty and the default offset comes back.
    if (threadsOffset_ == 0) threadsOffset_ = threadLayoutOf(data_, data_ ? length_ : 0);
    return threadsOffset_;
}

const BYTE* ProcessSnapshot::threadRecord(const BYTE* rec, ULONG j) {
    // The sum is formed in 64 bits, so a large j cannot wrap past 32 bits before fits rejects it.
    const ULONGLONG at =
        static_cast<ULONGLONG>(rec - data_) + threadsOffset() + ULONGLONG{j} * kLayout.threadRecordSize;
    return fits(at, kLayout.threadRecordSize, length_) ? data_ + at : nullptr;
}

bool ProcessSnapshot::threadsInside(const BYTE* rec) {
    const ULONGLONG threads = recordLow32(rec, kLayout.threadCount);
    // threads is widened first, so a count near 2^32 cannot wrap the product into a small size
    // that would pass fits.
    return fits(static_cast<ULONGLONG>(rec - data_) + threadsOffset(), threads * kLayout.threadRecordSize, length_);
}

const BYTE* ProcessSnapshot::imageName(const BYTE* rec, ULONG nameBytes) const {
    return imageNameIn(data_, length_, rec, nameBytes);
}

ULONG threadLayoutOf(const BYTE* snapshot, ULONG length) {
    RecordWalker w = processRecordWalker(snapshot, length);
    // The name field holds an absolute address, so the buffer's own address is needed to compare
    // against it.
    const ULONGLONG base = reinterpret_cast<ULONG_PTR>(snapshot);
    const ULONG candidates[2] = {kLayout.threadsAfterFixedPart, kLayout.threadsAfterIoCounters};
    for (const BYTE* rec = firstRecord(&w); rec; rec = nextRecord(&w, rec)) {
        const ULONG pid = recordLow32(rec, kLayout.processId);
        const ULONGLONG threads = recordLow32(rec, kLayout.threadCount);
        if (pid == 0 || threads == 0) continue;
        const ULONGLONG at = static_cast<ULONGLONG>(rec - snapshot);
        bool ownerMatches[2];
        bool nameMatches[2];
        const ULONGLONG nameAddress = recordField(rec, kLayout.nameBuffer);
        for (int k = 0; k < 2; ++k) {
            const ULONGLONG threadsAt = at + candidates[k];
            // All of the record's thread records must fit before the first one's owner is read.
            ownerMatches[k] = fits(threadsAt, threads * kLayout.threadRecordSize, length) &&
                              threadLow32(snapshot + threadsAt, kLayout.threadOwner) == pid;
            nameMatches[k] =
                nameAddress != 0 && nameAddress == base + threadsAt + threads * kLayout.threadRecordSize;
        }
        // A record decides only when exactly one candidate matches; when both or neither match,
        // the next record is tried.
        if (ownerMatches[0] != ownerMatches[1]) return ownerMatches[0] ? candidates[0] : candidates[1];
        if (nameMatches[0] != nameMatches[1]) return nameMatches[0] ? candidates[0] : candidates[1];
    }
    return kLayout.threadsAfterFixedPart;
}

}  // namespace rw
