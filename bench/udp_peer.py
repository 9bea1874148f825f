#!/usr/bin/env python3
# The share of UDP datagrams that reach the file when a sender floods the
# dispatcher, with the load generator of ../shared/peer-bench (sendmmsg, 64
# datagrams per call), so that the figure stands beside that harness's UDP
# rows of the same machine:
#   bench/udp_peer.py [--rate MSGS_PER_S] BUILD_DIR PEER_BENCH_COPY [COUNT] [RUNS]
# PEER_BENCH_COPY is a copy of ../shared/peer-bench in which run.sh has built
# bin/sender once. Without --rate the sender goes as fast as it can, and the
# share then depends on how fast the sender itself is; with --rate it is paced,
# which is how to compare at one offered load. The same sender against rsyslog
# (a contenders file whose UDP row passes "--rate R" to the sender):
#   (cd PEER_BENCH_COPY && ./run.sh --runs 3 --only '^udp-rsyslog-default$')
import argparse, base64, os, socket, subprocess, sys, tempfile, time

ap = argparse.ArgumentParser()
ap.add_argument("--rate", type=float, default=0, help="datagrams per second offered (0: as fast as possible)")
ap.add_argument("build"); ap.add_argument("peer")
ap.add_argument("count", nargs="?", type=int, default=1000000)
ap.add_argument("runs", nargs="?", type=int, default=3)
a = ap.parse_args()
build, peer, count, runs = a.build, a.peer, a.count, a.runs
disp, vtsend = os.path.join(build, "vtdispatcher"), os.path.join(build, "tools", "vtsend")
sender = os.path.join(peer, "bin", "sender")


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


def datagram():
    # A message of about the size of the harness's TCP frames (some 220
    # bytes of packet text), as one UDP frame.
    text = "Order 4711 shipped to the warehouse in Hamburg; 12 items, 3 parcels, carrier notified " + "x" * 40
    packet = ("<BOM>MsgType=1|MsgContent=0|DispatchID=bench|\"MsgText=%s\"|TimeStamp=46000.43200000|"
              "ProcessID=4242|ThreadName=Main|AppName=bench|ComputerName=HOST1<EOM>" % text).encode()
    return b"<MSG>2130706436&%d<DTL>" % len(packet) + base64.b64encode(packet)


def cpu_seconds(pid):
    # utime + stime of every thread of the process.
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_run(root):
    env = dict(os.environ)
    for k, sub in (("VANTREL_USER_DATA_DIR", "user"), ("VANTREL_COMMON_DATA_DIR", "common"),
                   ("VANTREL_RUNTIME_DIR", "run"), ("VANTREL_INSTALL_PATH", "install")):
        os.makedirs(os.path.join(root, sub), mode=0o700, exist_ok=True); env[k] = os.path.join(root, sub) + "/"
    tcp, udp = free_port(), free_port(socket.SOCK_DGRAM)
    out = os.path.join(root, "udp.vtl")
    p = subprocess.Popen([disp, "-TCPPort=%d" % tcp, "-UDPPort=%d" % udp, "-LogFile=" + os.path.join(root, "d.log")],
                         env=env, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if subprocess.run([vtsend, "--tcp", "127.0.0.1:%d" % tcp, "--id", "bench", "--register",
                               "File[Path=%s;KeepOpen=True]" % out], env=env, capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        else:
            raise SystemExit("the dispatcher did not take the registration")
        cpu0 = cpu_seconds(p.pid)
        template = os.path.join(root, "datagram")
        open(template, "wb").write(datagram())
        pace = ["--rate", str(a.rate)] if a.rate > 0 else []
        r = subprocess.run([sender, "--port", str(udp), "--proto", "udp", "--template", template, "--count",
                            str(count)] + pace + ["--wait-file", out, "--wait-vtl", "--wait-idle-ms", "1000"],
                           capture_output=True, text=True, timeout=300)
        fields = dict(kv.split("=", 1) for kv in r.stdout.split() if "=" in kv)
        # The idle wait at the end costs the dispatcher nothing, so this is
        # what the datagrams cost it.
        cpu = cpu_seconds(p.pid) - cpu0
        # Datagrams the dispatcher took but dropped for a full queue, as its
        # log reports them; the rest of what is missing the kernel dropped.
        dropped = 0
        for line in open(os.path.join(root, "d.log"), errors="replace"):
            if "UDP messages dropped" in line:
                dropped += int(line.split(" UDP messages dropped")[0].split()[-1])
        return int(fields["file_records"]), float(fields["delivered_per_s"]), cpu, dropped
    finally:
        p.terminate(); p.wait()


for i in range(runs):
    with tempfile.TemporaryDirectory() as root:
        got, rate, cpu, dropped = one_run(root)
        print("run %d: %d of %d datagrams written (%.1f %%; %d dropped for a full queue), %.0f msgs/s delivered, "
              "dispatcher CPU %.2f s (%.2f us per datagram written)" % (i + 1, got, count, 100.0 * got / count,
                                                                      dropped, rate, cpu, 1e6 * cpu / max(got, 1)))
