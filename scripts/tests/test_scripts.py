"""scripts/setup, scripts/run and scripts/test, run for real in a scratch copy
of the repository whose cmake, ctest, npm, dpkg-query, apt-get, id and
compilers are small stand-ins that write down how they were called. Nothing
here touches the real build folder or installs anything."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]

# Stand-ins. Each appends "<name> <args>" to $FAKE_LOG.
FAKES = {
    # Configure: a cache like CMake's, from the -D values given (else the
    # values in CMakeLists.txt) and the environment's compilers.
    "cmake": r"""#!/bin/sh
echo "cmake $*" >>"$FAKE_LOG"
if [ "$1" = --build ]; then
  [ -z "${FAKE_BUILD_FAILS:-}" ] || { echo "ninja: build stopped: subcommand failed." >&2; exit 1; }
  mkdir -p "$2/bin"
  printf '#!/bin/sh\necho "kiv-console $#" >>"$FAKE_LOG"\nfor a in "$@"; do echo "arg:$a" >>"$FAKE_LOG"; done\n' >"$2/bin/kiv-console"
  chmod +x "$2/bin/kiv-console"
  exit 0
fi
source=. build=build type= fuzz=OFF modules=$(sed -n 's/^set(KIV_MODULES "\([^"]*\)".*/\1/p' CMakeLists.txt)
while [ $# -gt 0 ]; do
  case $1 in
    -S) source=$2; shift ;;
    -B) build=$2; shift ;;
    -DCMAKE_BUILD_TYPE=*) type=${1#*=} ;;
    -DKIV_FUZZ=*) fuzz=${1#*=} ;;
    -DKIV_MODULES=*) modules=${1#*=} ;;
  esac
  shift
done
mkdir -p "$build"
cat >"$build/CMakeCache.txt" <<END
CMAKE_BUILD_TYPE:STRING=$type
CMAKE_CXX_COMPILER:FILEPATH=$(command -v "${CXX:-c++}")
CMAKE_C_COMPILER:FILEPATH=$(command -v "${CC:-cc}")
KIV_FUZZ:BOOL=$fuzz
KIV_MODULES:STRING=$modules
CMAKE_GENERATOR:INTERNAL=Ninja
CMAKE_HOME_DIRECTORY:INTERNAL=$(cd "$source" && pwd -P)
END
: >"$build/build.ninja"
""",
    "ctest": '#!/bin/sh\necho "ctest $*" >>"$FAKE_LOG"\n',
    "npm": r"""#!/bin/sh
echo "npm $*" >>"$FAKE_LOG"
mkdir -p node_modules && : >node_modules/.package-lock.json
""",
    "node": "#!/bin/sh\nexit 0\n",
    # Packages named in $FAKE_MISSING_FILE are not installed.
    "dpkg-query": r"""#!/bin/bash
shift 2
declare -A missing=()
mapfile -t names <"$FAKE_MISSING_FILE"
for p in "${names[@]}"; do missing[$p]=1; done
for p in "$@"; do
  if [ -n "${missing[$p]:-}" ]; then
    echo "dpkg-query: no packages found matching $p" >&2
  else
    echo "$p install ok installed"
  fi
done
""",
    # Without a registry ($FAKE_NO_REGISTRY) every call fails; else install
    # takes the packages off the missing list.
    "apt-get": r"""#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
[ -z "${FAKE_NO_REGISTRY:-}" ] || { echo "E: Unable to locate package" >&2; exit 100; }
if [ "$1" = install ]; then
  for p in "$@"; do sed -i "/^$p\$/d" "$FAKE_MISSING_FILE"; done
fi
""",
    "id": '#!/bin/sh\necho "${FAKE_UID:-0}"\n',
    "fake-g++": '#!/bin/sh\necho "g++ (Fake) 12.2.0"\n',
    "fake-gcc": '#!/bin/sh\necho "gcc (Fake) 12.2.0"\n',
    "fake-clang++": '#!/bin/sh\necho "clang version 14.0.6"\n',
    "fake-clang": '#!/bin/sh\necho "clang version 14.0.6"\n',
}

FAILING_SUDO = '#!/bin/sh\necho "sudo: a password is required" >&2\nexit 1\n'


def write_executable(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


class World:
    """A scratch repository with the real scripts and stand-in tools."""

    def __init__(self, folder):
        self.folder = folder
        self.root = folder / "repo"
        self.bin = folder / "bin"
        self.log = folder / "log"
        self.missing = folder / "missing"
        (self.root / "scripts").mkdir(parents=True)
        for name in ("setup", "run", "test", "lib"):
            source = SOURCE / "scripts" / name
            if source.is_dir():
                shutil.copytree(source, self.root / "scripts" / name)
            else:
                shutil.copy2(source, self.root / "scripts" / name)
        shutil.copy2(SOURCE / "CMakeLists.txt", self.root / "CMakeLists.txt")
        self.bin.mkdir()
        for name, text in FAKES.items():
            write_executable(self.bin / name, text)
        self.missing.write_text("")
        self.env = {
            "PATH": f"{self.bin}:/usr/bin:/bin",
            "HOME": str(folder),
            "LANG": "C.UTF-8",
            "FAKE_LOG": str(self.log),
            "FAKE_MISSING_FILE": str(self.missing),
            "CXX": str(self.bin / "fake-g++"),
            "CC": str(self.bin / "fake-gcc"),
        }

    def run(self, *args, **env):
        environment = dict(self.env)
        for key, value in env.items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        self.log.write_text("")
        return subprocess.run(
            [str(self.root / args[0]), *args[1:]],
            cwd=self.folder,
            env=environment,
            capture_output=True,
            text=True,
            timeout=60,
        )

    def calls(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def decide(self, **env):
        """kiv_setup_reason on this repository: the reason, or None."""
        environment = dict(self.env)
        environment.update(env)
        result = subprocess.run(
            ["/bin/bash", "-c", '. "$1/scripts/lib/setup.sh" && kiv_setup_reason "$1"', "bash", str(self.root)],
            env=environment,
            capture_output=True,
            text=True,
            timeout=60,
        )
        if result.returncode not in (0, 1):
            raise AssertionError(f"kiv_setup_reason failed: {result.stderr}")
        return result.stdout.strip() if result.returncode == 0 else None

    def set_up(self):
        result = self.run("scripts/setup")
        assert result.returncode == 0, result.stderr
        return result

    @property
    def configure_call(self):
        modules = re.search(r'^set\(KIV_MODULES "([^"]*)"', (self.root / "CMakeLists.txt").read_text(), re.M).group(1)
        return (f"cmake -S {self.root} -B {self.root}/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo"
                f" -DKIV_FUZZ=OFF -DKIV_MODULES={modules}")

    def snapshot(self):
        """Keeps the build folder, to go back to it with restore()."""
        self.saved = self.folder / "saved-build"
        shutil.copytree(self.root / "build", self.saved, symlinks=True)

    def restore(self):
        """The state of snapshot(): its build folder, every package, no web/,
        the stand-ins as they were and no sudo."""
        shutil.rmtree(self.root / "build", ignore_errors=True)
        shutil.copytree(self.saved, self.root / "build", symlinks=True)
        shutil.rmtree(self.root / "web", ignore_errors=True)
        shutil.copy2(SOURCE / "CMakeLists.txt", self.root / "CMakeLists.txt")
        self.missing.write_text("")
        for name, text in FAKES.items():
            write_executable(self.bin / name, text)
        (self.bin / "sudo").unlink(missing_ok=True)
        self.log.write_text("")

    def remove_build(self):
        shutil.rmtree(self.root / "build")

    @property
    def stamp(self):
        return self.root / "build" / "kiv-setup.stamp"

    def edit_cache(self, key, value):
        cache = self.root / "build" / "CMakeCache.txt"
        text = re.sub(rf"^{key}:([A-Z]+)=.*$", lambda m: f"{key}:{m.group(1)}={value}", cache.read_text(), flags=re.M)
        cache.write_text(text)


class WorldTest(unittest.TestCase):
    """One scratch repository a class, set up once by the real scripts/setup
    and put back to that state before every test."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="kiv-scripts-")
        cls.world = World(Path(cls.folder.name).resolve())
        cls.world.set_up()
        cls.world.snapshot()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def setUp(self):
        self.world.restore()


class SetupDecisionTest(WorldTest):
    def test_set_up_repository_needs_nothing(self):
        self.assertIsNone(self.world.decide())

    def test_each_unfinished_or_foreign_state_needs_set_up(self):
        def stale_node_modules(w):
            web = w.root / "web"
            (web / "node_modules").mkdir(parents=True)
            (web / "node_modules" / ".package-lock.json").write_text("{}")
            (web / "package-lock.json").write_text("{}")
            os.utime(web / "node_modules" / ".package-lock.json", (1_000_000, 1_000_000))

        def cache(key, value):
            return lambda w: w.edit_cache(key, value)

        def nothing(w):
            pass

        # name, change to a set-up repository, environment, expected reason
        cases = [
            ("no build folder", lambda w: shutil.rmtree(w.root / "build"), {}, r"^no build folder$"),
            ("no stamp", lambda w: w.stamp.unlink(), {}, r"^the last set-up did not finish$"),
            ("no build.ninja", lambda w: (w.root / "build" / "build.ninja").unlink(), {}, r"did not finish"),
            ("missing packages", lambda w: w.missing.write_text("libsodium-dev\nxvfb\n"), {},
             r"^missing packages: libsodium-dev xvfb$"),
            ("stale node_modules", stale_node_modules, {}, r"node_modules"),
            ("debug build", cache("CMAKE_BUILD_TYPE", "Debug"), {}, r"^build/ is a Debug build"),
            ("other sources", cache("CMAKE_HOME_DIRECTORY", "/elsewhere/kiv"), {}, r"/elsewhere/kiv"),
            ("other generator", cache("CMAKE_GENERATOR", "Unix Makefiles"), {}, r"Unix Makefiles"),
            ("fuzzing build", cache("KIV_FUZZ", "ON"), {}, r"fuzzing"),
            ("fewer modules", cache("KIV_MODULES", "common;protocol"), {}, r"modules common;protocol,"),
            ("other compiler", nothing, {"CXX": "fake-clang++"}, r"compiler .*/fake-g\+\+, not .*/fake-clang\+\+$"),
            ("other C compiler", nothing, {"CC": "fake-clang"}, r"compiler .*/fake-gcc, not .*/fake-clang$"),
            ("upgraded compiler",
             lambda w: write_executable(w.bin / "fake-g++", '#!/bin/sh\necho "g++ (Fake) 12.3.0"\n'), {},
             r"12\.2\.0.*now.*12\.3\.0"),
        ]
        w = self.world
        for name, change, env, expected in cases:
            with self.subTest(name):
                w.restore()
                change(w)
                reason = w.decide(**{key: str(w.bin / value) for key, value in env.items()})
                self.assertIsNotNone(reason)
                self.assertRegex(reason, expected)


class SetupFlowTest(WorldTest):
    def test_second_set_up_installs_and_configures_nothing(self):
        w = self.world
        w.set_up()
        self.assertEqual(w.calls(), ["cmake --build build"])
        self.assertTrue(w.stamp.exists())

    def test_installs_missing_packages_as_root_then_builds(self):
        w = self.world
        w.missing.write_text("libsodium-dev\nchromium\n")
        result = w.run("scripts/setup")
        self.assertEqual(result.returncode, 0, result.stderr)
        calls = w.calls()
        self.assertIn(
            "apt-get install -y --no-install-recommends libsodium-dev chromium", calls
        )
        self.assertLess(calls.index("apt-get update"), calls.index("cmake --build build"))
        self.assertIsNone(w.decide())

    def test_cannot_install_names_packages_and_leaves_nothing_finished(self):
        cases = [
            ("not root, no sudo", {"FAKE_UID": "1000"}, None, "not root and no sudo"),
            ("not root, sudo refuses", {"FAKE_UID": "1000"}, FAILING_SUDO, "apt-get update failed"),
            ("root, no registry", {"FAKE_NO_REGISTRY": "1"}, None, "apt-get update failed"),
        ]
        for name, env, sudo, why in cases:
            with self.subTest(name):
                w = self.world
                w.restore()
                if sudo:
                    write_executable(w.bin / "sudo", sudo)
                w.missing.write_text("libsodium-dev\nlibgtest-dev\n")
                for script in ("scripts/test", "scripts/setup"):
                    result = w.run(script, **env)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(f"({why}): libsodium-dev libgtest-dev", result.stderr)
                    self.assertIn("apt-get install --no-install-recommends libsodium-dev libgtest-dev", result.stderr)
                    self.assertFalse([c for c in w.calls() if c.startswith(("cmake", "ctest"))], w.calls())
                    self.assertFalse(w.stamp.exists())
                self.assertRegex(w.decide(), "^missing packages: libsodium-dev libgtest-dev$")

    def test_failed_build_is_not_taken_for_finished(self):
        w = self.world
        w.remove_build()
        result = w.run("scripts/test", FAKE_BUILD_FAILS="1")
        self.assertNotEqual(result.returncode, 0)
        self.assertFalse(w.stamp.exists())
        self.assertNotIn("ctest", " ".join(w.calls()))
        result = w.run("scripts/test")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("setting up first: the last set-up did not finish", result.stderr)
        self.assertTrue(w.stamp.exists())


class TestScriptTest(WorldTest):
    def test_in_place_only_builds_then_runs_ctest_with_arguments(self):
        w = self.world
        result = w.run("scripts/test", "-R", "web")
        self.assertEqual(result.returncode, 0, result.stderr)
        calls = w.calls()
        self.assertEqual(calls[0], "cmake --build build")
        self.assertRegex(calls[1], r"^ctest --test-dir build --output-on-failure -j \d+ --timeout 300 -R web$")
        self.assertEqual(len(calls), 2)

    def test_without_build_folder_sets_up_then_tests(self):
        w = self.world
        w.remove_build()
        result = w.run("scripts/test")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("setting up first: no build folder", result.stderr)
        calls = w.calls()
        configure = calls.index(w.configure_call)
        self.assertLess(configure, calls.index("cmake --build build"))
        self.assertTrue(calls[-1].startswith("ctest "))
        self.assertIn(f"C++ compiler: {w.bin / 'fake-g++'}, g++ (Fake) 12.2.0", w.stamp.read_text())

    def test_build_folder_of_another_compiler_is_made_again(self):
        def upgrade(w):
            write_executable(w.bin / "fake-g++", '#!/bin/sh\necho "g++ (Fake) 12.3.0"\n')

        # name, change, environment, compiler line the new stamp holds
        cases = [
            ("other compiler", lambda w: None, {"CXX": "fake-clang++"}, "fake-clang++, clang version 14.0.6"),
            ("upgraded compiler", upgrade, {}, "fake-g++, g++ (Fake) 12.3.0"),
        ]
        for name, change, env, compiler in cases:
            with self.subTest(name):
                w = self.world
                w.restore()
                leftover = w.root / "build" / "old-object.o"
                leftover.write_text("made by g++ 12.2")
                change(w)
                env = {key: str(w.bin / value) for key, value in env.items()}
                result = w.run("scripts/test", **env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("making it again", result.stderr)
                self.assertFalse(leftover.exists())
                self.assertIn(w.configure_call, w.calls())
                self.assertIn(f"C++ compiler: {w.bin}/{compiler}\n", w.stamp.read_text())
                self.assertIsNone(w.decide(**env))

    def test_build_folder_of_another_configuration_is_configured_again(self):
        def more_modules(w):
            lists = w.root / "CMakeLists.txt"
            lists.write_text(re.sub(r'^(set\(KIV_MODULES ")', r"\1extra;", lists.read_text(), flags=re.M))

        cases = [
            ("debug build", lambda w: w.edit_cache("CMAKE_BUILD_TYPE", "Debug")),
            ("fuzzing build", lambda w: w.edit_cache("KIV_FUZZ", "ON")),
            ("fewer modules", lambda w: w.edit_cache("KIV_MODULES", "common;protocol")),
            ("a module added since", more_modules),
        ]
        for name, change in cases:
            with self.subTest(name):
                w = self.world
                w.restore()
                kept = w.root / "build" / "object.o"
                kept.write_text("still of use")
                change(w)
                result = w.run("scripts/test")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("configuring it again", result.stderr)
                self.assertTrue(kept.exists())
                calls = w.calls()
                self.assertLess(calls.index(w.configure_call), calls.index("cmake --build build"))
                self.assertIsNone(w.decide())


class RunScriptTest(WorldTest):
    def test_without_display_gives_one_line_hint_and_builds_nothing(self):
        w = self.world
        result = w.run("scripts/run", "--flag", DISPLAY=None, WAYLAND_DISPLAY=None)
        self.assertEqual(result.returncode, 2)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn("needs a desktop", lines[0])
        self.assertIn("build/bin/kiv-hub --data-dir", lines[0])
        section = re.search(r'README\.md shows in "([^"]+)"', lines[0]).group(1)
        readme = (SOURCE / "README.md").read_text()
        self.assertIn(f"\n## {section}\n", readme)
        self.assertEqual(w.calls(), [])

    def test_either_display_is_enough(self):
        for env in ({"DISPLAY": ":7", "WAYLAND_DISPLAY": None}, {"DISPLAY": None, "WAYLAND_DISPLAY": "wayland-0"}):
            with self.subTest(env):
                self.world.restore()
                result = self.world.run("scripts/run", **env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("kiv-console 0", self.world.calls())

    def test_in_place_builds_the_program_and_passes_arguments(self):
        w = self.world
        result = w.run("scripts/run", "--lab", "two words", "", DISPLAY=":7")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(
            w.calls(),
            ["cmake --build build --target kiv-console", "kiv-console 3", "arg:--lab", "arg:two words", "arg:"],
        )

    def test_without_build_folder_sets_up_the_program_first(self):
        w = self.world
        w.remove_build()
        result = w.run("scripts/run", "x", DISPLAY=":7")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("setting up first: no build folder", result.stderr)
        calls = w.calls()
        self.assertLess(
            calls.index(w.configure_call),
            calls.index("cmake --build build --target kiv-console"),
        )
        self.assertEqual(calls[-2:], ["kiv-console 1", "arg:x"])
        self.assertTrue(w.stamp.exists())


if __name__ == "__main__":
    unittest.main()
