#!/usr/bin/env python3
# The share of UDP datagrams that reach the file when a sender floods the
# dispatcher, with the load generator of ../shared/peer-bench (sendmmsg, 64
# datagrams per call, as fast as it goes), so that the figure stands beside
# that harness's udp-rsyslog-default row of the same machine:
#   bench/udp_peer.py BUILD_DIR PEER_BENCH_COPY [COUNT] [RUNS]
# PEER_BENCH_COPY is a copy of ../shared/peer-bench in which run.sh has built
# bin/sender once. The same sender against rsyslog:
#   (cd PEER_BENCH_COPY && ./run.sh --runs 3 --only '^udp-rsyslog-default$')
import base64, os, socket, subprocess, sys, tempfile, time

build, peer = sys.argv[1], sys.argv[2]
count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000000
runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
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
        template = os.path.join(root, "datagram")
        open(template, "wb").write(datagram())
        r = subprocess.run([sender, "--port", str(udp), "--proto", "udp", "--template", template, "--count",
                            str(count), "--wait-file", out, "--wait-vtl", "--wait-idle-ms", "1000"],
                           capture_output=True, text=True, timeout=300)
        fields = dict(kv.split("=", 1) for kv in r.stdout.split() if "=" in kv)
        return int(fields["file_records"]), float(fields["delivered_per_s"]), int(fields.get("udp_sent", count))
    finally:
        p.terminate(); p.wait()


for i in range(runs):
    with tempfile.TemporaryDirectory() as root:
        got, rate, sent = one_run(root)
        print("run %d: %d of %d datagrams written (%.1f %%), %.0f msgs/s delivered" % (i + 1, got, count,
                                                                                      100.0 * got / count, rate))
