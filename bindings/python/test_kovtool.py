"""Tests of the kovtool Python module against the real library.

Run with PYTHONPATH pointing at the directory that holds the built module;
ctest does that (and sets TZ=UTC).  Each test works in its own temporary
directory, since resize writes resize.kov into the current one.
"""

import os
import tempfile
import unittest

import kovtool

START = 1000000200  # a multiple of the step, so rows line up with updates
STEP = 300


class KovtoolTest(unittest.TestCase):
    def setUp(self):
        os.environ.pop("KOVCACHED_ADDRESS", None)
        self._old_cwd = os.getcwd()
        self._dir = tempfile.TemporaryDirectory()
        os.chdir(self._dir.name)

    def tearDown(self):
        os.chdir(self._old_cwd)
        self._dir.cleanup()

    def make_file(self, name="a.kov"):
        """A gauge and a counter, one average archive of 10 rows, with the
        updates START + k*STEP for k = 1..5 (the gauge reads k)."""
        kovtool.create(name, "--start", str(START),
                       ["--step", str(STEP), "DS:g:GAUGE:600:U:U",
                        "DS:c:COUNTER:600:0:U", "RRA:AVERAGE:0.5:1:10"])
        for k in range(1, 6):
            kovtool.update(name, "%d:%d:%d" % (START + k * STEP, k, 1000 * k))
        return name

    def test_module_attributes(self):
        self.assertEqual(kovtool.__version__, "1.4.4")
        self.assertTrue(issubclass(kovtool.error, Exception))
        self.assertEqual(kovtool.error.__module__, "kovtool")
        self.assertEqual(kovtool.error.__name__, "error")
        self.assertEqual(
            kovtool.flushcached.__doc__,
            "flush(args..): flush KOV files from memory\n"
            "   flush [--daemon address] file [file ...]")
        self.assertTrue(kovtool.graph.__doc__.startswith(
            "graph(args..): Create a graph based on data from one or several KOV\n"
            "    graph filename [-s|--start seconds] [-e|--end seconds]"))
        self.assertIn("[DEF:vname=kov:ds-name:CF]", kovtool.graph.__doc__)

    def test_round_trip(self):
        name = self.make_file()
        self.assertIsNone(kovtool.update(name, "%d:6:6000" % (START + 6 * STEP)))
        self.assertEqual(kovtool.last(name), START + 6 * STEP)
        self.assertEqual(kovtool.first(name), START - 9 * STEP + STEP * 6)
        self.assertEqual(kovtool.first(name, "--rraindex", "0"), kovtool.first(name))

        (start, end, step), names, rows = kovtool.fetch(
            name, "AVERAGE", "-s", str(START), "-e", str(START + 8 * STEP))
        self.assertEqual(step, STEP)
        self.assertEqual(names, ("g", "c"))
        self.assertIsInstance(rows, list)
        self.assertEqual(len(rows), (end - start) // step)
        by_time = {start + (i + 1) * step: row for i, row in enumerate(rows)}
        # First update: the gauge is known, the counter has no rate yet.
        self.assertEqual(by_time[START + STEP], (1.0, None))
        self.assertEqual(by_time[START + 3 * STEP], (3.0, 1000.0 / STEP))
        # After the last update nothing is known.
        self.assertEqual(by_time[START + 8 * STEP], (None, None))
        for row in rows:
            self.assertIsInstance(row, tuple)
            self.assertEqual(len(row), 2)

        info = kovtool.info(name)
        self.assertEqual(list(info)[:3], ["filename", "kov_version", "step"])
        self.assertEqual(info["filename"], name)
        self.assertEqual(info["step"], STEP)
        self.assertEqual(info["last_update"], START + 6 * STEP)
        self.assertEqual(info["ds[g].type"], "GAUGE")
        self.assertIsNone(info["ds[g].min"])           # NaN becomes None
        self.assertEqual(info["ds[c].min"], 0.0)
        self.assertEqual(info["rra[0].rows"], 10)
        self.assertIsInstance(info["rra[0].xff"], float)

        result = kovtool.updatev(name, "%d:7:7000" % (START + 7 * STEP))
        self.assertEqual(result["return_value"], 0)
        key = "[%d]RRA[AVERAGE][1]DS[g]" % (START + 7 * STEP)
        self.assertEqual(result[key], 7.0)

    def test_create_joins_string_and_list_arguments(self):
        kovtool.create("b.kov", ["DS:x:GAUGE:600:U:U", "RRA:LAST:0.5:1:5"])
        info = kovtool.info("b.kov")
        self.assertEqual(info["ds[x].type"], "GAUGE")
        self.assertEqual(info["rra[0].cf"], "LAST")
        self.assertEqual(info["step"], 300)

    def test_tune_and_resize(self):
        name = self.make_file()
        self.assertIsNone(kovtool.tune(name, ["-h", "g:900"], "--maximum", "c:5000"))
        info = kovtool.info(name)
        self.assertEqual(info["ds[g].minimal_heartbeat"], 900)
        self.assertEqual(info["ds[c].max"], 5000.0)
        self.assertIsNone(kovtool.resize(name, "0", "GROW", "5"))
        self.assertEqual(kovtool.info("resize.kov")["rra[0].rows"], 15)
        with self.assertRaises(kovtool.error):
            kovtool.resize(name, "7", "GROW", "5")

    def test_argument_errors_before_any_call(self):
        cases = [
            (("new.kov", 1), TypeError, "argument 1 must be string or list of strings"),
            ((None,), TypeError, "argument 0 must be string or list of strings"),
            (("new.kov", ("DS:x:GAUGE:600:U:U",)), TypeError,
             "argument 1 must be string or list of strings"),
            (("new.kov", ["DS:x:GAUGE:600:U:U", 2]), TypeError,
             "element 1 in argument 1 must be string"),
            (("new.kov", "DS:x:GAUGE:600:U:U", [b"RRA:AVERAGE:0.5:1:5"]), TypeError,
             "element 0 in argument 2 must be string"),
            (("new.kov\0x", "DS:x:GAUGE:600:U:U"), ValueError, "null character"),
        ]
        for args, exc, text in cases:
            with self.subTest(args=args):
                with self.assertRaises(exc) as caught:
                    kovtool.create(*(args + ("RRA:AVERAGE:0.5:1:5",)))
                self.assertIn(text, str(caught.exception))
                self.assertFalse(os.path.exists("new.kov"))
        with self.assertRaisesRegex(TypeError, "element 1 in argument 1 must be string"):
            kovtool.update("a.kov", ["N:1", 2])

    def test_library_failures(self):
        # The message is handed on as text: "%" survives unformatted.
        with self.assertRaises(kovtool.error) as caught:
            kovtool.info("no%such%sfile.kov")
        self.assertIn("no%such%sfile.kov", str(caught.exception))
        # The old message does not leak into a later successful call.
        name = self.make_file()
        self.assertEqual(kovtool.info(name)["step"], STEP)
        # Slot 0 is the function's name; no argument gives the name alone.
        with self.assertRaisesRegex(kovtool.error, "info"):
            kovtool.info()
        cases = [
            (kovtool.update, (name, "%d:1:1" % START)),        # time not after the last
            (kovtool.last, ("missing.kov",)),
            (kovtool.first, (name, "--rraindex", "3")),
            (kovtool.fetch, (name, "MAX")),                    # no such archive
            (kovtool.tune, (name, "-h", "nosuch:600")),
            (kovtool.create, ("bad.kov", "DS:x:GAUGE:600:U:U")),  # no archive
            (kovtool.graph, ("g.png", "DEF:a=missing.kov:x:AVERAGE", "LINE1:a#ff0000")),
            (kovtool.graphv, ("g.png", "LINE1:nosuch#ff0000")),
        ]
        for fn, args in cases:
            with self.subTest(fn=fn.__name__, args=args):
                with self.assertRaises(kovtool.error) as caught:
                    fn(*args)
                self.assertNotEqual(str(caught.exception), "")
        self.assertEqual(kovtool.last(name), START + 5 * STEP)
        # A verbose update that gets as far as the file reports its outcome
        # in the list rather than by raising.
        self.assertEqual(kovtool.updatev("missing.kov", "N:1"), {"return_value": -1})

    def test_flushcached_failure_carries_the_message(self):
        with self.assertRaisesRegex(kovtool.error, "daemon"):
            kovtool.flushcached("a.kov")

    def test_times_after_2038(self):
        # The whole time comes back, not its low 32 bits: 2^32 - 1 would
        # read -1 and 2200000000 a negative number.
        for start in (2200000000, 4294967295, 5000000000):
            with self.subTest(start=start):
                kovtool.create("t.kov", "--start", str(start), "--step", "300",
                               "DS:x:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:5")
                self.assertEqual(kovtool.last("t.kov"), start)
                self.assertEqual(kovtool.first("t.kov"), start - start % 300 - 4 * 300)

    def test_graph_results(self):
        name = self.make_file()
        words = ["-s", str(START), "-e", str(START + 6 * STEP),
                 "DEF:a=%s:g:AVERAGE" % name, "LINE1:a#ff0000"]
        width, height, lines = kovtool.graph("g.png", words)
        self.assertIsNone(lines)
        self.assertGreater(width, 400)
        self.assertGreater(height, 100)
        with open("g.png", "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        w2, h2, lines = kovtool.graph("g.png", words, "VDEF:m=a,MAXIMUM",
                                      "PRINT:m:max %4.1lf", "--imginfo", "%s %lu %lu")
        self.assertEqual((w2, h2), (width, height))
        self.assertEqual(lines, ["g.png %d %d" % (width, height), "max  5.0"])

        info = kovtool.graphv("-", words)
        self.assertEqual(info["image_width"], width)
        self.assertEqual(info["graph_start"], START)
        self.assertIsInstance(info["image"], bytes)
        self.assertEqual(info["image"][:8], b"\x89PNG\r\n\x1a\n")
        kovtool.graph("same.png", words)
        with open("same.png", "rb") as f:
            self.assertEqual(info["image"], f.read())


    def test_lastupdate_xport_and_dump(self):
        name = self.make_file()
        kovtool.update(name, "%d:U:%d" % (START + 6 * STEP, 2 ** 62))
        last, names, values = kovtool.lastupdate(name)
        self.assertEqual(last, START + 6 * STEP)
        self.assertEqual(names, ("g", "c"))
        self.assertEqual(values, (None, 2 ** 62))  # a counter keeps every digit
        self.assertRaises(TypeError, kovtool.lastupdate, name, name)
        with self.assertRaises(kovtool.error):
            kovtool.lastupdate("missing.kov")

        (start, end, step), legends, rows = kovtool.xport(
            "-s", str(START), "-e", str(START + 5 * STEP),
            ["DEF:a=%s:g:AVERAGE" % name, "CDEF:b=a,10,*", "XPORT:a:gauge", "XPORT:b"])
        self.assertEqual((start, end, step), (START, START + 5 * STEP, STEP))
        self.assertEqual(legends, ("gauge", ""))
        self.assertEqual(rows, [(float(k), 10.0 * k) for k in range(1, 6)])
        with self.assertRaises(kovtool.error) as caught:
            kovtool.xport("DEF:a=%s:g:AVERAGE" % name)
        self.assertEqual(str(caught.exception), "xport needs at least one XPORT element")

        self.assertIsNone(kovtool.dump(name, "a.xml"))
        with open("a.xml") as f:
            doc = f.read()
        self.assertIn("<name>g</name>", doc)
        self.assertIn("<last_ds>%d</last_ds>" % 2 ** 62, doc)
        with self.assertRaises(kovtool.error):
            kovtool.dump("missing.kov", "b.xml")
        self.assertFalse(os.path.exists("b.xml"))

if __name__ == "__main__":
    unittest.main()
