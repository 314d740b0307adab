#!/usr/bin/env python3
"""Checks that a throw from any code of the given programs and libraries finds its
unwind information: for each entry of .eh_frame that covers code, the .eh_frame_hdr
search table, looked up as the unwinder does (the last row starting at or before the
address), must lead to an entry covering its first and its last byte. A linker that
lets an empty entry stand for the address where real code starts fails this, and a
throw from that code would end the program.
Usage: check-unwind-tables.py FILE|FOLDER...  (folders: every ELF file directly in them)
"""
import bisect
import os
import struct
import sys


def uleb(data, pos):
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, pos


def read_encoded(data, pos, enc, section_addr, section_off, datarel):
    """A pointer in the DWARF exception-header encoding enc; returns (value, next position)."""
    fmt = enc & 0x0F
    size, code = {0x00: (8, "<Q"), 0x03: (4, "<I"), 0x04: (8, "<Q"), 0x0B: (4, "<i"),
                  0x0C: (8, "<q"), 0x02: (2, "<H"), 0x0A: (2, "<h")}[fmt]
    value = struct.unpack_from(code, data, pos)[0]
    app = enc & 0x70
    if app == 0x10:  # relative to the field itself
        value += section_addr + (pos - section_off)
    elif app == 0x30:  # relative to the start of .eh_frame_hdr
        value += datarel
    elif app != 0:
        raise ValueError(f"pointer encoding {enc:#x} not handled")
    return value & 0xFFFFFFFFFFFFFFFF, pos + size


def sections(data):
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return None  # 64-bit little-endian ELF only
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    heads = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names_off = heads[shstrndx][4]
    out = {}
    for name, _type, _flags, addr, off, size in heads:
        end = data.index(b"\0", names_off + name)
        out[data[names_off + name:end].decode()] = (addr, off, size)
    return out


def fdes(data, addr, off, size):
    """Every FDE of .eh_frame: (its address, first byte covered, bytes covered)."""
    encodings = {}  # CIE offset -> FDE pointer encoding
    pos, end = off, off + size
    out = []
    while pos < end:
        length, = struct.unpack_from("<I", data, pos)
        if length == 0:
            break
        head = 4
        if length == 0xFFFFFFFF:
            length, = struct.unpack_from("<Q", data, pos + 4)
            head = 12
        body = pos + head
        cie_id, = struct.unpack_from("<I", data, body)
        if cie_id == 0:
            p = body + 5  # id, version
            aug_end = data.index(b"\0", p)
            aug = data[p:aug_end].decode()
            p = aug_end + 1
            _, p = uleb(data, p)  # code alignment
            _, p = uleb(data, p)  # data alignment (the bytes of a LEB are the same)
            p = p + 1 if data[body + 4] == 1 else uleb(data, p)[1]  # return register
            enc = 0
            if aug.startswith("z"):
                _, p = uleb(data, p)
                for c in aug[1:]:
                    if c == "R":
                        enc = data[p]
                        p += 1
                    elif c == "L":
                        p += 1
                    elif c == "P":
                        penc = data[p]
                        _, p = read_encoded(data, p + 1, penc, addr, off, 0)
            encodings[pos] = enc
        else:
            cie = body - cie_id
            enc = encodings[cie]
            start, p = read_encoded(data, body + 4, enc, addr, off, 0)
            length_covered, _ = read_encoded(data, p, enc & 0x0F, addr, off, 0)
            out.append((addr + (pos - off), start, length_covered))
        pos = body + length
    return out


def check(path):
    with open(path, "rb") as f:
        data = f.read()
    secs = sections(data)
    if secs is None or ".eh_frame" not in secs or ".eh_frame_hdr" not in secs:
        return []
    hdr_addr, hdr_off, _ = secs[".eh_frame_hdr"]
    version, ptr_enc, count_enc, table_enc = data[hdr_off:hdr_off + 4]
    if version != 1 or table_enc != 0x3B:
        return []  # no binary search table: the unwinder reads .eh_frame in full
    _, p = read_encoded(data, hdr_off + 4, ptr_enc, hdr_addr, hdr_off, hdr_addr)
    count, p = read_encoded(data, p, count_enc, hdr_addr, hdr_off, hdr_addr)
    table = [struct.unpack_from("<ii", data, p + 8 * i) for i in range(count)]
    starts = [hdr_addr + s for s, _ in table]
    entries = fdes(data, *secs[".eh_frame"])
    covered = {fde: (start, size) for fde, start, size in entries}
    problems = []
    for fde, start, size in entries:
        if size == 0:
            continue
        for pc in (start, start + size - 1):
            i = bisect.bisect_right(starts, pc) - 1
            found = covered.get(hdr_addr + table[i][1]) if i >= 0 else None
            if not found or not found[0] <= pc < found[0] + found[1]:
                problems.append(f"{path}: code at {pc:#x} (entry at {fde:#x}) is not found by "
                                f"the search table")
                break
    return problems


def main():
    files = []
    for arg in sys.argv[1:]:
        if os.path.isdir(arg):
            files += sorted(os.path.join(arg, n) for n in os.listdir(arg)
                            if os.path.isfile(os.path.join(arg, n)))
        else:
            files.append(arg)
    problems = []
    checked = 0
    for f in files:
        with open(f, "rb") as h:
            if h.read(4) != b"\x7fELF":
                continue
        checked += 1
        problems += check(f)
    for p in problems:
        print(p)
    print(f"{checked} files checked, {len(problems)} with code the unwinder cannot find")
    return 1 if problems or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
