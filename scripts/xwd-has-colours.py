#!/usr/bin/env python3
"""xwd-has-colours.py FILE RRGGBB...: succeeds when the X window dump FILE (xwd, 24 or
32 bits a pixel) holds at least a few pixels of every colour named, and says which
are missing otherwise. package-test.sh tells by the tree's root icons that the
tree has been drawn."""
import struct
import sys


def pixels(path):
    data = open(path, "rb").read()
    header_size, version = struct.unpack(">II", data[:8])
    if version != 7:
        sys.exit(f"{path}: not an X11 window dump")
    fields = struct.unpack(">25I", data[:100])
    width, height = fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    ncolors = fields[19]
    if bits_per_pixel not in (24, 32):
        sys.exit(f"{path}: {bits_per_pixel} bits a pixel")
    start = header_size + ncolors * 12
    step = bits_per_pixel // 8
    counts = {}
    for y in range(height):
        row = data[start + y * bytes_per_line:start + y * bytes_per_line + width * step]
        for x in range(0, len(row), step):
            p = row[x:x + step]
            # LSBFirst (0): blue, green, red; MSBFirst: red last.
            rgb = (p[2], p[1], p[0]) if byte_order == 0 else (p[-3], p[-2], p[-1])
            counts[rgb] = counts.get(rgb, 0) + 1
    return counts


def main():
    counts = pixels(sys.argv[1])
    missing = []
    for name in sys.argv[2:]:
        rgb = tuple(int(name[i:i + 2], 16) for i in (0, 2, 4))
        if counts.get(rgb, 0) < 4:
            missing.append(name)
    if missing:
        sys.exit("colours not drawn: " + " ".join(missing))


main()
