#include "cpu_usage.h"

namespace rw {

namespace {

// The signed 64-bit count as a double, from its two halves.
double toDouble(LONGLONG v) {
    // The high half keeps its sign as a LONG, so a count of -1 (all bits set) gives -1 *
    // 4294967296 + 4294967295 = -1.
    const ULONGLONG u = static_cast<ULONGLONG>(v);
    const LONG high = static_cast<LONG>(u >> 32);
    const ULONG low = static_cast<ULONG>(u & 0xFFFFFFFFu);
    return static_cast<double>(high) * 4294967296.0 + static_cast<double>(low);
}

}  // namespace

CpuVerdict computeCpuUsage(const CpuSample& previous, const CpuSample& now, unsigned processors, LONG* usage) {
    if (processors == 0) return CpuVerdict::Invalid;
    const double idleDelta = toDouble(now.idle) - toDouble(previous.idle);
    const double timeDelta = toDouble(now.time) - toDouble(previous.time);
    if (!(timeDelta > 0.0) || timeDelta > static_cast<double>(kMaxInterval) || idleDelta < 0.0) {
        return CpuVerdict::Resample;
    }
    // With an idle delta of 4,000,000 over a time delta of 5,000,000 on 2 processors, the idle
    // share is 40, so x is 60.5, which truncates to 60. The clamp at 100.5 truncates to 100.
    double x = 100.0 - ((idleDelta / timeDelta) * 100.0 / static_cast<double>(processors)) + 0.5;
    if (x < 0.0) x = 0.0;
    if (x > 100.5) x = 100.5;
    *usage = static_cast<LONG>(static_cast<LONGLONG>(x));
    return CpuVerdict::Value;
}

bool clockAgreesWithCounter(const CpuSample& previous, const CpuSample& now, const CounterBracket& previousCounter,
                            const CounterBracket& nowCounter, LONGLONG frequency) {
    if (frequency <= 0) return false;
    const double perUnit = static_cast<double>(frequency) / 1e7;  // counts per 100 ns
    const double shortest = (toDouble(nowCounter.before) - toDouble(previousCounter.after)) / perUnit;
    const double longest = (toDouble(nowCounter.after) - toDouble(previousCounter.before)) / perUnit;
    const double elapsed = toDouble(now.time) - toDouble(previous.time);
    const double tolerance = static_cast<double>(kClockTolerance);
    return elapsed >= shortest - tolerance && elapsed <= longest + tolerance;
}

}  // namespace rw
