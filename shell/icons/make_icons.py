#!/usr/bin/env python3
"""Draws the application icon (a rounded square with a white "V") and writes icon.ico with six
sizes, 16 to 256, all 32-bit colour, and velmo-hub.png (256 pixels) for the Linux window and
tray. Standard library only; run it again after changing the drawing."""

import os
import struct
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
BLUE = (37, 99, 235)
WHITE = (255, 255, 255)


def coverage(inside, x, y, samples=4):
    """Fraction of the pixel (x, y) that `inside` covers, by supersampling."""
    hits = 0
    for i in range(samples):
        for j in range(samples):
            if inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def draw(size):
    s = float(size)
    radius = s * 0.22

    def in_square(x, y):
        cx = min(max(x, radius), s - radius)
        cy = min(max(y, radius), s - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius**2

    def near_segment(x, y, ax, ay, bx, by, half_width):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        px, py = ax + t * dx, ay + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= half_width**2

    width = max(1.2, s * 0.09)

    def in_v(x, y):
        return near_segment(x, y, s * 0.28, s * 0.27, s * 0.5, s * 0.74, width) or near_segment(
            x, y, s * 0.72, s * 0.27, s * 0.5, s * 0.74, width)

    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            a = coverage(in_square, x, y)
            v = coverage(in_v, x, y) if a > 0 else 0.0
            rgb = tuple(round(BLUE[k] * (1 - v) + WHITE[k] * v) for k in range(3))
            row.append(rgb + (round(255 * a),))
        rows.append(row)
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8 bits per channel, RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def dib(rows):
    """A 32-bit BGRA bitmap as an icon directory entry holds it: bottom-up, doubled height, with
    an AND mask after the pixels."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + b"\0" * (mask_row * size)


def ico(images):
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries.append(struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset))
        blobs.append(data)
        offset += len(data)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(blobs)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    images = []
    for size in SIZES:
        rows = draw(size)
        # The largest size as PNG keeps the file small; the others as bitmaps for old readers.
        images.append((size, png(rows) if size == 256 else dib(rows)))
        if size == 256:
            with open(os.path.join(here, "velmo-hub.png"), "wb") as f:
                f.write(png(rows))
    with open(os.path.join(here, "icon.ico"), "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
