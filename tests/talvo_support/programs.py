"""The programs under test, as the environment names them.

Each program's command is a command line split like a shell's, so that a
Windows build's program comes with its emulator (Wine's launcher and prefix
before the .exe); without the variable, the program is looked up on PATH.
Each platform variable is "posix" (the default) or "windows": what the
program's platform does differently (line ends, error codes, how to stop it).

  TALVO_CLIENT, TALVO_CLIENT_PLATFORM  the console client
  TALVO_SIM, TALVO_SIM_PLATFORM        the simulator
  TALVO_CHECK, TALVO_CHECK_PLATFORM    the server checker
"""

import os
import shlex


def command(variable, program):
    """The command line in `variable`, or `program` found on PATH."""
    return shlex.split(os.environ.get(variable, program))


def platform(variable):
    value = os.environ.get(variable, "posix")
    if value not in ("posix", "windows"):
        raise ValueError(f"{variable} must be posix or windows, not {value!r}")
    return value


CLIENT = command("TALVO_CLIENT", "talvoW6Client")
CLIENT_PLATFORM = platform("TALVO_CLIENT_PLATFORM")
SIM = command("TALVO_SIM", "talvoW6Sim")
SIM_PLATFORM = platform("TALVO_SIM_PLATFORM")
CHECK = command("TALVO_CHECK", "talvoW6Check")
CHECK_PLATFORM = platform("TALVO_CHECK_PLATFORM")
