# XWD (what Xvfb -fbdir keeps of its screen, 32 bits a pixel) to PNG, with the standard library only.
# "--wait SCREEN" writes nothing: it waits (up to LIMIT s) until a window is drawn on the screen.
import struct, sys, time, zlib

# A screen with something on it that has stayed the same this long is drawn: shorter than the blink
# of a caret (530 ms), which goes on for ever.
STILL = 0.3
LIMIT = 30

def layout(d):
    h = struct.unpack('>25I', d[:100])
    return h[0] + h[19] * 12, h[4], h[5], h[12]  # pixels' offset, width, height, bytes a row

def shows_something(d):
    off, w, hgt, bpl = layout(d)
    px = b''.join(d[off + y * bpl: off + y * bpl + w * 4] for y in range(hgt))
    on = bytes([0] + [1] * 255)
    # a bit a pixel, set where any of its colours is: the count the PNG's check below makes
    lit = 0
    for c in range(3):
        lit |= int.from_bytes(px[c::4].translate(on), 'big')
    return lit.bit_count() > w * hgt // 100

if sys.argv[1] == '--wait':
    end = time.monotonic() + LIMIT
    last, since = None, 0
    while time.monotonic() < end:
        d = open(sys.argv[2], 'rb').read()
        now = time.monotonic()
        if d != last:
            last, since = d, now
        elif now - since >= STILL and shows_something(d):
            sys.exit(0)
        time.sleep(0.02)
    sys.exit(1)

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
