// Tree-kill soak under Wine: round after round, a tree of 21 processes (a root
// launched through executeProcess, 4 children, 16 grandchildren) is built and
// ended with the tree-kill native of the shipped runwarden.dll, while a second
// tree runs beside it for the whole soak.
//
// What "unrelated" means here: the second tree is started by this process with a
// raw CreateProcess and its root is never passed to the tree kill. It descends
// from this process just as the killed trees do (a tree that descends from
// nothing here is what the tree-kill test covers), but it lies outside the
// subtree of every root that is killed: its nodes are siblings and cousins of the
// killed ones. The tree kill must end exactly the subtree below the root it is
// given and nothing else: not the root, not the tree beside it, not the
// platform's own services.
//
// "Below the root" is taken from raw snapshots: a process whose recorded parent
// id names a tree process and that was created no earlier than that process.
// Ids are reused, and an older process may record a creator's id that has since
// been given to a tree node; such a process is a bystander (the "reused ids"
// column counts them each round).
//
// Every round counts survivors (processes below the root before the kill that
// have not ended within the deadline, plus any process below the root
// afterwards that was not there before) and wrongly ended processes (the
// launched root, and every process that ran before the first round: the tree
// beside, the platform's services). The goal is 0 and 0.
//
// Sizes: 3 rounds by default; RW_RELIABILITY=full gives 50.
//
// Beside the soak, a chain: a root with one child, which has one child, and so
// on, ended whole by one tree kill, deepest first. 40 below the root by
// default, 160 with RW_RELIABILITY=full: deeper than a tree kill that recursed
// once per level could go on a thread's stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reliability.h"
#include "treeutil.h"
#include "wineutil.h"

namespace {

using reliability::figure;

constexpr DWORD kDepth = 2, kFanout = 4;  // 1 + 4 + 16 processes
constexpr DWORD kEndDeadlineMs = 10000;

bool running(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_TIMEOUT; }

// The processes that really descend from root, as the platform lists them: a
// process counts as a child of P only when its recorded parent id is P and it
// was created no earlier than P. Ids are reused, so a process whose creator has
// ended may record an id that now names a younger, unrelated process: that one
// is not its parent.
std::vector<DWORD> trueDescendants(const wineutil::RawSnapshot& snap, DWORD root) {
    std::vector<DWORD> out;
    std::vector<DWORD> frontier{root};
    while (!frontier.empty()) {
        const DWORD parent = frontier.back();
        frontier.pop_back();
        const wineutil::RawProcess* p = snap.find(parent);
        for (const wineutil::RawProcess& c : snap.processes) {
            if (c.parent != parent || c.pid == 0 || c.pid == root || c.pid == GetCurrentProcessId()) continue;
            if (p && c.createTime < p->createTime) continue;
            if (std::find(out.begin(), out.end(), c.pid) != out.end()) continue;
            out.push_back(c.pid);
            frontier.push_back(c.pid);
        }
    }
    return out;
}

// A process held open across the kill, with what the snapshot said about it.
struct Watched {
    DWORD pid;
    std::wstring image;
    HANDLE handle;
};

// The tree beside the killed ones: treeproc.exe started with a raw
// CreateProcessW. Holds a handle to every node, so that no id of it is reused
// while the soak runs, and ends every node by id on destruction.
class TreeBeside {
public:
    ~TreeBeside() { end(); }

    // Empty on success, otherwise what went wrong.
    std::string start(DWORD depth, DWORD fanout, DWORD timeoutMs = 60000) {
        if (!dir_.valid()) return "no temporary directory";
        root_ = wineutil::startChild(wineutil::commandLine({wineutil::helperPath(L"treeproc.exe"),
                                                           std::to_wstring(depth), std::to_wstring(fanout),
                                                           dir_.path()}));
        if (!root_.started()) return "CreateProcess failed with " + std::to_string(root_.error());
        const DWORD expected = treeutil::nodeCount(depth, fanout);
        const DWORD begin = GetTickCount();
        std::vector<treeutil::Record> records;
        for (;;) {
            std::vector<std::wstring> failures;
            records = treeutil::readRecords(dir_.path(), &failures);
            if (!failures.empty()) return "a node could not start its children";
            if (records.size() >= expected) break;
            if (!root_.running()) return "the root ended before the tree was ready";
            if (GetTickCount() - begin > timeoutMs) return "the tree beside was not ready in time";
            Sleep(20);  // polling the ready directory, bounded by the deadline above
        }
        for (const treeutil::Record& r : records) {
            if (r.pid == root_.pid()) continue;
            HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, r.pid);
            if (!h) return "node " + std::to_string(r.pid) + " cannot be opened";
            nodes_.push_back(h);
            pids_.push_back(r.pid);
        }
        return std::string();
    }

    DWORD size() const { return static_cast<DWORD>(nodes_.size()) + (root_.started() ? 1 : 0); }
    DWORD rootPid() const { return root_.pid(); }

    // Nodes of this tree, root included, that are no longer running.
    DWORD ended() const {
        DWORD n = root_.started() && !root_.running() ? 1 : 0;
        for (HANDLE h : nodes_) n += running(h) ? 0 : 1;
        return n;
    }

    void end() {
        for (DWORD pid : pids_) wineutil::killById(pid);
        for (HANDLE h : nodes_) CloseHandle(h);
        nodes_.clear();
        pids_.clear();
        root_.reset();  // ends the root by id and closes its handles
    }

private:
    wineutil::TempDir dir_;
    wineutil::Child root_;
    std::vector<HANDLE> nodes_;
    std::vector<DWORD> pids_;
};

struct Totals {
    DWORD rounds = 0, built = 0, ended = 0, survivors = 0, wronglyEnded = 0, nonZeroResults = 0, reused = 0;
};

TEST(Soak, EveryRoundEndsExactlyTheSubtreeBelowTheRoot) {
    reliability::Runwarden rw;
    ASSERT_EQ("", rw.load());
    rw.init(nullptr, nullptr);
    const DWORD rounds = reliability::bySize<DWORD>(3, 50);

    TreeBeside beside;
    ASSERT_EQ("", beside.start(2, 2));
    figure("soak: size %s, %lu rounds; killed tree %lu processes (depth %lu, fanout %lu); tree beside %lu processes",
           reliability::sizeName(), rounds, treeutil::nodeCount(kDepth, kFanout), kDepth, kFanout, beside.size());
    figure("soak | %5s | %5s | %5s | %5s | %9s | %13s | %12s | %7s", "round", "built", "below", "ended", "survivors",
           "wrongly ended", "reused ids", "kill ms");

    // The bystanders each round watches besides the root: every process that ran
    // before the first round (the tree beside, the platform's own services and
    // whatever else lives here), as long as it still runs. Processes that others
    // start and end in the meantime are not watched.
    const wineutil::RawSnapshot atStart = wineutil::rawProcessSnapshot();
    ASSERT_TRUE(atStart.ok());
    auto longLived = [&atStart](const wineutil::RawProcess& p) {
        const wineutil::RawProcess* then = atStart.find(p.pid);
        return then && then->createTime == p.createTime;
    };

    Totals total;
    std::vector<std::wstring> wronglyEndedImages;
    for (DWORD round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        treeutil::Tree tree;
        ASSERT_EQ("", tree.launch(kDepth, kFanout, 60000));

        // Held open across the kill: every process below the root (the 20 nodes,
        // and a console host if the platform gave the root one), which must end,
        // and the root and the long-lived bystanders, which must not.
        const wineutil::RawSnapshot before = wineutil::rawProcessSnapshot();
        ASSERT_TRUE(before.ok());
        const std::vector<DWORD> belowIds = trueDescendants(before, tree.rootPid());
        // Older processes that record the id of a tree process as their parent's
        // (their creator ended and the id was given to a node): the round's
        // exposure to reused ids. They must survive like every other bystander.
        DWORD reused = 0;
        for (DWORD pid : treeutil::rawDescendants(before, tree.rootPid()))
            reused += std::find(belowIds.begin(), belowIds.end(), pid) == belowIds.end();
        for (const treeutil::Tree::Node& n : tree.nodes())
            ASSERT_NE(belowIds.end(), std::find(belowIds.begin(), belowIds.end(), n.pid)) << "node " << n.pid;
        std::vector<Watched> below, others;
        for (const wineutil::RawProcess& p : before.processes) {
            if (p.pid == 0 || p.pid == GetCurrentProcessId()) continue;
            const bool isBelow = std::find(belowIds.begin(), belowIds.end(), p.pid) != belowIds.end();
            if (!isBelow && p.pid != tree.rootPid() && !longLived(p)) continue;
            HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, p.pid);
            if (!h) {
                ASSERT_FALSE(isBelow) << "process " << p.pid << " below the root cannot be opened";
                continue;  // gone already, or not ours to open: not watched
            }
            (isBelow ? below : others).push_back(Watched{p.pid, p.imageName, h});
        }

        const DWORD start = GetTickCount();
        const jint result = rw.killAllChildren(nullptr, nullptr, static_cast<jint>(tree.rootPid()));
        const DWORD killMs = GetTickCount() - start;

        DWORD survivors = 0, ended = 0, wrong = 0;
        for (const Watched& w : below) {
            if (WaitForSingleObject(w.handle, kEndDeadlineMs) == WAIT_OBJECT_0) ++ended;
            else ++survivors;
        }
        // Anything below the root that was not there before the kill survives too.
        for (DWORD pid : trueDescendants(wineutil::rawProcessSnapshot(), tree.rootPid()))
            if (std::find(belowIds.begin(), belowIds.end(), pid) == belowIds.end()) ++survivors;
        // The root and every long-lived bystander must still run: none of them
        // ends by itself, so one that has ended was ended by the kill.
        for (const Watched& w : others) {
            if (running(w.handle)) continue;
            ++wrong;
            wronglyEndedImages.push_back(w.image + L" (" + std::to_wstring(w.pid) + L")");
        }
        for (const Watched& w : below) CloseHandle(w.handle);
        for (const Watched& w : others) CloseHandle(w.handle);

        figure("soak | %5lu | %5lu | %5u | %5lu | %9lu | %13lu | %12lu | %7lu", round,
               static_cast<DWORD>(tree.nodes().size()) + 1, static_cast<unsigned>(below.size()), ended, survivors,
               wrong, reused, killMs);
        EXPECT_EQ(0, result);
        EXPECT_EQ(0u, survivors);
        EXPECT_EQ(0u, wrong);
        EXPECT_TRUE(tree.rootRunning());
        EXPECT_EQ(0u, beside.ended());
        ++total.rounds;
        total.built += static_cast<DWORD>(tree.nodes().size()) + 1;
        total.ended += ended;
        total.survivors += survivors;
        total.wronglyEnded += wrong;
        total.nonZeroResults += result != 0;
        total.reused += reused;
        // The tree ends its root (and anything left) by id here.
    }
    figure("soak: total %lu rounds, %lu processes built, %lu ended by the tree kill, survivors %lu, wrongly ended "
           "%lu, non-zero results %lu; older processes under a reused id %lu; tree beside still running: %s",
           total.rounds, total.built, total.ended, total.survivors, total.wronglyEnded, total.nonZeroResults,
           total.reused, beside.ended() == 0 ? "all" : "NOT all");
    for (const std::wstring& image : wronglyEndedImages) figure("soak: wrongly ended: %ls", image.c_str());
    EXPECT_EQ(rounds, total.rounds);
}

TEST(Soak, AChainEndsWholeDeepestFirst) {
    reliability::Runwarden rw;
    ASSERT_EQ("", rw.load());
    rw.init(nullptr, nullptr);
    const DWORD length = reliability::bySize<DWORD>(40, 160);
    treeutil::Tree chain;
    ASSERT_EQ("", chain.launchChain(length, 300000));
    ASSERT_EQ(length, chain.nodes().size());

    const DWORD start = GetTickCount();
    const jint result = rw.killAllChildren(nullptr, nullptr, static_cast<jint>(chain.rootPid()));
    const DWORD killMs = GetTickCount() - start;

    EXPECT_EQ(0, result);
    DWORD survivors = 0;
    for (const treeutil::Tree::Node& n : chain.nodes())
        survivors += WaitForSingleObject(n.handle, kEndDeadlineMs) == WAIT_OBJECT_0 ? 0 : 1;
    EXPECT_EQ(0u, survivors);
    // Each node was ended before its parent: the platform stamps the exit time
    // as it ends a process.
    DWORD outOfOrder = 0;
    for (const treeutil::Tree::Node& n : chain.nodes()) {
        const treeutil::Tree::Node* parent = chain.node(n.parent);
        if (!parent) continue;
        FILETIME created, exited, parentExited, kernel, user;
        if (!GetProcessTimes(n.handle, &created, &exited, &kernel, &user) ||
            !GetProcessTimes(parent->handle, &created, &parentExited, &kernel, &user))
            continue;
        outOfOrder += CompareFileTime(&exited, &parentExited) > 0;
    }
    EXPECT_EQ(0u, outOfOrder);
    EXPECT_TRUE(chain.rootRunning());
    figure("chain: size %s, %lu processes below the root; ended %lu, survivors %lu, ended after their parent %lu; "
           "tree kill %lu ms",
           reliability::sizeName(), length, length - survivors, survivors, outOfOrder, killMs);
}

}  // namespace
