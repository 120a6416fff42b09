// GetCPUUsage: two samples of the system's idle time and time of day, half a
// second apart, from the NT native service, each time of day bracketed by two
// readings of the performance counter, so that a step of the clock during the
// interval is told apart from time that passed.
#include "backend.h"
#include "cpu_usage.h"
#include "ntlayout.h"

namespace rw {

namespace {

constexpr DWORD kIntervalMs = 500;
// Passes beyond the two that one usage needs, for samples that must be taken
// again (an idle time of 0 in the earlier sample, or an interval that cannot be
// measured: the clock stood still, went back, or moved otherwise than the
// performance counter). Bounded, so that a service that always answers so
// cannot hold the caller forever: at most 6 passes and 5 waits, 2.5 s.
constexpr int kMaxExtraPasses = 4;

enum class Query { Answered, Empty, Failed };

// One query into a fixed buffer; Empty when the service wrote nothing.
Query query(ULONG infoClass, void* buffer, ULONG size, ULONG* status) {
    ULONG returned = 0;
    *status = static_cast<ULONG>(nativeServices.querySystemInformation(infoClass, buffer, size, &returned));
    if (*status != 0) return Query::Failed;
    return returned == 0 ? Query::Empty : Query::Answered;
}

// A 64-bit count of an answer, as the signed value it is.
LONGLONG count64(const BYTE* answer, ULONG size, NtField f) {
    return static_cast<LONGLONG>(readField(answer, size, f));
}

}  // namespace

}  // namespace rw

using namespace rw;

extern "C" ULONG WINAPI GetCPUUsage(LONG* usage) {
    if (backendMode != kBackendNative) {
        if (usage) *usage = 0;
        return kNoBackend;
    }
    if (!usage) return kStatusInvalidParameter;

    BYTE basic[kLayout.basicSize] = {};
    BYTE timeOfDay[kLayout.timeOfDaySize] = {};
    BYTE performance[kLayout.performanceSize] = {};
    ULONG status = 0;
    Query q = query(kSystemBasicInformation, basic, sizeof basic, &status);
    if (q != Query::Answered) return status;  // a failure, or 0 with nothing written
    const unsigned processors = readLow32(basic, sizeof basic, kLayout.processors);

    // Without a performance counter (before Windows XP, hardware without one
    // makes QueryPerformanceFrequency fail) the interval is checked by its own
    // sanity limits alone.
    LARGE_INTEGER frequency;
    const bool counter = QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0;

    CpuSample previous = {0, 0};
    CounterBracket previousCounter = {0, 0};
    for (int pass = 0; pass <= kMaxExtraPasses + 1; ++pass) {
        LARGE_INTEGER before = {}, after = {};
        if (counter) QueryPerformanceCounter(&before);
        q = query(kSystemTimeOfDayInformation, timeOfDay, sizeof timeOfDay, &status);
        if (counter) QueryPerformanceCounter(&after);
        if (q != Query::Answered) return status;
        q = query(kSystemPerformanceInformation, performance, sizeof performance, &status);
        if (q != Query::Answered) return status;
        const CpuSample now = {count64(performance, sizeof performance, kLayout.idleTime),
                               count64(timeOfDay, sizeof timeOfDay, kLayout.currentTime)};
        const CounterBracket nowCounter = {before.QuadPart, after.QuadPart};
        if (previous.idle != 0) {
            LONG value = 0;
            CpuVerdict verdict = computeCpuUsage(previous, now, processors, &value);
            if (verdict == CpuVerdict::Value && counter &&
                !clockAgreesWithCounter(previous, now, previousCounter, nowCounter, frequency.QuadPart)) {
                verdict = CpuVerdict::Resample;  // the clock was set during the interval
            }
            switch (verdict) {
                case CpuVerdict::Value: *usage = value; return kStatusSuccess;
                case CpuVerdict::Invalid: return kStatusUnsuccessful;
                case CpuVerdict::Resample: break;
            }
        }
        previous = now;
        previousCounter = nowCounter;
        if (pass <= kMaxExtraPasses) Sleep(kIntervalMs);
    }
    return kStatusUnsuccessful;
}
