#!/usr/bin/env python3
"""Draws the application's logo and writes it as a Windows icon with PNG images.

The logo: a chip with pins on a blue rounded square and a download arrow on the chip. Shapes
are tested per sample point, four by four samples a pixel at 256 pixels; the smaller sizes are
box-filtered from that image. Only the standard library is used.

    tools/logo/draw-logo.py app/Assets/logo.ico
"""

import struct
import sys
import zlib

SIZE = 256
SAMPLES = 4
SIZES = (256, 128, 64, 48, 32, 24, 16)

BLUE_TOP = (0x2B, 0x7C, 0xE6)
BLUE_BOTTOM = (0x0D, 0x47, 0xA1)
CHIP = (0xF5, 0xF7, 0xFA)
PIN = (0xD0, 0xD8, 0xE4)
ARROW = (0x0D, 0x47, 0xA1)


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def triangle(a, b, c):
    def side(p, q, x, y):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    def inside(x, y):
        d1, d2, d3 = side(a, b, x, y), side(b, c, x, y), side(c, a, x, y)
        negative = d1 < 0 or d2 < 0 or d3 < 0
        positive = d1 > 0 or d2 > 0 or d3 > 0
        return not (negative and positive)
    return inside


def background(x, y):
    share = y / SIZE
    return tuple(round(t + (b - t) * share) for t, b in zip(BLUE_TOP, BLUE_BOTTOM))


def shapes():
    """The shapes from the top down: (test, colour or colour function)."""
    top = [
        (rect(116, 80, 140, 126), ARROW),
        (triangle((90, 122), (166, 122), (128, 160)), ARROW),
        (rect(90, 166, 166, 176), ARROW),
        (rounded_rect(64, 64, 192, 192, 14), CHIP),
    ]
    pins = []
    for i in range(4):
        at = 80 + i * 28
        pins.append((rect(at, 40, at + 12, 64), PIN))
        pins.append((rect(at, 192, at + 12, 216), PIN))
        pins.append((rect(40, at, 64, at + 12), PIN))
        pins.append((rect(192, at, 216, at + 12), PIN))
    return top + pins + [(rounded_rect(8, 8, 248, 248, 52), background)]


def draw():
    """Premultiplied RGBA floats, SIZE × SIZE."""
    layers = shapes()
    image = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            r = g = b = a = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES
                    y = py + (sy + 0.5) / SAMPLES
                    for test, colour in layers:
                        if test(x, y):
                            c = colour(x, y) if callable(colour) else colour
                            r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
                            break
            n = SAMPLES * SAMPLES
            row.append((r / n, g / n, b / n, a / n))
        image.append(row)
    return image


def scaled(image, size):
    """Box filter from SIZE to size, weighting each source pixel by its overlap."""
    step = SIZE / size
    out = []
    for oy in range(size):
        row = []
        for ox in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            total = 0.0
            y0, y1 = oy * step, (oy + 1) * step
            x0, x1 = ox * step, (ox + 1) * step
            for sy in range(int(y0), min(SIZE, int(y1 + 0.999999))):
                wy = min(y1, sy + 1) - max(y0, sy)
                for sx in range(int(x0), min(SIZE, int(x1 + 0.999999))):
                    w = wy * (min(x1, sx + 1) - max(x0, sx))
                    p = image[sy][sx]
                    for k in range(4):
                        acc[k] += p[k] * w
                    total += w
            row.append(tuple(v / total for v in acc))
        out.append(row)
    return out


def png(image):
    size = len(image)
    raw = bytearray()
    for row in image:
        raw.append(0)
        for r, g, b, a in row:
            alpha = round(a * 255)
            if a > 0:
                raw += bytes(min(255, round(c / a)) for c in (r, g, b))
            else:
                raw += b"\0\0\0"
            raw.append(alpha)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def ico(images):
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, encoded in images:
        edge = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(encoded), offset)
        offset += len(encoded)
        data += encoded
    return directory + entries + data


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: draw-logo.py OUTPUT.ico")
    image = draw()
    images = [(s, png(image if s == SIZE else scaled(image, s))) for s in SIZES]
    with open(sys.argv[1], "wb") as out:
        out.write(ico(images))


if __name__ == "__main__":
    main()
