#!/usr/bin/env python3
"""Draws shaperstat's icon and writes it as a Windows .ico file.

The picture: three rounded queue bars of rising height in three shades of
blue, standing on a rounded base line, on a transparent ground. Edges are
anti-aliased by supersampling. The file holds one 32x32 image at 32 bits per
pixel (BGRA with straight alpha) plus the 1-bit AND mask, 4,286 bytes in all.

Usage: make-favicon.py [OUTPUT]    (default: src/http/assets/favicon.ico)
       make-favicon.py --check FILE (exit status 1 if FILE differs)
"""

import pathlib
import struct
import sys

SIZE = 32
SUPERSAMPLE = 4
DEFAULT_OUTPUT = pathlib.Path(__file__).resolve().parent.parent / "src/http/assets/favicon.ico"

# Rounded rectangles, drawn in order: (left, top, right, bottom, radius, (r, g, b)).
# Coordinates are in pixels; right and bottom are exclusive.
SHAPES = [
    (5.0, 17.0, 11.0, 26.0, 2.5, (0x7D, 0xD3, 0xFC)),  # short bar, light blue
    (13.0, 11.0, 19.0, 26.0, 2.5, (0x38, 0xBD, 0xF8)),  # middle bar, sky blue
    (21.0, 5.0, 27.0, 26.0, 2.5, (0x25, 0x63, 0xEB)),  # tall bar, royal blue
    (3.0, 27.0, 29.0, 30.0, 1.5, (0x1E, 0x3A, 0x8A)),  # base line, navy
]


def inside_rounded_rect(x, y, shape):
    left, top, right, bottom, radius, _ = shape
    if not (left <= x < right and top <= y < bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius**2


def pixel(px, py):
    """Returns (r, g, b, a) of one pixel: per subsample the topmost shape wins."""
    samples = SUPERSAMPLE * SUPERSAMPLE
    sums = [0, 0, 0]
    covered = 0
    for sy in range(SUPERSAMPLE):
        for sx in range(SUPERSAMPLE):
            x = px + (sx + 0.5) / SUPERSAMPLE
            y = py + (sy + 0.5) / SUPERSAMPLE
            hit = None
            for shape in SHAPES:
                if inside_rounded_rect(x, y, shape):
                    hit = shape
            if hit is not None:
                covered += 1
                for i in range(3):
                    sums[i] += hit[5][i]
    if covered == 0:
        return (0, 0, 0, 0)
    r, g, b = (round(v / covered) for v in sums)
    return (r, g, b, round(255 * covered / samples))


def draw():
    """Returns the rows of the picture, top row first."""
    return [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]


def and_mask_row(row):
    """One mask row, padded to 32 bits: a set bit marks a fully transparent pixel."""
    bits = 0
    for x, (_, _, _, a) in enumerate(row):
        if a == 0:
            bits |= 1 << (SIZE - 1 - x)
    row_bytes = (SIZE + 31) // 32 * 4
    return bits.to_bytes(row_bytes, "big")


def encode_ico(rows):
    # Bitmaps store their rows bottom-up.
    bottom_up = list(reversed(rows))
    xor = b"".join(bytes((b, g, r, a)) for row in bottom_up for (r, g, b, a) in row)
    mask = b"".join(and_mask_row(row) for row in bottom_up)
    # BITMAPINFOHEADER: the height counts the colour image and the mask.
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 32, 0, 0, 0, 0, 0, 0)
    image = info + xor + mask
    icon_dir = struct.pack("<HHH", 0, 1, 1)
    entry_size = 16
    offset = len(icon_dir) + entry_size
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), offset)
    return icon_dir + entry + image


def main(argv):
    data = encode_ico(draw())
    if len(argv) == 3 and argv[1] == "--check":
        if pathlib.Path(argv[2]).read_bytes() != data:
            print(f"{argv[2]} differs from the generated icon", file=sys.stderr)
            return 1
        return 0
    if len(argv) > 2:
        print(__doc__, file=sys.stderr)
        return 2
    output = pathlib.Path(argv[1]) if len(argv) == 2 else DEFAULT_OUTPUT
    output.write_bytes(data)
    print(f"wrote {output} ({len(data)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
