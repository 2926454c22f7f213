#!/usr/bin/env python3
"""Writes a small 64-bit Windows program file with a resource section: a
version resource (one translation, a FileDescription) and one icon group
with a 16x16 and a 32x32 icon. For the resource reader's tests and seeds.

usage: make_pe.py OUT [--description TEXT] [--lang HEX4] [--codepage HEX4]
                      [--depth 32|24|8|png] [--no-alpha] [--no-version] [--no-icon]
"""
import argparse
import struct
import zlib


def utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def block(key, value=b"", children=b"", text=False, value_units=None):
    head_key = utf16z(key)
    body = pad4(struct.pack("<HHH", 0, 0, 0) + head_key)
    body += value
    body = pad4(body)
    body += children
    if value_units is None:
        value_units = len(value) // 2 if text else len(value)
    return pad4(struct.pack("<HHH", len(body), value_units, 1 if text else 0) + body[6:])


def version_resource(description, lang, codepage):
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x10000, 1, 0, 1, 0, 0x3F, 0, 4, 1, 0, 0, 0)
    string = block("FileDescription", utf16z(description), text=True)
    table = block("%04x%04x" % (lang, codepage), children=string, text=True)
    sfi = block("StringFileInfo", children=table, text=True)
    var = block("Translation", struct.pack("<HH", lang, codepage))
    vfi = block("VarFileInfo", children=var, text=True)
    return block("VS_VERSION_INFO", fixed, children=sfi + vfi)


def dib_icon(side, depth, alpha):
    rows = []
    for y in range(side):
        row = b""
        for x in range(side):
            r, g, b_ = (x * 255 // side, y * 255 // side, 128)
            a = (255 if x < side // 2 else 0) if alpha else 0
            if depth == 32:
                row += bytes([b_, g, r, a])
            elif depth == 24:
                row += bytes([b_, g, r])
            else:
                row += bytes([(x + y) % 4])
        rows.append(pad4(row))
    pixels = b"".join(reversed(rows))  # bottom-up
    palette = b""
    if depth == 8:
        palette = b"".join(bytes([c * 60 % 256, (255 - c * 60) % 256, c * 30 % 256, 0]) for c in range(256))
    mask_stride = ((side + 31) // 32) * 4
    mask_rows = []
    for y in range(side):
        bits = 0
        for x in range(side):
            if y < side // 4:  # the top quarter is transparent by mask
                bits |= 1 << (mask_stride * 8 - 1 - x)
        mask_rows.append(bits.to_bytes(mask_stride, "big"))
    mask = b"".join(reversed(mask_rows))
    header = struct.pack("<IiiHHIIiiII", 40, side, side * 2, 1, depth, 0, 0, 0, 0,
                         256 if depth == 8 else 0, 0)
    return header + palette + pixels + mask


def png_icon(side):
    raw = b"".join(b"\0" + b"".join(bytes([x * 255 // side, y * 255 // side, 0, 255])
                                    for x in range(side)) for y in range(side))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def resource_section(resources, rva):
    """resources: {type: {id: bytes}}; one language (0x409) per leaf."""
    dirs = bytearray()
    leaves = []  # (offset of data entry placeholder, bytes)

    def directory(entries):
        return struct.pack("<IIHHHH", 0, 0, 0, 0, 0, len(entries))

    # Layout: root dir, type dirs, name dirs, lang dirs, data entries, data.
    types = sorted(resources)
    root = directory(types)
    offs = {}
    layout = []
    pos = 16 + 8 * len(types)
    type_dirs = {}
    for t in types:
        type_dirs[t] = pos
        pos += 16 + 8 * len(resources[t])
    name_dirs = {}
    for t in types:
        for i in sorted(resources[t]):
            name_dirs[(t, i)] = pos
            pos += 16 + 8
    data_entries = {}
    for t in types:
        for i in sorted(resources[t]):
            data_entries[(t, i)] = pos
            pos += 16
    data_at = {}
    blob = b""
    for t in types:
        for i in sorted(resources[t]):
            data_at[(t, i)] = pos + len(blob)
            blob = pad4(blob + resources[t][i])
    out = bytearray(root)
    for t in types:
        out += struct.pack("<II", t, 0x80000000 | type_dirs[t])
    for t in types:
        out += directory(resources[t])
        for i in sorted(resources[t]):
            out += struct.pack("<II", i, 0x80000000 | name_dirs[(t, i)])
    for t in types:
        for i in sorted(resources[t]):
            out += directory([0]) + struct.pack("<II", 0x409, data_entries[(t, i)])
    for t in types:
        for i in sorted(resources[t]):
            out += struct.pack("<IIII", rva + data_at[(t, i)], len(resources[t][i]), 0, 0)
    out += blob
    return bytes(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--description", default="Example Program")
    p.add_argument("--lang", default="0409")
    p.add_argument("--codepage", default="04b0")
    p.add_argument("--depth", default="32")
    p.add_argument("--no-alpha", action="store_true")
    p.add_argument("--no-version", action="store_true")
    p.add_argument("--no-icon", action="store_true")
    a = p.parse_args()

    resources = {}
    if not a.no_version:
        resources[16] = {1: version_resource(a.description, int(a.lang, 16), int(a.codepage, 16))}
    if not a.no_icon:
        if a.depth == "png":
            big = png_icon(32)
        else:
            big = dib_icon(32, int(a.depth), not a.no_alpha)
        small = dib_icon(16, 32, True)
        resources[3] = {1: small, 2: big}
        entries = [(16, 16, 32, len(small), 1), (32, 32, 32, len(big), 2)]
        group = struct.pack("<HHH", 0, 1, len(entries))
        for w, h, bits, size, ident in entries:
            group += struct.pack("<BBBBHHIH", w, h, 0, 0, 1, bits, size, ident)
        resources[14] = {1: group}

    rva = 0x1000
    rsrc = resource_section(resources, rva)
    file_align = 0x200
    raw_size = (len(rsrc) + file_align - 1) // file_align * file_align
    dos = b"MZ" + b"\0" * 0x3A + struct.pack("<I", 0x40)
    coff = struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, 240, 0x22)
    opt = struct.pack("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", 0x20B, 14, 0, 0, raw_size, 0, 0, 0,
                      0x140000000, 0x1000, file_align, 6, 0, 0, 0, 6, 0, 0, 0x2000, 0x200, 0, 2,
                      0, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    dirs = [(0, 0)] * 16
    dirs[2] = (rva, len(rsrc))
    opt += b"".join(struct.pack("<II", *d) for d in dirs)
    section = struct.pack("<8sIIIIIIHHI", b".rsrc", len(rsrc), rva, raw_size, 0x200, 0, 0, 0, 0,
                          0x40000040)
    headers = dos + b"PE\0\0" + coff + opt + section
    headers += b"\0" * (0x200 - len(headers))
    with open(a.out, "wb") as f:
        f.write(headers + rsrc + b"\0" * (raw_size - len(rsrc)))


if __name__ == "__main__":
    main()
