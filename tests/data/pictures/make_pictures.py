#!/usr/bin/env python3
"""make_pictures.py - writes the small pictures of this folder, byte by byte.

Every file shows the same 6 x 4 picture (or, where the format holds fewer
colours, the one said beside it), so that the picture reader's tests can
check each pixel against the formula below. jpeg.jpg is the exception: it was
written once by gdk-pixbuf's JPEG saver (quality 95) from a 16 x 16 picture,
left half pure red, right half white, and is checked within a tolerance.
"""
import os
import struct

W, H = 6, 4


def rgb(x, y):
    return ((x * 40 + y * 7) % 256, (y * 60) % 256, (x * y * 9) % 256)


def pnm_files():
    pix = bytes(c for y in range(H) for x in range(W) for c in rgb(x, y))
    yield 'rgb.ppm', b'P6\n# a comment\n%d %d\n255\n' % (W, H) + pix
    ascii_rows = '\n'.join(' '.join('%d %d %d' % rgb(x, y) for x in range(W)) for y in range(H))
    yield 'ascii.ppm', ('P3\n%d %d\n255\n%s\n' % (W, H, ascii_rows)).encode()
    gray = bytes(rgb(x, y)[0] for y in range(H) for x in range(W))
    yield 'gray.pgm', b'P5\n%d %d\n255\n' % (W, H) + gray
    # 1 is black: the bits of (x + y) % 3 == 0, one byte a row.
    bits = bytes(sum(0x80 >> x for x in range(W) if (x + y) % 3 == 0) for y in range(H))
    yield 'bits.pbm', b'P4\n%d %d\n' % (W, H) + bits


def lzw_literals(indices, min_code_size=2):
    """LZW codes that are all literals: a clear code before every two pixels
    keeps the table from growing, so every code stays min_code_size + 1 bits."""
    clear, end, width = 1 << min_code_size, (1 << min_code_size) + 1, min_code_size + 1
    codes = []
    for k in range(0, len(indices), 2):
        codes += [clear] + list(indices[k:k + 2])
    codes.append(end)
    value, bits, out = 0, 0, bytearray()
    for c in codes:
        value |= c << bits
        bits += width
        while bits >= 8:
            out.append(value & 0xff)
            value >>= 8
            bits -= 8
    if bits:
        out.append(value)
    blocks = b''.join(bytes([len(out[i:i + 255])]) + bytes(out[i:i + 255]) for i in range(0, len(out), 255))
    return bytes([min_code_size]) + blocks + b'\0'


GIF_PALETTE = [(0, 0, 0), (255, 0, 0), (255, 255, 255), (0, 255, 0)]


def gif_file():
    """Two frames; the first has index (x + y) % 4, the second is all white."""
    head = b'GIF89a' + struct.pack('<HHBBB', W, H, 0x81, 0, 0)  # 4-colour global table
    head += bytes(c for colour in GIF_PALETTE for c in colour)
    loop = b'\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00'
    frames = b''
    for pixels in ([(x + y) % 4 for y in range(H) for x in range(W)], [2] * (W * H)):
        frames += b'\x21\xf9\x04\x00\x0a\x00\x00\x00'  # 0.1 s, no transparency
        frames += b'\x2c' + struct.pack('<HHHHB', 0, 0, W, H, 0) + lzw_literals(pixels)
    return head + loop + frames + b'\x3b'


def tiff_file():
    """Uncompressed, little-endian, one strip of 8-bit RGB."""
    pix = bytes(c for y in range(H) for x in range(W) for c in rgb(x, y))
    bits_at, pix_at = 8, 16
    ifd_at = pix_at + len(pix)
    entries = [(256, 3, 1, W), (257, 3, 1, H), (258, 3, 3, bits_at), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, pix_at), (277, 3, 1, 3), (278, 3, 1, H), (279, 4, 1, len(pix)), (284, 3, 1, 1)]
    ifd = struct.pack('<H', len(entries))
    for tag, kind, count, value in entries:
        ifd += struct.pack('<HHI', tag, kind, count) + (struct.pack('<HH', value, 0) if kind == 3 and count == 1
                                                        else struct.pack('<I', value))
    ifd += struct.pack('<I', 0)
    return b'II*\0' + struct.pack('<I', ifd_at) + struct.pack('<HHHH', 8, 8, 8, 0) + pix + ifd


def os2_16(header_size):
    """16 bits a pixel, no masks, in an OS/2 header: 5-5-5, red in bits 10..14.
    Pixel (x, y) is red x * 6 + y (0..31 at most 33, so capped at 31), green
    y * 8, blue 31 - x * 5, with the top bit set on odd columns (it is unused)."""
    row_bytes = (W * 2 + 3) // 4 * 4
    offset = 14 + header_size
    data = b''
    for y in reversed(range(H)):  # bottom row first
        row = b''
        for x in range(W):
            v = min(31, x * 6 + y) << 10 | (y * 8) << 5 | (31 - x * 5) | (0x8000 if x % 2 else 0)
            row += struct.pack('<H', v)
        data += row + b'\0' * (row_bytes - len(row))
    if header_size == 12:
        info = struct.pack('<IHHHH', 12, W, H, 1, 16)
    else:
        info = struct.pack('<IiiHHIIiiII', header_size, W, H, 1, 16, 0, len(data), 0, 0, 0, 0)
        info += b'\0' * (header_size - len(info))
    return b'BM' + struct.pack('<IHHI', offset + len(data), 0, 0, offset) + info + data


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    files = list(pnm_files()) + [('frames.gif', gif_file()), ('rgb.tiff', tiff_file()),
                                 ('os2v1-16.bmp', os2_16(12)), ('os2v2-16.bmp', os2_16(64))]
    for name, blob in files:
        with open(os.path.join(here, name), 'wb') as out:
            out.write(blob)


if __name__ == '__main__':
    main()
