"""scripts/fuzz, run for real in a scratch copy of the repository whose cmake
is a stand-in that lists stand-in fuzz targets. Each stand-in target writes
down how it was called and answers as libFuzzer does; its behaviour comes
from its name (ok, crash, short). Nothing here touches build-fuzz/."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]

# Configure writes fuzz-targets.txt for the names in $FAKE_TARGETS; a build
# writes down its targets.
FAKE_CMAKE = r"""#!/bin/sh
echo "cmake $*" >>"$FAKE_LOG"
[ "$1" = --build ] && exit 0
root=$(pwd -P) build=build-fuzz
while [ $# -gt 0 ]; do
  case $1 in -S) root=$2; shift ;; -B) build=$2; shift ;; esac
  shift
done
mkdir -p "$build/bin"
printf '# name\tbinary\tcorpus\toptions\n' >"$build/fuzz-targets.txt"
for name in $FAKE_TARGETS; do
  cp "$FAKE_FUZZER" "$build/bin/kiv_fake_fuzz_$name"
  printf '%s\t%s\t%s\t%s\n' "fake_$name" "$build/bin/kiv_fake_fuzz_$name" \
    "$root/fake/fuzz/corpus/$name" "$root/fake/fuzz/$name.options" >>"$build/fuzz-targets.txt"
done
"""

# A libFuzzer stand-in: "crash" saves an input and fails, "short" stops at
# half its runs, "ok" runs them all. It adds one input to the corpus folder.
FAKE_FUZZER = r"""#!/usr/bin/python3
import os, sys
from pathlib import Path
name = Path(sys.argv[0]).name.removeprefix("kiv_fake_fuzz_")
flags = dict(a[1:].split("=", 1) for a in sys.argv[1:] if a.startswith("-"))
corpus = Path(sys.argv[-1])
with open(os.environ["FAKE_LOG"], "a") as log:
    log.write(f"run {name} {' '.join(sys.argv[1:])}\n")
    log.write(f"env {name} {os.environ.get('ASAN_OPTIONS')} {os.environ.get('UBSAN_OPTIONS')}\n")
    log.write(f"seeds {name} {' '.join(sorted(p.name for p in corpus.iterdir()))}\n")
(corpus / "found-by-fuzzing").write_bytes(b"new")
runs = int(flags["runs"]) if name != "short" else int(flags["runs"]) // 2
if name == "crash":
    Path(flags["artifact_prefix"] + "crash-0123abcd").write_bytes(b"boom")
    print("==1== ERROR: AddressSanitizer: heap-buffer-overflow")
print(f"#{runs}\tDONE   cov: 42 ft: 77 corp: 3/100b lim: 4 exec/s: 1000 rss: 30Mb")
print(f"stat::number_of_executed_units: {runs}")
print("stat::average_exec_per_sec:     1000")
print("stat::peak_rss_mb:              31")
sys.exit(1 if name == "crash" else 0)
"""


class FuzzScriptTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="kiv-fuzz-script-test-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.repo = self.tmp / "repo"
        (self.repo / "scripts").mkdir(parents=True)
        shutil.copy(SOURCE / "scripts" / "fuzz", self.repo / "scripts" / "fuzz")
        fuzz = self.repo / "fake" / "fuzz"
        for name in ("ok", "crash", "short"):
            (fuzz / "corpus" / name).mkdir(parents=True)
            (fuzz / "corpus" / name / "seed").write_bytes(b"{}")
            (fuzz / f"{name}.options").write_text(f"[libfuzzer]\nmax_len = 512\ndict = {name}.dict\n")
        (fuzz / "regression" / "ok").mkdir(parents=True)
        (fuzz / "regression" / "ok" / "old-finding").write_bytes(b"x")
        tools = self.tmp / "tools"
        tools.mkdir()
        for name, text in (("cmake", FAKE_CMAKE), ("fake-fuzzer", FAKE_FUZZER)):
            (tools / name).write_text(text)
            (tools / name).chmod(0o755)
        self.log = self.tmp / "log"
        self.log.write_text("")
        self.env = dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}", FAKE_LOG=str(self.log),
                        FAKE_FUZZER=str(tools / "fake-fuzzer"), KIV_FUZZ_SCRATCH=str(self.tmp / "scratch"))
        self.env.pop("KIV_FUZZ_BUILD_LOCK", None)

    def run_fuzz(self, *arguments, targets="ok"):
        env = dict(self.env, FAKE_TARGETS=targets)
        return subprocess.run([str(self.repo / "scripts" / "fuzz"), *arguments], cwd=self.repo, env=env,
                              capture_output=True, text=True, timeout=120)

    def lines(self, prefix):
        return [line for line in self.log.read_text().splitlines() if line.startswith(prefix)]

    def test_smoke_runs_every_listed_target_from_scratch_copies_with_the_bounds_and_options(self):
        result = self.run_fuzz("smoke", targets="ok short")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # Only the listed programs are built.
        build = self.lines("cmake --build")
        self.assertEqual(len(build), 1)
        self.assertTrue(build[0].endswith("--target kiv_fake_fuzz_ok kiv_fake_fuzz_short"), build[0])
        run = self.lines("run ok ")[0].split()
        for flag in ("-runs=200000", "-max_total_time=20", "-print_final_stats=1", "-rss_limit_mb=2048",
                     "-malloc_limit_mb=512", "-max_len=512",
                     f"-dict={(self.repo / 'fake' / 'fuzz' / 'ok.dict').resolve()}"):
            self.assertIn(flag, run)
        scratch = Path(run[-1])
        self.assertFalse(scratch.is_relative_to(self.repo), scratch)
        # Corpus and regression inputs are both seeds; the committed folder is untouched.
        self.assertEqual(self.lines("seeds ok"), ["seeds ok corpus-seed regression-old-finding"])
        self.assertEqual(sorted(p.name for p in (self.repo / "fake/fuzz/corpus/ok").iterdir()), ["seed"])
        self.assertEqual(self.lines("env ok"), [
            "env ok detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 "
            "print_stacktrace=1:halt_on_error=1"])
        # A smoke run that stops short of its count still passes; each target has its row.
        self.assertRegex(result.stdout, r"\| fake_ok \| 200,000 \| 1,000 \| 42 \| 77 \| 3 / 0 \| 31 \| 0 \| \d+ \| ok \|")
        self.assertRegex(result.stdout, r"\| fake_short \| 100,000 \|.*\| ok \|")

    def test_a_finding_fails_the_run_and_names_the_input(self):
        result = self.run_fuzz("smoke", targets="ok crash")
        self.assertNotEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"FINDING in fake_crash: \S+/artifacts/crash-0123abcd")
        self.assertRegex(result.stdout, r"\| fake_crash \|.*\| 1 \| \d+ \| finding \|")
        self.assertRegex(result.stdout, r"\| fake_ok \|.*\| ok \|")

    def test_long_run_counts_to_its_runs_and_a_target_stopping_short_does_not_pass(self):
        result = self.run_fuzz("long", "--runs", "5000", "--jobs", "1", targets="ok short")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("-runs=5000", self.lines("run ok ")[0].split())
        self.assertIn("-max_total_time=7200", self.lines("run ok ")[0].split())
        self.assertRegex(result.stdout, r"\| fake_ok \| 5,000 \|.*\| ok \|")
        self.assertRegex(result.stdout, r"\| fake_short \| 2,500 \|.*time limit \(7200 s\) before 5,000 executions \|")

    def test_workers_share_a_targets_corpus_and_count_and_their_figures_add_up(self):
        result = self.run_fuzz("long", "--runs", "5001", "--workers", "3", targets="ok short")
        self.assertNotEqual(result.returncode, 0)
        runs = [line.split() for line in self.lines("run ok ")]
        self.assertEqual(sorted(flag for run in runs for flag in run if flag.startswith("-runs=")),
                         ["-runs=1667", "-runs=1667", "-runs=1667"])
        self.assertEqual(len({run[-1] for run in runs}), 1, runs)
        # Executions and executions per second are the workers' sums; peak RSS is one process's.
        self.assertRegex(result.stdout, r"\| fake_ok \| 5,001 \| 3,000 \| 42 \| 77 \|.*\| 31 \| 0 \| \d+ \| ok \|")
        self.assertRegex(result.stdout, r"\| fake_short \| 2,499 \|.*time limit \(7200 s\) before 5,001 executions \|")
        self.assertIn("each as 3 processes sharing its corpus", result.stdout)

    def test_only_picks_targets_by_name_or_program_and_refuses_unknown_ones(self):
        result = self.run_fuzz("smoke", "--only", "kiv_fake_fuzz_short", targets="ok short")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.lines("run ok"), [])
        self.assertEqual(len(self.lines("run short")), 1)
        refused = self.run_fuzz("smoke", "--only", "fake_nothing", targets="ok")
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("no fuzz target 'fake_nothing'", refused.stderr)


if __name__ == "__main__":
    unittest.main()
