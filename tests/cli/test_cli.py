#!/usr/bin/env python3
"""End-to-end tests of torvan-detect: the program is run on files made here
or bundled under tests/data, and everything it writes is read back with the
Python standard library alone (PNG through zlib, SVG through ElementTree),
independently of the program's own code.

Usage: test_cli.py --binary PATH --make-jpeg PATH --data DIR --version V GROUP
GROUP is one of the names in GROUPS below.
"""
import argparse
import base64
import csv
import io
import json
import math
import os
import pty
import random
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ET
import zlib

ARGS = None
PROG = "torvan-detect"


# ---------------------------------------------------------------- helpers

def run(args, **kw):
    """Runs the program; a crash shows as a negative return code."""
    return subprocess.run([ARGS.binary] + [str(a) for a in args],
                          capture_output=True, timeout=600, **kw)


def read_png(data):
    """(width, height, channels, depth, samples) of a non-interlaced grey or
    RGB PNG, samples as one flat list of ints in raster order."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, "bad CRC in %r" % kind
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    w, h, depth, colour, _, _, interlace = ihdr
    assert interlace == 0 and colour in (0, 2) and depth in (8, 16)
    channels = 1 if colour == 0 else 3
    bpp = channels * depth // 8
    stride = w * bpp
    raw = zlib.decompress(idat)
    assert len(raw) == h * (stride + 1)
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[i] = (line[i] + pred) & 255
            else:
                assert f == 0, "filter %d" % f
        rows.append(bytes(line))
        prev = line
    flat = b"".join(rows)
    if depth == 8:
        samples = list(flat)
    else:
        samples = [flat[i] << 8 | flat[i + 1] for i in range(0, len(flat), 2)]
    return w, h, channels, depth, samples


def write_png(path, w, h, channels, depth, samples):
    if depth == 8:
        raw_rows = [bytes(samples[y * w * channels:(y + 1) * w * channels])
                    for y in range(h)]
    else:
        raw_rows = [b"".join(struct.pack(">H", v)
                             for v in samples[y * w * channels:(y + 1) * w * channels])
                    for y in range(h)]
    raw = b"".join(b"\x00" + r for r in raw_rows)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body)))
    colour = 0 if channels == 1 else 2
    data = (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(data)


def write_pnm(path, w, h, channels, samples, maxval=255):
    head = b"P%d\n%d %d\n%d\n" % (5 if channels == 1 else 6, w, h, maxval)
    if maxval < 256:
        body = bytes(samples)
    else:
        body = b"".join(struct.pack(">H", v) for v in samples)
    with open(path, "wb") as f:
        f.write(head + body)


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    assert parts[0] == b"P5" and parts[3] == b"255"
    w, h = int(parts[1]), int(parts[2])
    return w, h, list(data[len(data) - w * h:])


def make_jpeg(src_pnm, out, quality=90, coding=None):
    """coding: None (baseline), "progressive", "arithmetic" or "scans" (a
    sequential colour image, a scan for each component)."""
    subprocess.run([ARGS.make_jpeg, src_pnm, out, str(quality)] +
                   ([coding] if coding else []), check=True)


def records_of_text(text):
    return [tuple(float(v) for v in line.split()) for line in text.splitlines()
            if line and not line.startswith("#")]


def bits(values):
    return [struct.pack("<7d", *r) for r in values]


def libm_uses_fma():
    # glibc picks FMA variants of its maths functions on CPUs that have it;
    # the expected records hold for those, expected-nofma/ for the others.
    return math.atan2(-4.6091227186668533, 55.459563244923061) == -0.082917257452490983


def conformance_dir():
    return os.path.join(ARGS.data, "conformance")


def paramsets():
    sets = {}
    with open(os.path.join(conformance_dir(), "paramsets.txt")) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, *v = line.split()
                sets[name] = ["--scale", v[0], "--sigma-scale", v[1], "--quant", v[2],
                              "--ang-th", v[3], "--log-eps", v[4], "--density-th", v[5],
                              "--n-bins", v[6]]
    return sets


def expected_file(image, paramset, suffix=".txt"):
    name = "%s__%s%s" % (os.path.basename(image), paramset, suffix)
    alt = os.path.join(conformance_dir(), "expected-nofma", name)
    if not libm_uses_fma() and os.path.exists(alt):
        return alt
    return os.path.join(conformance_dir(), "expected", name)


def synthetic_grey(rng, w, h):
    """A grey picture with a few flat rectangles and a little noise."""
    img = [rng.randrange(40, 90)] * (w * h)
    img = list(img)
    for _ in range(rng.randrange(2, 5)):
        x0, y0 = rng.randrange(0, w - 8), rng.randrange(0, h - 8)
        x1, y1 = rng.randrange(x0 + 6, w), rng.randrange(y0 + 6, h)
        level = rng.randrange(100, 250)
        for y in range(y0, y1):
            for x in range(x0, x1):
                img[x + y * w] = level
    return [min(255, max(0, v + rng.randrange(-3, 4))) for v in img]


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="torvan_detect_test_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)


# ----------------------------------------------------------- conformance

class Conformance(TempDirTest):
    def test_every_image_case_prints_its_expected_records_bit_for_bit(self):
        sets = paramsets()
        checked = 0
        with open(os.path.join(conformance_dir(), "cases.txt")) as f:
            cases = [line.split() for line in f if line.strip()]
        for image, pset in cases:
            if not image.endswith(".pgm"):
                continue  # the .mat.txt matrices are not image files
            with self.subTest(image=image, paramset=pset):
                r = run(sets[pset] + [os.path.join(conformance_dir(), image)])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                with open(expected_file(image, pset), "rb") as e:
                    self.assertEqual(r.stdout, e.read())
                checked += 1
        self.assertGreaterEqual(checked, 49)

    def test_label_images_match_the_expected_labels(self):
        sets = paramsets()
        expected = [n for n in os.listdir(os.path.join(conformance_dir(), "expected"))
                    if n.endswith(".labels.txt")]
        self.assertTrue(expected)
        for name in expected:
            image, pset = name[:-len(".labels.txt")].split("__")
            with self.subTest(case=name):
                src = os.path.join(conformance_dir(), "images", image)
                if not os.path.exists(src):
                    src = os.path.join(ARGS.data, "images", image)
                out = self.path("labels.png")
                r = run(sets[pset] + ["--labels", out, src])
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(expected_file(image, pset, ".labels.txt")) as e:
                    lines = e.read().split("\n")
                rx, ry = (int(v) for v in lines[0].split())
                want = [int(v) for line in lines[1:1 + ry] for v in line.split()]
                with open(out, "rb") as f:
                    w, h, channels, depth, labels = read_png(f.read())
                self.assertEqual((w, h, channels, depth), (rx, ry, 1, 16))
                self.assertEqual(labels, want)


# --------------------------------------------------------------- formats

class Formats(TempDirTest):
    IMAGE = "bands-3.pgm"

    def setUp(self):
        super().setUp()
        self.src = os.path.join(conformance_dir(), "images", self.IMAGE)
        with open(expected_file(self.IMAGE, "lsd")) as f:
            self.want = records_of_text(f.read())
        self.assertTrue(self.want)
        self.w, self.h, self.grey = read_pgm(self.src)

    def test_text_csv_and_json_read_back_to_the_same_doubles(self):
        text = run([self.src])
        self.assertEqual(bits(records_of_text(text.stdout.decode())), bits(self.want))

        out = run(["--format", "csv", self.src])
        self.assertEqual(out.returncode, 0, out.stderr)
        rows = list(csv.reader(io.StringIO(out.stdout.decode())))
        self.assertEqual(rows[0], ["image", "x1", "y1", "x2", "y2", "width", "p", "log_nfa"])
        self.assertEqual({r[0] for r in rows[1:]}, {self.src})
        self.assertEqual(bits([tuple(float(v) for v in r[1:]) for r in rows[1:]]),
                         bits(self.want))

        out = run(["-f", "json", self.src])
        self.assertEqual(out.returncode, 0, out.stderr)
        doc = json.loads(out.stdout)
        self.assertEqual(doc["program"], PROG)
        self.assertEqual(doc["version"], ARGS.version)
        self.assertEqual(doc["parameters"], {"scale": 0.8, "sigma_scale": 0.6, "quant": 2,
                                             "ang_th": 22.5, "log_eps": 0, "density_th": 0.7,
                                             "n_bins": 1024})
        (img,) = doc["images"]
        self.assertEqual((img["file"], img["width"], img["height"], img["count"]),
                         (self.src, self.w, self.h, len(self.want)))
        fields = ["x1", "y1", "x2", "y2", "width", "p", "log_nfa"]
        self.assertEqual(bits([tuple(s[k] for k in fields) for s in img["segments"]]),
                         bits(self.want))

    def test_svg_shows_the_image_and_every_segment(self):
        out = self.path("a.svg")
        r = run(["--svg", out, self.src])
        self.assertEqual(r.returncode, 0, r.stderr)
        ns = {"svg": "http://www.w3.org/2000/svg"}
        root = ET.parse(out).getroot()
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        self.assertEqual((root.get("width"), root.get("height"), root.get("viewBox")),
                         (str(self.w), str(self.h), "0 0 %d %d" % (self.w, self.h)))
        image = root.find("svg:image", ns)
        href = image.get("{http://www.w3.org/1999/xlink}href")
        prefix = "data:image/png;base64,"
        self.assertTrue(href.startswith(prefix))
        w, h, channels, depth, samples = read_png(base64.b64decode(href[len(prefix):]))
        self.assertEqual((w, h, channels, depth), (self.w, self.h, 1, 8))
        self.assertEqual(samples, self.grey)
        group = root.find("svg:g", ns)
        # The picture spans [0, w] x [0, h]; record coordinates are pixel
        # centres, half a pixel further in.
        self.assertEqual(group.get("transform"), "translate(0.5 0.5)")
        lines = group.findall("svg:line", ns)
        got = [tuple(float(l.get(k)) for k in ("x1", "y1", "x2", "y2")) for l in lines]
        self.assertEqual([struct.pack("<4d", *g) for g in got],
                         [struct.pack("<4d", *r[:4]) for r in self.want])
        self.assertTrue(all(l.find("svg:title", ns).text.startswith("%d: " % (i + 1))
                            for i, l in enumerate(lines)))

    def test_png_draws_the_segments_in_red_over_the_grey_image(self):
        out = self.path("a.png")
        r = run(["--png", out, self.src])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            w, h, channels, depth, s = read_png(f.read())
        self.assertEqual((w, h, channels, depth), (self.w, self.h, 3, 8))
        red = set()
        for i in range(w * h):
            px = tuple(s[3 * i:3 * i + 3])
            if px == (255, 0, 0):
                red.add((i % w, i // w))
            else:
                self.assertEqual(px, (self.grey[i],) * 3, "pixel %d" % i)
        for rec in self.want:
            for x, y in ((rec[0], rec[1]), (rec[2], rec[3])):
                cx, cy = min(w - 1, max(0, round(x))), min(h - 1, max(0, round(y)))
                self.assertTrue(any((cx + dx, cy + dy) in red for dx in (-1, 0, 1)
                                    for dy in (-1, 0, 1)), "end point %r" % ((x, y),))
        self.assertLess(len(red), w * h // 4)

    def test_grey_colour_and_16_bit_files_of_one_picture_agree(self):
        rng = random.Random(7)
        w, h = 64, 48
        grey = synthetic_grey(rng, w, h)
        # 8-bit: the same samples as PGM, grey PNG, and R = G = B in PPM and
        # RGB PNG must give the same records.
        rgb = [v for v in grey for _ in range(3)]
        write_pnm(self.path("g.pgm"), w, h, 1, grey)
        write_png(self.path("g.png"), w, h, 1, 8, grey)
        write_pnm(self.path("c.ppm"), w, h, 3, rgb)
        write_png(self.path("c.png"), w, h, 3, 8, rgb)
        outs = [run(["--scale", "1", self.path(n)]) for n in ("g.pgm", "g.png", "c.ppm", "c.png")]
        for o in outs:
            self.assertEqual(o.returncode, 0, o.stderr)
        self.assertTrue(records_of_text(outs[0].stdout.decode()))
        self.assertEqual({o.stdout for o in outs}, {outs[0].stdout})
        # 16-bit: PGM with maxval 65535 and 16-bit PNG hold the same values.
        deep = [v * 257 + rng.randrange(0, 200) for v in grey]
        write_pnm(self.path("d.pgm"), w, h, 1, deep, maxval=65535)
        write_png(self.path("d.png"), w, h, 1, 16, deep)
        a, b = run([self.path("d.pgm")]), run([self.path("d.png")])
        self.assertEqual((a.returncode, b.returncode), (0, 0))
        self.assertTrue(records_of_text(a.stdout.decode()))
        self.assertEqual(a.stdout, b.stdout)
        # Values stay on the file's scale: the same picture on 0..65535 is
        # not the same detection problem as on 0..255 (quant is absolute).
        self.assertNotEqual(a.stdout, run([self.path("g.pgm")]).stdout)

    def test_a_jpeg_photograph_gives_an_svg_and_a_png(self):
        photo = os.path.join(ARGS.data, "images", "camera.pgm")
        jpeg = self.path("camera.jpg")
        make_jpeg(photo, jpeg)
        # A colour JPEG too: the picture tinted, so the channels differ.
        w, h, grey = read_pgm(photo)
        tinted = [c for v in grey for c in (v, v * 3 // 4, v // 2)]
        write_pnm(self.path("tinted.ppm"), w, h, 3, tinted)
        make_jpeg(self.path("tinted.ppm"), self.path("tinted.jpg"))
        for name in ("camera.jpg", "tinted.jpg"):
            with self.subTest(image=name):
                svg, png = self.path(name + ".svg"), self.path(name + ".png")
                r = run(["--svg", svg, "--png", png, self.path(name)])
                self.assertEqual(r.returncode, 0, r.stderr)
                count = len(records_of_text(r.stdout.decode()))
                self.assertGreater(count, 50)
                root = ET.parse(svg).getroot()
                self.assertEqual(len(root.findall(".//{http://www.w3.org/2000/svg}line")), count)
                with open(png, "rb") as f:
                    self.assertEqual(read_png(f.read())[:4], (w, h, 3, 8))

    def test_png_and_jpeg_from_a_pipe_give_the_files_records(self):
        # From a pipe the reader looks at the size in the header as the
        # bytes come: an image within the limit is still read whole.
        rng = random.Random(11)
        w, h = 64, 48
        write_png(self.path("g.png"), w, h, 1, 8, synthetic_grey(rng, w, h))
        make_jpeg(os.path.join(ARGS.data, "images", "camera.pgm"), self.path("camera.jpg"))
        for name in ("g.png", "camera.jpg"):
            with self.subTest(image=name):
                with open(self.path(name), "rb") as f:
                    data = f.read()
                from_file = run([self.path(name)])
                from_pipe = run(["-"], input=data)
                self.assertEqual((from_file.returncode, from_pipe.returncode), (0, 0), from_pipe.stderr)
                self.assertTrue(records_of_text(from_file.stdout.decode()))
                self.assertEqual(from_pipe.stdout.decode(),
                                 from_file.stdout.decode().replace("# " + self.path(name), "# -"))

    def test_a_jpeg_with_many_segments_before_its_scan_is_read_from_a_pipe_in_time(self):
        # 64 MiB of empty comment segments between the start of the image
        # and its frame: the reader walks them once, not again at every
        # read (which took half a minute)
        make_jpeg(os.path.join(ARGS.data, "images", "camera.pgm"), self.path("camera.jpg"))
        with open(self.path("camera.jpg"), "rb") as f:
            data = f.read()
        padded = data[:2] + b"\xff\xfe\x00\x02" * (16 << 20) + data[2:]
        with open(self.path("padded.jpg"), "wb") as f:
            f.write(padded)
        from_file = run([self.path("padded.jpg")])
        from_pipe = subprocess.run([ARGS.binary, "-"], input=padded, capture_output=True, timeout=15)
        self.assertEqual((from_file.returncode, from_pipe.returncode), (0, 0), from_pipe.stderr)
        self.assertTrue(records_of_text(from_file.stdout.decode()))
        self.assertEqual(from_pipe.stdout.decode(),
                         from_file.stdout.decode().replace("# " + self.path("padded.jpg"), "# -"))


# ----------------------------------------------------------------- batch

def split_text_stream(text):
    """'# FILE' blocks of a several-image text stream: [(file, [lines])]."""
    blocks = []
    for line in text.splitlines():
        if line.startswith("# ") and not line.startswith("# error: "):
            blocks.append((line[2:], []))
        else:
            blocks[-1][1].append(line)
    return blocks


class Batch(TempDirTest):
    def write_good(self, name, seed):
        rng = random.Random(seed)
        w, h = 56, 44
        write_pnm(self.path(name), w, h, 1, synthetic_grey(rng, w, h))
        return self.path(name)

    def test_without_threads_the_images_are_detected_in_turn(self):
        # Neither a worker nor a detector thread can start: the run does
        # the work on its own thread, with the same records.
        if not ARGS.refuse_threads:
            self.skipTest("no thread-refusing library in this build")
        rng = random.Random(11)
        w, h = 320, 240  # large enough for the detector to want threads
        inputs = [self.write_good("a.pgm", 1), self.write_good("b.pgm", 2)]
        write_pnm(self.path("big.pgm"), w, h, 1, synthetic_grey(rng, w, h))
        inputs.append(self.path("big.pgm"))
        alone = run(["--jobs", "1"] + inputs)
        self.assertEqual(alone.returncode, 0, alone.stderr)
        env = dict(os.environ, LD_PRELOAD=ARGS.refuse_threads, LSD_THREADS="4")
        r = subprocess.run([ARGS.binary, "--jobs", "3"] + inputs, env=env,
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.stdout, alone.stdout)
        self.assertEqual(len(split_text_stream(r.stdout.decode())), 3)

    def test_failures_are_reported_in_input_order_and_the_rest_goes_on(self):
        a, b, c = (self.write_good(n, i) for i, n in enumerate(("a.pgm", "b.pgm", "c.pgm")))
        missing = self.path("missing.png")
        junk = self.path("junk.jpg")
        with open(junk, "w") as f:
            f.write("not an image\n")
        inputs = [a, missing, b, junk, c]
        singles = {p: run([p]).stdout.decode() for p in (a, b, c)}
        self.assertTrue(all(records_of_text(s) for s in singles.values()))

        r = run(["--jobs", "3"] + inputs)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode().splitlines(), [
            "%s: %s: No such file or directory" % (PROG, missing),
            "%s: %s: not a PNG, JPEG, PGM or PPM image" % (PROG, junk),
            "%s: 2 of 5 images failed" % PROG])
        blocks = split_text_stream(r.stdout.decode())
        self.assertEqual([f for f, _ in blocks], inputs)
        for f, lines in blocks:
            if f in singles:
                self.assertEqual("".join(l + "\n" for l in lines), singles[f])
        self.assertIn("# error: No such file or directory", r.stdout.decode())

        r = run(["-j", "2", "-f", "json"] + inputs)
        self.assertEqual(r.returncode, 1)
        images = json.loads(r.stdout)["images"]
        self.assertEqual([i["file"] for i in images], inputs)
        self.assertEqual(images[1]["error"], "No such file or directory")
        self.assertEqual(images[3]["error"], "not a PNG, JPEG, PGM or PPM image")
        self.assertEqual(images[2]["count"], len(records_of_text(singles[b])))

        r = run(["-j", "2", "-f", "csv"] + inputs)
        rows = list(csv.reader(io.StringIO(r.stdout.decode())))[1:]
        order = []
        for row in rows:
            if not order or order[-1] != row[0]:
                order.append(row[0])
        self.assertEqual(order, [a, b, c])

        ok = run(["-j", "3", a, b, c])
        self.assertEqual((ok.returncode, ok.stderr), (0, b""))

    def test_hundred_images_with_jobs_match_one_by_one(self):
        rng = random.Random(2024)
        inputs = []
        for i in range(100):
            w, h = rng.randrange(32, 73), rng.randrange(32, 73)
            grey = synthetic_grey(rng, w, h)
            kind = i % 6
            base = self.path("img%03d" % i)
            if kind == 0:
                name = base + ".pgm"
                write_pnm(name, w, h, 1, grey)
            elif kind == 1:
                name = base + ".png"
                write_png(name, w, h, 1, 8, grey)
            elif kind == 2:
                name = base + ".png"
                write_png(name, w, h, 1, 16, [v * 257 for v in grey])
            elif kind == 3:
                name = base + ".ppm"
                write_pnm(name, w, h, 3, [min(255, v + d) for v in grey for d in (0, 5, 9)])
            elif kind == 4:
                name = base + ".jpg"
                write_pnm(base + ".src.pgm", w, h, 1, grey)
                make_jpeg(base + ".src.pgm", name)
            else:
                name = base + ".jpg"
                write_pnm(base + ".src.ppm", w, h, 3, [c for v in grey for c in (v, 255 - v, v // 2)])
                make_jpeg(base + ".src.ppm", name)
            inputs.append(name)

        singles = []
        for name in inputs:
            r = run([name])
            self.assertEqual(r.returncode, 0, r.stderr)
            singles.append(r.stdout.decode())
        self.assertGreater(sum(len(records_of_text(s)) for s in singles), 100)

        r = run(["--jobs", "8"] + inputs)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        blocks = split_text_stream(r.stdout.decode())
        self.assertEqual([f for f, _ in blocks], inputs)
        self.assertEqual(["".join(l + "\n" for l in lines) for _, lines in blocks], singles)

        outdir = self.path("records") + "/"
        r = run(["-j", "5", "-o", outdir] + inputs)
        self.assertEqual((r.returncode, r.stderr, r.stdout), (0, b"", b""))
        for name, single in zip(inputs, singles):
            stem = os.path.splitext(os.path.basename(name))[0]
            with open(os.path.join(outdir, stem + ".txt")) as f:
                self.assertEqual(f.read(), single, name)

    def test_progress_bar_only_on_a_terminal(self):
        inputs = [self.write_good("p%d.pgm" % i, i) for i in range(3)]
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen([ARGS.binary, "-j", "2"] + inputs,
                                    stdout=subprocess.PIPE, stderr=slave)
            os.close(slave)
            slave = None
            seen = b""
            while True:
                ready, _, _ = select.select([master], [], [], 60)
                if not ready:
                    break
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal is gone: the program ended
                    break
                if not chunk:
                    break
                seen += chunk
            out, _ = proc.communicate(timeout=60)
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"] 3/3", seen)
        self.assertTrue(seen.endswith(b"\r\x1b[K"), seen)  # cleared at the end
        self.assertNotIn(b"3/3", out)
        piped = run(["-j", "2"] + inputs)
        self.assertEqual(piped.stderr, b"")


# ------------------------------------------------------------- bad files

class BadFiles(TempDirTest):
    def cases(self):
        d = self.path
        good = os.path.join(conformance_dir(), "images", "halfplane.pgm")
        with open(good, "rb") as f:
            pgm = f.read()
        noise = random.Random(1)
        write_png(d("good.png"), 40, 30, 1, 8, [noise.randrange(256) for _ in range(1200)])
        with open(d("good.png"), "rb") as f:
            png = f.read()
        make_jpeg(good, d("good.jpg"))
        with open(d("good.jpg"), "rb") as f:
            jpg = f.read()
        huge_png = bytearray(png)
        huge_png[16:24] = struct.pack(">II", 200000, 200000)
        huge_png[29:33] = struct.pack(">I", zlib.crc32(bytes(huge_png[12:29])))
        files = {
            "empty.pgm": (b"", "empty file"),
            "text.png": (b"hello\n", "not a PNG, JPEG, PGM or PPM image"),
            "cut.pgm": (pgm[:len(pgm) // 2], "file is truncated"),
            "cut.png": (png[:len(png) // 2], "file is truncated"),
            "cut.jpg": (jpg[:len(jpg) // 2], "file is truncated"),
            "zero.pgm": (b"P5\n0 0\n255\n", "zero-sized image (0 x 0 pixels)"),
            "huge.pgm": (b"P5\n1000000 1000000\n255\n\0\0",
                         "image of 1000000 x 1000000 pixels is larger than the limit"),
            "huge.png": (bytes(huge_png),
                         "image of 200000 x 200000 pixels is larger than the limit"),
            "sig-only.png": (png[:8] + b"garbage garbage garbage", "bad PNG file: "),
            "maxval.pgm": (b"P5\n1 1\n99999999999999999999999\n\0",
                           "bad PGM/PPM header: maxval more than 1099511627776 is not in 1..65535"),
        }
        out = []
        for name, (content, reason) in files.items():
            with open(d(name), "wb") as f:
                f.write(content)
            out.append((d(name), reason))
        os.mkdir(d("folder.png"))
        out.append((d("folder.png"), "is a directory"))
        out.append((d("absent.jpg"), "No such file or directory"))
        if os.geteuid() != 0:  # root reads a file without permissions anyway
            with open(d("locked.pgm"), "wb") as f:
                f.write(pgm)
            os.chmod(d("locked.pgm"), 0)
            out.append((d("locked.pgm"), "Permission denied"))
        return out

    def test_each_bad_file_is_named_with_a_reason_and_nothing_crashes(self):
        cases = self.cases()
        for path, reason in cases:
            with self.subTest(file=os.path.basename(path)):
                r = run(["--svg", self.path("x.svg"), path])
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, b"")
                err = r.stderr.decode()
                self.assertTrue(err.startswith("%s: %s: " % (PROG, path)), err)
                self.assertIn(reason, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertFalse(os.path.exists(self.path("x.svg")))

    def test_stray_bytes_after_a_jpeg_scan_warn_and_keep_its_records(self):
        good = os.path.join(conformance_dir(), "images", "halfplane.pgm")
        make_jpeg(good, self.path("good.jpg"))
        with open(self.path("good.jpg"), "rb") as f:
            jpg = f.read()
        self.assertEqual(jpg[-2:], b"\xff\xd9")
        with open(self.path("stray.jpg"), "wb") as f:
            f.write(jpg[:-2] + b"\x12" * 31 + jpg[-2:])
        ref = run([self.path("good.jpg")])
        r = run([self.path("stray.jpg")])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode().replace("stray.jpg", "good.jpg"), ref.stdout.decode())
        err = r.stderr.decode()
        self.assertTrue(err.startswith("%s: %s: warning: the JPEG data may be damaged"
                                       % (PROG, self.path("stray.jpg"))), err)
        self.assertIn("extraneous bytes before marker 0xd9", err)

    def test_a_jpeg_that_lacks_only_its_end_marker_keeps_its_records(self):
        good = os.path.join(conformance_dir(), "images", "halfplane.pgm")
        # the same pixels in colour, for the scans of several components
        with open(good, "rb") as f:
            pgm = f.read()
        header = pgm.split(b"\n", 3)
        colour = self.path("colour.ppm")
        with open(colour, "wb") as f:
            f.write(b"P6\n" + header[1] + b"\n" + header[2] + b"\n" +
                    bytes(v for v in header[3] for _ in range(3)))
        for kind in ("baseline", "progressive", "arithmetic", "scans"):
            with self.subTest(kind):
                make_jpeg(colour if kind == "scans" else good, self.path(kind + ".jpg"),
                          coding=None if kind == "baseline" else kind)
                with open(self.path(kind + ".jpg"), "rb") as f:
                    jpg = f.read()
                self.assertEqual(jpg[-2:], b"\xff\xd9")
                ref = run([self.path(kind + ".jpg")])
                self.assertEqual(ref.returncode, 0, ref.stderr)
                # an arithmetic decoder takes zeros after the data without
                # a word, so there a missing end marker still means a file
                # that may be cut short
                if kind != "arithmetic":
                    with open(self.path("no-end.jpg"), "wb") as f:
                        f.write(jpg[:-2])
                    r = run([self.path("no-end.jpg")])
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    self.assertEqual(r.stdout.decode().replace("no-end.jpg", kind + ".jpg"),
                                     ref.stdout.decode())
                # cut where its last scan begins: every row decodes, from
                # the scans before, but the image is not all there
                last_scan = jpg.rfind(b"\xff\xda")
                for name, data in [("cut in its data", jpg[:len(jpg) - 40]),
                                   ("cut before its last scan", jpg[:last_scan])]:
                    with open(self.path("cut.jpg"), "wb") as f:
                        f.write(data)
                    r = run([self.path("cut.jpg")])
                    self.assertEqual(r.returncode, 1, name)
                    self.assertIn("file is truncated (premature end of JPEG data)",
                                  r.stderr.decode(), name)

    def test_bad_files_in_a_batch_do_not_stop_the_good_ones(self):
        cases = self.cases()
        good = os.path.join(conformance_dir(), "images", "halfplane.pgm")
        r = run(["-j", "4", "-f", "json"] + [p for p, _ in cases] + [good])
        self.assertEqual(r.returncode, 1)
        images = json.loads(r.stdout)["images"]
        self.assertEqual(len(images), len(cases) + 1)
        for (path, reason), entry in zip(cases, images):
            self.assertEqual(entry["file"], path)
            self.assertIn(reason, entry["error"])
        with open(expected_file("halfplane.pgm", "lsd")) as f:
            self.assertEqual(images[-1]["count"], len(records_of_text(f.read())))
        self.assertIn("%d of %d images failed" % (len(cases), len(cases) + 1),
                      r.stderr.decode())

    def test_a_pipe_is_read_no_further_than_its_header_tells(self):
        # Each header is followed by up to 4 GiB of filler, more than any
        # input is read to; the answer must come from the header alone.
        good = os.path.join(conformance_dir(), "images", "halfplane.pgm")
        with open(good, "rb") as f:
            pgm = f.read()
        expected = run([good]).stdout.decode().replace("# " + good, "# -")
        cases = [
            ("a header that is wrong at once", b"P5\n", b"P5\n" * 21846, 1,
             "-: bad PGM/PPM header: width is not a number"),
            ("a whole image, then more", pgm, b"\0" * 65536, 0, None),
            ("more pixels than allowed", b"P5\n1000000 1000000\n255\n", b"\0" * 65536, 1,
             "image of 1000000 x 1000000 pixels is larger than the limit"),
            ("a kind refused whatever follows", b"P4\n8 1\n", b"\0" * 65536, 1,
             "PBM bitmaps are not supported"),
            ("a PNG of more pixels than allowed", png_header(100000, 100000), b"\0" * 65536, 1,
             "image of 100000 x 100000 pixels is larger than the limit"),
            ("a PNG signature, then no IHDR", b"\x89PNG\r\n\x1a\n", b"\0" * 65536, 1,
             "bad PNG file: "),
            ("a PNG of no pixels", png_header(0, 100), b"\0" * 65536, 1,
             "bad PNG file: Invalid IHDR data (Image width is zero in IHDR)"),
            ("a JPEG of more pixels than allowed", jpeg_header(20000, 20000), b"\0" * 65536, 1,
             "image of 20000 x 20000 pixels is larger than the limit"),
        ]
        for name, head, filler, status, reason in cases:
            with self.subTest(name):
                p = subprocess.Popen([ARGS.binary, "-"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)

                def feed():
                    try:
                        p.stdin.write(head)
                        for _ in range(1 << 16):
                            p.stdin.write(filler)
                        p.stdin.close()
                    except (BrokenPipeError, OSError, ValueError):
                        pass

                writer = threading.Thread(target=feed, daemon=True)
                writer.start()
                try:
                    code = p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                    self.fail("still reading after 30 s")
                out, err = p.stdout.read().decode(), p.stderr.read().decode()
                p.stdout.close()
                p.stderr.close()
                writer.join(timeout=30)
                self.assertEqual(code, status, err)
                if reason:
                    self.assertIn(reason, err)
                else:
                    self.assertEqual(out, expected)



def png_header(width, height):
    """A PNG's signature and IHDR chunk (8-bit grey), nothing after."""
    body = b"IHDR" + struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + body +
            struct.pack(">I", zlib.crc32(body) & 0xffffffff))


def jpeg_header(width, height):
    """A JPEG's start, frame header (one grey component) and the header of
    its scan, nothing after."""
    sof = struct.pack(">BHHB3B", 8, height, width, 1, 1, 0x11, 0)
    sos = struct.pack(">B2B3B", 1, 1, 0x00, 0, 63, 0)
    return (b"\xff\xd8" + b"\xff\xc0" + struct.pack(">H", len(sof) + 2) + sof +
            b"\xff\xda" + struct.pack(">H", len(sos) + 2) + sos)


# --------------------------------------------------------------- options

class Options(TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = os.path.join(conformance_dir(), "images", "bands-3.pgm")

    def test_unparsable_values_stop_before_any_work(self):
        for args, message in [
                (["--scale", "fast"], "--scale: 'fast' is not a number"),
                (["--ang-th", "nan"], "--ang-th: 'nan' is not a finite number"),
                (["--n-bins", "12.5"], "--n-bins: '12.5' is not an integer"),
                (["--jobs", "0"], "--jobs: 0 is out of range (1 to 1024)"),
                (["--format", "yaml"], "--format: 'yaml' is not one of text, csv, json"),
                (["--bogus"], "unknown option '--bogus'"),
        ]:
            with self.subTest(args=args):
                r = run(args + ["--svg", self.path("x.svg"), self.src])
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.decode().splitlines(), [
                    "%s: %s" % (PROG, message),
                    "Try '%s --help' for more information." % PROG])
                self.assertFalse(os.path.exists(self.path("x.svg")))
        r = run([])
        self.assertEqual(r.returncode, 2)
        self.assertIn("no input image given", r.stderr.decode())

    def test_the_detectors_own_messages_for_out_of_range_values(self):
        for args, message in [
                (["--scale", "0"], "'scale' value must be positive."),
                (["--scale", "0", "--sigma-scale", "0"], "'scale' value must be positive."),
                (["--sigma-scale", "-1"], "'sigma_scale' value must be positive."),
                (["--quant", "-0.5"], "'quant' value must be positive."),
                (["--ang-th", "0"], "'ang_th' value must be in the range (0,180)."),
                (["--ang-th", "180"], "'ang_th' value must be in the range (0,180)."),
                (["--density-th", "1.01"], "'density_th' value must be in the range [0,1]."),
                (["--density-th", "-0.01"], "'density_th' value must be in the range [0,1]."),
                (["--n-bins", "0"], "'n_bins' value must be positive."),
        ]:
            with self.subTest(args=args):
                r = run(args + [self.src, self.src])
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode().splitlines(), [
                    "%s: %s: %s" % (PROG, self.src, message)] * 2 + [
                    "%s: 2 of 2 images failed" % PROG])
        # The limits the detector accepts.
        for args in (["--quant", "0"], ["--ang-th", "179.9"], ["--ang-th", "0.5"],
                     ["--density-th", "0"], ["--density-th", "1"], ["--n-bins", "1"]):
            with self.subTest(args=args):
                r = run(args + [self.src])
                self.assertEqual((r.returncode, r.stderr), (0, b""))

    def test_every_tuning_value_reaches_the_detector(self):
        # Each option alone changes the records of the default run.
        base = run([self.src]).stdout
        for args in (["--scale", "1"], ["--sigma-scale", "1.5"], ["--quant", "6"],
                     ["--ang-th", "30"], ["--log-eps", "25"], ["--density-th", "0.95"],
                     ["--n-bins", "3"]):
            with self.subTest(args=args):
                r = run(args + [self.src])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotEqual(r.stdout, base)

    def test_size_limits_for_images_and_for_the_analysed_image(self):
        # bands-3 is 128 x 96 = 12288 pixels.
        r = run(["--max-pixels", "12287", self.src])
        self.assertEqual(r.returncode, 1)
        self.assertIn("128 x 96 pixels is larger than the limit of 12287", r.stderr.decode())
        self.assertEqual(run(["--max-pixels", "12288", "--scale", "1", self.src]).returncode, 0)
        r = run(["--scale", "1000", self.src])
        self.assertEqual(r.returncode, 1)
        self.assertIn("--scale 1000 would analyse an image of 128000 x 96000 pixels",
                      r.stderr.decode())
        r = run(["--scale", "1e300", self.src])
        self.assertEqual(r.returncode, 1)
        self.assertIn("--scale 1e+300 would analyse an image of 1.28e+302 x 9.6e+301 pixels",
                      r.stderr.decode())
        r = run(["--scale", "1e308", self.src])
        self.assertEqual(r.returncode, 1)
        self.assertIn("--scale 1e+308 would analyse an image too large to count", r.stderr.decode())

    def test_help_and_version(self):
        r = run(["--help"])
        self.assertEqual(r.returncode, 0)
        text = r.stdout.decode()
        for needle in ("centre of the top-left pixel", "img[x + y * X]",
                       "torvan(double(imread(f))', scale, sigma_scale)", "0.299 R + 0.587 G + 0.114 B",
                       "--scale", "--sigma-scale", "--quant", "--ang-th", "--log-eps",
                       "--density-th", "--n-bins", "--format", "--svg", "--png",
                       "--labels", "--jobs", "Exit status"):
            self.assertIn(needle, text)
        r = run(["--version"])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode().splitlines()[0], "%s %s" % (PROG, ARGS.version))
        self.assertIn("libpng", r.stdout.decode())
        if os.path.exists("/dev/full"):
            for option in ("--help", "--version"):
                with open("/dev/full", "wb") as full:
                    r = subprocess.run([ARGS.binary, option], stdout=full,
                                       stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(r.returncode, 1, option)
                self.assertIn("cannot write to standard output", r.stderr.decode())
        if os.name == "posix":
            r = subprocess.run([ARGS.binary, "--version"], stderr=subprocess.PIPE, timeout=60,
                               preexec_fn=lambda: os.close(1))
            self.assertEqual(r.returncode, 1)
            self.assertIn("cannot write to standard output: Bad file descriptor", r.stderr.decode())


# ---------------------------------------------------------------- naming

class Naming(TempDirTest):
    def setUp(self):
        super().setUp()
        os.mkdir(self.path("one"))
        os.mkdir(self.path("two"))
        src = os.path.join(conformance_dir(), "images", "square-noise.pgm")
        self.a, self.b = self.path("one", "pic.pgm"), self.path("two", "pic.pgm")
        shutil.copy(src, self.a)
        shutil.copy(os.path.join(conformance_dir(), "images", "bands-3.pgm"), self.b)

    def test_clashing_or_missing_patterns_are_refused_before_any_work(self):
        for args, message in [
                (["--svg", self.path("all.svg")], "with several inputs give a directory"),
                (["--png", self.path("out") + "/"], "would be written twice"),
                (["-o", self.path("{name}.txt")], "would be written twice"),
                (["--labels", self.path("{nope}.png")], "unknown placeholder {nope}"),
                (["--png", self.path("{nope}") + "/"], "unknown placeholder {nope}"),
                (["--svg", self.path("{index}.x"), "--png", self.path("{index}.x")],
                 "would be written twice"),
        ]:
            with self.subTest(args=args):
                r = run(args + [self.a, self.b])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")
                self.assertFalse(os.path.exists(self.path("out")))  # no directory made
        r = run(["-o", self.a, self.a, self.b])
        self.assertEqual(r.returncode, 2)
        self.assertIn("is one of the inputs", r.stderr.decode())
        # an input that does not exist yet, which an earlier input's
        # output would make (-j 1: read after it; otherwise a race)
        later = self.path("one", "x1.png")
        r = run(["-j", "1", "--png", self.path("one", "x{index}.png"), self.a,
                 os.path.join(self.path("two"), "..", "one", "x1.png")])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("is one of the inputs", r.stderr.decode())
        self.assertFalse(os.path.exists(later))
        # the same through standard input and through links, the files intact
        with open(self.a, "rb") as f:
            original = f.read()
        for args in (["-o", self.a, "-"], ["--png", self.a, "-"]):
            with self.subTest(args=args), open(self.a, "rb") as stdin:
                r = run(args, stdin=stdin)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("is one of the inputs", r.stderr.decode())
        with open(self.a, "rb") as f:
            self.assertEqual(f.read(), original)
        with open(self.path("records.txt"), "w"):
            pass
        os.symlink(self.path("records.txt"), self.path("link.png"))
        r = run(["-o", self.path("records.txt"), "--png", self.path("link.png"), self.a])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("another name of an earlier output", r.stderr.decode())
        self.assertEqual(os.path.getsize(self.path("records.txt")), 0)
        # links to a file not made yet, and through a linked directory
        os.symlink(self.path("absent.txt"), self.path("dangling.png"))
        os.mkdir(self.path("real"))
        os.symlink(self.path("real"), self.path("dirlink"))
        for args in (["-o", self.path("absent.txt"), "--png", self.path("dangling.png")],
                     ["--png", self.path("dangling.png"), "-o", self.path("absent.txt")],
                     ["-o", self.path("dirlink", "r.txt"), "--png", self.path("real", "r.txt")]):
            with self.subTest(args=args):
                r = run(args + [self.a])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("another name of an earlier output", r.stderr.decode())
                self.assertFalse(os.path.exists(self.path("absent.txt")))
                self.assertFalse(os.path.exists(self.path("real", "r.txt")))
        # "dirlink/.." is the parent of the link's target, not this folder
        os.mkdir(self.path("real", "sub"))
        os.symlink(self.path("real", "sub"), self.path("sublink"))
        up = os.path.join(self.path("sublink"), "..", "u.txt")
        r = run(["-o", up, "--svg", self.path("real", "u.txt"), self.a])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("another name of an earlier output", r.stderr.decode())
        r = run(["-o", up, "--svg", self.path("u.txt"), self.a])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.getsize(self.path("real", "u.txt")) > 0)
        self.assertTrue(os.path.getsize(self.path("u.txt")) > 0)
        # a records file that cannot be written: no directory left either
        r = run(["--svg", self.path("out") + "/", "-o", self.path("none", "x.txt"), self.a])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("cannot write", r.stderr.decode())
        self.assertFalse(os.path.exists(self.path("out")))

    def test_patterns_and_directories_name_one_file_an_image(self):
        pattern_args = ["--svg", self.path("s", "{index}-{name}.svg"),
                        "--png", self.path("p", "{index}.png"),
                        "--labels", "{dir}/{name}.lab.png",
                        "-o", self.path("j", "{name}-{index}.json"), "-f", "json"]
        # Only directory targets are created; a pattern's directory must exist.
        r = run(pattern_args + [self.a, self.b])
        self.assertEqual(r.returncode, 1)
        self.assertIn("%s: %s: cannot write '%s': No such file or directory"
                      % (PROG, self.a, self.path("s", "1-pic.svg")), r.stderr.decode())
        for sub in ("s", "p", "j"):
            os.mkdir(self.path(sub))
        r = run(pattern_args + [self.a, self.b])
        self.assertEqual((r.returncode, r.stderr, r.stdout), (0, b"", b""))
        for i, src in ((1, self.a), (2, self.b)):
            self.assertTrue(os.path.exists(self.path("s", "%d-pic.svg" % i)))
            self.assertTrue(os.path.exists(self.path("p", "%d.png" % i)))
            with open(os.path.join(os.path.dirname(src), "pic.lab.png"), "rb") as f:
                self.assertEqual(read_png(f.read())[2:4], (1, 16))
            with open(self.path("j", "pic-%d.json" % i)) as f:
                doc = json.load(f)
            self.assertEqual([im["file"] for im in doc["images"]], [src])
            single = run([src]).stdout.decode()
            self.assertEqual(doc["images"][0]["count"], len(records_of_text(single)))

    def test_a_directory_with_placeholders_is_a_pattern(self):
        # "{dir}/" puts each picture next to its input; no directory "{dir}"
        r = run(["--png", "{dir}/", "--svg", "{dir}/{index}/", self.a, self.b])
        self.assertEqual(r.returncode, 1, r.stderr)  # the directories 1/ and 2/ do not exist
        self.assertIn("cannot write '%s'" % os.path.join(os.path.dirname(self.a), "1", "pic.svg"),
                      r.stderr.decode())
        for src in (self.a, self.b):
            self.assertTrue(os.path.exists(os.path.join(os.path.dirname(src), "pic.png")))
        self.assertFalse(os.path.exists("{dir}"))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.a), "{index}")))

    def test_standard_input_is_read_for_dash(self):
        with open(self.a, "rb") as f:
            data = f.read()
        r = run(["--svg", self.path("d") + "/", "-", self.b], input=data)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(split_text_stream(r.stdout.decode()),
                         split_text_stream(run([self.a, self.b]).stdout.decode()
                                           .replace("# " + self.a, "# -")))
        self.assertTrue(os.path.exists(self.path("d", "stdin.svg")))

    def test_a_failed_write_is_an_error(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        for args, message in [
                ([], "cannot write the records to 'standard output'"),
                (["-o", "/dev/full"], "cannot write the records to '/dev/full'"),
                (["--png", "/dev/full", "-o", self.path("r.txt")],
                 "%s: cannot write '/dev/full': No space left on device" % self.a),
        ]:
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    r = subprocess.run([ARGS.binary] + args + [self.a], stdout=full,
                                       stderr=subprocess.PIPE, timeout=600)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr.decode())
        # the count of failed images comes all the same
        r = run(["-o", "/dev/full", self.a, self.path("missing.pgm")])
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot write the records to '/dev/full'", r.stderr.decode())
        self.assertIn("1 of 2 images failed", r.stderr.decode())

    def test_a_refused_command_line_makes_no_directory_and_no_file(self):
        with open(self.path("plain"), "wb") as f:
            f.write(b"a file, not a directory\n")
        blocked = self.path("plain", "png") + "/"
        r = run(["-o", self.path("recs") + "/", "--svg", self.path("made", "deeper") + "/",
                 "--png", blocked, self.a])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("cannot create directory '%s'" % blocked, r.stderr.decode())
        self.assertFalse(os.path.exists(self.path("recs")))
        self.assertFalse(os.path.exists(self.path("made")))
        if hasattr(os, "symlink"):
            # a records file named by a link to nothing: the link stays,
            # and the file it would have made is not left behind
            os.symlink("target.txt", self.path("link.txt"))
            r = run(["-o", self.path("link.txt"), "--png", blocked, self.a])
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertTrue(os.path.islink(self.path("link.txt")))
            self.assertFalse(os.path.exists(self.path("target.txt")))

    def test_standard_output_is_neither_another_output_nor_an_input(self):
        out = self.path("stdout.txt")
        with open(self.a, "rb") as f:
            original = f.read()
        cases = [(["--png", out, self.a], "output file '%s' is standard output" % out),
                 ([self.a], "input '%s' is also standard output" % self.a)]
        if os.path.exists("/dev/stdout"):
            cases.append((["--svg", "/dev/stdout", self.a],
                          "output file '/dev/stdout' is standard output"))
        for args, message in cases:
            with self.subTest(args=args):
                target = self.a if message.startswith("input") else out
                with open(target, "ab") as f:
                    r = subprocess.run([ARGS.binary] + args, stdout=f,
                                       stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr.decode())
                with open(self.a, "rb") as f:
                    self.assertEqual(f.read(), original)
        if os.path.exists("/dev/stdout"):
            # a pipe is one stream too; a device is no file to clash over
            r = run(["--svg", "/dev/stdout", self.a])
            self.assertEqual(r.returncode, 2, r.stderr)
            with open(os.devnull, "wb") as null:
                r = subprocess.run([ARGS.binary, "--svg", os.devnull, self.a], stdout=null,
                                   stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)

    @unittest.skipUnless(os.path.exists("/dev/stdout"), "names the standard streams")
    def test_a_name_of_a_standard_stream_writes_where_that_stream_goes(self):
        # the caller's earlier lines stay, as with the stream itself
        records = run([self.a]).stdout
        svg = self.path("plain.svg")
        self.assertEqual(run(["-o", os.devnull, "--svg", svg, self.a]).returncode, 0)
        with open(svg, "rb") as f:
            picture = f.read()
        target = self.path("stream.txt")
        cases = [("records", ["-o", "/dev/stdout", self.a], "stdout", records),
                 ("picture", ["-o", os.devnull, "--svg", "/dev/stdout", self.a], "stdout", picture),
                 ("records", ["-o", "/dev/stderr", self.a], "stderr", records),
                 ("records file", ["-o", target, self.a], "stderr", records)]
        for what, args, stream, expected in cases:
            with self.subTest(what=what, stream=stream, args=args):
                with open(target, "wb") as f:
                    f.write(b"earlier line\n")
                with open(target, "ab") as f:
                    r = subprocess.run([ARGS.binary] + args, timeout=60,
                                       stdout=f if stream == "stdout" else subprocess.PIPE,
                                       stderr=f if stream == "stderr" else subprocess.PIPE)
                self.assertEqual(r.returncode, 0)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"earlier line\n" + expected)
        # records and messages both into one file: neither overwrites the other
        with open(target, "wb") as f:
            r = subprocess.run([ARGS.binary, "-o", target, self.a, self.path("missing.pgm")],
                               stdout=subprocess.PIPE, stderr=f, timeout=60)
        self.assertEqual(r.returncode, 1)
        with open(target, "rb") as f:
            text = f.read().decode()
        self.assertIn(records.decode(), text)
        self.assertIn("%s: %s: No such file or directory\n" % (PROG, self.path("missing.pgm")), text)

    @unittest.skipUnless(os.path.exists("/dev/stdout"), "names the standard streams")
    def test_a_name_of_a_closed_standard_stream_is_not_written(self):
        svg = self.path("x.svg")
        cases = [(1, ["-o", "/dev/stdout", self.a], 2, "cannot write '/dev/stdout': Bad file descriptor"),
                 (1, ["-o", self.path("r.txt"), "--svg", "/dev/stdout", self.a], 1,
                  "cannot write '/dev/stdout': Bad file descriptor"),
                 (1, ["-o", self.path("r.txt"), "--svg", "/dev/stdout/x.svg", self.a], 1,
                  "cannot write '/dev/stdout/x.svg'"),
                 (2, ["-o", "/dev/stderr", "--svg", svg, self.a], 2, None)]
        for fd, args, status, message in cases:
            with self.subTest(fd=fd, args=args):
                r = subprocess.run([ARGS.binary] + args, timeout=60, preexec_fn=lambda: os.close(fd),
                                   stdout=subprocess.PIPE if fd == 2 else None,
                                   stderr=subprocess.PIPE if fd == 1 else None)
                self.assertEqual(r.returncode, status, r.stderr)
                if message:
                    self.assertIn(message, r.stderr.decode())
                self.assertFalse(os.path.exists(svg))
        # a standard output open for reading only is no stream to write
        # the records through: the file is written by its name, unless
        # standard error writes to it; a pipe is not written at all
        records = run([self.a]).stdout
        target = self.path("read-only.txt")
        for through_stderr in (False, True):
            with self.subTest(through_stderr=through_stderr):
                with open(target, "wb") as f:
                    f.write(b"earlier line\n")
                with open(target, "rb") as f, open(target, "ab") as err:
                    r = subprocess.run([ARGS.binary, "-o", target, self.a], stdout=f,
                                       stderr=err if through_stderr else subprocess.PIPE, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), (b"earlier line\n" if through_stderr else b"") + records)
        reader, writer = os.pipe()
        try:
            r = subprocess.run([ARGS.binary, "-o", self.path("r.txt"), "--svg", "/dev/stdout", self.a],
                               stdout=reader, stderr=subprocess.PIPE, timeout=60)
        finally:
            os.close(reader)
            os.close(writer)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("cannot write '/dev/stdout'", r.stderr.decode())

    @unittest.skipIf(os.name != "posix", "closes a descriptor before the program starts")
    def test_a_closed_standard_output_is_taken_by_no_file(self):
        # were the number free, a picture opened while the records are
        # written would get them: a race, so the run is repeated
        inputs = []
        for i in range(40):
            inputs.append(self.path("in%02d.pgm" % i))
            shutil.copy(self.a, inputs[-1])
        for attempt in range(10):
            pictures = self.path("pictures%d" % attempt) + "/"
            r = subprocess.run([ARGS.binary, "-j", "4", "--png", pictures] + inputs,
                               stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600,
                               preexec_fn=lambda: os.close(1))
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("cannot write the records to 'standard output'", r.stderr.decode())
            for i in range(40):
                with open(os.path.join(pictures, "in%02d.png" % i), "rb") as f:
                    read_png(f.read())

    @unittest.skipIf(os.name != "posix", "limits the size of files the program writes")
    def test_a_picture_whose_writing_fails_is_not_left_cut_short(self):
        import resource
        import signal

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (512, 512))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        out = self.path("out") + "/"
        r = subprocess.run([ARGS.binary, "-o", out, "--png", out, self.a],
                           capture_output=True, timeout=60, preexec_fn=small_files)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("cannot write '%s'" % os.path.join(out, "pic.png"), r.stderr.decode())
        # the records, small enough, are written; the picture is not there
        self.assertEqual(os.listdir(out), ["pic.txt"])

    def test_a_plain_records_file_takes_the_stream_of_every_image(self):
        out = self.path("all.txt")
        r = run(["-o", out, self.a, self.b])
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), run([self.a, self.b]).stdout)
        r = run(["--svg", self.path("made", "deeper") + "/", self.a])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(self.path("made", "deeper", "pic.svg")))
        # the records file may lie in a directory the run makes
        r = run(["-o", self.path("new", "all.txt"), "--svg", self.path("new") + "/", self.a])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(self.path("new"))), ["all.txt", "pic.svg"])

    def test_a_directory_that_cannot_be_made_leaves_the_records_file_alone(self):
        out = self.path("kept.txt")
        with open(out, "wb") as f:
            f.write(b"the records of an earlier run\n")
        with open(self.path("plain"), "wb") as f:
            f.write(b"a file, not a directory\n")
        r = run(["-o", out, "--svg", self.path("plain", "sub") + "/", self.a])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("cannot create directory", r.stderr.decode())
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"the records of an earlier run\n")
        # a run that goes ahead replaces them
        r = run(["-o", out, self.a])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), run([self.a]).stdout)

    def test_records_to_a_named_pipe_reach_its_reader(self):
        if not hasattr(os, "mkfifo"):
            self.skipTest("no named pipes")
        fifo = self.path("records.fifo")
        os.mkfifo(fifo)
        with open(self.path("got.txt"), "wb") as got:
            reader = subprocess.Popen(["cat", fifo], stdout=got)
            try:
                r = subprocess.run([ARGS.binary, "-o", fifo, self.a],
                                   capture_output=True, timeout=60)
            except subprocess.TimeoutExpired:
                self.fail("still writing to the pipe after 60 s")
            finally:
                try:
                    reader.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    reader.kill()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("got.txt"), "rb") as f:
            self.assertEqual(f.read(), run([self.a]).stdout)


GROUPS = {
    "conformance": [Conformance],
    "formats": [Formats],
    "batch": [Batch],
    "bad_files": [BadFiles],
    "options": [Options],
    "naming": [Naming],
}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--make-jpeg", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--refuse-threads", default="",
                        help="a library that refuses every thread when preloaded")
    parser.add_argument("groups", nargs="*", default=sorted(GROUPS))
    ARGS = parser.parse_args()
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for g in ARGS.groups:
        for cls in GROUPS[g]:
            suite.addTests(loader.loadTestsFromTestCase(cls))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() and result.testsRun > 0 else 1)


if __name__ == "__main__":
    main()
