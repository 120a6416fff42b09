#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_procinfo into tests/fuzz/corpus.

The input format is described at the top of fuzz_procinfo.cpp: a 24-byte
header, then parts A, B and C.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def header(flags, len_a, len_b, too_small=0, alloc=0, hint64=0, reported=0, pid=1000, capacity=16,
           walker_flags=0, walker_start=0, walker_element=136, handle=0xFFFFFFFF, status=0):
    return struct.pack('<BHHBBBIHBBHHI', flags, len_a, len_b, too_small | status << 2, alloc, hint64, reported, pid,
                       capacity, walker_flags, walker_start, walker_element, handle)


def processes(specs, corruptions=()):
    b = bytes([len(corruptions)])
    for entry, size in corruptions:
        b += struct.pack('<BH', entry, size)
    for pid, parent, threads, base, toolhelp, path in specs:
        p = path.encode('latin-1')
        b += struct.pack('<HHBbbB', pid, parent, threads, base, toolhelp, len(p)) + p
    return b


def cpu(arith=None, answers=()):
    b = b''
    if arith:
        b += struct.pack('<qqqqB', *arith)
    for cls, status, length, value in answers:
        b += struct.pack('<BBBQ', cls, status, length, value)
    return b


# The class-5 record layouts: 32-bit (the fixed part of 0x88 bytes, thread
# records of 0x40 right behind it) and 64-bit (the I/O counters up to 0x100,
# thread records of 0x50 behind them; ids and the name's address 8 bytes).
X86 = dict(threads=0x88, thread_size=0x40, ptr='I', base_priority=0x40, pid=0x44, parent=0x48, name_buffer=0x3C,
           owner=0x20, tid=0x24)
X64 = dict(threads=0x100, thread_size=0x50, ptr='Q', base_priority=0x48, pid=0x50, parent=0x58, name_buffer=0x40,
           owner=0x28, tid=0x30)


def raw_snapshot(layout=X86):
    """Two class-5 records of the layout, names rebased."""
    ptr = '<' + layout['ptr']

    def record(link, pid, parent, threads, name):
        n = name.encode('utf-16-le')
        name_at = layout['threads'] + layout['thread_size'] * len(threads)
        r = bytearray(name_at + len(n) + 2)
        struct.pack_into('<II', r, 0, link, len(threads))
        struct.pack_into('<i', r, layout['base_priority'], 8)
        struct.pack_into(ptr, r, layout['pid'], pid)
        struct.pack_into(ptr, r, layout['parent'], parent)
        for j, t in enumerate(threads):
            at = layout['threads'] + layout['thread_size'] * j
            struct.pack_into(ptr, r, at + layout['owner'], pid)
            struct.pack_into(ptr, r, at + layout['tid'], t)
        r[name_at:name_at + len(n)] = n
        struct.pack_into('<HH', r, 0x38, len(n), len(n) + 2)
        struct.pack_into(ptr, r, layout['name_buffer'], name_at)  # offset within the record
        return bytes(r)

    first = record(0, 8, 0, [12, 16], 'a.exe')
    second = record(0, 20, 8, [24], 'b.exe')
    first = struct.pack('<I', len(first)) + first[4:]
    # The name pointers are rebased onto the buffer: make them buffer offsets.
    second = bytearray(second)
    at = layout['name_buffer']
    struct.pack_into(ptr, second, at, len(first) + struct.unpack_from(ptr, second, at)[0])
    return first + bytes(second)


def write(name, data):
    with open(os.path.join(HERE, 'corpus', name), 'wb') as f:
        f.write(data)


def main():
    os.makedirs(os.path.join(HERE, 'corpus'), exist_ok=True)
    # The model's own snapshot, growing from a small hint.
    write('model-growth', header(0x1C, 0, 0, hint64=4))

    # Extra processes on both back ends (the differential check), CPU answers.
    b = processes([(2000, 1000, 2, 13, 13, 'C:\\bin\\a.exe'), (2004, 2000, 1, 4, 4, 'b.exe'),
                   (2008, 2000, 0, 24, 24, '\\c.exe'), (2012, 1000, 3, 9, 9, 'D:\\x\\y\\d.exe')])
    c = cpu(answers=[(0, 0, 0, 2), (3, 0, 0, 10**9), (2, 0, 0, 10**8), (3, 0, 0, 10**9 + 5 * 10**6),
                     (2, 0, 0, 10**8 + 5 * 10**6)])
    write('model-processes', header(0x54, 0, len(b), pid=2000) + b + c)

    # Edits of the model's answer, wrong Toolhelp sizes, an allocation failure.
    a = struct.pack('<HBHBHB', 0x04, 0x7F, 0x3C, 0x40, 0x100, 0x01)
    b = processes([(3000, 1000, 2, 8, 8, 'C:\\w\\worker.exe')], corruptions=[(1, 300), (3, 20)])
    write('model-edits', header(0x74, len(a), len(b), too_small=1, alloc=3, pid=3000, capacity=3) + a + b)

    # The model's answer failing (access denied) after one "too small" answer.
    write('model-failure', header(0x10, 0, 0, too_small=1, status=2))

    # A raw answer with rebased names, walked as linked records.
    a = raw_snapshot()
    write('raw-chain', header(0x13, len(a), 0, pid=8, capacity=8) + a)
    # The same in the 64-bit layout (for fuzz64; walked as 0x100-byte records).
    a = raw_snapshot(X64)
    write('raw-chain-x64', header(0x17, len(a), 0, pid=8, capacity=8, walker_element=0x100) + a)

    # The sampler: failures, empty answers, a clock set back; and the arithmetic.
    c = cpu(arith=(1000, 10**9, 1000 + 2500000, 10**9 + 5 * 10**6, 2),
            answers=[(0, 0, 0, 4), (3, 0, 0, 10**9), (2, 0, 0, 0), (3, 0, 0, 10**9 - 10**7),
                     (2, 0, 0, 10**8), (3, 0, 0, 10**9), (2, 0xF5, 0, 0), (3, 0, 0xF0, 0)])
    write('cpu', header(0x10, 0, 0, capacity=0) + c)


if __name__ == '__main__':
    main()
