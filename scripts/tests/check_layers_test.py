"""Tests of scripts/check_layers.py: the tree as it is passes, wrong-way includes injected into
a copy of it fail with their file and line, and a wrong table is refused."""

import os
import shutil
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.dirname(HERE)
ROOT = os.path.dirname(SCRIPTS)
TABLE = os.path.join(SCRIPTS, "layers.txt")
sys.path.insert(0, SCRIPTS)

import check_layers  # noqa: E402


def copy_sources(root, dest):
    """Copies the module folders' CMakeLists.txt and C++ sources of `root` into `dest`."""
    for folder, files in check_layers.walk(root):
        keep = [f for f in files if f == "CMakeLists.txt" or f.endswith(check_layers.SOURCE_SUFFIXES)]
        if not keep or not folder:
            continue
        os.makedirs(os.path.join(dest, folder), exist_ok=True)
        for f in keep:
            shutil.copyfile(os.path.join(root, folder, f), os.path.join(dest, folder, f))


class RealTreeTest(unittest.TestCase):
    def test_the_tree_follows_the_table(self):
        status, lines = check_layers.check(ROOT, TABLE)
        self.assertEqual(status, 0, "\n".join(lines))


class InjectedIncludeTest(unittest.TestCase):
    """Each case adds one include line to a file of a copy of the tree."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vz-layers-")
        cls.root = cls.tmp.name
        copy_sources(ROOT, cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    # (file, include, expected status, expected message or "")
    CASES = [
        ("core/base/error.cc", "agent/common/logger/logger.h", 1,
         "core/base may not include agent/common/logger"),
        ("agent/common/logger/logger.cc", "agent/common/ensurefips/tls_policy.h", 1,
         "agent/common/logger may not include agent/common/ensurefips"),
        ("sdk/common/client.cc", "agent/zeq/auth/instance_principal.h", 1,
         "sdk/common may not include agent/zeq/auth"),
        ("agent/zeq/auth/federation_client.cc", "plugins/bastions/internal/plugin/startup.h", 1,
         "agent/zeq/auth may not include plugins/bastions/internal/plugin"),
        # The file utilities sit below the login check that reads the shells file with them.
        ("plugins/bastions/internal/fileutil/files.cc", "plugins/bastions/internal/users/users.h", 1,
         "plugins/bastions/internal/fileutil may not include plugins/bastions/internal/users"),
        # Tests may use test support; product code may not.
        ("agent/zeq/auth/tests/federation_client_test.cc",
         "tools/simcloud/launcher/simcloud_launcher.h", 0, ""),
        ("agent/zeq/auth/federation_client.cc", "tools/simcloud/launcher/simcloud_launcher.h", 1,
         "agent/zeq/auth may not include tools/simcloud"),
        # Tests are held to their module's layer too.
        ("core/base/tests/error_test.cc", "agent/common/logger/logger.h", 1,
         "tests of core/base may not include agent/common/logger"),
        # Product code never includes test code, not even its own module's.
        ("sdk/common/client.cc", "sdk/common/tests/testutil.h", 1,
         "product code may not include the tests of sdk/common"),
        # Includes relative to the file's folder, and generated headers, are resolved too.
        ("core/base/error.cc", "../../agent/common/logger/logger.h", 1,
         "core/base may not include agent/common/logger"),
        ("agent/common/logger/logger.cc", "agent/proto/grpc_stdio.pb.h", 1,
         "agent/common/logger may not include agent/proto"),
        # Headers from outside the project are not checked.
        ("core/base/error.cc", "google/protobuf/message.h", 0, ""),
    ]

    def test_cases(self):
        for path, include, want_status, want_text in self.CASES:
            with self.subTest(path=path, include=include):
                full = os.path.join(self.root, path)
                with open(full, encoding="utf-8") as f:
                    original = f.read()
                line = original.count("\n") + 1
                try:
                    with open(full, "a", encoding="utf-8") as f:
                        f.write(f'#include "{include}"\n')
                    status, lines = check_layers.check(self.root, TABLE)
                finally:
                    with open(full, "w", encoding="utf-8") as f:
                        f.write(original)
                self.assertEqual(status, want_status, "\n".join(lines))
                if want_text:
                    self.assertIn(f'{path}:{line}: include "{include}": {want_text}', lines)


class RealTableClimbTest(unittest.TestCase):
    """The project's own table refuses a module that lists one of a higher top folder."""

    def test_a_wrong_way_line_is_refused(self):
        with open(TABLE, encoding="utf-8") as f:
            text = f.read()
        wrong = text.replace("\ncore/base:\n", "\ncore/base: agent/common/scheduler\n", 1)
        self.assertNotEqual(wrong, text)
        with tempfile.TemporaryDirectory(prefix="vz-layers-") as tmp:
            path = os.path.join(tmp, "layers.txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write(wrong)
            status, lines = check_layers.check(ROOT, path)
        self.assertEqual(status, 2, "\n".join(lines))
        self.assertTrue(any("core/base lists agent/common/scheduler, of a higher top folder"
                            in line for line in lines), "\n".join(lines))


class TableTest(unittest.TestCase):
    """A small tree of two modules and tables that are wrong in one way each."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vz-layers-")
        self.root = self.tmp.name
        for module, name, text in [
                ("core/base", "error.h", ""),
                ("agent/common/logger", "logger.h", '#include "core/base/error.h"\n'),
                ("agent/common/scheduler", "scheduler.h",
                 '#include "agent/common/logger/logger.h"\n#include "core/base/error.h"\n')]:
            os.makedirs(os.path.join(self.root, module))
            open(os.path.join(self.root, module, "CMakeLists.txt"), "w").close()
            with open(os.path.join(self.root, module, name), "w") as f:
                f.write(text)

    def tearDown(self):
        self.tmp.cleanup()

    def run_table(self, text):
        path = os.path.join(self.root, "layers.txt")
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))
        return check_layers.check(self.root, path)

    def test_tables(self):
        order = "top-order: core agent\n"
        sched = "agent/common/scheduler: agent/common/logger\n"
        cases = [
            (order + "core/base:\nagent/common/logger: core/base\n" + sched, 0, ""),
            # A continuation line adds to the list above it.
            (order + "core/base:\nagent/common/logger:\n    core/base\n" + sched, 0, ""),
            (order + "core/base:\nagent/common/logger:\n" + sched, 1,
             "agent/common/logger may not include core/base"),
            (order + "climbs-from core/base: agent/common/logger\n"
             "core/base: agent/common/logger\nagent/common/logger: core/base\n" + sched,
             2, "the table has a cycle: core/base -> agent/common/logger -> core/base"),
            (order + "agent/common/logger:\n" + sched, 2, "module core/base is missing"),
            (order + "core/base:\nagent/common/logger: core/base\nagent/common/gone:\n" + sched,
             2, "agent/common/gone is not a module folder"),
            (order + "core/base: agent/common/other\nagent/common/logger: core/base\n" + sched,
             2, "core/base lists agent/common/other, which has no line of its own"),
            (order + "core/base:\ncore/base:\n", 2, "module core/base is listed twice"),
            # The top folders are layers: each must have its place in the order ...
            ("top-order: agent\ncore/base:\nagent/common/logger: core/base\n" + sched, 2,
             "top folder core is missing from the top-order line"),
            # ... no module may list one of a higher top folder unless the climb is named ...
            ("top-order: agent core\ncore/base:\nagent/common/logger: core/base\n" + sched, 2,
             "agent/common/logger lists core/base, of a higher top folder than its own"),
            ("top-order: agent core\nclimbs-from agent/common/logger: core/base\n"
             "core/base:\nagent/common/logger: core/base\n" + sched, 1,
             "include \"core/base/error.h\": climbs from agent/ up into core/, and the table "
             "names no climb from agent/common/scheduler to core/base"),
            ("top-order: agent core\nclimbs-from agent/common/logger: core/base\n"
             "climbs-from agent/common/scheduler: core/base\n"
             "core/base:\nagent/common/logger: core/base\n" + sched, 0, ""),
            # ... and a named climb must go up, between modules of the table.
            (order + "climbs-from agent/common/logger: core/base\n"
             "core/base:\nagent/common/logger: core/base\n" + sched, 2,
             "the climb agent/common/logger -> core/base does not climb"),
            (order + "climbs-from core/base: agent/common/gone\n"
             "core/base:\nagent/common/logger: core/base\n" + sched, 2,
             "the climb core/base -> agent/common/gone names a module that has no line"),
        ]
        for text, want_status, want_text in cases:
            with self.subTest(table=text):
                status, lines = self.run_table(text)
                self.assertEqual(status, want_status, "\n".join(lines))
                if want_text:
                    self.assertTrue(any(want_text in line for line in lines), "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
