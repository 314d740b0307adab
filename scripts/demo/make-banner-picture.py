# Writes the demo banner's picture (a PNG of 96x48: a blue band with a light stripe)
# to the path given, with the standard library alone.
import struct
import sys
import zlib

w, h = 96, 48
rows = []
for y in range(h):
    row = bytearray([0])
    for x in range(w):
        if 18 <= y < 30 and 8 <= x < 88:
            row += bytes((0xF2, 0xC9, 0x4C))
        else:
            t = x / (w - 1)
            row += bytes((int(0x1F + 0x30 * t), int(0x5F + 0x40 * t), int(0xA8 + 0x30 * t)))
    rows.append(bytes(row))


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))
with open(sys.argv[1], "wb") as f:
    f.write(png)
