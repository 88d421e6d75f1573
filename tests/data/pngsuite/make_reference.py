#!/usr/bin/env python3
"""make_reference.py - writes ref/NAME.rgba beside each PNG of this folder.

A plain PNG decoder of its own (zlib, the five filters, Adam7, every colour
type and bit depth), so that the picture reader's results are checked against
something that does not share its code. Each reference holds width * height
pixels of red, green, blue, alpha, rows top first, preceded by one line
"WIDTH HEIGHT\\n". Channels of fewer than 8 bits are scaled so that full
intensity gives 255; 16-bit channels keep their high byte; alpha is 255 where
the file has none (no tRNS chunk is in these files).
"""
import os
import struct
import sys
import zlib

ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(data, pos, width, height, bits_per_pixel):
    """Returns (rows of raw bytes, new position) for one (sub)image."""
    row_bytes = (width * bits_per_pixel + 7) // 8
    bpp = max(1, bits_per_pixel // 8)
    rows, prev = [], bytearray(row_bytes)
    for _ in range(height):
        kind = data[pos]
        cur = bytearray(data[pos + 1:pos + 1 + row_bytes])
        pos += 1 + row_bytes
        for i in range(row_bytes):
            a = cur[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            add = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
            cur[i] = (cur[i] + add) & 0xff
        rows.append(cur)
        prev = cur
    return rows, pos


def samples(row, width, depth, channels):
    n = width * channels
    if depth == 8:
        return list(row[:n])
    if depth == 16:
        return [row[2 * k] for k in range(n)]  # the high byte
    out = []
    for k in range(n):
        bit = k * depth
        out.append((row[bit // 8] >> (8 - depth - bit % 8)) & ((1 << depth) - 1))
    return out


def decode(path):
    blob = open(path, 'rb').read()
    assert blob[:8] == b'\x89PNG\r\n\x1a\n'
    pos, idat, palette = 8, b'', []
    while pos < len(blob):
        length, kind = struct.unpack('>I4s', blob[pos:pos + 8])
        body = blob[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b'IHDR':
            width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', body)
        elif kind == b'PLTE':
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b'tRNS':
            sys.exit(path + ': tRNS is not handled here')
        elif kind == b'IDAT':
            idat += body
    data = zlib.decompress(idat)
    channels = CHANNELS[colour]
    pixels = [[None] * width for _ in range(height)]
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    pos = 0
    for x0, y0, dx, dy in passes:
        w = (width - x0 + dx - 1) // dx if width > x0 else 0
        h = (height - y0 + dy - 1) // dy if height > y0 else 0
        if w == 0 or h == 0:
            continue
        rows, pos = unfilter(data, pos, w, h, depth * channels)
        for j, row in enumerate(rows):
            s = samples(row, w, depth, channels)
            for i in range(w):
                v = s[i * channels:(i + 1) * channels]
                if colour == 3:
                    rgba = palette[v[0]] + (255,)
                else:
                    scale = 255 // ((1 << depth) - 1) if depth < 8 else 1
                    v = [x * scale for x in v]
                    rgba = {0: lambda: (v[0], v[0], v[0], 255), 2: lambda: (v[0], v[1], v[2], 255),
                            4: lambda: (v[0], v[0], v[0], v[1]), 6: lambda: tuple(v)}[colour]()
                pixels[y0 + j * dy][x0 + i * dx] = rgba
    return width, height, pixels


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    os.makedirs(os.path.join(here, 'ref'), exist_ok=True)
    for name in sorted(os.listdir(here)):
        if not name.endswith('.png'):
            continue
        width, height, pixels = decode(os.path.join(here, name))
        with open(os.path.join(here, 'ref', name[:-4] + '.rgba'), 'wb') as out:
            out.write(b'%d %d\n' % (width, height))
            out.write(bytes(c for row in pixels for px in row for c in px))


if __name__ == '__main__':
    main()
