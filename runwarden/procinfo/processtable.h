// One listing of every process: id, recorded parent id and, where the back end
// has them, creation time, from ONE snapshot of the selected back end. Callers
// that must reason about many processes at once (the descent test, the tree
// kill) read a consistent picture from it instead of asking the per-process
// queries, each of which takes a snapshot of its own.
#pragma once

#include <windows.h>

namespace rw {

struct ProcessEntry {
    DWORD pid;
    DWORD parent;       // the id the process recorded as its creator's
    ULONGLONG created;  // creation time, 100 ns units since 1601; 0 where the table has no times
    DWORD order;        // position in the snapshot
};

constexpr DWORD kNotListed = 0xFFFFFFFFul;

// Owner of one listing. Its memory comes from the process heap and is held
// until release(), take() or the destructor; there is no fixed cap on the
// number of processes.
//
// The owned pointers are written through at once (volatile): an owner that
// lives outside a guarded call may release what a call interrupted by a caught
// fault had taken, including a snapshot buffer or Toolhelp handle held while
// the table was being built.
class ProcessTable {
public:
    ProcessTable() = default;
    ~ProcessTable() { release(); }
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // Releases what the table held, then lists every process through the
    // selected back end: the NT class-5 snapshot on the native back end (with
    // creation times), one Toolhelp process listing on the Toolhelp back end
    // (without). 0 on success (an empty listing included); otherwise the table
    // is empty and the status says why: 1151 when no back end is selected, the
    // snapshot's own failure status, 0xC000000D when the Toolhelp listing
    // cannot be made, 0xC0000017 when memory runs out.
    ULONG take();
    void release();

    DWORD count() const { return count_; }
    bool hasTimes() const { return hasTimes_; }

    // Entry i, in the order of process ids (i < count()).
    const ProcessEntry& entry(DWORD i) const { return entries_[i]; }

    // The index of pid's entry, kNotListed when pid is not listed. A snapshot
    // that lists an id twice is answered with the first listed.
    DWORD find(DWORD pid) const;

    // The processes whose recorded parent id is parent, in snapshot order: the
    // entry indices childAt(first) .. childAt(first + n - 1), n the result.
    // Any id may be asked, listed or not (a process that has ended is still
    // named by its children). Parent 0 gives the processes that record 0.
    DWORD childrenOf(DWORD parent, DWORD* first) const;
    DWORD childAt(DWORD k) const { return byParent_[k]; }

private:
    ULONG takeNative();
    ULONG takeToolhelp();
    ULONG index();

    ProcessEntry* volatile entries_ = nullptr;
    DWORD* volatile byParent_ = nullptr;  // entry indices ordered by (parent, order)
    BYTE* volatile snapshot_ = nullptr;   // the class-5 snapshot while the table is built from it
    HANDLE volatile toolhelp_ = nullptr;  // the Toolhelp listing while the table is built from it
    DWORD count_ = 0;
    bool hasTimes_ = false;
};

}  // namespace rw
