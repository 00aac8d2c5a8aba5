#!/usr/bin/env python3
"""Reads and writes the PNGs of the process tests with nothing but the
standard library (8-bit grey, grey+alpha, RGB or RGBA, every filter).

  pngtool.py size FILE              -> "W H"
  pngtool.py get FILE X Y           -> the pixel: "V" (grey) or "R G B"
  pngtool.py set IN OUT X Y V       -> a grey copy of IN with pixel (X,Y) = V
  pngtool.py count FILE R G B       -> how many pixels have that colour
"""
import struct
import sys
import zlib


def read(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    w, h, depth, ctype, _, _, interlace = ihdr
    if depth != 8 or interlace or ctype not in (0, 2, 4, 6):
        raise SystemExit(f"{path}: unsupported PNG (depth {depth}, colour type {ctype})")
    bpp = {0: 1, 2: 3, 4: 2, 6: 4}[ctype]
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(h):
        f = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pr) & 255
        rows.append(line)
        prev = line
    px = []
    for line in rows:
        r = []
        for x in range(w):
            v = line[x * bpp:(x + 1) * bpp]
            r.append((v[0],) if ctype in (0, 4) else tuple(v[:3]))
        px.append(r)
    return w, h, px


def write_grey(path, w, h, px):
    raw = b"".join(b"\x00" + bytes(p[0] for p in row) for row in px)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    open(path, "wb").write(png)


def main(argv):
    cmd = argv[1]
    if cmd == "size":
        w, h, _ = read(argv[2])
        print(w, h)
    elif cmd == "get":
        _, _, px = read(argv[2])
        print(*px[int(argv[4])][int(argv[3])])
    elif cmd == "set":
        w, h, px = read(argv[2])
        px = [[(p[0],) for p in row] for row in px]
        px[int(argv[5])][int(argv[4])] = (int(argv[6]),)
        write_grey(argv[3], w, h, px)
    elif cmd == "count":
        _, _, px = read(argv[2])
        want = tuple(int(v) for v in argv[3:6])
        print(sum(1 for row in px for p in row if p == want))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
