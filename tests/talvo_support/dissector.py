"""tshark with the Wireshark dissector of this source tree."""

import os
import re
import shutil
import subprocess

TSHARK = shutil.which("tshark")
SCRIPT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                       os.pardir, "wireshark", "talvo.lua"))
TIMEOUT = 120  # seconds: the bound on one run of tshark
# How a second copy of the dissector says that it is not the one in use.
NOT_USED = re.compile(r"^talvo\.lua: .* is not used$", re.M)


def run_tshark(home, *args):
    """tshark with the dissector of this source tree and `args`, its personal
    folders in `home`."""
    return subprocess.run([TSHARK, "-n", "-X", f"lua_script:{SCRIPT}", *args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=TIMEOUT, env=dict(os.environ, HOME=home))
