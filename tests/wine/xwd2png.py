# XWD (what Xvfb -fbdir keeps of its screen, 32 bits a pixel) to PNG, with the standard library only.
import struct, sys, zlib
d = open(sys.argv[1], 'rb').read()
h = struct.unpack('>25I', d[:100])
hsize, w, hgt, bpp, bpl, ncolors = h[0], h[4], h[5], h[11], h[12], h[19]
off = hsize + ncolors * 12
rows = []
for y in range(hgt):
    r = d[off + y * bpl: off + y * bpl + w * 4]
    px = bytearray()
    for x in range(w):
        b, g, rr = r[4*x], r[4*x+1], r[4*x+2]
        px += bytes((rr, g, b))
    rows.append(b'\0' + bytes(px))
def chunk(t, b): return struct.pack('>I', len(b)) + t + b + struct.pack('>I', zlib.crc32(t + b) & 0xffffffff)
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, hgt, 8, 2, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(b''.join(rows))) + chunk(b'IEND', b'')
open(sys.argv[2], 'wb').write(png)
# exit status 1 when nothing but the black root window is on the screen
lit = sum(1 for r in rows for i in range(1, len(r), 3) if r[i] or r[i + 1] or r[i + 2])
sys.exit(0 if lit > w * hgt // 100 else 1)
