// A program with the Visual C++ ABI that uses runwarden.dll as Visual C++ code
// does: compiled by clang in MSVC mode, linked by lld-link against runwarden.lib,
// nothing loaded by hand. It calls every export of the DLL: the Win32Ext
// functions through win32ext.h; executeProcess, killProcess, isMyChild and
// killAllChild through runwarden.h, against a child it starts that runs a
// grandchild; numberOfChilds and JNU_GetFieldByName through plain C++
// declarations of its own, whose Visual C++ names are the exports' names; and
// the seven natives of ScriptProcessManager as the VM calls them, through a
// minimal JNI function table (every slot it does not offer ends the program
// with the slot's number). It checks the results, the stack cleanup each
// callee does and the 8-byte jvalue that comes back in EDX:EAX (x86), or in
// RAX (x64, where the caller always removes the arguments). The same source
// is built for both architectures (clang --target=i686-pc-windows-msvc or
// x86_64-pc-windows-msvc).
//
// There is no MSVC runtime or SDK here: the program is freestanding (its own
// entry point, no default libraries) and declares the few KERNEL32 functions it
// calls. It reports on stdout and through its exit status (0: every check held).
//
// Usage: dist_msvc_consumer.exe            the test
//        dist_msvc_consumer.exe wait PID   waits until process PID has ended
//        dist_msvc_consumer.exe tree PID   starts "wait PID" as its own child, then waits likewise
// The children wait for the test process, so none outlives it even when a check
// fails before the test ends them.
#include "runwarden/natives/runwarden.h"
#include "runwarden/procinfo/win32ext.h"
#include "import_table.h"

using size_t = decltype(sizeof 0);

// ------------------------------------------------------------------ KERNEL32 and the runtime's pieces

struct FileTime {
    unsigned long low, high;
};

extern "C" {
struct StartupInfoW {
    unsigned long cb;
    wchar_t *reserved, *desktop, *title;
    unsigned long x, y, xSize, ySize, xCountChars, yCountChars, fillAttribute, flags;
    unsigned short showWindow, reserved2Size;
    unsigned char* reserved2;
    void *stdInput, *stdOutput, *stdError;
};

__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) int __stdcall CreateProcessW(const wchar_t* application, wchar_t* commandLine, void* processAttributes,
                                                   void* threadAttributes, int inheritHandles, unsigned long flags,
                                                   void* environment, const wchar_t* directory, StartupInfoW* startup,
                                                   RunwardenProcessInformation* created);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) const wchar_t* __stdcall GetCommandLineW(void);
__declspec(dllimport) int __stdcall GetExitCodeProcess(void* process, unsigned long* code);
__declspec(dllimport) unsigned long __stdcall GetModuleFileNameA(void* module, char* path, unsigned long size);
__declspec(dllimport) unsigned long __stdcall GetTickCount(void);
__declspec(dllimport) void* __stdcall OpenProcess(unsigned long access, int inherit, unsigned long pid);
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
__declspec(dllimport) int __stdcall TerminateProcess(void* process, unsigned int code);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void* handle, unsigned long milliseconds);
__declspec(dllimport) int __stdcall FileTimeToSystemTime(const FileTime* time, Win32ExtSystemTime* broken);
__declspec(dllimport) void* __stdcall GetCurrentProcess(void);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
__declspec(dllimport) unsigned long __stdcall GetCurrentThreadId(void);
__declspec(dllimport) unsigned long __stdcall GetModuleFileNameW(void* module, wchar_t* path, unsigned long size);
__declspec(dllimport) void* __stdcall GetModuleHandleA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) int __stdcall GetProcessTimes(void* process, FileTime* creation, FileTime* exit,
                                                    FileTime* kernel, FileTime* user);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);

// What the compiler may call or reference without a runtime library.
int _fltused = 0;
void* __cdecl memset(void* destination, int value, size_t size) {
    volatile unsigned char* d = static_cast<unsigned char*>(destination);
    while (size--) *d++ = static_cast<unsigned char>(value);
    return destination;
}
void* __cdecl memcpy(void* destination, const void* source, size_t size) {
    volatile unsigned char* d = static_cast<unsigned char*>(destination);
    const unsigned char* s = static_cast<const unsigned char*>(source);
    while (size--) *d++ = *s++;
    return destination;
}
}

// ------------------------------------------------------------------ the Visual C++-named exports

// Plain C++ declarations, as a Visual C++ caller with <jni.h> writes them. The
// JNI types are this program's own, with jni.h's names and layout: the names
// are part of the exports' names.
struct JNIEnv_ {
    void* const* functions;
};
class _jobject {};
union jvalue {
    unsigned char z;
    signed char b;
    unsigned short c;
    short s;
    long i;
    long long j;
    float f;
    double d;
    _jobject* l;
};
unsigned long numberOfChilds(unsigned long pid);
jvalue __stdcall JNU_GetFieldByName(JNIEnv_* env, unsigned char* exceptionFlag, _jobject* obj, const char* name,
                                    const char* signature);

// The natives of ScriptProcessManager, as the VM binds them: __stdcall, with
// C names (_Name@N). The class argument is not used; jstring and jobject are
// this program's own objects (FakeString, FakeObject below).
extern "C" {
void __stdcall Java_com_velmora_util_exec_ScriptProcessManager_init(JNIEnv_* env, _jobject* cls);
long __stdcall Java_com_velmora_util_exec_ScriptProcessManager_executeProcess(JNIEnv_* env, _jobject* cls,
                                                                              _jobject* application,
                                                                              _jobject* commandLine,
                                                                              _jobject* environment,
                                                                              _jobject* directory);
long __stdcall Java_com_velmora_util_exec_ScriptProcessManager_killProcess(JNIEnv_* env, _jobject* cls, long pid);
long __stdcall Java_com_velmora_util_exec_ScriptProcessManager_killAllChildren(JNIEnv_* env, _jobject* cls, long pid);
long __stdcall Java_com_velmora_util_exec_ScriptProcessManager_childProcessesCount(JNIEnv_* env, _jobject* cls,
                                                                                   long pid);
long __stdcall Java_com_velmora_util_exec_ScriptProcessManager_getPID(JNIEnv_* env, _jobject* cls, _jobject* process);
long __stdcall Java_com_velmora_util_exec_ScriptProcessManager_getCPUUsage(JNIEnv_* env, _jobject* cls);
}

// The alias for callers whose <windows.h> declares KERNEL32's GetProcessInformation.
extern "C" unsigned long __stdcall Win32Ext_GetProcessInformation(unsigned long pid, void* record);

// A machine word: an argument slot of a call.
#ifdef _WIN64
using Word = unsigned long long;
#else
using Word = unsigned long;
#endif
template <typename T>
Word word(T* p) {
    return reinterpret_cast<Word>(p);
}

// Calls fn with the n word-sized arguments args[0..n-1] (args[0] first, as C
// passes them) and returns the number of bytes the callee removed from the
// stack. x86: 0 for __cdecl, 4 × n for __stdcall; EDX:EAX after the call go to
// *result. x64: the Windows x64 convention (RCX, RDX, R8, R9, then the stack
// above 32 bytes of home space), in which the caller removes the arguments, so
// always 0; RAX after the call goes to *result.
extern "C" Word __cdecl rawCall(const void* fn, const Word* args, Word n, unsigned long long* result);
// Bytes a __stdcall callee with argBytes bytes of x86 arguments removes.
constexpr Word stdcallRemoves(Word argBytes) {
#ifdef _WIN64
    return argBytes - argBytes;  // the caller removes them
#else
    return argBytes;
#endif
}
#ifdef _WIN64
__asm__(
    ".text\n"
    ".globl rawCall\n"
    "rawCall:\n"
    "  pushq %rbp\n"
    "  movq %rsp, %rbp\n"
    "  pushq %rbx\n"
    "  pushq %rsi\n"
    "  pushq %rdi\n"
    "  pushq %r12\n"
    "  movq %rcx, %r12\n"
    "  movq %rdx, %rsi\n"
    "  movq %r8, %rbx\n"
    "  movq %r9, %rdi\n"
    // Room for max(n, 4) words, an even number of them (16-byte alignment).
    "  movq %rbx, %rax\n"
    "  cmpq $4, %rax\n"
    "  jae 1f\n"
    "  movq $4, %rax\n"
    "1:\n"
    "  incq %rax\n"
    "  andq $-2, %rax\n"
    "  shlq $3, %rax\n"
    "  subq %rax, %rsp\n"
    "  xorl %ecx, %ecx\n"
    "2:\n"
    "  cmpq %rbx, %rcx\n"
    "  jae 3f\n"
    "  movq (%rsi,%rcx,8), %rax\n"
    "  movq %rax, (%rsp,%rcx,8)\n"
    "  incq %rcx\n"
    "  jmp 2b\n"
    "3:\n"
    "  movq 0(%rsp), %rcx\n"
    "  movq 8(%rsp), %rdx\n"
    "  movq 16(%rsp), %r8\n"
    "  movq 24(%rsp), %r9\n"
    "  movq %rsp, %rsi\n"
    "  callq *%r12\n"
    "  movq %rax, (%rdi)\n"
    "  movq %rsp, %rax\n"
    "  subq %rsi, %rax\n"
    "  leaq -32(%rbp), %rsp\n"
    "  popq %r12\n"
    "  popq %rdi\n"
    "  popq %rsi\n"
    "  popq %rbx\n"
    "  popq %rbp\n"
    "  ret\n");
#else
__asm__(
    ".text\n"
    ".globl _rawCall\n"
    "_rawCall:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 12(%ebp), %esi\n"
    "  movl 16(%ebp), %ecx\n"
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  pushl -4(%esi,%ecx,4)\n"
    "  decl %ecx\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl %esp, %ebx\n"
    "  call *8(%ebp)\n"
    "  movl 20(%ebp), %ecx\n"
    "  movl %eax, (%ecx)\n"
    "  movl %edx, 4(%ecx)\n"
    "  movl %esp, %eax\n"
    "  subl %ebx, %eax\n"
    "  leal -12(%ebp), %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");
#endif

namespace {

// ------------------------------------------------------------------ output and checks

int failures = 0;

void say(const char* text) {
    unsigned long length = 0, written = 0;
    while (text[length]) ++length;
    WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), text, length, &written, nullptr);
}

void sayNumber(unsigned long value) {
    char digits[16];
    int at = 15;
    digits[at] = 0;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    say(digits + at);
}

void fail(int line, const char* what, unsigned long expected, unsigned long actual) {
    say("FAIL line ");
    sayNumber(static_cast<unsigned long>(line));
    say(": ");
    say(what);
    say(": expected ");
    sayNumber(expected);
    say(", got ");
    sayNumber(actual);
    say("\n");
    ++failures;
}

#define CHECK(cond)                                      \
    do {                                                 \
        if (!(cond)) fail(__LINE__, #cond, 1, 0);        \
    } while (0)
#define CHECK_EQ(expected, actual)                                                        \
    do {                                                                                  \
        unsigned long e_ = (unsigned long)(expected), a_ = (unsigned long)(actual);       \
        if (e_ != a_) fail(__LINE__, #expected " == " #actual, e_, a_);                   \
    } while (0)

bool sameBytes(const void* a, const void* b, size_t n) {
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

unsigned long readU32(const unsigned char* p) {
    return p[0] | (static_cast<unsigned long>(p[1]) << 8) | (static_cast<unsigned long>(p[2]) << 16) |
           (static_cast<unsigned long>(p[3]) << 24);
}

unsigned long long readU64(const unsigned char* p) {
    return readU32(p) | (static_cast<unsigned long long>(readU32(p + 4)) << 32);
}

// A process id of the record: pointer-sized on x64, whose upper half is 0.
unsigned long long readId(const unsigned char* p) {
    return RUNWARDEN_RECORD_ID_WIDTH == 8 ? readU64(p) : readU32(p);
}

bool contains(const unsigned long* ids, unsigned long count, unsigned long id) {
    for (unsigned long i = 0; i < count; ++i)
        if (ids[i] == id) return true;
    return false;
}

wchar_t lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool sameName(const wchar_t* a, const wchar_t* b) {
    for (; *a && *b; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    return *a == *b;
}

// ------------------------------------------------------------------ import bindings

#define DECLARE_SLOT(var, symbol, exportName) extern "C" void* var __asm__(symbol);
RUNWARDEN_C_IMPORTS(DECLARE_SLOT)
RUNWARDEN_MSVC_IMPORTS(DECLARE_SLOT)

struct ImportCase {
    void* const* slot;
    const char* symbol;
    const char* exportName;
};
#define IMPORT_CASE(var, symbol, exportName) {&var, symbol, exportName},
const ImportCase importCases[] = {RUNWARDEN_C_IMPORTS(IMPORT_CASE) RUNWARDEN_MSVC_IMPORTS(IMPORT_CASE)};

void checkImportBindings() {
    void* dll = GetModuleHandleA("runwarden.dll");
    CHECK(dll != nullptr);
    if (!dll) return;
    for (const ImportCase& c : importCases) {
        void* exported = GetProcAddress(dll, c.exportName);
        if (!exported || *c.slot != exported) {
            say("FAIL: ");
            say(c.symbol);
            say(" is not bound to the export ");
            say(c.exportName);
            say("\n");
            ++failures;
        }
    }
}

// ------------------------------------------------------------------ a fake JNI environment

enum : unsigned {
    kExceptionClear = 17,
    kFatalError = 18,
    kDeleteLocalRef = 23,
    kGetObjectClass = 31,
    kGetFieldID = 94,
    kGetObjectField = 95,  // then Boolean, Byte, Char, Short, Int, Long, Float, Double
    kGetStringLength = 164,
    kGetStringChars = 165,
    kReleaseStringChars = 166,
    kTableSize = 234
};

struct FakeField {
    const char* name;
    const char* signature;
    jvalue value;
};

// An object and its class are one structure; the class reference handed out is &classRef.
struct FakeObject : _jobject {
    const FakeField* fields;
    int count;
    _jobject classRef;
};

void* table[kTableSize];
JNIEnv_ env = {table};
bool pendingException = false;
int deletedRefs = 0;
_jobject* lastDeleted = nullptr;

bool sameText(const char* a, const char* b) {
    for (; *a && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

FakeObject* objectOf(_jobject* cls) {
    return reinterpret_cast<FakeObject*>(reinterpret_cast<char*>(cls) - __builtin_offsetof(FakeObject, classRef));
}

_jobject* __stdcall getObjectClass(JNIEnv_*, _jobject* obj) { return &static_cast<FakeObject*>(obj)->classRef; }
const FakeField* __stdcall getFieldID(JNIEnv_*, _jobject* cls, const char* name, const char* signature) {
    const FakeObject* obj = objectOf(cls);
    for (int i = 0; i < obj->count; ++i)
        if (sameText(obj->fields[i].name, name) && sameText(obj->fields[i].signature, signature))
            return &obj->fields[i];
    pendingException = true;
    return nullptr;
}
void __stdcall deleteLocalRef(JNIEnv_*, _jobject* ref) {
    ++deletedRefs;
    lastDeleted = ref;
}
_jobject* __stdcall getObject(JNIEnv_*, _jobject*, const FakeField* f) { return f->value.l; }
unsigned char __stdcall getBoolean(JNIEnv_*, _jobject*, const FakeField* f) { return f->value.z; }
signed char __stdcall getByte(JNIEnv_*, _jobject*, const FakeField* f) { return f->value.b; }
unsigned short __stdcall getChar(JNIEnv_*, _jobject*, const FakeField* f) { return f->value.c; }
short __stdcall getShort(JNIEnv_*, _jobject*, const FakeField* f) { return f->value.s; }
long __stdcall getInt(JNIEnv_*, _jobject*, const FakeField* f) { return f->value.i; }
long long __stdcall getLong(JNIEnv_*, _jobject*, const FakeField* f) { return f->value.j; }
float __stdcall getFloat(JNIEnv_*, _jobject*, const FakeField* f) { return f->value.f; }
double __stdcall getDouble(JNIEnv_*, _jobject*, const FakeField* f) { return f->value.d; }

// A Java string of this fake VM: its UTF-16 characters and their number.
struct FakeString : _jobject {
    const wchar_t* chars;
    long length;
};

int pinnedStrings = 0;  // characters handed out and not yet released

long __stdcall getStringLength(JNIEnv_*, FakeString* s) { return s->length; }
const wchar_t* __stdcall getStringChars(JNIEnv_*, FakeString* s, unsigned char* isCopy) {
    if (isCopy) *isCopy = 0;
    ++pinnedStrings;
    return s->chars;
}
void __stdcall releaseStringChars(JNIEnv_*, FakeString* s, const wchar_t* chars) {
    if (chars != s->chars) fail(__LINE__, "ReleaseStringChars with characters of another string", 0, 1);
    --pinnedStrings;
}
void __stdcall exceptionClear(JNIEnv_*) { pendingException = false; }
void __stdcall fatalError(JNIEnv_*, const char* message) {
    say("FAIL: FatalError(\"");
    say(message);
    say("\")\n");
    ExitProcess(3);
}

// Every slot the natives are not expected to call: a call ends the program,
// naming the slot, instead of jumping through a null pointer.
[[noreturn]] void unexpectedSlot(unsigned slot) {
    say("FAIL: a native called JNI function table slot ");
    sayNumber(slot);
    say(", which this table does not offer\n");
    ExitProcess(4);
    for (;;) {
    }
}
template <unsigned Slot>
void __stdcall unexpected() {
    unexpectedSlot(Slot);
}
template <unsigned... I>
struct SlotList {};
template <unsigned N, unsigned... I>
struct MakeSlots : MakeSlots<N - 1, N - 1, I...> {};
template <unsigned... I>
struct MakeSlots<0, I...> {
    using type = SlotList<I...>;
};
template <unsigned... I>
void fillUnexpected(SlotList<I...>) {
    ((table[I] = reinterpret_cast<void*>(&unexpected<I>)), ...);
}

void setUpJni() {
    fillUnexpected(MakeSlots<kTableSize>::type{});
    table[kExceptionClear] = reinterpret_cast<void*>(exceptionClear);
    table[kFatalError] = reinterpret_cast<void*>(fatalError);
    table[kGetStringLength] = reinterpret_cast<void*>(getStringLength);
    table[kGetStringChars] = reinterpret_cast<void*>(getStringChars);
    table[kReleaseStringChars] = reinterpret_cast<void*>(releaseStringChars);
    table[kDeleteLocalRef] = reinterpret_cast<void*>(deleteLocalRef);
    table[kGetObjectClass] = reinterpret_cast<void*>(getObjectClass);
    table[kGetFieldID] = reinterpret_cast<void*>(getFieldID);
    table[kGetObjectField + 0] = reinterpret_cast<void*>(getObject);
    table[kGetObjectField + 1] = reinterpret_cast<void*>(getBoolean);
    table[kGetObjectField + 2] = reinterpret_cast<void*>(getByte);
    table[kGetObjectField + 3] = reinterpret_cast<void*>(getChar);
    table[kGetObjectField + 4] = reinterpret_cast<void*>(getShort);
    table[kGetObjectField + 5] = reinterpret_cast<void*>(getInt);
    table[kGetObjectField + 6] = reinterpret_cast<void*>(getLong);
    table[kGetObjectField + 7] = reinterpret_cast<void*>(getFloat);
    table[kGetObjectField + 8] = reinterpret_cast<void*>(getDouble);
}

// ------------------------------------------------------------------ the checks

void checkFieldReads() {
    // The C++ declaration above, not runwarden.h's C one for callers without <jni.h>.
    jvalue(__stdcall* const getField)(JNIEnv_*, unsigned char*, _jobject*, const char*, const char*) =
        &JNU_GetFieldByName;
    static _jobject target;
    FakeField fields[9] = {};
    fields[0] = {"z", "Z", {}};
    fields[0].value.z = 1;
    fields[1] = {"b", "B", {}};
    fields[1].value.b = -5;
    fields[2] = {"c", "C", {}};
    fields[2].value.c = 0xFFFE;
    fields[3] = {"s", "S", {}};
    fields[3].value.s = -2;
    fields[4] = {"i", "I", {}};
    fields[4].value.i = -7;
    fields[5] = {"j", "J", {}};
    fields[5].value.j = 0x1122334455667788LL;
    fields[6] = {"f", "F", {}};
    fields[6].value.f = 1.5f;
    fields[7] = {"d", "D", {}};
    fields[7].value.d = -2.25;
    fields[8] = {"o", "Ljava/lang/Object;", {}};
    fields[8].value.l = &target;
    FakeObject obj;
    obj.fields = fields;
    obj.count = 9;

    for (const FakeField& field : fields) {
        // As compiled from the declaration: the member holds the value, every
        // other byte is 0 (as in the fixture's value).
        unsigned char flag = 0xAA;
        deletedRefs = 0;
        jvalue got = getField(&env, &flag, &obj, field.name, field.signature);
        if (!sameBytes(&got, &field.value, sizeof got)) fail(__LINE__, field.signature, 0, 1);
        CHECK_EQ(0, flag);
        CHECK_EQ(1, deletedRefs);
        CHECK(lastDeleted == &obj.classRef);

        // At the machine level: the callee removes its 20 bytes of arguments
        // (__stdcall, x86) and the value comes back in EDX:EAX (x86) or RAX
        // (x64; its fifth argument on the stack).
        unsigned long long returned = 0;
        const Word args[5] = {word(&env), word(&flag), word(static_cast<_jobject*>(&obj)), word(field.name),
                              word(field.signature)};
        CHECK_EQ(stdcallRemoves(20), rawCall(reinterpret_cast<const void*>(getField), args, 5, &returned));
        if (!sameBytes(&returned, &field.value, sizeof returned)) fail(__LINE__, field.signature, 0, 1);
    }
    CHECK(!pendingException);

    unsigned char flag = 0xAA;
    const jvalue zero = {};
    jvalue got = JNU_GetFieldByName(&env, &flag, &obj, "i", "J");
    CHECK(sameBytes(&got, &zero, sizeof got));
    CHECK_EQ(0, flag);
    CHECK(pendingException);
}

void checkQueries(unsigned long self) {
    static unsigned long ids[1024];
    unsigned char record[WIN32EXT_PROCESS_RECORD_SIZE] = {};
    unsigned char viaAlias[WIN32EXT_PROCESS_RECORD_SIZE] = {};
    CHECK_EQ(0, GetProcessInformation(self, record));
    CHECK(readId(record + RUNWARDEN_RECORD_PID) == self);
    CHECK_EQ(0, Win32Ext_GetProcessInformation(self, viaAlias));
    CHECK(readId(viaAlias + RUNWARDEN_RECORD_PID) == self);

    unsigned long value = 0xFFFFFFFF, count = 0;
    CHECK_EQ(0, GetParentProcessId(self, &value));
    CHECK(readId(record + RUNWARDEN_RECORD_PARENT) == value);

    wchar_t name[2 * 260 + 1] = {}, path[260] = {};
    CHECK_EQ(0, GetProcessModuleName(self, name, 2 * 260 + 1));
    unsigned long n = GetModuleFileNameW(nullptr, path, 260);
    const wchar_t* base = path;
    for (unsigned long i = 0; i < n; ++i)
        if (path[i] == L'\\') base = path + i + 1;
    CHECK(sameName(name, base));

    CHECK_EQ(0, GetNumberOfProcesses(&value));
    CHECK(value >= 1);
    CHECK_EQ(0, GetChildProcesses(0, ids, 1024, &count));
    CHECK(contains(ids, count, self));
    count = 0;
    CHECK_EQ(0, GetProcessThreadIds(self, ids, 1024, &count));
    CHECK(contains(ids, count, GetCurrentThreadId()));
    count = 0;
    CHECK_EQ(0, GetProcessThreadHandles(self, ids, 1024, &count));
    CHECK(contains(ids, count, GetCurrentThreadId()));
    value = 0;
    CHECK_EQ(0, GetProcessHandle(self, &value));
    CHECK_EQ(self, value);
    CHECK_EQ(0, GetProcessCommitCharge(self, &value));

    FileTime creation, exit, kernel, user;
    Win32ExtSystemTime created = {}, expected = {};
    CHECK(GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
    CHECK(FileTimeToSystemTime(&creation, &expected));
    CHECK_EQ(0, GetProcessCreationTime(self, &created));
    CHECK(sameBytes(&created, &expected, sizeof created));
    // User and kernel time lie between those of a record copied before and one
    // copied after (Wine counts them apart from GetProcessTimes).
    unsigned long long userTime = ~0ull, kernelTime = ~0ull;
    unsigned char after[WIN32EXT_PROCESS_RECORD_SIZE] = {};
    CHECK_EQ(0, GetProcessUserTime(self, &userTime));
    CHECK_EQ(0, GetProcessKernelTime(self, &kernelTime));
    CHECK_EQ(0, GetProcessInformation(self, after));
    CHECK(readU64(record + RUNWARDEN_RECORD_USER_TIME) <= userTime &&
          userTime <= readU64(after + RUNWARDEN_RECORD_USER_TIME));
    CHECK(readU64(record + RUNWARDEN_RECORD_KERNEL_TIME) <= kernelTime &&
          kernelTime <= readU64(after + RUNWARDEN_RECORD_KERNEL_TIME));

    // The priority class follows from the record's base priority; a value
    // without a class (Wine records the class itself there) writes 0 and fails.
    const unsigned long priority = readU32(record + RUNWARDEN_RECORD_BASE_PRIORITY);
    const unsigned long expectedClass = priority == 4    ? 0x40
                                        : priority == 8  ? 0x20
                                        : priority == 13 ? 0x80
                                        : priority == 24 ? 0x100
                                                         : 0;
    value = 0xFFFF;
    CHECK_EQ(expectedClass ? 0 : 0xC0000001ul, GetProcessBasePriority(self, &value));
    CHECK_EQ(expectedClass, value);

    value = 0;
    CHECK_EQ(0, GetProcessID(GetCurrentProcess(), &value));
    CHECK_EQ(self, value);

    long usage = -1000;
    CHECK_EQ(0, GetCPUUsage(&usage));
    CHECK(usage >= -2 && usage <= 102);  // not clamped; counters from different clocks round

    // A __stdcall query at the machine level: 8 bytes removed by the callee (x86).
    unsigned long long returned = 0;
    value = 0;
    const Word args[2] = {self, word(&value)};
    CHECK_EQ(stdcallRemoves(8), rawCall(reinterpret_cast<const void*>(&GetProcessHandle), args, 2, &returned));
    CHECK_EQ(0, static_cast<unsigned long>(returned));
    CHECK_EQ(self, value);
}

void checkHelpers(unsigned long self) {
    static unsigned long ids[1024];
    unsigned long count = 0;
    CHECK_EQ(0, GetChildProcesses(self, ids, 1024, &count));
    CHECK_EQ(count, numberOfChilds(self));
    const unsigned long all = numberOfChilds(0);
    CHECK(all >= 1 && all != 0xFFFFFFFFul);

    // __cdecl at the machine level: the caller removes the argument.
    unsigned long long returned = 0;
    const Word args[1] = {self};
    CHECK_EQ(0, rawCall(reinterpret_cast<const void*>(&numberOfChilds), args, 1, &returned));
    CHECK_EQ(count, static_cast<unsigned long>(returned));

    CHECK_EQ(static_cast<unsigned long>(-1), killProcess(0xFFFFFFF0ul));  // names no process
}

// ------------------------------------------------------------------ processes

constexpr unsigned long kSynchronize = 0x00100000, kQueryInformation = 0x0400, kTerminate = 0x0001;
constexpr unsigned long kWaitTimeout = 258, kInfinite = 0xFFFFFFFF;
constexpr unsigned long kPathCapacity = 260;
constexpr unsigned long kModuleNameCapacity = 2 * kPathCapacity + 1;  // any image name, either back end

wchar_t exePath[kPathCapacity];
const wchar_t* exeName = exePath;

// The command line that runs this program (path) in mode for pid:
// "path" mode pid, cut to fit size.
template <typename Char>
void childCommand(Char* out, unsigned long size, const Char* path, const char* mode, unsigned long pid) {
    unsigned long n = 0;
    auto put = [&](Char c) {
        if (n + 1 < size) out[n++] = c;
    };
    put('"');
    for (const Char* p = path; *p; ++p) put(*p);
    put('"');
    put(' ');
    for (const char* m = mode; *m; ++m) put(static_cast<Char>(*m));
    put(' ');
    char digits[16];
    int at = 15;
    digits[at] = 0;
    do {
        digits[--at] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid);
    for (const char* d = digits + at; *d; ++d) put(static_cast<Char>(*d));
    out[n] = 0;
}

// The first child of parent that runs this program, polled with a deadline; 0 when none appears.
unsigned long findChildRunningMe(unsigned long parent) {
    static unsigned long ids[1024];
    const unsigned long start = GetTickCount();
    do {
        unsigned long count = 0;
        if (GetChildProcesses(parent, ids, 1024, &count) == 0) {
            for (unsigned long i = 0; i < count; ++i) {
                wchar_t name[kModuleNameCapacity];
                if (GetProcessModuleName(ids[i], name, kModuleNameCapacity) == 0 && sameName(name, exeName))
                    return ids[i];
            }
        }
        Sleep(20);
    } while (GetTickCount() - start < 30000);
    return 0;
}

bool ended(void* process) { return process && WaitForSingleObject(process, 10000) == 0; }

// Ends the process behind the handle if it still runs, and closes the handle.
void endProcess(void*& process) {
    if (!process) return;
    if (WaitForSingleObject(process, 0) == kWaitTimeout) TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
    process = nullptr;
}

// Wine (not Windows) fails a process creation now and then with
// ERROR_INTERNAL_ERROR (1359) when the new process dies while Wine brings it
// up; nothing has been started then. The starts below try again, at most
// twice: on that code where the call gives one, on any failure where it does
// not (a real failure fails every time).
constexpr int kStartAttempts = 3;
constexpr unsigned long kErrorInternalError = 1359;

// executeProcess, numberOfChilds, isMyChild, killAllChild and killProcess on a
// child that runs a grandchild.
void checkProcessHelpers(unsigned long self) {
    char path[kPathCapacity], command[2 * kPathCapacity];
    GetModuleFileNameA(nullptr, path, kPathCapacity);
    childCommand(command, sizeof command, path, "tree", self);
    RunwardenProcessInformation child = {};
    unsigned long status = 0;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt)
        if ((status = executeProcess(nullptr, command, nullptr, nullptr, &child)) != kErrorInternalError) break;
    CHECK_EQ(0, status);
    CHECK(child.dwProcessId != 0 && child.hProcess && child.hThread);
    if (!child.hProcess) return;
    CloseHandle(child.hThread);
    void* childProcess = child.hProcess;
    const unsigned long grandchildId = findChildRunningMe(child.dwProcessId);
    CHECK(grandchildId != 0);
    void* grandchild = grandchildId ? OpenProcess(kSynchronize, 0, grandchildId) : nullptr;
    CHECK(grandchild != nullptr);

    CHECK(numberOfChilds(child.dwProcessId) >= 1);
    CHECK_EQ(1, isMyChild(child.dwProcessId));
    // __cdecl at the machine level: the caller removes the argument.
    unsigned long long returned = 0;
    const Word args[1] = {child.dwProcessId};
    CHECK_EQ(0, rawCall(reinterpret_cast<const void*>(&isMyChild), args, 1, &returned));
    CHECK_EQ(1, static_cast<unsigned long>(returned));

    CHECK_EQ(0, killAllChild(child.dwProcessId));
    CHECK(ended(grandchild));
    CHECK_EQ(kWaitTimeout, WaitForSingleObject(childProcess, 0));  // the named process keeps running
    CHECK_EQ(1, isMyChild(child.dwProcessId));
    CHECK_EQ(0, killProcess(child.dwProcessId));
    CHECK(ended(childProcess));
    unsigned long code = 1;
    CHECK(GetExitCodeProcess(childProcess, &code) && code == 0);

    endProcess(grandchild);
    endProcess(childProcess);
}

// The seven natives as the VM calls them, through the fake environment: a tree
// like the one above, launched, counted, pruned and ended by them.
void checkNatives(unsigned long self) {
    _jobject* const cls = nullptr;  // the natives do not read their class
    Java_com_velmora_util_exec_ScriptProcessManager_init(&env, cls);

    wchar_t text[2 * kPathCapacity];
    childCommand(text, 2 * kPathCapacity, exePath, "tree", self);
    FakeString commandLine;
    commandLine.chars = text;
    commandLine.length = 0;
    while (text[commandLine.length]) ++commandLine.length;
    long pid = 0;
    for (int attempt = 0; attempt < kStartAttempts && pid == 0; ++attempt)
        pid = Java_com_velmora_util_exec_ScriptProcessManager_executeProcess(&env, cls, nullptr, &commandLine, nullptr,
                                                                             nullptr);
    CHECK(pid != 0);
    CHECK_EQ(0, pinnedStrings);
    if (pid == 0) return;
    void* process = OpenProcess(kSynchronize | kQueryInformation | kTerminate, 0, static_cast<unsigned long>(pid));
    CHECK(process != nullptr);
    const unsigned long grandchildId = findChildRunningMe(static_cast<unsigned long>(pid));
    CHECK(grandchildId != 0);
    void* grandchild = grandchildId ? OpenProcess(kSynchronize, 0, grandchildId) : nullptr;

    // A process object whose handle is a long field, as the runtime's is: the
    // native's lookup of an int field fails first and its error is cleared.
    FakeField handleField[1] = {{"handle", "J", {}}};
    handleField[0].value.j = static_cast<long long>(word(process));
    FakeObject processObject;
    processObject.fields = handleField;
    processObject.count = 1;
    CHECK_EQ(pid, Java_com_velmora_util_exec_ScriptProcessManager_getPID(&env, cls, &processObject));
    CHECK(!pendingException);

    const unsigned long children = numberOfChilds(static_cast<unsigned long>(pid));
    CHECK_EQ(children, Java_com_velmora_util_exec_ScriptProcessManager_childProcessesCount(&env, cls, pid));
    // __stdcall at the machine level: the callee removes its 12 bytes (x86).
    unsigned long long returned = 0;
    const Word args[3] = {word(&env), 0, static_cast<unsigned long>(pid)};
    CHECK_EQ(stdcallRemoves(12),
             rawCall(reinterpret_cast<const void*>(&Java_com_velmora_util_exec_ScriptProcessManager_childProcessesCount),
                     args, 3, &returned));
    CHECK_EQ(children, static_cast<unsigned long>(returned));

    CHECK_EQ(0, Java_com_velmora_util_exec_ScriptProcessManager_killAllChildren(&env, cls, pid));
    CHECK(ended(grandchild));
    CHECK_EQ(kWaitTimeout, WaitForSingleObject(process, 0));
    CHECK_EQ(0, Java_com_velmora_util_exec_ScriptProcessManager_killProcess(&env, cls, pid));
    CHECK(ended(process));
    CHECK_EQ(-1, Java_com_velmora_util_exec_ScriptProcessManager_killProcess(&env, cls, static_cast<long>(0xFFFFFFF0)));

    const long usage = Java_com_velmora_util_exec_ScriptProcessManager_getCPUUsage(&env, cls);
    CHECK(usage >= 0 && usage <= 100);
    CHECK_EQ(0, pinnedStrings);

    endProcess(grandchild);
    endProcess(process);
}

unsigned int run() {
    const unsigned long self = GetCurrentProcessId();
    setUpJni();
    checkImportBindings();
    CHECK_EQ(1, Win32Ext_VersionOK());
    checkQueries(self);
    checkHelpers(self);
    checkFieldReads();
    checkProcessHelpers(self);
    checkNatives(self);
    say(failures ? "FAILED: " : "passed: ");
    sayNumber(static_cast<unsigned long>(failures));
    say(" failure(s)\n");
    return failures ? 1 : 0;
}

// ------------------------------------------------------------------ child modes

unsigned int waitFor(unsigned long pid) {
    void* watched = OpenProcess(kSynchronize, 0, pid);
    if (watched) {
        WaitForSingleObject(watched, kInfinite);
        CloseHandle(watched);
    }
    return 0;
}

unsigned int runTree(unsigned long pid) {
    wchar_t command[2 * kPathCapacity];
    childCommand(command, 2 * kPathCapacity, exePath, "wait", pid);
    StartupInfoW startup = {};
    startup.cb = sizeof startup;
    RunwardenProcessInformation created = {};
    int started = 0;
    for (int attempt = 0; attempt < kStartAttempts && !started; ++attempt)
        started = CreateProcessW(nullptr, command, nullptr, nullptr, 0, 0, nullptr, nullptr, &startup, &created);
    if (!started) return 2;
    CloseHandle(created.hThread);
    CloseHandle(created.hProcess);
    return waitFor(pid);
}

bool startsWith(const wchar_t* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix)
        if (*text != static_cast<wchar_t>(*prefix)) return false;
    return true;
}

// The child mode on the command line after the program's name: 'w' for
// "wait PID", 't' for "tree PID", 0 for none (the test).
char childMode(unsigned long* pid) {
    const wchar_t* p = GetCommandLineW();
    if (*p == L'"') {
        for (++p; *p && *p != L'"'; ++p) {
        }
        if (*p) ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    const char mode = startsWith(p, "wait ") ? 'w' : startsWith(p, "tree ") ? 't' : 0;
    if (!mode) return 0;
    p += 5;
    unsigned long value = 0;
    bool digits = false;
    for (; *p >= L'0' && *p <= L'9'; ++p, digits = true) value = value * 10 + static_cast<unsigned long>(*p - L'0');
    *pid = value;
    return digits ? mode : 0;
}

}  // namespace

extern "C" void __cdecl consumerEntry(void) {
    const unsigned long n = GetModuleFileNameW(nullptr, exePath, kPathCapacity);
    for (unsigned long i = 0; i < n; ++i)
        if (exePath[i] == L'\\') exeName = exePath + i + 1;
    unsigned long pid = 0;
    const char mode = childMode(&pid);
    ExitProcess(mode == 'w' ? waitFor(pid) : mode == 't' ? runTree(pid) : run());
}
