// Internal state of the stand-in, shared by its implementation files.
#pragma once

#include <standin/control.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "environment.h"

namespace standin {

struct Process {
    ProcessSpec desc;
    bool alive = true;
    bool listed = true;  // present in snapshots
    DWORD exitCode = STILL_ACTIVE;
};

enum class HandleKind { Process, Thread, Toolhelp };

struct HandleObject {
    HandleKind kind;
    DWORD id;  // process id, thread id
    // Toolhelp snapshot state
    DWORD flags = 0;
    std::vector<DWORD> items;  // process ids or thread ids (with owner below)
    std::vector<DWORD> owners;
    // What a process snapshot lists, copied when it was taken, as Windows'
    // Toolhelp does: a process removed since is still listed as it was.
    std::vector<ProcessSpec> listed;
    size_t cursor = 0;
};

// Everything the model knows, as one value: reset() replaces it whole with a
// default-constructed State (and then adds the default processes), so a field
// added here is reset without further ado. Every field has its start value
// as its initialiser.
struct State {
    std::map<DWORD, Process> processes;  // ordered by id: the snapshot order
    DWORD currentPid = 0;
    DWORD nextPid = 2000;
    DWORD nextTid = 5000;
    std::vector<DWORD> terminations;

    std::map<ULONG_PTR, HandleObject> handles;  // by the handle's value
    ULONG_PTR nextHandle = 0x100;

    std::vector<LaunchRecord> launches;
    DWORD launchError = 0;
    std::vector<OpenRecord> opens;
    bool terminateFails = false;
    std::function<void(DWORD)> openHook;
    LONGLONG clock = 0;            // the last creation time a launch or nextCreateTime gave
    DWORD processTimesError = 0;

    std::vector<std::string> hiddenExports, hiddenModules;
    bool versionFails = false;
    DWORD platformId = VER_PLATFORM_WIN32_NT;
    unsigned moduleLookups = 0, exportLookups = 0;

    ThreadLayout layout = ThreadLayout::AfterIoCounters;
    std::map<ULONG, std::deque<NtAnswer>> ntScript;
    std::vector<NtCall> ntCalls;
    unsigned processors = 2;
    LONGLONG counterFrequency = 3579545;  // QueryPerformanceFrequency; 0: it fails
    LONGLONG counterStep = 0;             // added to the counter after each reading
    LONGLONG counterExtra = 0;            // the steps taken so far

    long allocFailCountdown = -1;
    long liveAllocations = 0;

    bool toolhelpFails = false;
    std::map<unsigned, DWORD> toolhelpSizes;
    unsigned toolhelpSnapshots = 0;

    unsigned sleeps = 0;
    DWORD slept = 0;

    bool getDirFails = false;
    long setDirFailCountdown = -1;
    UINT codePage = 1252;

    Environment environment;  // msvcrt's tables
};

// The lock stays outside the state: reset() replaces the state while holding it.
struct Model {
    std::recursive_mutex lock;
    State state;
};

Model& model();

// The model's state, under its lock for as long as this object lives. Every
// read or write of the state goes through one (the lock is recursive, so a
// function that holds one may call another that takes one).
class Locked {
public:
    Locked() : model_(model()), guard_(model_.lock) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    State& operator*() const { return model_.state; }
    State* operator->() const { return &model_.state; }

private:
    Model& model_;
    std::lock_guard<std::recursive_mutex> guard_;
};

// Helpers for code that holds the lock.
Process* findProcess(State& s, DWORD pid);
HANDLE newHandle(State& s, const HandleObject& obj);
HANDLE newHandleAt(State& s, ULONG_PTR value, const HandleObject& obj);
HandleObject* findHandle(State& s, HANDLE h);

// Code-page conversion shared by the text functions and the environment.
std::vector<WCHAR> decode(UINT cp, const char* s, size_t n);
std::string encode(UINT cp, const WCHAR* s, size_t n, bool* lost);

}  // namespace standin
