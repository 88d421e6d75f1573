#!/usr/bin/env python3
"""make_kinds.py - writes kinds/: one small file per kind of each format that
the picture reader must tell apart, made with PIL (python3-pil) where PIL
writes that kind, by hand where it does not (tiled TIFF). The tests hold the
reader's cells against PIL's own decoding of the same files.

Every picture is 37 x 23 (more than two 16-pixel tiles across, not a
multiple of 8, so that edges, tiles and interlace passes are all partial),
with full red where (x + 2 y) % 5 == 0 and colours elsewhere that cross the
tests' thresholds in every channel.
"""
import io
import os
import struct

from PIL import Image

W, H = 37, 23


def colour(x, y):
    if (x + 2 * y) % 5 == 0:
        return (255, 0, 0)
    return ((x * 29 + y * 7) % 256, (y * 53 + x * 3) % 256, (x * y * 11) % 256)


def rgb():
    im = Image.new('RGB', (W, H))
    im.putdata([colour(x, y) for y in range(H) for x in range(W)])
    return im


def rgba():
    im = Image.new('RGBA', (W, H))
    im.putdata([colour(x, y) + ((x * 37 + y * 19) % 256,) for y in range(H) for x in range(W)])
    return im


def grey16():
    im = Image.new('I;16', (W, H))
    im.putdata([(x * 1777 + y * 2861) % 65536 for y in range(H) for x in range(W)])
    return im


def saved(im, fmt, **options):
    out = io.BytesIO()
    im.save(out, fmt, **options)
    return out.getvalue()


def png16_rgb():
    """16-bit RGB by hand: PIL writes no such PNG."""
    import zlib
    raw = b''.join(b'\0' + b''.join(struct.pack('>HHH', *(c * 256 + (x * 37 % 256) for c in colour(x, y)))
                                    for x in range(W)) for y in range(H))
    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, 16, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


def tiled_tiff():
    """Uncompressed 8-bit RGB in 16 x 16 tiles, by hand."""
    tw = th = 16
    across, down = (W + tw - 1) // tw, (H + th - 1) // th
    tiles = []
    for ty in range(down):
        for tx in range(across):
            t = b''
            for y in range(ty * th, ty * th + th):
                for x in range(tx * tw, tx * tw + tw):
                    t += bytes(colour(x, y)) if x < W and y < H else b'\0\0\0'
            tiles.append(t)
    n = len(tiles)
    bits_at = 8
    offsets_at = bits_at + 8
    counts_at = offsets_at + 4 * n
    data_at = counts_at + 4 * n
    offsets = [data_at + k * len(tiles[0]) for k in range(n)]
    ifd_at = data_at + sum(len(t) for t in tiles)
    entries = [(256, 3, 1, W), (257, 3, 1, H), (258, 3, 3, bits_at), (259, 3, 1, 1), (262, 3, 1, 2),
               (277, 3, 1, 3), (284, 3, 1, 1), (322, 3, 1, tw), (323, 3, 1, th), (324, 4, n, offsets_at),
               (325, 4, n, counts_at)]
    ifd = struct.pack('<H', len(entries))
    for tag, kind, count, value in entries:
        field = struct.pack('<HH', value, 0) if kind == 3 and count == 1 else struct.pack('<I', value)
        ifd += struct.pack('<HHI', tag, kind, count) + field
    ifd += struct.pack('<I', 0)
    head = b'II*\0' + struct.pack('<I', ifd_at) + struct.pack('<HHHH', 8, 8, 8, 0)
    return (head + b''.join(struct.pack('<I', o) for o in offsets) +
            b''.join(struct.pack('<I', len(t)) for t in tiles) + b''.join(tiles) + ifd)


def files():
    im = rgb()
    yield 'grey.png', saved(im.convert('L'), 'PNG')
    yield 'grey16.png', saved(grey16(), 'PNG')
    yield 'palette.png', saved(im.convert('P'), 'PNG')
    yield 'palette-trns.png', saved(im.convert('P'), 'PNG', transparency=3)
    yield 'rgb.png', saved(im, 'PNG')
    yield 'rgb16.png', png16_rgb()
    yield 'rgba.png', saved(rgba(), 'PNG')
    yield 'baseline.jpg', saved(im, 'JPEG', quality=90)
    yield 'progressive.jpg', saved(im, 'JPEG', quality=90, progressive=True)
    yield 'grey.jpg', saved(im.convert('L'), 'JPEG', quality=90)
    yield 'cmyk.jpg', saved(im.convert('CMYK'), 'JPEG', quality=90)
    yield 'strips.tiff', saved(im, 'TIFF', compression='tiff_lzw', tiffinfo={278: 5})
    yield 'tiles.tiff', tiled_tiff()
    yield 'pages.tiff', saved(im, 'TIFF', save_all=True, append_images=[Image.new('RGB', (W, H), (255, 0, 0))])
    yield 'grey16.tiff', saved(grey16(), 'TIFF')
    yield 'plain.gif', saved(im.convert('P'), 'GIF', interlace=False)
    yield 'interlaced.gif', saved(im.convert('P'), 'GIF', interlace=True)
    yield 'animated.gif', saved(im.convert('P'), 'GIF', save_all=True,
                                append_images=[Image.new('RGB', (W, H), (255, 0, 0)).convert('P')],
                                duration=100, loop=0)


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'kinds')
    os.makedirs(here, exist_ok=True)
    for name, blob in files():
        with open(os.path.join(here, name), 'wb') as out:
            out.write(blob)


if __name__ == '__main__':
    main()
