#!/usr/bin/env python3
"""Interleaving benchmark runner for bench/run.

Each comparison runs its commands round by round (A B C, A B C, ...): one
warm-up round, whose results are checked and then dropped, and N timed
rounds. A run may be several steps (curl, then bsdtar); its time is the wall
time of all steps and its peak memory the largest ru_maxrss that wait4
reports for them. Every run starts from a fresh directory, prepared and
synced to disk before the clock starts. The table goes to standard output
and to the results file.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# The update server's publisher, shared with the tests; imported without
# leaving a byte-code cache in the source tree.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
sys.dont_write_bytecode = True
import signature_set  # noqa: E402

MIB = 1 << 20


class RunFailed(Exception):
    pass


class Variant:
    """One command line of a comparison. `prepare(run_dir)` lays out the
    fresh directory and returns the steps, each (argv, cwd, expected exit
    statuses); `check(run_dir)` returns None or what is wrong with the result.
    A variant with a `limit` role is a probe of the machine's floor for one
    part of the job (see LIMIT_ROLES), measured in the same rounds but kept
    out of the comparison's table and targets."""

    def __init__(self, label, prepare, check, ours=False, limit=None):
        self.label = label
        self.prepare = prepare
        self.check = check
        self.ours = ours
        self.limit = limit
        self.times = []
        self.peaks = []
        self.error = None


class Comparison:
    """Variants measured side by side; `targets` maps a competitor's label to
    the largest allowed ratio ours/theirs of the medians."""

    def __init__(self, group, title, variants, targets=None, base_dir=None, rounds=None,
                 memory_target=None, setup=None, teardown=None, before_round=None,
                 sync_before=True):
        self.group = group
        self.title = title
        self.variants = variants
        self.targets = targets or {}
        self.base_dir = base_dir
        self.rounds = rounds
        self.memory_target = memory_target  # (bytes, text) for our variant
        # Called around the whole comparison, and before each round (warm-up
        # included); what before_round returns is kept in `samples`.
        self.setup = setup
        self.teardown = teardown
        self.before_round = before_round
        self.samples = []
        # Whether each run starts from a disk with nothing dirty (os.sync);
        # not when a background writer's dirty pages are the point.
        self.sync_before = sync_before
        # Set by Runner.add_limits: whether the job flushes what it writes,
        # and how many files it writes.
        self.flushed = False
        self.file_count = 0


# The background writer of the flush comparisons: another program with
# `ring` bytes of a file on the run's file system dirty, below the kernel's
# threshold for writing them back on its own. It keeps rewriting them, so
# that they are dirty again soon after anything flushed them.
WRITER = """
import os, sys, time
path, ring = sys.argv[1], int(sys.argv[2])
chunk = bytes(range(256)) * 65536
fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
offset = 0
while True:
    os.pwrite(fd, chunk, offset)
    offset = (offset + len(chunk)) % ring
    time.sleep(0.005)
"""


def dirty_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("Dirty:"):
                return int(line.split()[1]) * 1024
    return 0


# What a probe of the physical limits measures: the download alone; the
# decoding alone, every member on one thread, or the largest member alone
# (which bounds decoding on several threads); the writing alone, with no
# flush or with one (the faster flush counts); the creation of the files
# alone, reported per file.
LIMIT_ROLES = ("download", "decode", "largest", "write", "write-flushed", "create")


class DirtyWriter:
    """Keeps at least `minimum` bytes dirty on the file system of `directory`
    while it runs; `wait()` returns the dirty bytes once there are enough."""

    def __init__(self, directory, minimum, ring=1536 << 20):
        self.path = os.path.join(directory, "dirty-writer.bin")
        self.minimum = minimum
        self.ring = ring
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([sys.executable, "-c", WRITER, self.path, str(self.ring)])

    def wait(self, deadline_s=300):
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            dirty = dirty_bytes()
            if dirty >= self.minimum:
                return dirty
            if self.proc.poll() is not None:
                raise RunFailed("the background writer ended")
            time.sleep(0.1)
        raise RunFailed("the background writer never had %d MiB dirty" % (self.minimum // MIB))

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None
        if os.path.exists(self.path):
            os.remove(self.path)


class Runner:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.build = args.build
        with open(os.path.join(self.work, "data", "manifest.json")) as f:
            self.manifest = json.load(f)["members"]
        with open(os.path.join(self.work, "data", "published.json")) as f:
            self.published = json.load(f)
        self.disk_root = os.path.join(self.work, "run")
        self.shm_root = tempfile.mkdtemp(prefix="tavrik-bench-", dir="/dev/shm")
        self.tmp_dir = os.path.join(self.work, "tmp")
        for d in (self.disk_root, self.tmp_dir):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.environ.get("HOME", "/root"),
            "LANG": "C",
            "SSL_CERT_FILE": args.ca,
            "SSL_CERT_DIR": args.ca_dir,
            "TMPDIR": self.tmp_dir,
        }
        self.exe = os.path.join(self.build, "app", "tavrik-update")
        self.exe_no_flush = os.path.join(self.build, "bench", "tavrik-update-noflush")
        self.unpack_driver = os.path.join(self.build, "bench", "unpack_driver")
        self.fetch_driver = os.path.join(self.build, "bench", "fetch_driver")
        self.peak_exec = os.path.join(self.build, "bench", "peak_exec")
        self.limits_driver = os.path.join(self.build, "bench", "limits_driver")
        # Each archive's files as "SIZE<TAB>PATH" lines, for the write probes.
        self.file_lists = {}
        for archive in ("signature.zip", "small.zip"):
            self.file_lists[archive] = os.path.join(self.tmp_dir, archive + ".files")
            with open(self.file_lists[archive], "w") as f:
                for rel, (size, _) in self.manifest[archive].items():
                    f.write("%d\t%s\n" % (size, rel))
        self.https = "https://localhost:%d" % args.port
        self.http = "http://localhost:%d" % args.http_port
        self.tools = {t: shutil.which(t) for t in ("curl", "bsdtar", "unzip", "python3", "sync")}
        for tool, path in self.tools.items():
            if path is None:
                sys.exit("runner: %s is not installed" % tool)

    def close(self):
        shutil.rmtree(self.shm_root, ignore_errors=True)
        shutil.rmtree(self.disk_root, ignore_errors=True)

    # -- running ---------------------------------------------------------

    def run_once(self, variant, run_dir, sync_before=True):
        """Runs every step of one run; returns (seconds, peak bytes)."""
        shutil.rmtree(run_dir, ignore_errors=True)
        os.makedirs(run_dir)
        steps = variant.prepare(run_dir)
        if sync_before:
            os.sync()
        err_path = os.path.join(self.tmp_dir, "stderr")
        result_path = os.path.join(self.tmp_dir, "peak")
        peak = 0
        start = time.perf_counter()
        for argv, cwd, expected in steps:
            os.chdir(cwd)
            pid = os.posix_spawn(self.peak_exec, [self.peak_exec, result_path] + argv, self.env,
                                 file_actions=[
                (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
                (os.POSIX_SPAWN_OPEN, 2, err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                 0o644),
            ])
            _, status = os.waitpid(pid, 0)
            code = os.waitstatus_to_exitcode(status)
            if code == 0:
                with open(result_path) as f:
                    maxrss_kb, code = (int(x) for x in f.read().split())
                peak = max(peak, maxrss_kb * 1024)
            else:
                code = "%d (peak_exec)" % code
            if code not in expected:
                with open(err_path, errors="replace") as f:
                    err = f.read().strip().splitlines()
                raise RunFailed("%s exited with %s%s" % (os.path.basename(argv[0]), code,
                                                        (": " + err[-1]) if err else ""))
        elapsed = time.perf_counter() - start
        os.chdir(self.work)
        return elapsed, peak

    def measure(self, comparison, rounds):
        base = comparison.base_dir or self.disk_root
        dirs = [os.path.join(base, "%s-%d" % (comparison.group, i))
                for i in range(len(comparison.variants))]
        rounds = comparison.rounds or rounds
        print("-- %s: warm-up, then %d rounds" % (comparison.title, rounds), flush=True)
        if comparison.setup:
            comparison.setup()
        try:
            self.measure_rounds(comparison, dirs, rounds)
        finally:
            if comparison.teardown:
                comparison.teardown()
            for run_dir in dirs:
                shutil.rmtree(run_dir, ignore_errors=True)

    def measure_rounds(self, comparison, dirs, rounds):
        def before_run():
            if comparison.before_round:
                comparison.samples.append(comparison.before_round())

        for variant, run_dir in zip(comparison.variants, dirs):
            try:
                before_run()
                self.run_once(variant, run_dir, comparison.sync_before)
                problem = variant.check(run_dir)
                if problem:
                    raise RunFailed(problem)
            except RunFailed as e:
                variant.error = str(e)
                print("   %s: %s" % (variant.label, e), flush=True)
        for _ in range(rounds):
            for variant, run_dir in zip(comparison.variants, dirs):
                if variant.error:
                    continue
                try:
                    before_run()
                    elapsed, peak = self.run_once(variant, run_dir, comparison.sync_before)
                except RunFailed as e:
                    variant.error = str(e)
                    continue
                variant.times.append(elapsed)
                variant.peaks.append(peak)

    # -- checks ----------------------------------------------------------

    def check_members(self, archive, out_dir, full=True):
        for rel, (size, md5) in self.manifest[archive].items():
            path = os.path.join(out_dir, rel)
            try:
                actual = os.path.getsize(path)
            except OSError:
                return "%s missing" % rel
            if actual != size:
                return "%s has %d bytes, not %d" % (rel, actual, size)
            if full and md5_of(path) != md5:
                return "%s differs from the archived file" % rel
        return None

    def installed_check(self, state, archive, full=True):
        """The check of a run that installed `archive` and recorded `state`."""
        def check(d):
            try:
                with open(os.path.join(d, "tavrik.conf")) as f:
                    if f.read() != state:
                        return "tavrik.conf does not record the published set"
            except OSError:
                return "no tavrik.conf written"
            return self.check_members(archive, d, full)
        return check

    def check_file(self, path, expected):
        try:
            if md5_of(path) != md5_of(expected):
                return "%s differs from the served file" % os.path.basename(path)
        except OSError:
            return "%s missing" % os.path.basename(path)
        return None

    # -- the comparisons -------------------------------------------------

    def comparisons(self):
        data = os.path.join(self.work, "data")
        pub = self.published
        archive_url = self.https + pub["archive_path"]
        index_url = self.https + pub["index_path"]
        served = os.path.join(self.work, "www", pub["archive_path"].lstrip("/"))
        name = pub["file_name"]
        state = "%s\n%s\n" % (pub["md5"], pub["dat_version"])
        curl = [self.tools["curl"], "-s", "--cacert", self.args.ca]
        out = []

        # 1. The full update.
        def program_run(d):
            shutil.copy2(self.exe, os.path.join(d, "tavrik-update"))
            return [([os.path.join(d, "tavrik-update")], d, {0})]

        program_check = self.installed_check(state, "signature.zip")

        def curl_then(extract, flush=False):
            def prepare(d):
                steps = [(curl + ["-o", os.path.join(d, name), archive_url], d, {0}),
                         (extract(os.path.join(d, name), d), d, {0})]
                if flush:
                    # What the program does before it records the state: one
                    # flush of the file system (syncfs).
                    steps.append(([self.tools["sync"], "-f", d], d, {0}))
                return steps
            return prepare

        bsdtar = lambda a, d: [self.tools["bsdtar"], "-xf", a, "-C", d]
        unzip = lambda a, d: [self.tools["unzip"], "-o", "-q", a, "-d", d]
        pyzip = lambda a, d: [self.tools["python3"], "-m", "zipfile", "-e", a, d]
        members = lambda d: self.check_members("signature.zip", d)
        body = os.path.getsize(served)
        # tavrik-update flushes the file system before it records the state;
        # the peers do not flush, so one of them is also run with the flush.
        out.append(Comparison(
            "update", "full update, signature set (HTTPS, disk; ours flushes, the peers do not)",
            [Variant("tavrik-update", program_run, program_check, ours=True),
             Variant("curl -s -o + bsdtar -xf", curl_then(bsdtar), members),
             Variant("curl -s -o + unzip -o -q", curl_then(unzip), members),
             Variant("curl -s -o + bsdtar -xf + sync -f", curl_then(bsdtar, flush=True),
                     members)],
            targets={"curl -s -o + bsdtar -xf": 0.5, "curl -s -o + unzip -o -q": 0.4},
            memory_target=(16 * MIB, "< 16 MiB")))
        self.add_limits(out[-1], "signature.zip", archive_url, flushed=True)

        # 1a. The same with an archive of 1 GiB: the memory must not grow.
        out.append(self.large_update(curl_then, bsdtar))

        # 1b. The flushes: the full update with them, without them (a build
        # of the program for measuring only), and the peers with sync -f,
        # idle and under a writer keeping at least 1 GiB dirty on the same
        # file system; and the 20,000 small files.
        out += self.flush_comparisons(curl_then, bsdtar, program_check, state)

        # 2. Unpacking alone, each tool into an empty directory that exists.
        def fresh_out(d):
            os.mkdir(os.path.join(d, "out"))
            return os.path.join(d, "out")

        unpack_targets = {
            ("signature.zip", "tmpfs"): {"bsdtar -xf": 0.4},
            ("signature.zip", "disk"): {"bsdtar -xf": 0.5},
            ("small.zip", "tmpfs"): {"unzip -o -q": 1.0},
            ("small.zip", "disk"): {"bsdtar -xf": 0.9, "unzip -o -q": 1.0},
        }
        for archive in ("signature.zip", "small.zip"):
            path = os.path.join(data, archive)
            for where, base in (("tmpfs", self.shm_root), ("disk", self.disk_root)):
                def tool(make, a=path):
                    return lambda d: [(make(a, fresh_out(d)), d, {0})]

                def check(d, a=archive):
                    return self.check_members(a, os.path.join(d, "out"))

                def driver(d, a=path):
                    return [([self.unpack_driver, a, fresh_out(d)], d, {0})]

                out.append(Comparison(
                    "unpack-%s-%s" % (archive.split(".")[0], where),
                    "unpacking, %s (%s)" % (archive, where),
                    [Variant("UnpackArchive (unpack_driver)", driver, check, ours=True),
                     Variant("bsdtar -xf", tool(lambda a, o: bsdtar(a, o)), check),
                     Variant("unzip -o -q", tool(lambda a, o: unzip(a, o)), check),
                     Variant("python3 -m zipfile -e", tool(lambda a, o: pyzip(a, o)), check)],
                    targets=unpack_targets[(archive, where)], base_dir=base,
                    memory_target=(16 * MIB, "< 16 MiB")))
                self.add_limits(out[-1], archive, None, flushed=False)

        # 3. The archive fetch alone.
        for scheme, base_url in (("HTTPS", self.https), ("HTTP", self.http)):
            url = base_url + pub["archive_path"]
            fetched = lambda d: os.path.join(d, name)

            def driver(d, u=url):
                return [([self.fetch_driver, u, fetched(d)], d, {0})]

            def curl10(d, u=url):
                return [(curl + ["--http1.0", "-o", fetched(d), u], d, {0})]

            check = lambda d: self.check_file(fetched(d), served)
            out.append(Comparison(
                "fetch-%s" % scheme.lower(), "archive fetch, %s (%d bytes, disk)" % (scheme, body),
                [Variant("FetchToFile (fetch_driver)", driver, check, ours=True),
                 Variant("curl -s --http1.0 -o", curl10, check)],
                targets={"curl -s --http1.0 -o": 1.0} if scheme == "HTTPS" else {},
                memory_target=(16 * MIB, "< 16 MiB")))

        # 4. The cron case: the state file already records the published digest.
        # Both load the same trust bundle through the library, which is most of
        # the time either takes: no slower than curl is the target.
        def cron_run(d):
            shutil.copy2(self.exe, os.path.join(d, "tavrik-update"))
            with open(os.path.join(d, "tavrik.conf"), "w") as f:
                f.write(state)
            return [([os.path.join(d, "tavrik-update")], d, {1})]

        def cron_check(d):
            if os.path.exists(os.path.join(d, "avvdat.ini")):
                return "avvdat.ini left behind"
            with open(os.path.join(d, "tavrik.conf")) as f:
                return None if f.read() == state else "tavrik.conf changed"

        index_served = os.path.join(self.work, "www", pub["index_path"].lstrip("/"))

        def curl_index(d):
            return [(curl + ["-o", os.path.join(d, "avvdat.ini"), index_url], d, {0})]

        out.append(Comparison(
            "cron", "nothing new (cron case, HTTPS)",
            [Variant("tavrik-update (exit status 1)", cron_run, cron_check, ours=True),
             Variant("curl -s -o (the index)", curl_index,
                     lambda d: self.check_file(os.path.join(d, "avvdat.ini"), index_served))],
            targets={"curl -s -o (the index)": 1.0}, rounds=self.args.rounds * 3))

        # 5. Peak memory of the unpacking does not grow with the member size.
        one_mb = os.path.join(data, "one-mb.zip")
        signature = os.path.join(data, "signature.zip")
        out.append(Comparison(
            "memory", "peak memory, unpacking: 1 MB member vs signature set (150 MB member)",
            [Variant("UnpackArchive, one-mb.zip",
                     lambda d: [([self.unpack_driver, one_mb, fresh_out(d)], d, {0})],
                     lambda d: self.check_members("one-mb.zip", os.path.join(d, "out")), True),
             Variant("UnpackArchive, signature.zip",
                     lambda d: [([self.unpack_driver, signature, fresh_out(d)], d, {0})],
                     lambda d: self.check_members("signature.zip", os.path.join(d, "out"),
                                                  full=False), True)],
            base_dir=self.shm_root, rounds=3))

        # 5b. What each member costs: 200,000 empty ones, no flush (tmpfs).
        many = os.path.join(data, "many.zip")
        out.append(Comparison(
            "memory-many", "peak memory, unpacking 200,000 empty members (tmpfs)",
            [Variant("UnpackArchive, many.zip",
                     lambda d: [([self.unpack_driver, many, fresh_out(d)], d, {0})],
                     lambda d: count_empty_files(os.path.join(d, "out"), 200_000), True)],
            base_dir=self.shm_root, rounds=3, memory_target=(40 * MIB + 1, "<= 40 MiB")))
        return out


    def large_update(self, curl_then, bsdtar):
        """The full update of a 1 GiB archive published for this one: made at
        the first run into the work directory, never part of the sources."""
        pub = self.published
        www = os.path.join(self.work, "www")
        index_path = os.path.join(www, pub["index_path"].lstrip("/"))
        large_name = "avvdat-large.zip"
        large_zip = os.path.join(self.work, "data", "large.zip")
        saved = {}

        def publish_large():
            make_large_archive(large_zip)
            with open(index_path, newline="") as f:
                saved["text"] = f.read()
            saved["md5"] = signature_set.publish(www, pub["dat_version"], archive=large_zip,
                                                 name=large_name)["md5"]

        def restore_index():
            if "text" in saved:
                with open(index_path, "w", newline="") as f:
                    f.write(saved["text"])
            published = os.path.join(www, os.path.dirname(pub["archive_path"]).lstrip("/"),
                                     large_name)
            if os.path.exists(published):
                os.remove(published)

        def large_check(d):
            try:
                with open(os.path.join(d, "tavrik.conf")) as f:
                    if f.read() != "%s\n%s\n" % (saved["md5"], pub["dat_version"]):
                        return "tavrik.conf does not record the published set"
            except OSError:
                return "no tavrik.conf written"
            return large_member_check(d)

        def large_member_check(d):
            try:
                size = os.path.getsize(os.path.join(d, LARGE_MEMBER))
            except OSError:
                return "%s missing" % LARGE_MEMBER
            return None if size == LARGE_SIZE else "%s has %d bytes" % (LARGE_MEMBER, size)

        def program_run(d):
            shutil.copy2(self.exe, os.path.join(d, "tavrik-update"))
            return [([os.path.join(d, "tavrik-update")], d, {0})]

        def large_peer(d):
            steps = curl_then(bsdtar)(d)
            steps[0] = (steps[0][0][:-2] + [os.path.join(d, large_name),
                                            self.https + os.path.dirname(pub["archive_path"])
                                            + "/" + large_name], d, {0})
            steps[1] = (bsdtar(os.path.join(d, large_name), d), d, {0})
            return steps

        return Comparison(
            "update-large", "full update, an archive of 1 GiB (HTTPS, disk)",
            [Variant("tavrik-update", program_run, large_check, ours=True),
             Variant("curl -s -o + bsdtar -xf", large_peer, large_member_check)],
            memory_target=(16 * MIB, "< 16 MiB"), rounds=3, setup=publish_large,
            teardown=restore_index)

    def flush_comparisons(self, curl_then, bsdtar, program_check, state):
        def program(exe):
            def prepare(d):
                shutil.copy2(exe, os.path.join(d, "tavrik-update"))
                return [([os.path.join(d, "tavrik-update")], d, {0})]
            return prepare

        floor = "tavrik-update without flushes (floor)"
        peer = "curl -s -o + bsdtar -xf + sync -f"

        def variants(check, members):
            return [Variant("tavrik-update", program(self.exe), check, ours=True),
                    Variant(floor, program(self.exe_no_flush), check),
                    Variant(peer, curl_then(bsdtar, flush=True), members)]

        signature_members = lambda d: self.check_members("signature.zip", d)
        archive_url = self.https + self.published["archive_path"]
        out = [Comparison(
            "flush-idle", "flushes, full update, signature set, idle (HTTPS, disk)",
            variants(program_check, signature_members), targets={floor: 1.1})]
        self.add_limits(out[-1], "signature.zip", archive_url, flushed=True)

        writer = DirtyWriter(self.disk_root, 1 << 30)

        def start_writer():
            os.sync()
            writer.start()
        out.append(Comparison(
            "flush-writer",
            "flushes, full update, signature set, another program keeping >= 1 GiB dirty on "
            "the same file system (HTTPS, disk)",
            variants(program_check, signature_members), targets={floor: 1.4},
            setup=start_writer, teardown=writer.stop, before_round=writer.wait,
            sync_before=False))
        # sync -f would write the other program's data too: no floor here.
        self.add_limits(out[-1], "signature.zip", archive_url, flushed=True, syncfs=False)

        # The 20,000 small files published as the update for this one.
        pub = self.published
        www = os.path.join(self.work, "www")
        index_path = os.path.join(www, pub["index_path"].lstrip("/"))
        small_name = "avvdat-small.zip"
        small_zip = os.path.join(self.work, "data", "small.zip")
        small_md5 = md5_of(small_zip)
        saved_index = {}

        def publish_small():
            with open(index_path, newline="") as f:
                saved_index["text"] = f.read()
            signature_set.publish(www, pub["dat_version"], archive=small_zip, name=small_name)

        def restore_index():
            if "text" in saved_index:
                with open(index_path, "w", newline="") as f:
                    f.write(saved_index["text"])

        small_check = self.installed_check("%s\n%s\n" % (small_md5, pub["dat_version"]),
                                           "small.zip", full=False)

        def small_peer(d):
            steps = curl_then(bsdtar, flush=True)(d)
            steps[0] = (steps[0][0][:-2] + [os.path.join(d, small_name),
                                            self.https + os.path.dirname(pub["archive_path"])
                                            + "/" + small_name], d, {0})
            steps[1] = (bsdtar(os.path.join(d, small_name), d), d, {0})
            return steps

        out.append(Comparison(
            "flush-small", "flushes, full update, 20,000 files, idle (HTTPS, disk)",
            [Variant("tavrik-update", program(self.exe), small_check, ours=True),
             Variant(floor, program(self.exe_no_flush), small_check),
             Variant(peer, small_peer, lambda d: self.check_members("small.zip", d, full=False))],
            targets={floor: 1.2, peer: 0.8}, setup=publish_small, teardown=restore_index))
        self.add_limits(out[-1], "small.zip", self.https + os.path.dirname(pub["archive_path"]) +
                        "/" + small_name, flushed=True)
        return out

    def add_limits(self, comparison, archive, url, flushed, syncfs=True):
        """Adds to `comparison` the probes of the machine's floor for its job
        on `archive`: the download of `url` (when the job has one), the
        decoding, and the writing in the comparison's own file system, with
        the flushes when `flushed` (with sync -f as one of them if `syncfs`)."""
        path = os.path.join(self.work, "data", archive)
        files = self.file_lists[archive]
        largest = max(self.manifest[archive].items(), key=lambda item: item[1][0])[0]
        out = lambda d: os.path.join(d, "out")
        sizes = lambda d: self.check_members(archive, out(d), full=False)
        no_check = lambda d: None

        def write(*options, then=None):
            def prepare(d):
                steps = [([self.limits_driver, "write", files, out(d)] + list(options), d, {0})]
                if then:
                    steps.append((then(d), d, {0}))
                return steps
            return prepare

        probes = []
        if url:
            name = os.path.basename(url)
            served = os.path.join(self.work, "www", url.split("/", 3)[3])
            probes += [
                Variant("download: curl -s -o /dev/null", lambda d: [
                    ([self.tools["curl"], "-s", "--cacert", self.args.ca, "-o", "/dev/null", url],
                     d, {0})], no_check, limit="download"),
                Variant("download: FetchToFile into a file (fetch_driver)", lambda d: [
                    ([self.fetch_driver, url, os.path.join(d, name)], d, {0})],
                    lambda d: self.check_file(os.path.join(d, name), served), limit="download")]
        probes += [
            Variant("decode: every member into nothing, one thread",
                    lambda d: [([self.limits_driver, "decode", path], d, {0})], no_check,
                    limit="decode"),
            Variant("decode: the largest member alone (%s)" % largest,
                    lambda d: [([self.limits_driver, "decode", path, largest], d, {0})], no_check,
                    limit="largest"),
            Variant("write: the files, no decoding, no flush", write(), sizes, limit="write")]
        if flushed:
            probes.append(Variant("write + fdatasync of every file (32 threads) and fsync of "
                                  "the directories", write("--flush"), sizes,
                                  limit="write-flushed"))
            if syncfs:
                probes.append(Variant("write + sync -f", write(then=lambda d: [
                    self.tools["sync"], "-f", d]), sizes, limit="write-flushed"))
        if len(self.manifest[archive]) >= 1000:
            probes.append(Variant("create: the files empty, no flush", write("--empty"),
                                  lambda d: count_empty_files(out(d), len(self.manifest[archive])),
                                  limit="create"))
        comparison.variants += probes
        comparison.flushed = flushed
        comparison.file_count = len(self.manifest[archive])


LARGE_MEMBER = "large.bin"
LARGE_SIZE = 1 << 30


def make_large_archive(path):
    """One stored member of 1 GiB of random bytes; kept once made."""
    import zipfile
    if os.path.exists(path):
        return
    block = os.urandom(16 * MIB)
    with zipfile.ZipFile(path + ".new", "w", zipfile.ZIP_STORED, allowZip64=True) as z:
        with z.open(zipfile.ZipInfo(LARGE_MEMBER, (2024, 1, 1, 0, 0, 0)), "w",
                    force_zip64=True) as f:
            for _ in range(LARGE_SIZE // len(block)):
                f.write(block)
    os.rename(path + ".new", path)


def count_empty_files(top, expected):
    found = 0
    for dirpath, _, filenames in os.walk(top):
        for name in filenames:
            if os.path.getsize(os.path.join(dirpath, name)) != 0:
                return "%s is not empty" % name
            found += 1
    return None if found == expected else "%d files, not %d" % (found, expected)


def md5_of(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def fmt_s(t):
    return "%.3f" % t


def fmt_mib(b):
    return "%.1f" % (b / MIB)


def table(comparisons, runner, rounds):
    lines = []
    verdicts = []
    for c in comparisons:
        ours = next(v for v in c.variants if v.ours)
        lines.append("")
        lines.append("### %s" % c.title)
        lines.append("")
        if c.samples:
            lines.append("Dirty on the machine at the start of each run: %s-%s MiB." %
                         (fmt_mib(min(c.samples)), fmt_mib(max(c.samples))))
            lines.append("")
        lines.append("| command | median s | min-max s | ratio of medians | paired ratio "
                     "(median, min-max) | peak MiB | target | result |")
        lines.append("|---|---|---|---|---|---|---|---|")
        for v in c.variants:
            if v.limit:
                continue
            if v.error or not v.times:
                lines.append("| %s | FAILED: %s | | | | | | INVALID |" %
                             (v.label, (v.error or "no runs").replace("|", "/")))
                if c.targets.get(v.label) or (v.ours and c.targets):
                    verdicts.append((c.title, v.label, "INVALID"))
                continue
            med = statistics.median(v.times)
            cells = [v.label, fmt_s(med), "%s-%s" % (fmt_s(min(v.times)), fmt_s(max(v.times)))]
            target_cells = []
            if v.ours or ours.error or not ours.times:
                cells += ["", ""]
            else:
                ratio = statistics.median(ours.times) / med
                paired = [a / b for a, b in zip(ours.times, v.times)]
                cells += ["%.2fx" % ratio, "%.2fx, %.2f-%.2f" %
                          (statistics.median(paired), min(paired), max(paired))]
                limit = c.targets.get(v.label)
                if limit is not None:
                    result = "PASS" if ratio <= limit else "MISS"
                    target_cells.append(("ours <= %.1fx" % limit, result))
                    verdicts.append((c.title, "vs " + v.label, result))
            peak = max(v.peaks)
            cells.append(fmt_mib(peak))
            if v.ours and c.memory_target:
                limit, text = c.memory_target
                result = "PASS" if peak < limit else "MISS"
                target_cells.append(("peak " + text, result))
                verdicts.append((c.title, "peak memory " + text, result))
            cells.append("; ".join(t for t, _ in target_cells))
            cells.append("; ".join(r for _, r in target_cells))
            lines.append("| " + " | ".join(cells) + " |")
        if c.group == "memory" and all(v.peaks for v in c.variants):
            small, large = (max(v.peaks) for v in c.variants)
            result = "PASS" if large < 16 * MIB and large - small <= MIB else "MISS"
            lines.append("")
            lines.append("Peak memory, signature set minus 1 MB member: %s MiB (target: under "
                         "16 MiB and at most 1 MiB apart): %s" %
                         (fmt_mib(large - small), result))
            verdicts.append((c.title, "same peak for 150 MB and 1 MB members", result))
        lines += limits_table(c)
    summary = ["", "### Targets", ""]
    summary += ["- %s: %s, %s" % (r, t, what) for t, what, r in verdicts]
    return lines + summary, verdicts


def limits_table(c):
    """The probes of the machine's floor for the comparison's job, and the
    limits estimated from their medians, beside our figure."""
    probes = [v for v in c.variants if v.limit]
    if not probes:
        return []
    lines = ["", "Physical limits, measured in the same rounds:", "",
             "| part of the job | median s | min-max s |", "|---|---|---|"]
    medians = {}
    for v in probes:
        if v.error or not v.times:
            lines.append("| %s | FAILED: %s | |" % (v.label, (v.error or "no runs")
                                                    .replace("|", "/")))
            continue
        med = statistics.median(v.times)
        medians.setdefault(v.limit, []).append(med)
        cells = [v.label, fmt_s(med), "%s-%s" % (fmt_s(min(v.times)), fmt_s(max(v.times)))]
        if v.limit == "create":
            cells[0] += ", %.0f us per file" % (med / c.file_count * 1e6)
        lines.append("| " + " | ".join(cells) + " |")

    def best(role):
        return min(medians[role]) if role in medians else None

    def figure(label):
        v = next((v for v in c.variants if v.label == label and not v.limit), None)
        return statistics.median(v.times) if v and v.times and not v.error else None

    ours = next(v for v in c.variants if v.ours)
    floor = "tavrik-update without flushes (floor)"
    download = best("download") if any(v.limit == "download" for v in probes) else 0.0
    decode, largest = best("decode"), best("largest")
    writes = [("written and flushed", "write-flushed", ours.label)] if c.flushed else []
    writes.append(("written without flushes", "write",
                   floor if c.flushed and figure(floor) is not None else
                   (None if c.flushed else ours.label)))
    sum_text = "download + " if download else ""
    lines += ["", "Estimated limits (%smax(decoding, writing); the fastest probe of each part):"
              % sum_text, ""]
    for how, role, against in writes:
        write = best(role)
        if download is None or decode is None or largest is None or write is None:
            lines.append("- %s: not estimated (a probe failed)" % how)
            continue
        for design, dec in (("one thread", decode), ("decoding on several threads", largest)):
            limit = download + max(dec, write)
            text = "- %s, %s: %s s" % (design, how, fmt_s(limit))
            ours_s = figure(against) if against else None
            if ours_s is not None:
                text += "; %s %s s, %.2fx the limit" % (against, fmt_s(ours_s), ours_s / limit)
            lines.append(text)
    # What each time target asks in seconds, to be set beside the limits.
    for label, limit in c.targets.items():
        theirs = figure(label)
        if theirs is not None:
            lines.append("- the target, at most %.1fx %s: %s s" % (limit, label,
                                                                   fmt_s(theirs * limit)))
    return lines


def load_text():
    return "%.2f %.2f %.2f" % os.getloadavg()


def header(runner, rounds, load_before):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    usable = len(os.sched_getaffinity(0))
    versions = []
    for tool, argv in (("curl", ["curl", "--version"]), ("bsdtar", ["bsdtar", "--version"]),
                       ("unzip", ["unzip", "-v"]), ("python3", ["python3", "--version"]),
                       ("nginx", ["nginx", "-v"])):
        try:
            p = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            continue
        found = re.search(r"(\d+\.\d+(\.\d+)?)", p.stdout + p.stderr)
        versions.append("%s %s" % (tool, found.group(1) if found else "?"))
    sizes = {a: os.path.getsize(os.path.join(runner.work, "data", a))
             for a in ("signature.zip", "small.zip", "one-mb.zip")}
    content = {a: sum(s for s, _ in runner.manifest[a].values()) for a in sizes}
    return [
        "# tavrik-update benchmark",
        "",
        "- CPU: %s, %d cores (%d usable)" % (cpu, os.cpu_count(), usable),
        "- System: %s %s; run %s" % (platform.system(), platform.release(),
                                     datetime.datetime.now().strftime("%Y-%m-%d %H:%M")),
        "- Load average (1, 5, 15 minutes): %s before measuring, %s after" % (load_before,
                                                                              load_text()),
        "- Rounds: 1 warm-up (checked, not timed), then %d, interleaved; the cron case "
        "%d" % (rounds, rounds * 3),
        "- Tools: %s" % ", ".join(versions),
        "- Archives: " + "; ".join(
            "%s %.1f MB packed, %.1f MB content, %d file(s)" %
            (a, sizes[a] / 1e6, content[a] / 1e6, len(runner.manifest[a])) for a in sizes),
        "- Server: nginx on 127.0.0.1, TLS 1.2 with a CA made by the run, added to a copy of "
        "the system's trust (bundle for SSL_CERT_FILE and curl --cacert, hashed directory "
        "for SSL_CERT_DIR); each run from a fresh "
        "directory; times are wall clock of all steps; ratios are ours / theirs; peak memory "
        "is ru_maxrss (about 1 MiB of it is the measuring helper's floor)",
        "- Physical limits: probes run in the same interleaved rounds as the figures, each "
        "part of the job alone: the download (curl -o /dev/null, and FetchToFile into a file "
        "in the run's directory, from the same server over the same TLS); the decoding "
        "(the program's decoder into nothing, every member on one thread, and the largest "
        "member alone); the writing (files of the set's sizes in the run's file system, "
        "nothing decoded; for the jobs that flush, also with fdatasync of every file on 32 "
        "threads and fsync of the directories, and with sync -f after the writes where no "
        "other program's data is dirty; for many files, also created empty). The estimated "
        "limit of one thread is download + max(decoding, writing), of decoding on several "
        "threads download + max(largest member's decoding, writing), from the fastest "
        "probe of each part",
    ]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--work", required=True)
    p.add_argument("--build", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--http-port", type=int, required=True)
    p.add_argument("--ca", required=True, help="CA bundle (SSL_CERT_FILE, curl --cacert)")
    p.add_argument("--ca-dir", required=True, help="hashed CA directory (SSL_CERT_DIR)")
    p.add_argument("--results", required=True)
    p.add_argument("--partial-results", default="",
                   help="where a run of some groups (--only) writes its table")
    p.add_argument("--rounds", type=int, default=9)
    p.add_argument("--quick", action="store_true", help="3 rounds")
    p.add_argument("--only", default="", help="comma-separated groups: update, flush, unpack, "
                   "fetch, cron, memory")
    args = p.parse_args()
    # The runner changes its working directory while it measures.
    if args.partial_results:
        args.partial_results = os.path.abspath(args.partial_results)
    if args.quick:
        args.rounds = 3
    if args.rounds < 1:
        p.error("--rounds must be at least 1")
    runner = Runner(args)
    try:
        comparisons = runner.comparisons()
        if args.only:
            wanted = set(args.only.split(","))
            comparisons = [c for c in comparisons if c.group.split("-")[0] in wanted]
        started = time.monotonic()
        load_before = load_text()
        for c in comparisons:
            runner.measure(c, args.rounds)
        lines, verdicts = table(comparisons, runner, args.rounds)
        lines = header(runner, args.rounds, load_before) + [
            "- Measuring took %.0f s" % (time.monotonic() - started)] + lines
    finally:
        runner.close()
    text = "\n".join(lines) + "\n"
    print()
    print(text)
    if args.only and args.partial_results and args.rounds >= 9:
        os.makedirs(os.path.dirname(args.partial_results), exist_ok=True)
        with open(args.partial_results, "w") as f:
            f.write(text)
        print("written to %s" % args.partial_results)
        return
    if args.only or args.rounds < 9:
        print("(partial run: %s not written)" % args.results)
        return
    os.makedirs(os.path.dirname(args.results), exist_ok=True)
    with open(args.results, "w") as f:
        f.write(text)
    print("written to %s" % args.results)


if __name__ == "__main__":
    main()
