// Internals of the descent test and the tree kill shared with the tests.
#pragma once

#include <stddef.h>
#include <windows.h>

namespace rw {

// Id that the descent test looks for among a process's ancestors: 0 until the
// first killAllChild, then the current process's id for good. Every writer
// stores the same value, so it needs no lock.
extern volatile DWORD callerProcessId;

// Test seam: when set, the tree kill calls it with the named process's id once
// per round, as soon as the round's listing and working memory are in place
// (before anything of that round is ended), and with a process's id each time
// it has opened that process to end it (before ending it). Tests provoke faults
// and changes to the system with it.
extern void (*treeKillProbe)(DWORD pid);

// Longest ancestor chain the descent test follows: a walk that needs more
// parent lookups than this (plus the first) to decide counts as not descending.
constexpr unsigned kMaxAncestors = 1024;

// The named process's children a tree kill accepts: with this many or more it
// ends nothing and returns -1.
constexpr unsigned kChildLimit = 1024;

// Listings a tree kill takes at most: one per round. A round after the first
// finds the processes started meanwhile (children of processes the kill has
// just ended included); a tree that still grows after the last round keeps
// what it grew.
constexpr unsigned kMaxRounds = 8;

// Stack the tree kill needs on entry. One round's platform calls (a snapshot's
// allocation and service call, open, time query, termination) were measured to
// need 12 to 16 KiB under Wine; the kill's own frames are a few hundred bytes
// whatever the tree, since everything that grows with the tree lives on the
// heap. The rest is margin: for the bottom pages of the stack that a thread can
// never use (the guard area), for platforms whose calls take more than Wine's,
// and for the exception dispatch that the fault guard relies on. With less left
// the kill ends nothing: an overflow inside a platform call could leave the
// process heap's lock held for good.
constexpr size_t kTreeKillStack = 64 * 1024;

}  // namespace rw
