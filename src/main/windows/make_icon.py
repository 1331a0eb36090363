#!/usr/bin/env python3
"""Writes launcher.ico, the Windows launcher's icon: a rounded dark tile in the window's colour
with a light triangle pointing right and a blue line at its foot, at 16 and 32 pixels, 32-bit
with alpha. The icon is kept beside this script; run it again after changing the drawing."""
import pathlib
import struct


def image(n):
    pixels = []
    background, triangle, accent = (15, 15, 15), (236, 236, 236), (88, 101, 242)
    radius = n * 0.22
    for y in range(n - 1, -1, -1):  # rows bottom-up, as bitmaps keep them
        for x in range(n):
            cx, cy = x + 0.5, y + 0.5
            dx = max(radius - cx, 0, cx - (n - radius))
            dy = max(radius - cy, 0, cy - (n - radius))
            if dx * dx + dy * dy > radius * radius:
                pixels.append((0, 0, 0, 0))
                continue
            u = (cx - n * 0.34) / (n * 0.40)
            v = (cy - n * 0.5) / (n * 0.30)
            if 0 <= u <= 1 and abs(v) <= 1 - u:
                colour = triangle
            elif cy > n * 0.84:
                colour = accent
            else:
                colour = background
            pixels.append((colour[2], colour[1], colour[0], 255))
    data = b"".join(struct.pack("4B", *p) for p in pixels)
    mask = b"\0" * (((n + 31) // 32) * 4 * n)
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, len(data) + len(mask), 0, 0, 0, 0)
    return header + data + mask


def main():
    sizes = (16, 32)
    images = [image(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    out += b"".join(images)
    pathlib.Path(__file__).with_name("launcher.ico").write_bytes(out)


if __name__ == "__main__":
    main()
