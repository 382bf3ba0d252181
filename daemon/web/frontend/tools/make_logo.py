#!/usr/bin/python3
"""Draws logo.png and favicon.ico from the same shapes as logo.svg (standard library only).

The shapes are few and simple, so a small supersampling rasteriser is enough; run it again after
changing logo.svg and keep both in step.
    tools/make_logo.py            (writes ../logo.png and ../favicon.ico)
"""

import math
import os
import struct
import zlib

BLUE = (0x1D, 0x4E, 0xD8)
WHITE = (0xFF, 0xFF, 0xFF)
SKY = (0x38, 0xBD, 0xF8)
NODES = ((16, 18), (48, 18), (32, 46))


def _in_round_rect(x, y, x0=2.0, y0=2.0, w=60.0, h=60.0, r=14.0):
    if x < x0 or y < y0 or x > x0 + w or y > y0 + h:
        return False
    cx = min(max(x, x0 + r), x0 + w - r)
    cy = min(max(y, y0 + r), y0 + h - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def _seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def _sample(x, y):
    """Colour at a point of the 64x64 drawing, or None when transparent (painter's order)."""
    if not _in_round_rect(x, y):
        return None
    colour = BLUE
    (ax, ay), (bx, by), (cx, cy) = NODES
    if _seg_dist(x, y, ax, ay, cx, cy) <= 3 or _seg_dist(x, y, cx, cy, bx, by) <= 3:
        colour = WHITE
    for nx, ny in NODES:
        d = math.hypot(x - nx, y - ny)
        if d <= 3.5:
            colour = SKY
        elif d <= 7:
            colour = WHITE
    return colour


def render(size, ss=4):
    """RGBA rows of the logo at size x size pixels."""
    rows = []
    scale = 64.0 / size
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0
            for sy in range(ss):
                for sx in range(ss):
                    c = _sample((px + (sx + 0.5) / ss) * scale, (py + (sy + 0.5) / ss) * scale)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            if a:
                row += bytes((r // a, g // a, b // a, round(255 * a / (ss * ss))))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An ICO file holding PNG images (sizes below 256)."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return head + entries + blobs


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(here, "logo.png"), "wb") as f:
        f.write(png(render(128)))
    with open(os.path.join(here, "favicon.ico"), "wb") as f:
        f.write(ico([(s, png(render(s))) for s in (16, 32, 48)]))


if __name__ == "__main__":
    main()
