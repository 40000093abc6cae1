"""Runs a test's command in a process group of its own, so that a command
that overruns its time ends together with everything it started (a shell's
pipeline and the tools in it): killing only the shell would leave them
running, adopted by init."""

import os
import signal
import subprocess

from testlib import processes


def kill_session(session):
    """Kills every process of the session that a process started with
    start_new_session=True leads, whatever its process group: GNU parallel,
    for one, starts each job in a group of its own, and a job left running
    would hold the pipes open. Only that session's processes: another test
    run on this machine may have processes of the same names."""
    for pid, _ in processes(session=session):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            continue


def kill_group(proc):
    """Kills the process group that proc leads (start_new_session=True) and
    the rest of its session, then reaps proc and reads what its pipes still
    hold."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    kill_session(proc.pid)
    proc.communicate()


def run(argv, timeout, input=None, capture_output=False, check=False, **kwargs):
    """subprocess.run in a new session: on timeout, the whole group is killed
    before TimeoutExpired is raised."""
    if capture_output:
        kwargs["stdout"] = kwargs["stderr"] = subprocess.PIPE
    if input is not None:
        kwargs["stdin"] = subprocess.PIPE
    with subprocess.Popen(argv, start_new_session=True, **kwargs) as proc:
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            kill_group(proc)
            raise
    if check and proc.returncode:
        raise subprocess.CalledProcessError(proc.returncode, argv, out, err)
    return subprocess.CompletedProcess(argv, proc.returncode, out, err)
