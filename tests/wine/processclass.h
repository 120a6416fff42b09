// The Java runtime's ways of starting a process, for the Wine tests that call
// createProcessIn, played in a JNI test host: the process class of old runtimes
// (java/lang/Win32Process) and Runtime.exec of today's; and the current
// directory as the platform reports it.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "jnihost.h"
#include "wineutil.h"

namespace wineutil {

constexpr char kProcessClass[] = "java/lang/Win32Process";
constexpr char kProcessConstructor[] = "([Ljava/lang/String;[Ljava/lang/String;)V";

// The process a runtime's class starts: the command as a raw CreateProcessW
// with no directory argument (so the process starts in the current directory
// of the moment), the environment array, when given, as its block in the
// array's order. A process that cannot be started raises IOException in host
// and gives an empty Child.
inline Child startFromArrays(jnihost::JniHost& host, jobjectArray commandArray, jobjectArray environmentArray) {
    std::vector<std::wstring> command;
    for (jobject e : host.elements(commandArray)) {
        const std::u16string t = host.text(static_cast<jstring>(e));
        command.emplace_back(t.begin(), t.end());
    }
    std::wstring block;
    StartOptions options;
    if (environmentArray) {
        for (jobject e : host.elements(environmentArray)) {
            const std::u16string t = host.text(static_cast<jstring>(e));
            block.append(t.begin(), t.end());
            block += L'\0';
        }
        if (block.empty()) block += L'\0';
        block += L'\0';
        options.environment = block.c_str();
    }
    Child child = startChild(commandLine(command), options);
    if (!child.started()) {
        const std::string message = "Cannot run program: CreateProcess error=" + std::to_string(child.error());
        host.throwNew("java/io/IOException", message.c_str());
    }
    return child;
}

// Defines java/lang/Win32Process in host: its (String[], String[]) constructor
// starts the process as the runtime's own does (see startFromArrays) and stores
// the process handle in the long field "handle". Every child is kept in
// started, which ends each by id when cleared; onStart, if set, sees each new
// child's id.
inline void definePlatformProcessClass(jnihost::JniHost& host, std::vector<Child>& started,
                                       std::function<void(DWORD)> onStart = nullptr) {
    jnihost::JniHost* h = &host;
    host.defineClass(kProcessClass, {{"handle", "J"}});
    host.defineConstructor(kProcessClass, kProcessConstructor,
                           [h, &started, onStart](jobject self, const std::vector<jvalue>& args) {
                               Child child = startFromArrays(*h, static_cast<jobjectArray>(args.at(0).l),
                                                             static_cast<jobjectArray>(args.at(1).l));
                               if (!child.started()) return;
                               if (onStart) onStart(child.pid());
                               jvalue handle;
                               handle.j = static_cast<jlong>(reinterpret_cast<ULONG_PTR>(child.handle()));
                               h->setField(self, "handle", handle);
                               started.push_back(std::move(child));
                           });
}

// A runtime of today, without java/lang/Win32Process: defines java/lang/Runtime
// in host, whose static getRuntime() gives the one Runtime object and whose
// exec(String[], String[]) starts the process (see startFromArrays) and gives a
// java/lang/ProcessImpl (a java/lang/Process) holding the process handle in
// its long field "handle". Children are kept in started, as above.
inline void definePlatformRuntime(jnihost::JniHost& host, std::vector<Child>& started) {
    jnihost::JniHost* h = &host;
    host.setSuperclass("java/lang/ProcessImpl", "java/lang/Process");
    host.defineClass("java/lang/ProcessImpl", {{"handle", "J"}});
    jobject runtime = host.newObject("java/lang/Runtime");
    host.defineStaticMethod("java/lang/Runtime", "getRuntime", "()Ljava/lang/Runtime;",
                            [runtime](jobject, const std::vector<jvalue>&) { return runtime; });
    host.defineMethod("java/lang/Runtime", "exec", "([Ljava/lang/String;[Ljava/lang/String;)Ljava/lang/Process;",
                      [h, &started](jobject, const std::vector<jvalue>& args) -> jobject {
                          Child child = startFromArrays(*h, static_cast<jobjectArray>(args.at(0).l),
                                                        static_cast<jobjectArray>(args.at(1).l));
                          if (!child.started()) return nullptr;
                          jobject process = h->newObject("java/lang/ProcessImpl");
                          jvalue handle;
                          handle.j = static_cast<jlong>(reinterpret_cast<ULONG_PTR>(child.handle()));
                          h->setField(process, "handle", handle);
                          started.push_back(std::move(child));
                          return process;
                      });
}

// The current directory, whole, however long; empty when it cannot be read.
inline std::wstring currentDirectory() {
    const DWORD needed = GetCurrentDirectoryW(0, nullptr);
    std::wstring dir(needed, L'\0');
    const DWORD n = needed ? GetCurrentDirectoryW(needed, &dir[0]) : 0;
    dir.resize(n < needed ? n : 0);
    return dir;
}

// The platform's own spelling of dir once made current from cwd; the current
// directory is left as it was.
inline std::wstring asCurrentFrom(const std::wstring& cwd, const std::wstring& dir) {
    const std::wstring saved = currentDirectory();
    std::wstring out;
    if (SetCurrentDirectoryW(cwd.c_str()) && SetCurrentDirectoryW(dir.c_str())) out = currentDirectory();
    SetCurrentDirectoryW(saved.c_str());
    return out;
}

}  // namespace wineutil
