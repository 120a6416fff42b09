/*
 * Counts a buffer's elements once, then hands them out in order. countRecords must run before
 * firstRecord, because firstRecord and nextRecord do no bounds checks of their own: they trust
 * count and index.
 */
#include "walker.h"

#include "ntlayout.h"  // fits and the little-endian readers

namespace rw {

namespace {

// The 32-bit word at p, which the caller has found to lie inside the buffer.
ULONG wordAt(const RecordWalker* w, const BYTE* p) {
    return readU32(w->buffer, w->size, static_cast<ULONG>(p - w->buffer));
}

}  // namespace

ULONG countRecords(RecordWalker* w) {
    if (!w) return 0;
    ULONG count = 0;
    if (w->buffer && fits(w->start, w->elementSize, w->size)) {
        if (w->flags & kCountHeader) {
            // The header only lowers this count, so with kCountHeader but no kFixedSize the count
            // stays 0. An elementSize of 0 counts as one element.
            if (w->flags & kFixedSize) count = w->elementSize ? (w->size - w->start) / w->elementSize : 1;
            // The header word is read only when it lies before the first element.
            if (w->start >= 4) {
                ULONG header = readU32(w->buffer, w->size, 0);
                if (header < count) count = header;
            }
        } else if (w->flags & kFixedSize) {
            count = w->elementSize ? (w->size - w->start) / w->elementSize : 1;
        } else {
            // The 4-byte link word must fit even when elementSize is smaller.
            const ULONG need = w->elementSize > 4 ? w->elementSize : 4;
            ULONG offset = w->start;
            while (fits(offset, need, w->size)) {
                ++count;
                ULONG link = readU32(w->buffer, w->size, offset);
                if (link == 0) break;
                ULONG next = (w->flags & kLinkedAbsolute) ? link : offset + link;
                // Example: at offset 0x100, a relative link of 0x80 leads to 0x180; a link that
                // leads back to 0x100 or below stops the count.
                if (next <= offset) break;  // wrapped or backwards: the chain lies
                offset = next;
            }
        }
    }
    w->count = count;
    return count;
}

const BYTE* firstRecord(RecordWalker* w) {
    if (!w) return nullptr;
    w->index = 0;
    return w->count > 0 ? w->buffer + w->start : nullptr;
}

const BYTE* nextRecord(RecordWalker* w, const BYTE* current) {
    if (!w) return nullptr;
    if (!current) return firstRecord(w);
    // The walk stops at the counted total, so it never follows a link beyond what countRecords
    // checked.
    if (w->index + 1 >= w->count) return nullptr;
    const BYTE* next;
    if (w->flags & kFixedSize) {
        next = current + w->elementSize;
    } else if (w->flags & kLinkedAbsolute) {
        next = w->buffer + wordAt(w, current);
    } else {
        next = current + wordAt(w, current);
    }
    w->index++;
    return next;
}

}  // namespace rw
