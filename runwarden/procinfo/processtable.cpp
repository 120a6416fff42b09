/*
 * Builds the process table from one snapshot of the selected back end, then sorts it by id and
 * indexes it by parent, so that find and childrenOf answer by binary search. Each block or handle
 * is stored in its member as soon as it is obtained, so release() can free it whichever step
 * stopped.
 */
#include "processtable.h"

#include <string.h>

#include "../../platform/handle.h"
#include "heapsort.h"
#include "snapshot.h"  // <windows.h> first: <tlhelp32.h> needs its types
#include <tlhelp32.h>

namespace rw {

namespace {

BYTE* allocate(SIZE_T bytes) { return static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, bytes ? bytes : 1)); }
void releaseBlock(void* p) {
    if (p) HeapFree(GetProcessHeap(), 0, p);
}

}  // namespace

void ProcessTable::release() {
    releaseBlock(entries_);
    entries_ = nullptr;
    releaseBlock(byParent_);
    byParent_ = nullptr;
    releaseProcessSnapshot(snapshot_);
    snapshot_ = nullptr;
    if (UniqueHandle::isValid(toolhelp_)) CloseHandle(toolhelp_);
    toolhelp_ = nullptr;
    count_ = 0;
    hasTimes_ = false;
}

ULONG ProcessTable::take() {
    release();
    ULONG status;
    if (backendMode == kBackendNative) {
        status = takeNative();
    } else if (backendMode == kBackendToolhelp) {
        status = takeToolhelp();
    } else {
        return kNoBackend;
    }
    // index() runs only on a filled table. Its failure, like a back end's, goes through release(),
    // so a caller never sees entries without the parent index.
    if (status == kStatusSuccess) status = index();
    if (status != kStatusSuccess) release();
    return status;
}

// Every record the walker hands out lies wholly inside the snapshot, so its
// fixed part can be read; the snapshot goes back as soon as it is read.
ULONG ProcessTable::takeNative() {
    BYTE* data = nullptr;
    ULONG length = 0;
    const ULONG status = takeProcessSnapshot(&data, &length);
    if (status != kStatusSuccess) return status;
    snapshot_ = data;
    RecordWalker walker = processRecordWalker(data, length);
    if (walker.count > 0) {
        // walker.count sizes the block and also bounds the loop, so no more entries are written
        // than were allocated. entries_ is set before the loop, so release() frees the block after
        // a fault.
        ProcessEntry* entries = reinterpret_cast<ProcessEntry*>(allocate(SIZE_T{walker.count} * sizeof(ProcessEntry)));
        if (!entries) return kStatusNoMemory;
        entries_ = entries;
        DWORD n = 0;
        for (const BYTE* rec = firstRecord(&walker); rec && n < walker.count; rec = nextRecord(&walker, rec), ++n) {
            entries[n].pid = recordLow32(rec, kLayout.processId);
            entries[n].parent = recordLow32(rec, kLayout.parentId);
            entries[n].created = recordField(rec, kLayout.createTime);
            entries[n].order = n;
        }
        count_ = n;
    }
    hasTimes_ = true;
    releaseProcessSnapshot(snapshot_);
    snapshot_ = nullptr;
    return kStatusSuccess;
}

// As the list queries walk a Toolhelp listing: an entry whose size field is no
// longer the record's ends it.
ULONG ProcessTable::takeToolhelp() {
    HANDLE snap = toolhelpServices.createSnapshot(TH32CS_SNAPPROCESS, 0);
    if (!UniqueHandle::isValid(snap)) return kStatusInvalidParameter;
    toolhelp_ = snap;
    DWORD capacity = 0;
    PROCESSENTRY32 e;
    memset(&e, 0, sizeof e);
    e.dwSize = sizeof e;
    for (BOOL more = toolhelpServices.process32First(snap, &e); more == 1;
         more = toolhelpServices.process32Next(snap, &e)) {
        if (e.dwSize != sizeof e) break;
        if (count_ == capacity) {
            // Capacity runs 64, 128, 256 and so on. The test refuses a doubling that wraps or
            // whose byte size would pass 0x7FFFFFFF.
            const DWORD grown = capacity ? capacity * 2 : 64;
            if (grown < capacity || grown > 0x7FFFFFFFul / sizeof(ProcessEntry)) return kStatusNoMemory;
            ProcessEntry* bigger = reinterpret_cast<ProcessEntry*>(allocate(SIZE_T{grown} * sizeof(ProcessEntry)));
            if (!bigger) return kStatusNoMemory;
            // The new block is stored in entries_ before the old one is freed, so entries_ always
            // names a live block that release() can free.
            ProcessEntry* old = entries_;
            if (count_) memcpy(bigger, old, SIZE_T{count_} * sizeof(ProcessEntry));
            entries_ = bigger;
            releaseBlock(old);
            capacity = grown;
        }
        ProcessEntry& out = entries_[count_];
        out.pid = e.th32ProcessID;
        out.parent = e.th32ParentProcessID;
        out.created = 0;
        out.order = count_;
        ++count_;
    }
    // toolhelp_ is cleared before the handle is closed, so release() cannot close it twice. An
    // early return leaves the handle there for take()'s release().
    hasTimes_ = false;
    toolhelp_ = nullptr;
    CloseHandle(snap);
    return kStatusSuccess;
}

// Orders the entries by id and builds the index by parent id; the snapshot
// order breaks ties in both, so the first listed of a doubled id comes first.
ULONG ProcessTable::index() {
    if (count_ == 0) return kStatusSuccess;
    ProcessEntry* entries = entries_;
    // heapSort does not keep equal elements in order, so ties on pid fall back to snapshot order.
    // That puts a doubled id's first-listed entry first, which find relies on.
    heapSort(entries, count_, [](const ProcessEntry& a, const ProcessEntry& b) {
        return a.pid != b.pid ? a.pid < b.pid : a.order < b.order;
    });
    DWORD* byParent = reinterpret_cast<DWORD*>(allocate(SIZE_T{count_} * sizeof(DWORD)));
    if (!byParent) return kStatusNoMemory;
    byParent_ = byParent;
    for (DWORD i = 0; i < count_; ++i) byParent[i] = i;
    // byParent holds indices into the already sorted entries, so it must be built after that sort.
    heapSort(byParent, count_, [entries](DWORD a, DWORD b) {
        const ProcessEntry& x = entries[a];
        const ProcessEntry& y = entries[b];
        return x.parent != y.parent ? x.parent < y.parent : x.order < y.order;
    });
    return kStatusSuccess;
}

DWORD ProcessTable::find(DWORD pid) const {
    const ProcessEntry* entries = entries_;
    // Lower bound: with ids 4, 8, 8, 12 and pid 8, low ends at 1, the first 8. For pid 10, low
    // ends at 3, whose id 12 differs, so the result is kNotListed.
    DWORD low = 0, high = count_;  // the first entry with an id >= pid lies in [low, high]
    while (low < high) {
        const DWORD mid = low + (high - low) / 2;
        if (entries[mid].pid < pid) low = mid + 1;
        else high = mid;
    }
    return low < count_ && entries[low].pid == pid ? low : kNotListed;
}

DWORD ProcessTable::childrenOf(DWORD parent, DWORD* first) const {
    const ProcessEntry* entries = entries_;
    const DWORD* byParent = byParent_;
    DWORD low = 0, high = count_;
    while (low < high) {
        const DWORD mid = low + (high - low) / 2;
        if (entries[byParent[mid]].parent < parent) low = mid + 1;
        else high = mid;
    }
    *first = low;
    // A parent's children form one run in byParent. When none match, the count is 0 and first is
    // the insertion point.
    DWORD end = low;
    while (end < count_ && entries[byParent[end]].parent == parent) ++end;
    return end - low;
}

}  // namespace rw
