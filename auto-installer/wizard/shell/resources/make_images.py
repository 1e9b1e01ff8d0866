#!/usr/bin/env python3
"""Draws the wizard's bitmaps and icon: logo.bmp (200x35), close.bmp (20x21), app.ico.

Standard library only, so the pictures can be remade anywhere:
    python3 make_images.py [output-folder]
Shapes are drawn as distance fields (strokes with round ends), which gives clean
anti-aliased edges at every size without a font engine.
"""
import math
import os
import struct
import sys
import zlib

BACKGROUND = (19, 19, 27)      # the window's dark background
LETTERING = (240, 240, 240)
ACCENT = (68, 155, 255)        # the link colour of the window
WHITE = (255, 255, 255)


def seg_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
    cx, cy = ax + t * dx, ay + t * dy
    return math.hypot(px - cx, py - cy)


def arc(cx, cy, rx, ry, start_deg, end_deg, steps=16):
    pts = []
    for i in range(steps + 1):
        a = math.radians(start_deg + (end_deg - start_deg) * i / steps)
        pts.append((cx + rx * math.cos(a), cy - ry * math.sin(a)))
    return pts


def polyline(points):
    return [(points[i], points[i + 1]) for i in range(len(points) - 1)]


# Glyphs on a 10 x 16 cell (y grows downwards); each is a list of segments.
def glyphs():
    g = {}
    g['T'] = polyline([(0, 0), (10, 0)]) + polyline([(5, 0), (5, 16)])
    g['A'] = polyline([(0, 16), (5, 0), (10, 16)]) + polyline([(2.2, 10), (7.8, 10)])
    g['V'] = polyline([(0, 0), (5, 16), (10, 0)])
    g['U'] = polyline([(0, 0), (0, 11)] + arc(5, 11, 5, 5, 180, 360) + [(10, 0)])
    g['R'] = (polyline([(0, 16), (0, 0), (5.5, 0)] + arc(5.5, 4.25, 4.25, 4.25, 90, -90) + [(0, 8.5)])
              + polyline([(5, 8.5), (10, 16)]))
    g['O'] = polyline(arc(5, 8, 5, 8, 0, 360, 40))
    g['N'] = polyline([(0, 16), (0, 0), (10, 16), (10, 0)])
    g['I'] = polyline([(0, 0), (0, 16)])
    g['X'] = polyline([(0, 0), (10, 16)]) + polyline([(10, 0), (0, 16)])
    return g


GLYPH_WIDTH = {'I': 0}


class Canvas:
    def __init__(self, width, height, background):
        self.width, self.height = width, height
        self.rgba = [[(background[0], background[1], background[2], 255) for _ in range(width)]
                     for _ in range(height)]

    def stroke(self, segments, half_width, colour, transform, supersample=4):
        """Blends segments (in glyph space) of the given half width (pixels) onto the canvas."""
        tsegs = [(transform(a), transform(b)) for a, b in segments]
        xs = [p[0] for s in tsegs for p in s]
        ys = [p[1] for s in tsegs for p in s]
        x0 = max(0, int(min(xs) - half_width - 2))
        x1 = min(self.width, int(max(xs) + half_width + 2))
        y0 = max(0, int(min(ys) - half_width - 2))
        y1 = min(self.height, int(max(ys) + half_width + 2))
        n = supersample
        for y in range(y0, y1):
            for x in range(x0, x1):
                hits = 0
                for sy in range(n):
                    for sx in range(n):
                        px = x + (sx + 0.5) / n
                        py = y + (sy + 0.5) / n
                        if any(seg_distance(px, py, a[0], a[1], b[0], b[1]) <= half_width for a, b in tsegs):
                            hits += 1
                if hits:
                    self.blend(x, y, colour, hits / (n * n))

    def fill(self, inside, colour, supersample=4):
        n = supersample
        for y in range(self.height):
            for x in range(self.width):
                hits = sum(1 for sy in range(n) for sx in range(n)
                           if inside(x + (sx + 0.5) / n, y + (sy + 0.5) / n))
                if hits:
                    self.blend(x, y, colour, hits / (n * n))

    def blend(self, x, y, colour, alpha):
        r, g, b, a = self.rgba[y][x]
        na = alpha + (a / 255.0) * (1 - alpha)
        if na <= 0:
            return

        def mix(c, old):
            return (c * alpha + old * (a / 255.0) * (1 - alpha)) / na

        self.rgba[y][x] = (round(mix(colour[0], r)), round(mix(colour[1], g)), round(mix(colour[2], b)),
                           round(na * 255))


def text(canvas, word, left, top, height, half_width, colour, spacing):
    g = glyphs()
    scale = height / 16.0
    x = left
    for ch in word:
        if ch == ' ':
            x += 6 * scale
            continue
        ox = x

        def transform(p, ox=ox):
            return (ox + p[0] * scale, top + p[1] * scale)

        canvas.stroke(g[ch], half_width, colour, transform)
        x += (GLYPH_WIDTH.get(ch, 10)) * scale + spacing
    return x


def text_width(word, height, spacing):
    scale = height / 16.0
    w = 0.0
    for ch in word:
        w += 6 * scale if ch == ' ' else GLYPH_WIDTH.get(ch, 10) * scale + spacing
    return w - spacing


def bmp24(canvas):
    """Bottom-up 24-bit BMP with rows padded to four bytes."""
    row_bytes = (canvas.width * 3 + 3) & ~3
    pixels = bytearray()
    for y in range(canvas.height - 1, -1, -1):
        row = bytearray()
        for r, g, b, _ in canvas.rgba[y]:
            row += bytes((b, g, r))
        row += b'\0' * (row_bytes - len(row))
        pixels += row
    header = struct.pack('<IiiHHIIiiII', 40, canvas.width, canvas.height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    file_header = struct.pack('<2sIHHI', b'BM', 14 + len(header) + len(pixels), 0, 0, 14 + len(header))
    return file_header + header + bytes(pixels)


def png(canvas):
    raw = bytearray()
    for y in range(canvas.height):
        raw.append(0)
        for px in canvas.rgba[y]:
            raw += bytes(px)

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)

    ihdr = struct.pack('>IIBBBBB', canvas.width, canvas.height, 8, 6, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b'')


def icon_dib(canvas):
    """32-bit DIB as stored in an icon: double height, bottom-up colour rows, then the AND mask."""
    w, h = canvas.width, canvas.height
    header = struct.pack('<IiiHHIIiiII', 40, w, h * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for y in range(h - 1, -1, -1):
        for r, g, b, a in canvas.rgba[y]:
            colour += bytes((b, g, r, a))
    mask_row = ((w + 31) // 32) * 4
    mask = bytearray()
    for y in range(h - 1, -1, -1):
        bits = bytearray(mask_row)
        for x in range(w):
            if canvas.rgba[y][x][3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def draw_logo():
    c = Canvas(200, 35, BACKGROUND)
    # "TAVURON" in light letters, "AI" in the accent colour, centred across. The lettering
    # keeps to the upper rows: with some dialog fonts the description control starts
    # before the bitmap's bottom edge and covers its lowest rows.
    height, spacing, gap = 19, 4.0, 9.0
    w_main = text_width('TAVURON', height, spacing)
    w_ai = text_width('AI', height, spacing)
    left = (200 - (w_main + gap + w_ai)) / 2
    top = 3
    x = text(c, 'TAVURON', left, top, height, 1.6, LETTERING, spacing)
    text(c, 'AI', x - spacing + gap, top, height, 1.6, ACCENT, spacing)
    return c


def draw_close():
    c = Canvas(20, 21, BACKGROUND)
    # A cross of two 2-pixel strokes, centred in the glyph.
    segs = [((5, 5.5), (15, 15.5)), ((15, 5.5), (5, 15.5))]
    c.stroke(segs, 1.0, WHITE, lambda p: p, supersample=6)
    return c


def draw_icon(size):
    c = Canvas(size, size, (0, 0, 0))
    c.rgba = [[(0, 0, 0, 0) for _ in range(size)] for _ in range(size)]
    radius = size * 0.2
    pad = max(0.5, size / 32.0)

    def rounded(x, y):
        lo, hi = pad, size - pad
        cx = min(max(x, lo + radius), hi - radius)
        cy = min(max(y, lo + radius), hi - radius)
        return lo <= x <= hi and lo <= y <= hi and math.hypot(x - cx, y - cy) <= radius

    c.fill(rounded, BACKGROUND, supersample=4 if size <= 64 else 2)
    # A light "T" over a blue sound wave.
    scale = size / 32.0
    t = [((9, 8), (23, 8)), ((16, 8), (16, 20))]
    c.stroke(t, 1.7 * scale, LETTERING, lambda p: (p[0] * scale, p[1] * scale), supersample=4 if size <= 64 else 2)
    wave = [(6 + i * 0.5, 24.5 + 1.8 * math.sin(i * 0.5 * 1.1)) for i in range(41)]
    c.stroke(polyline(wave), 1.1 * scale, ACCENT, lambda p: (p[0] * scale, p[1] * scale),
             supersample=4 if size <= 64 else 2)
    return c


def ico(images):
    """images: list of (size, bytes); a size of 256 is written as 0 in the directory."""
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b''
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack('<BBBBHHII', dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(out, 'logo.bmp'), 'wb') as f:
        f.write(bmp24(draw_logo()))
    with open(os.path.join(out, 'close.bmp'), 'wb') as f:
        f.write(bmp24(draw_close()))
    images = []
    for size in (16, 24, 32, 48, 64, 256):
        canvas = draw_icon(size)
        images.append((size, png(canvas) if size >= 256 else icon_dib(canvas)))
    with open(os.path.join(out, 'app.ico'), 'wb') as f:
        f.write(ico(images))


if __name__ == '__main__':
    main()
