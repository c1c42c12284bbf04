"""The README's Python examples, as written: each ```python block of its Python part
run by Debian's Python in a folder of its own, on the card model (FRAMEGRAB_CARD=sim):
it ends with status 0 (the OpenCV one leaves frame.png, a 720 x 570 picture); on the
real ports, which these machines never grant, it ends with a message saying what to do
instead of a Python traceback.

    python3 readme_examples.py README.md WORK_DIR
(GST_PLUGIN_PATH names the folder of the element.)
"""
import os
import re
import subprocess
import sys

import cv2

README, WORK = sys.argv[1], sys.argv[2]
text = open(README, encoding="utf-8").read()
part = text[text.index("## From Python and OpenCV"):]
part = part[:part.index("\n## ", 1)]
blocks = re.findall(r"```python\n(.*?)```", part, re.S)
failures = []
if len(blocks) != 2:
    failures.append(f"{len(blocks)} Python examples found, 2 expected")

for number, code in enumerate(blocks, 1):
    for card, want in (("sim", 0), ("ports", 1)):
        folder = os.path.join(WORK, f"example{number}-{card}")
        os.makedirs(folder)
        run = subprocess.run(["/usr/bin/python3", "-c", code], cwd=folder, capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, FRAMEGRAB_CARD=card))
        where = f"example {number} with FRAMEGRAB_CARD={card}"
        if run.returncode != want:
            failures.append(f"{where}: status {run.returncode}, {want} expected: {run.stderr[-800:]}")
        if card == "ports" and "Traceback" in run.stderr:
            failures.append(f"{where}: a traceback instead of a message: {run.stderr[-800:]}")
        if card == "ports" and "FRAMEGRAB_CARD=sim" not in run.stderr and "card=sim" not in run.stderr:
            failures.append(f"{where}: the message does not name the card model: {run.stderr[-800:]}")
        if number == 1 and card == "sim":
            frame = cv2.imread(os.path.join(folder, "frame.png"))
            if frame is None or frame.shape != (570, 720, 3):
                failures.append(f"{where}: frame.png is {None if frame is None else frame.shape}")

for failure in failures:
    print("FAIL: " + failure, file=sys.stderr)
print("PASS" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
