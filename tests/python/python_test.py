"""The card from Python, as a lab's scripts take it: OpenCV (Debian's python3-opencv,
built with GStreamer) and GStreamer's own bindings (python3-gst-1.0) open framegrabsrc
and get 570 x 720 x 3 BGR frames of the card model's picture; opening and releasing in a
loop leaves no thread, process or card lock behind; the picture controls are the
element's properties.

    python3 python_test.py FRAMEGRAB_CTL WORK_DIR
(GST_PLUGIN_PATH names the folder of the element.)
"""
import os
import subprocess
import sys

import cv2
import gi
import numpy as np

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

CTL, WORK = sys.argv[1], sys.argv[2]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, file=sys.stderr)


def threads():
    return len(os.listdir("/proc/self/task"))


def children():
    me = str(os.getpid())
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/stat" % pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[1] == me:
                        found.append(pid)
            except OSError:
                pass
    return found


# The model's still picture on input 1, as the tool saves it (lossless).
model_png = os.path.join(WORK, "model.png")
subprocess.run([CTL, "--card", "sim", "snap", "-o", model_png], check=True, env=dict(os.environ, FRAMEGRAB_CARD="sim"))
model = cv2.imread(model_png)
check(model is not None and model.shape == (570, 720, 3), "the tool's snapshot reads as %s" % (None if model is None else model.shape,))

PIPELINE = "framegrabsrc card=sim ! videoconvert ! video/x-raw,format=BGR ! appsink"

# OpenCV: frames as numpy arrays of the card's picture.
capture = cv2.VideoCapture(PIPELINE, cv2.CAP_GSTREAMER)
check(capture.isOpened(), "OpenCV could not open " + PIPELINE)
frames = []
for _ in range(5):
    ok, frame = capture.read()
    check(ok, "OpenCV read no frame")
    if ok:
        frames.append(frame)
capture.release()
for frame in frames:
    check(frame.shape == (570, 720, 3) and frame.dtype == np.uint8, "a frame of %s %s" % (frame.shape, frame.dtype))
if frames and model is not None:
    difference = float(np.mean(np.abs(frames[-1].astype(int) - model.astype(int))))
    check(difference < 3, "OpenCV's frame differs from the model's picture by %.1f on average" % difference)
    print("OpenCV: %d frames of %s, %.2f from the model's picture on average" % (len(frames), frames[0].shape, difference))

# Open and release in a loop: nothing is left behind.
Gst.init(None)
baseline_threads = threads()
for _ in range(20):
    capture = cv2.VideoCapture(PIPELINE, cv2.CAP_GSTREAMER)
    ok, frame = capture.read()
    check(ok and frame.shape == (570, 720, 3), "a frame in the loop")
    capture.release()
after = threads()
check(after <= baseline_threads + 1, "threads: %d before the loop, %d after 20 opens and releases" % (baseline_threads, after))
check(children() == [], "processes left behind: %s" % children())
# The card lock is free: another program takes the card at once.
status = subprocess.run([CTL, "--card", "sim", "status"], capture_output=True, text=True)
check(status.returncode == 0, "the card is still held after the releases: " + status.stderr.strip())
print("loop: 20 opens and releases, threads %d -> %d, no process, the card free" % (baseline_threads, after))

# GStreamer's bindings: appsink samples, and the controls as properties.
def mean_luma(brightness):
    pipeline = Gst.parse_launch("framegrabsrc name=src card=sim ! videoconvert ! video/x-raw,format=BGR "
                                "! appsink name=sink max-buffers=2 drop=true")
    src = pipeline.get_by_name("src")
    if brightness is not None:
        src.set_property("brightness", brightness)
    sink = pipeline.get_by_name("sink")
    pipeline.set_state(Gst.State.PLAYING)
    sample = None
    for _ in range(3):  # the third frame: the control is written before the first
        sample = sink.emit("try-pull-sample", 10 * Gst.SECOND)
    caps = sample.get_caps().get_structure(0) if sample else None
    pixels = None
    if sample:
        buffer = sample.get_buffer()
        ok, info = buffer.map(Gst.MapFlags.READ)
        if ok:
            pixels = np.frombuffer(info.data, dtype=np.uint8).copy()
            buffer.unmap(info)
    read_back = src.get_property("brightness")
    pipeline.set_state(Gst.State.NULL)
    check(caps is not None and caps.get_value("width") == 720 and caps.get_value("height") == 570, "appsink caps %s" % caps)
    check(pixels is not None and pixels.size == 570 * 720 * 3, "a sample of %s bytes" % (None if pixels is None else pixels.size))
    return (float(pixels.mean()) if pixels is not None else 0.0), read_back


plain, default_brightness = mean_luma(None)
brighter, set_brightness = mean_luma(220)
check(set_brightness == 220, "the brightness property reads back %s" % set_brightness)
check(brighter > plain + 10, "brightness 220 gives a mean of %.1f against %.1f at %s" % (brighter, plain, default_brightness))
print("GStreamer: mean %.1f at brightness %s, %.1f at 220" % (plain, default_brightness, brighter))

sys.exit(1 if failures else 0)
