#!/usr/bin/env python3
"""The layer check on small made-up trees: each case plants a few includes and names the fault the
check must report (or none)."""
import io
import sys
import tempfile
import unittest
from contextlib import redirect_stdout
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import check_layers  # noqa: E402

CASES = [
    # (name, {file: [included headers]}, expected fault text or None)
    ("platform layers may use each other one way",
     {"platform/linux/x11/display.h": ["platform/linux/process/process.h"],
      "platform/linux/process/process.h": []}, None),
    ("a circle between two platform layers",
     {"platform/linux/x11/display.h": ["platform/linux/process/process.h"],
      "platform/linux/process/process.h": ["platform/linux/x11/display.h"]},
     "include circle: platform/linux/process -> platform/linux/x11 -> platform/linux/process"),
    ("a circle between two backend modules",
     {"backend/a/a.h": ["backend/b/b.h"], "backend/b/b.h": ["backend/a/a.h"]},
     "include circle: backend/a -> backend/b -> backend/a"),
    ("a layer that uses one above it",
     {"platform/linux/x11/display.h": ["backend/a/a.h"], "backend/a/a.h": []},
     "platform/linux/x11/display.h includes backend/a/a.h: platform may not use backend"),
]


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for name, files, fault in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for file, includes in files.items():
                    path = Path(root, file)
                    path.parent.mkdir(parents=True, exist_ok=True)
                    path.write_text("".join(f'#include "{target}"\n' for target in includes))
                out = io.StringIO()
                with redirect_stdout(out):
                    code = check_layers.main(root)
                if fault is None:
                    self.assertEqual((code, out.getvalue()), (0, ""))
                else:
                    self.assertEqual(code, 1)
                    self.assertIn(fault, out.getvalue().splitlines())


if __name__ == "__main__":
    unittest.main()
