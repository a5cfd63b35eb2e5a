#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The shared helpers of the Python tests, on real processes, files and sockets of their own.

Usage: tonavirk_testbed_test.py (tests/support/python on PYTHONPATH; ctest sets it)
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest
import urllib.request

from tonavirk_testbed import catalogue, processes
from tonavirk_testbed.checks import Failure, eventually
from tonavirk_testbed.collector import PostServer
from tonavirk_testbed.session import app_folder, inject_before_body, port_free


class Processes(unittest.TestCase):
    """A tree of real processes, one of them with a name that looks like the end of the
    stat line's name field."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="testbed-test-")
        self.sleeper = os.path.join(self.work, "sl) R 1 (x")
        shutil.copy2(shutil.which("sleep"), self.sleeper)
        # sh, below it another sh, below that the oddly named sleep: three levels.
        self.root = subprocess.Popen(["sh", "-c", 'sh -c \'"$0" 60; :\' "$0" & wait', self.sleeper],
                                     start_new_session=True)
        self.addCleanup(self.stop)

    def stop(self):
        os.killpg(self.root.pid, signal.SIGKILL)  # the whole tree, wherever it has got to
        self.root.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def sleeper_pid(self):
        return eventually(lambda: [pid for pid, _ in processes.running_from(self.work)], 30,
                          "the sleep never started")[0]

    def test_tree(self):
        pid = self.sleeper_pid()
        below = processes.descendants(self.root.pid)
        self.assertEqual(len(below), 2)
        self.assertIn(pid, below)
        self.assertEqual(processes.descendants_named(self.root.pid, "sl) R"), [pid])
        self.assertEqual(processes.descendants_named(self.root.pid, "nothing of the sort"), [])
        self.assertEqual(processes.descendants(pid), [])

    def test_stat_fields_past_the_name(self):
        pid = self.sleeper_pid()
        fields = processes.stat_fields(pid)
        # The second field is the parent (the sh between), the first the state.
        self.assertEqual({int(fields[1]), pid}, set(processes.descendants(self.root.pid)))
        self.assertIn(fields[0], "RSD")
        self.assertEqual(processes.comm(pid), "sl) R 1 (x")
        self.assertGreaterEqual(processes.cpu_ticks(pid), 0)

    def test_running_from_the_folder_only(self):
        pid = self.sleeper_pid()
        self.assertEqual(processes.running_from(self.work), [(pid, self.sleeper)])
        # A folder whose name only starts like ours holds nothing.
        self.assertEqual(processes.running_from(self.work[:-1]), [])


class OwnProcess(unittest.TestCase):
    def test_gone_process(self):
        done = subprocess.Popen(["true"])
        done.wait()
        self.assertEqual(processes.comm(done.pid), "")
        self.assertEqual(processes.rss_kib(done.pid), 0)
        self.assertEqual(processes.memory_kib(done.pid), (0, 0))

    def test_own_resources(self):
        me = processes.resources(os.getpid())
        self.assertGreater(me["rss"], 0)
        with open(__file__):
            self.assertIn(os.path.abspath(__file__), processes.open_descriptors(os.getpid()).values())
            self.assertGreater(processes.resources(os.getpid())["fds"], 0)
        self.assertEqual(sum(processes.thread_names(os.getpid()).values()), me["threads"])


class Pages(unittest.TestCase):
    CASES = [
        # page, what it becomes, whether it had a </body>
        ("<html><body>x</body></html>", "<html><body>x<s></body></html>", True),
        ("<BODY>x</BODY>", "<BODY>x<s></BODY>", True),
        ("<body><pre></body></pre></body>", "<body><pre></body></pre><s></body>", True),
        ("<p>no end", "<p>no end<s>", False),
        ("", "<s>", False),
    ]

    def test_inject_before_body(self):
        with tempfile.TemporaryDirectory() as work:
            index = os.path.join(work, "index.html")
            for page, becomes, had in self.CASES:
                with self.subTest(page=page):
                    with open(index, "w") as f:
                        f.write(page)
                    self.assertEqual(inject_before_body(index, "<s>"), had)
                    with open(index) as f:
                        self.assertEqual(f.read(), becomes)

    def test_app_folder(self):
        with tempfile.TemporaryDirectory() as work:
            page = os.path.join(work, "page")
            os.makedirs(page)
            with open(os.path.join(page, "index.html"), "w") as f:
                f.write("page")
            web = app_folder(os.path.join(work, "app"), [shutil.which("true")], page, {"config.js": "c"})
            self.assertEqual(sorted(os.listdir(os.path.join(work, "app"))), ["true", "web"])
            self.assertTrue(os.access(os.path.join(work, "app", "true"), os.X_OK))
            self.assertEqual(sorted(os.listdir(web)), ["config.js", "index.html"])
            # Again, as a page put back under the running app: the binaries stay.
            shutil.rmtree(web)
            app_folder(os.path.join(work, "app"), [], page)
            self.assertEqual(sorted(os.listdir(web)), ["index.html"])


class Checks(unittest.TestCase):
    def test_eventually_returns_the_value(self):
        tries = iter([None, [], 0, "found"])
        self.assertEqual(eventually(lambda: next(tries), 60, "never", interval=0), "found")

    def test_eventually_fails_with_its_message(self):
        for message, said in (("plain", "plain"), (lambda: "made " + "late", "made late")):
            with self.subTest(said=said):
                with self.assertRaises(Failure) as caught:
                    eventually(lambda: False, 0, message)
                self.assertEqual(str(caught.exception), said)

    def test_eventually_lets_other_errors_through(self):
        def broken():
            raise KeyError("probe")
        with self.assertRaises(KeyError):
            eventually(broken, 60, "never")


class Catalogue(unittest.TestCase):
    CHANNELS = [{"id": "mac.lid", "reader": "lid"}, {"id": "mac.cpu", "reader": "system"},
                {"id": "mac.idle", "reader": "system"}, {"id": "mac.shake", "reader": "motion"}]
    CASES = [
        # readers, without, ids
        (None, None, ["mac.lid", "mac.cpu", "mac.idle", "mac.shake"]),
        (["system"], None, ["mac.cpu", "mac.idle"]),
        (None, ["motion"], ["mac.lid", "mac.cpu", "mac.idle"]),
        (["motion", "lid"], None, ["mac.lid", "mac.shake"]),
        (["system"], ["system"], []),
        (["bluetooth"], None, []),
    ]

    def test_ids(self):
        for readers, without, want in self.CASES:
            with self.subTest(readers=readers, without=without):
                self.assertEqual(catalogue.ids(self.CHANNELS, readers, without), want)

    def test_catalogue_of_a_binary(self):
        with tempfile.TemporaryDirectory() as work:
            app = os.path.join(work, "tonavirk")
            with open(app, "w") as f:
                f.write("#!/bin/sh\n[ \"$1\" = --catalogue ] && echo '%s'\n" % json.dumps(self.CHANNELS))
            os.chmod(app, 0o755)
            self.assertEqual(catalogue.catalogue(app), self.CHANNELS)
            with open(app, "w") as f:
                f.write("#!/bin/sh\nexit 3\n")
            with self.assertRaises(subprocess.CalledProcessError):
                catalogue.catalogue(app)


class Collector(unittest.TestCase):
    def test_posts_and_answers(self):
        got = []

        def answer(path, body):
            got.append((path, body))
            return (200, b'["back"]') if path == "/ask" else (204, None)

        server = PostServer(answer)
        self.addCleanup(server.close)
        self.assertFalse(port_free(int(server.url.rsplit(":", 1)[1])))
        for path, status, reply in (("/ask", 200, b'["back"]'), ("/tell/x", 204, b"")):
            with self.subTest(path=path):
                request = urllib.request.Request(server.url + path, data=b'{"a": 1}', method="POST")
                with urllib.request.urlopen(request, timeout=30) as r:
                    self.assertEqual((r.status, r.read()), (status, reply))
                    self.assertEqual(r.headers["Access-Control-Allow-Origin"], "*")
        self.assertEqual(got, [("/ask", b'{"a": 1}'), ("/tell/x", b'{"a": 1}')])


if __name__ == "__main__":
    unittest.main()
