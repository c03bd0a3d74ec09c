#!/usr/bin/env python3
"""Draws the Ambrel Codex logo and writes every icon file from it.

The logo: a rounded square with a teal-to-indigo diagonal gradient carrying a
white letter A. Rendered with 4 x 4 supersampling at each size, so small sizes
stay crisp instead of being scaled down from one large bitmap.

Writes (in this folder): 32x32.png, 128x128.png, 128x128@2x.png, icon.ico,
icon.icns, window-icon-16x16.rgba (raw top-down RGBA for the window icon) and
hicolor/<N>x<N>/apps/ambrel-codex.png for Linux packaging. Needs only the
Python standard library; run it again after changing the drawing.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = (20, 184, 166)
BOTTOM = (79, 70, 229)
SAMPLES = 4


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_rounded_square(x, y):
    inset, radius = 0.04, 0.22
    lo, hi = inset + radius, 1 - inset - radius
    cx, cy = min(max(x, lo), hi), min(max(y, lo), hi)
    return math.hypot(x - cx, y - cy) <= radius


STROKES = [
    (0.50, 0.22, 0.27, 0.78),
    (0.50, 0.22, 0.73, 0.78),
    (0.355, 0.585, 0.645, 0.585),
]
HALF_WIDTH = 0.055


def in_glyph(x, y):
    return any(seg_dist(x, y, *s) <= HALF_WIDTH for s in STROKES)


def render(size):
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            cover = glyph = 0
            for sj in range(SAMPLES):
                for si in range(SAMPLES):
                    x = (i + (si + 0.5) / SAMPLES) / size
                    y = (j + (sj + 0.5) / SAMPLES) / size
                    if in_rounded_square(x, y):
                        cover += 1
                        if in_glyph(x, y):
                            glyph += 1
            n = SAMPLES * SAMPLES
            t = ((i + 0.5) / size + (j + 0.5) / size) / 2
            bg = [TOP[k] + (BOTTOM[k] - TOP[k]) * t for k in range(3)]
            if cover == 0:
                row += bytes(4)
                continue
            g = glyph / cover
            rgb = [round(bg[k] * (1 - g) + 255 * g) for k in range(3)]
            row += bytes(rgb + [round(255 * cover / n)])
        rows.append(bytes(row))
    return rows


def png(rows, size):
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def write(name, data):
    path = os.path.join(HERE, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    sizes = [16, 32, 48, 64, 128, 256, 512]
    rendered = {s: render(s) for s in sizes}
    pngs = {s: png(rendered[s], s) for s in sizes}
    write("32x32.png", pngs[32])
    write("128x128.png", pngs[128])
    write("128x128@2x.png", pngs[256])
    write("icon.ico", ico([(s, pngs[s]) for s in (16, 32, 48, 256)]))
    write("icon.icns", icns([(b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"ic07", pngs[128]),
                             (b"ic08", pngs[256]), (b"ic09", pngs[512])]))
    write("window-icon-16x16.rgba", b"".join(rendered[16]))
    for s in (16, 32, 48, 64, 128, 256, 512):
        write(f"hicolor/{s}x{s}/apps/ambrel-codex.png", pngs[s])


if __name__ == "__main__":
    main()
