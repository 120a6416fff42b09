// The CPU usage arithmetic, and the sampler against scripted NT answers.
#include <gtest/gtest.h>
#include "jninatives.h"
#include "freshrunwarden.h"
#include "ntrecords.h"
#include <jni.h>
#include <standin/control.h>
#include <string.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "runwarden/procinfo/backend.h"
#include "runwarden/procinfo/cpu_usage.h"


namespace {

using rw::CpuVerdict;

constexpr LONGLONG kHalfSecond = 5000000;  // 100 ns units
constexpr LONG kMarkUsage = -12345;

TEST(CpuUsage, Arithmetic) {
    struct Case {
        const char* name;
        rw::CpuSample previous, now;
        unsigned processors;
        CpuVerdict verdict;
        LONG usage;  // written only with Value
    };
    const LONGLONG t = 132593079670890000LL;
    const LONGLONG big = 0x7000000000000000LL;
    const Case cases[] = {
        {"fully busy", {1000, t}, {1000, t + kHalfSecond}, 1, CpuVerdict::Value, 100},
        {"fully idle", {1000, t}, {1000 + kHalfSecond, t + kHalfSecond}, 1, CpuVerdict::Value, 0},
        {"fully idle, 4 processors", {1000, t}, {1000 + 4 * kHalfSecond, t + kHalfSecond}, 4, CpuVerdict::Value, 0},
        {"two processors, one idle", {1000, t}, {1000 + kHalfSecond, t + kHalfSecond}, 2, CpuVerdict::Value, 50},
        {"idle share 62.5 rounds up", {0x100, t}, {0x100 + 3125000, t + kHalfSecond}, 1, CpuVerdict::Value, 38},
        {"idle share 62.6", {0x100, t}, {0x100 + 3130000, t + kHalfSecond}, 1, CpuVerdict::Value, 37},
        {"idle share 62.5 on 4 processors", {0x100, t}, {0x100 + 12500000, t + kHalfSecond}, 4, CpuVerdict::Value,
         38},
        {"counts beyond 2^62", {big, big}, {big + kHalfSecond / 2, big + kHalfSecond}, 1, CpuVerdict::Value, 50},
        {"negative counts", {-2 * kHalfSecond, -4 * kHalfSecond}, {-kHalfSecond, -2 * kHalfSecond}, 2,
         CpuVerdict::Value, 75},
        {"interval of exactly a minute", {1000, t}, {1000, t + rw::kMaxInterval}, 1, CpuVerdict::Value, 100},

        // Idle counters a little ahead of the clock on an idle machine: never negative.
        {"idle delta 1.5 % above", {1000, t}, {1000 + 5075000, t + kHalfSecond}, 1, CpuVerdict::Value, 0},
        {"idle delta far above", {1000, t}, {1000 + 100 * kHalfSecond, t + kHalfSecond}, 2, CpuVerdict::Value, 0},

        {"no processors", {1000, t}, {1000, t + kHalfSecond}, 0, CpuVerdict::Invalid, 0},
        {"clock did not move", {1000, t}, {1000, t}, 1, CpuVerdict::Resample, 0},
        {"clock set back", {1000, t}, {1000, t - 100 * kHalfSecond}, 1, CpuVerdict::Resample, 0},
        {"clock set forward", {1000, t}, {1000, t + rw::kMaxInterval + 1000}, 1, CpuVerdict::Resample, 0},
        {"idle counter backwards", {1000, t}, {999, t + kHalfSecond}, 1, CpuVerdict::Resample, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LONG usage = kMarkUsage;
        EXPECT_EQ(c.verdict, rw::computeCpuUsage(c.previous, c.now, c.processors, &usage));
        EXPECT_EQ(c.verdict == CpuVerdict::Value ? c.usage : kMarkUsage, usage);
    }
}

// The time of day's interval against the counter's range for it, widened by
// the tolerance on each side. Counter at 10 MHz: one count is 100 ns, the unit
// of the time of day.
TEST(CpuUsage, ClockAgreesWithCounter) {
    struct Case {
        const char* name;
        LONGLONG elapsed;                      // time of day, 100 ns units
        rw::CounterBracket previous, now;      // counter readings
        LONGLONG frequency;
        bool agrees;
    };
    const LONGLONG tol = rw::kClockTolerance;
    const rw::CounterBracket at0 = {1000, 1000};
    const rw::CounterBracket atHalf = {1000 + kHalfSecond, 1000 + kHalfSecond};
    const rw::CounterBracket wide = {1000 + kHalfSecond, 1000 + kHalfSecond + 2000000};  // 0.2 s lost in one bracket
    const Case cases[] = {
        {"same interval", kHalfSecond, at0, atHalf, 10000000, true},
        {"just above, within the tolerance", kHalfSecond + tol, at0, atHalf, 10000000, true},
        {"just above the tolerance", kHalfSecond + tol + 1, at0, atHalf, 10000000, false},
        {"just below, within the tolerance", kHalfSecond - tol, at0, atHalf, 10000000, true},
        {"just below the tolerance", kHalfSecond - tol - 1, at0, atHalf, 10000000, false},
        {"within a widened bracket", kHalfSecond + 2000000 + tol, at0, wide, 10000000, true},
        {"beyond a widened bracket", kHalfSecond + 2000000 + tol + 1, at0, wide, 10000000, false},
        {"set back", -kHalfSecond, at0, atHalf, 10000000, false},
        {"another frequency", kHalfSecond, {0, 0}, {1789772, 1789772}, 3579545, true},
        {"another frequency, clock 0.25 s ahead", kHalfSecond + 2500000, {0, 0}, {1789772, 1789772}, 3579545, false},
        {"counts beyond 2^62", kHalfSecond, {0x7000000000000000LL, 0x7000000000000000LL},
         {0x7000000000000000LL + kHalfSecond, 0x7000000000000000LL + kHalfSecond}, 10000000, true},
        {"no frequency", kHalfSecond, at0, atHalf, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const rw::CpuSample previous = {1000, 1000}, now = {2000, 1000 + c.elapsed};
        EXPECT_EQ(c.agrees, rw::clockAgreesWithCounter(previous, now, c.previous, c.now, c.frequency));
    }
}

// --- GetCPUUsage ---

standin::NtAnswer answer(size_t size, size_t at, LONGLONG value) {
    standin::NtAnswer a;
    a.bytes.assign(size, 0);
    memcpy(&a.bytes[at], &value, 8);
    return a;
}
// Class 0 of the build's width. On 64-bit its byte 40, where 32-bit Windows
// keeps the count, holds another field: a decoy there shows a read at the
// wrong offset.
standin::NtAnswer basic(unsigned processors) {
    standin::NtAnswer a;
    a.bytes.assign(ntrecords::kOwn.basicSize, 0);
    const size_t other = ntrecords::kWide ? ntrecords::x86().processors : ntrecords::x64().processors;
    if (other < a.bytes.size()) a.bytes[other] = 0x7F;
    a.bytes[ntrecords::kOwn.processors] = static_cast<unsigned char>(processors);
    return a;
}
standin::NtAnswer timeOfDay(LONGLONG t) { return answer(32, 8, t); }
standin::NtAnswer performance(LONGLONG idle) { return answer(312, 0, idle); }

const LONGLONG kT0 = 132593079670890000LL;
const LONGLONG kIdle0 = 880000000000LL;

// Scripts the samples (time of day, idle time) of successive passes.
void scriptSamples(const std::vector<std::pair<LONGLONG, LONGLONG>>& samples) {
    for (const auto& s : samples) {
        standin::scriptNt(3, timeOfDay(s.first));
        standin::scriptNt(2, performance(s.second));
    }
}

std::vector<std::pair<ULONG, ULONG>> calls() {
    std::vector<std::pair<ULONG, ULONG>> out;
    for (const standin::NtCall& c : standin::ntCalls()) out.emplace_back(c.infoClass, c.length);
    return out;
}

class Sampler : public ::testing::Test {
protected:
    void SetUp() override {
        freshRunwarden();
        ASSERT_EQ(1u, Win32Ext_VersionOK());
    }
};

// Rows of a table name themselves.
template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

TEST_F(Sampler, TwoSamplesHalfASecondApart) {
    standin::scriptNt(0, basic(2));
    scriptSamples({{kT0, kIdle0}, {kT0 + kHalfSecond, kIdle0 + kHalfSecond}});
    LONG usage = kMarkUsage;
    ASSERT_EQ(0u, GetCPUUsage(&usage));
    EXPECT_EQ(50, usage);
    const ULONG basicSize = static_cast<ULONG>(ntrecords::kOwn.basicSize);
    const std::vector<std::pair<ULONG, ULONG>> expected = {{0, basicSize}, {3, 32}, {2, 312}, {3, 32}, {2, 312}};
    EXPECT_EQ(expected, calls());
    EXPECT_EQ(1u, standin::sleeps());
    EXPECT_EQ(500u, standin::sleptMilliseconds());
}

TEST_F(Sampler, FirstIdleSampleOfZeroIsTakenAgain) {
    standin::scriptNt(0, basic(1));
    scriptSamples({{kT0, 0}, {kT0 + kHalfSecond, kIdle0}, {kT0 + 2 * kHalfSecond, kIdle0 + kHalfSecond / 4}});
    LONG usage = kMarkUsage;
    ASSERT_EQ(0u, GetCPUUsage(&usage));
    EXPECT_EQ(75, usage) << "from the second and third samples";
    EXPECT_EQ(2u, standin::sleeps());
    EXPECT_EQ(7u, standin::ntCalls().size());
}

// The five queries in order; a failure of any is returned unchanged, and a
// success that wrote nothing ends the call with 0. The usage is not written.
struct QueryFault {
    int failing;  // index of the query: basic, time of day, performance, time of day, performance
    bool empty;   // a success that wrote nothing, else a failure status
    friend void PrintTo(const QueryFault& row, std::ostream* os) {
        *os << "query " << row.failing << (row.empty ? " answers nothing" : " fails");
    }
};

std::string queryFaultName(const ::testing::TestParamInfo<QueryFault>& info) {
    static const char* const kQueries[] = {"Basic", "FirstTimeOfDay", "FirstPerformance", "SecondTimeOfDay",
                                           "SecondPerformance"};
    return std::string(kQueries[info.param.failing]) + (info.param.empty ? "AnswersNothing" : "Fails");
}

std::vector<QueryFault> queryFaults() {
    std::vector<QueryFault> out;
    for (int failing = 0; failing < 5; ++failing) {
        for (bool empty : {false, true}) out.push_back({failing, empty});
    }
    return out;
}

class SamplerQueryFault : public Sampler, public ::testing::WithParamInterface<QueryFault> {};

INSTANTIATE_TEST_SUITE_P(Rows, SamplerQueryFault, ::testing::ValuesIn(queryFaults()), queryFaultName);

TEST_P(SamplerQueryFault, EachQueryFailingOrAnsweringNothing) {
    const int failing = GetParam().failing;
    const bool empty = GetParam().empty;
    const ULONG classes[] = {0, 3, 2, 3, 2};
    std::vector<standin::NtAnswer> answers = {basic(2), timeOfDay(kT0), performance(kIdle0),
                                              timeOfDay(kT0 + kHalfSecond), performance(kIdle0 + kHalfSecond)};
    const ULONG status = 0xC0000100 + failing;
    if (empty) {
        answers[failing].reportedLength = 0;
    } else {
        answers[failing].status = static_cast<NTSTATUS>(status);
    }
    for (int i = 0; i < 5; ++i) standin::scriptNt(classes[i], answers[i]);
    LONG usage = kMarkUsage;
    EXPECT_EQ(empty ? 0u : status, GetCPUUsage(&usage));
    EXPECT_EQ(kMarkUsage, usage);
    EXPECT_EQ(static_cast<size_t>(failing) + 1, standin::ntCalls().size());
    EXPECT_EQ(failing >= 3 ? 1u : 0u, standin::sleeps()) << "a failure in the first pass does not wait";
}

TEST_F(Sampler, NoNativeBackEnd) {
    for (LONG mode : {rw::kBackendNone, rw::kBackendToolhelp}) {
        SCOPED_TRACE(mode);
        rw::backendMode = mode;
        LONG usage = kMarkUsage;
        EXPECT_EQ(1151u, GetCPUUsage(&usage));
        EXPECT_EQ(0, usage);
        EXPECT_EQ(1151u, GetCPUUsage(nullptr));
        EXPECT_EQ(-1, Java_com_velmora_util_exec_ScriptProcessManager_getCPUUsage(nullptr, nullptr));
    }
    EXPECT_TRUE(standin::ntCalls().empty());
    EXPECT_EQ(0u, standin::sleeps());
}

TEST_F(Sampler, NullPointer) {
    EXPECT_EQ(0xC000000Du, GetCPUUsage(nullptr));
    EXPECT_TRUE(standin::ntCalls().empty());
}

// A second sample that cannot measure the interval starts a new one.
struct BadInterval {
    const char* name;
    std::pair<LONGLONG, LONGLONG> bad;  // time of day, idle time
    friend void PrintTo(const BadInterval& row, std::ostream* os) { *os << row.name; }
};

const BadInterval kBadIntervals[] = {
    {"ClockSetBack", {kT0 - 20 * kHalfSecond, kIdle0 + kHalfSecond}},
    {"ClockSetForward", {kT0 + rw::kMaxInterval + 1000, kIdle0 + kHalfSecond}},
    {"ClockStandsStill", {kT0, kIdle0 + kHalfSecond}},
    {"IdleCounterBackwards", {kT0 + kHalfSecond, kIdle0 - 1}},
};

class SamplerBadInterval : public Sampler, public ::testing::WithParamInterface<BadInterval> {};

INSTANTIATE_TEST_SUITE_P(Rows, SamplerBadInterval, ::testing::ValuesIn(kBadIntervals), rowName<BadInterval>);

TEST_P(SamplerBadInterval, BadIntervalIsSampledAgain) {
    const BadInterval& c = GetParam();
    standin::scriptNt(0, basic(2));
    scriptSamples({{kT0, kIdle0}, c.bad, {c.bad.first + kHalfSecond, c.bad.second + kHalfSecond / 2}});
    LONG usage = kMarkUsage;
    ASSERT_EQ(0u, GetCPUUsage(&usage));
    EXPECT_EQ(75, usage) << "from the bad sample and the next";
    EXPECT_EQ(2u, standin::sleeps());
}

// A service that never gives a usable pair cannot hold the caller forever.
struct EndlessBadPasses {
    const char* name;
    LONGLONG timeStep, idleStep, idleStart;
    friend void PrintTo(const EndlessBadPasses& row, std::ostream* os) { *os << row.name; }
};

const EndlessBadPasses kEndlessBadPasses[] = {
    {"ClockAlwaysSetBack", -kHalfSecond, kHalfSecond, kIdle0},
    {"IdleTimeAlwaysZero", kHalfSecond, 0, 0},
    {"ClockSetForwardASecondInEveryInterval", kHalfSecond + 10000000, kHalfSecond, kIdle0},
};

class SamplerEndlessBadPasses : public Sampler, public ::testing::WithParamInterface<EndlessBadPasses> {};

INSTANTIATE_TEST_SUITE_P(Rows, SamplerEndlessBadPasses, ::testing::ValuesIn(kEndlessBadPasses),
                         rowName<EndlessBadPasses>);

// The bound, exactly: six pairs of samples at most (the two of a usage and four
// more), so five waits of half a second, 2.5 s of blocking at worst.
TEST_P(SamplerEndlessBadPasses, GivesUpAfterTooManyBadPasses) {
    const EndlessBadPasses& c = GetParam();
    standin::scriptNt(0, basic(2));
    for (int i = 0; i < 100; ++i) scriptSamples({{kT0 + i * c.timeStep, c.idleStart + i * c.idleStep}});
    LONG usage = kMarkUsage;
    EXPECT_EQ(0xC0000001u, GetCPUUsage(&usage));
    EXPECT_EQ(kMarkUsage, usage);
    EXPECT_EQ(5u, standin::sleeps());
    EXPECT_EQ(2500u, standin::sleptMilliseconds());
    EXPECT_EQ(1u + 2u * 6u, standin::ntCalls().size());
}

// The clock stepped during the interval: its time of day moved `step` more
// than the counter did, so the first pair does not measure the interval and a
// fresh one does. The idle time moves by one processor's share of the first
// interval (50 % on two processors) and by half of that in the next (75 %),
// so the value tells which pair gave it. A counter that lost time between its
// readings and the query widens what agrees; without a counter only the sanity
// limits apply, and a step is measured as it comes.
struct ClockStep {
    const char* name;
    LONGLONG step;         // the time of day's step during the first interval, 100 ns units
    LONGLONG counterStep;  // counts the counter gains at each reading
    LONGLONG frequency;    // 0: no counter
    LONGLONG lostLater;    // how much longer than the sleep the second interval's time of day moves
    LONG usage;
    unsigned sleeps;
    friend void PrintTo(const ClockStep& row, std::ostream* os) { *os << row.name; }
};

constexpr LONGLONG kFrequency = 3579545;
constexpr LONGLONG kMs = 10000;  // 100 ns units

const ClockStep kClockSteps[] = {
    {"NoStep", 0, 0, kFrequency, 0, 50, 1},
    {"Forward20msWithinTheTolerance", 20 * kMs, 0, kFrequency, 0, 52, 1},
    {"Forward250ms", 250 * kMs, 0, kFrequency, 0, 75, 2},
    {"Forward1s", 1000 * kMs, 0, kFrequency, 0, 75, 2},
    {"Forward5s", 5000 * kMs, 0, kFrequency, 0, 75, 2},
    {"Forward59s", 59000 * kMs, 0, kFrequency, 0, 75, 2},
    {"Forward61s", 61000 * kMs, 0, kFrequency, 0, 75, 2},
    {"Back250ms", -250 * kMs, 0, kFrequency, 0, 75, 2},
    // 100 ms lost at each of the four readings of an interval: the counter saw
    // between 600 and 800 ms of it, so a time of day 200 or 340 ms ahead of the
    // sleep is time that passed, and 360 ms is not (the next interval, 200 ms
    // ahead, is measured: 0.25 s idle of 0.7 s on two processors).
    {"LostTimeWidensWhatAgrees", 200 * kMs, kFrequency / 10, kFrequency, 200 * kMs, 64, 1},
    {"LostTimeUpToTheTolerance", 340 * kMs, kFrequency / 10, kFrequency, 200 * kMs, 70, 1},
    {"LostTimeBeyondTheTolerance", 360 * kMs, kFrequency / 10, kFrequency, 200 * kMs, 82, 2},
    {"NoCounterMeasuresTheStep", 250 * kMs, 0, 0, 0, 67, 1},
    {"NoCounterStillResamplesPastAMinute", 61000 * kMs, 0, 0, 0, 75, 2},
};

class SamplerClockStep : public Sampler, public ::testing::WithParamInterface<ClockStep> {};

INSTANTIATE_TEST_SUITE_P(Rows, SamplerClockStep, ::testing::ValuesIn(kClockSteps), rowName<ClockStep>);

TEST_P(SamplerClockStep, AStepOfTheClockIsSampledAgain) {
    const ClockStep& c = GetParam();
    standin::setCounterFrequency(c.frequency);
    standin::setCounterStep(c.counterStep);
    standin::scriptNt(0, basic(2));
    scriptSamples({{kT0, kIdle0},
                   {kT0 + kHalfSecond + c.step, kIdle0 + kHalfSecond},
                   {kT0 + 2 * kHalfSecond + c.step + c.lostLater, kIdle0 + kHalfSecond + kHalfSecond / 2}});
    LONG usage = kMarkUsage;
    ASSERT_EQ(0u, GetCPUUsage(&usage));
    EXPECT_EQ(c.usage, usage);
    EXPECT_EQ(c.sleeps, standin::sleeps());
}

TEST_F(Sampler, NoProcessors) {
    standin::scriptNt(0, basic(0));
    scriptSamples({{kT0, kIdle0}, {kT0 + kHalfSecond, kIdle0}});
    LONG usage = kMarkUsage;
    EXPECT_EQ(0xC0000001u, GetCPUUsage(&usage));
    EXPECT_EQ(kMarkUsage, usage);
}

// The native's value is the usage or -1 for a failure; a usage that would come
// out negative is 0, so it never reads as a failure.
struct NativeUsage {
    const char* name;
    std::vector<standin::NtAnswer> basicAnswers;
    std::vector<std::pair<LONGLONG, LONGLONG>> samples;
    jint expected;
    friend void PrintTo(const NativeUsage& row, std::ostream* os) { *os << row.name; }
};

std::vector<NativeUsage> nativeUsages() {
    standin::NtAnswer failed;
    failed.status = static_cast<NTSTATUS>(0xC0000022);
    standin::NtAnswer empty = basic(2);
    empty.reportedLength = 0;
    return {
        {"Busy", {basic(2)}, {{kT0, kIdle0}, {kT0 + kHalfSecond, kIdle0 + kHalfSecond / 2}}, 75},
        {"IdleCountersAhead", {basic(2)}, {{kT0, kIdle0}, {kT0 + kHalfSecond, kIdle0 + 2 * 5100000}}, 0},
        {"QueryFailed", {failed}, {}, -1},
        {"NothingWritten", {empty}, {}, 0},
    };
}

class SamplerNative : public Sampler, public ::testing::WithParamInterface<NativeUsage> {};

INSTANTIATE_TEST_SUITE_P(Rows, SamplerNative, ::testing::ValuesIn(nativeUsages()), rowName<NativeUsage>);

TEST_P(SamplerNative, NativeGetCpuUsage) {
    const NativeUsage& c = GetParam();
    for (const standin::NtAnswer& a : c.basicAnswers) standin::scriptNt(0, a);
    scriptSamples(c.samples);
    EXPECT_EQ(c.expected, Java_com_velmora_util_exec_ScriptProcessManager_getCPUUsage(nullptr, nullptr));
}

}  // namespace
