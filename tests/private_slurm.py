"""A one-node Slurm of a test's own, in its scratch folder.

munged with its own key, socket, PID, seed and log files; slurmctld and
slurmd with their own slurm.conf, free ports, state, spool and log folders.
Each daemon runs in the foreground (-F, -D) as a child of the test and is
stopped through the process handle the test holds, never through a PID file;
should the test be killed before it can stop them, the kernel ends them with
it (PR_SET_PDEATHSIG). The clients (sbatch, squeue, scontrol, sacct) reach these daemons only:
the environment that env() gives names this slurm.conf in SLURM_CONF, and
the configuration names this munge socket (AuthInfo), so a system Slurm,
were one running, is never asked.

Accounting: there is no slurmdbd here, so `sacct` alone reports "Slurm
accounting storage is disabled". The job completion plugin writes a text
file (JobCompType=jobcomp/filetxt) that `sacct --completion` reads, with the
job IDs of the array's tasks, not their array notation; `scontrol show job`
gives each task's array index, state and exit code while the controller
keeps it (MinJobAge).

The daemons run as root (slurmd starts each job as its user); as another
user, Cluster.start raises Unavailable.
"""

import os
import shutil
import socket
import subprocess
import time

from testlib import end_with_parent, stop_child


class Unavailable(Exception):
    """The private cluster cannot be had here: a missing program, or not root."""


def missing_programs():
    path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    names = ("munged", "mungekey", "slurmctld", "slurmd", "sbatch", "squeue", "scontrol", "sacct", "sinfo")
    return [name for name in names if not shutil.which(name, path=path)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    NODE = "korvandel-node"
    PARTITION = "korvandel"

    def __init__(self, folder, cpus=4):
        self.folder = os.path.abspath(folder)
        self.cpus = cpus
        self.conf = os.path.join(self.folder, "slurm.conf")
        self.socket = os.path.join(self.folder, "munge", "munge.socket")
        self.jobcomp = os.path.join(self.folder, "log", "jobcomp.txt")
        self.daemons = []  # (name, Popen), in the order started
        self.path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"

    def env(self, base=None):
        """The environment of a client of this cluster: no SLURM_ variable of
        a Slurm job the test may itself run in, SLURM_CONF naming this one's."""
        env = {k: v for k, v in (base or os.environ).items() if not k.startswith(("SLURM_", "SBATCH_", "SQUEUE_"))}
        env["SLURM_CONF"] = self.conf
        return env

    def program(self, name):
        return shutil.which(name, path=self.path)

    def write_files(self):
        for sub in ("munge", "state", "spool", "log"):
            os.makedirs(os.path.join(self.folder, sub))
        # munged wants its socket's folder open to all for search, and
        # writable by its owner only.
        os.chmod(os.path.join(self.folder, "munge"), 0o755)
        plugstack = os.path.join(self.folder, "plugstack.conf")
        open(plugstack, "w").close()
        host = socket.gethostname().split(".")[0]
        lines = [
            "ClusterName=korvandeltest",
            # slurmctld runs only where SlurmctldHost names the host it is on.
            "SlurmctldHost=%s(127.0.0.1)" % host,
            "SlurmctldPort=%d" % free_port(), "SlurmdPort=%d" % free_port(),
            "SlurmUser=root", "SlurmdUser=root",
            "AuthType=auth/munge", "CredType=cred/munge", "AuthInfo=socket=" + self.socket,
            "StateSaveLocation=" + os.path.join(self.folder, "state"),
            "SlurmdSpoolDir=" + os.path.join(self.folder, "spool"),
            "SlurmctldPidFile=" + os.path.join(self.folder, "slurmctld.pid"),
            "SlurmdPidFile=" + os.path.join(self.folder, "slurmd.pid"),
            "SlurmctldLogFile=" + os.path.join(self.folder, "log", "slurmctld.log"),
            "SlurmdLogFile=" + os.path.join(self.folder, "log", "slurmd.log"),
            "PlugStackConfig=" + plugstack,
            # No cgroups: processes are tracked through /proc, tasks not bound.
            "ProctrackType=proctrack/linuxproc", "TaskPlugin=task/none",
            "SelectType=select/cons_tres", "SelectTypeParameters=CR_Core",
            "MpiDefault=none", "SwitchType=switch/none", "ReturnToService=2",
            # The node has the processors this file gives it, whatever the
            # machine has: the jobs' requests do not depend on the machine.
            "SlurmdParameters=config_overrides",
            "AccountingStorageType=accounting_storage/none", "JobAcctGatherType=jobacct_gather/none",
            "JobCompType=jobcomp/filetxt", "JobCompLoc=" + self.jobcomp,
            # Ended jobs stay visible to scontrol for ten minutes.
            "MinJobAge=600", "KillWait=5",
            "NodeName=%s NodeHostname=%s NodeAddr=127.0.0.1 CPUs=%d State=UNKNOWN" % (self.NODE, host, self.cpus),
            "PartitionName=%s Nodes=%s Default=YES MaxTime=INFINITE State=UP" % (self.PARTITION, self.NODE),
        ]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def spawn(self, name, argv):
        log = open(os.path.join(self.folder, "log", name + ".out"), "wb")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=self.env(),
                                preexec_fn=end_with_parent)
        log.close()
        self.daemons.append((name, proc))
        return proc

    def daemon_log(self, name):
        try:
            with open(os.path.join(self.folder, "log", name + ".out"), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def wait_for(self, what, check, seconds=30):
        deadline = time.monotonic() + seconds
        while not check():
            for name, proc in self.daemons:
                if proc.poll() is not None:
                    raise RuntimeError("%s ended with %d while waiting for %s:\n%s" % (
                        name, proc.returncode, what, self.daemon_log(name)))
            if time.monotonic() > deadline:
                raise RuntimeError("no %s after %d s:\n%s" % (
                    what, seconds, "\n".join(self.daemon_log(name) for name, _ in self.daemons)))
            time.sleep(0.2)

    def client(self, argv, timeout=30, **kwargs):
        return subprocess.run(argv, env=kwargs.pop("env", None) or self.env(), capture_output=True,
                              timeout=timeout, **kwargs)

    def start(self):
        missing = missing_programs()
        if missing:
            raise Unavailable("missing %s (Debian packages slurm-wlm, munge)" % ", ".join(missing))
        if os.geteuid() != 0:
            raise Unavailable("slurmd starts jobs as their user and must run as root")
        self.write_files()
        munge = os.path.join(self.folder, "munge")
        key = os.path.join(munge, "munge.key")
        subprocess.run([self.program("mungekey"), "--create", "--keyfile", key], check=True, timeout=30)
        # munged refuses a socket below a folder that others cannot search (a
        # checkout in /root); every client of this one runs as root, so it is
        # told to go on (--force).
        self.spawn("munged", [self.program("munged"), "--foreground", "--force", "--socket", self.socket,
                              "--key-file", key,
                              "--pid-file", os.path.join(munge, "munged.pid"),
                              "--seed-file", os.path.join(munge, "munged.seed"),
                              "--log-file", os.path.join(munge, "munged.log")])
        self.wait_for("munge socket", lambda: os.path.exists(self.socket))
        self.spawn("slurmctld", [self.program("slurmctld"), "-D", "-f", self.conf])
        self.wait_for("answer from slurmctld", lambda: self.client(["scontrol", "ping"]).stdout.find(b"UP") >= 0)
        self.spawn("slurmd", [self.program("slurmd"), "-D", "-f", self.conf, "-N", self.NODE])
        self.wait_for("idle node", lambda: self.client(["sinfo", "-h", "-n", self.NODE, "-o", "%T"]).stdout.strip()
                      == b"idle")

    def jobs_left(self):
        done = self.client(["squeue", "-h", "-o", "%i"])
        return done.returncode != 0 or done.stdout.strip() != b""

    def stop(self):
        """Cancels what is still queued or running, then stops the daemons, the
        last started first, each through its handle."""
        if len(self.daemons) == 3:
            try:
                if self.jobs_left():
                    self.client(["scancel", "--full", "--partition", self.PARTITION])
                    deadline = time.monotonic() + 30
                    while self.jobs_left() and time.monotonic() < deadline:
                        time.sleep(0.5)
            except (OSError, subprocess.TimeoutExpired):
                pass
        for _, proc in reversed(self.daemons):
            stop_child(proc, 20)
        self.daemons = []

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *_):
        self.stop()
