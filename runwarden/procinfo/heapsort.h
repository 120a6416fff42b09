// Sorting for code that must neither allocate nor recurse (the process table,
// the tree kill): an in-place heapsort, O(n log n) whatever the input.
#pragma once

#include <windows.h>

namespace rw {

// Orders a[0..n) so that no element comes after one that before(...) puts
// ahead of it: before(x, y) is true when x belongs ahead of y.
template <typename T, typename Before>
void heapSort(T* a, DWORD n, Before before) {
    auto siftDown = [&](DWORD root, DWORD end) {
        for (;;) {
            DWORD child = 2 * root + 1;
            if (child >= end) return;
            if (child + 1 < end && before(a[child], a[child + 1])) ++child;
            if (!before(a[root], a[child])) return;
            const T t = a[root];
            a[root] = a[child];
            a[child] = t;
            root = child;
        }
    };
    for (DWORD i = n / 2; i-- > 0;) siftDown(i, n);
    for (DWORD end = n; end > 1; --end) {
        const T t = a[0];
        a[0] = a[end - 1];
        a[end - 1] = t;
        siftDown(0, end - 1);
    }
}

}  // namespace rw
