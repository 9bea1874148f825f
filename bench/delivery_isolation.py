#!/usr/bin/env python3
# Head-of-line blocking and the stop of a dispatcher with a remote that
# accepts and never answers, against a given build folder:
#   bench/delivery_isolation.py BUILD_DIR   (e.g. build)
import os, socket, subprocess, sys, tempfile, threading, time
build = sys.argv[1]
disp, vtsend = os.path.join(build, "vtdispatcher"), os.path.join(build, "tools", "vtsend")

def stalled_server():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
    held = []
    def run():
        while True:
            try: c, _ = s.accept(); held.append(c)
            except OSError: return
    threading.Thread(target=run, daemon=True).start()
    return s, held

def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def records(path):
    try: data = open(path, "rb").read()
    except FileNotFoundError: return 0
    n = i = 0
    while i + 8 <= len(data):
        ln = int.from_bytes(data[i+4:i+8], "little"); i += 8 + ln; n += 1
    return n

def start(root, drain):
    env = dict(os.environ)
    for k, sub in (("VANTREL_USER_DATA_DIR","user"),("VANTREL_COMMON_DATA_DIR","common"),("VANTREL_RUNTIME_DIR","run")):
        os.makedirs(os.path.join(root, sub), exist_ok=True); env[k] = os.path.join(root, sub) + "/"
    open(os.path.join(root, "common", "VtDispatcher.ini"), "w").write("[Shutdown]\r\nDrainSeconds=%d\r\n" % drain)
    tcp = free_port(); udp = free_port(socket.SOCK_DGRAM)
    p = subprocess.Popen([disp, "-TCPPort=%d" % tcp, "-UDPPort=%d" % udp, "-LogFile=" + os.path.join(root, "d.log")],
                         env=env, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    return p, env, tcp

def send(env, tcp, id_, text=None, register=None):
    args = [vtsend, "--tcp", "127.0.0.1:%d" % tcp, "--id", id_]
    if register: args += ["--register", register]
    if text is not None: args += [text]
    subprocess.run(args, env=env, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

srv, held = stalled_server()
port = srv.getsockname()[1]
with tempfile.TemporaryDirectory() as root:
    p, env, tcp = start(root, 5)
    f = os.path.join(root, "b.vtl")
    send(env, tcp, "A", register="TCP[Host=127.0.0.1;Port=%d;Registered=True]" % port)
    send(env, tcp, "B", register="File[Path=%s]" % f)
    for i in range(3): send(env, tcp, "A", "m%d" % i)
    t0 = time.monotonic(); send(env, tcp, "B", "to the file")
    while records(f) < 1 and time.monotonic() - t0 < 60: time.sleep(0.01)
    print("head-of-line: B's record landed %.2f s after it was acknowledged" % (time.monotonic() - t0))
    p.terminate(); p.wait()
with tempfile.TemporaryDirectory() as root:
    p, env, tcp = start(root, 5)
    f = os.path.join(root, "x.vtl")
    send(env, tcp, "X", register="TCP[Host=127.0.0.1;Port=%d;Registered=True],File[Path=%s]" % (port, f))
    for i in range(5): send(env, tcp, "X", "m%d" % i)
    time.sleep(2)
    t0 = time.monotonic(); p.terminate(); p.wait()
    took = time.monotonic() - t0
    log = open(os.path.join(root, "d.log"), encoding="utf-8", errors="replace").read()
    lines = [l for l in log.splitlines() if "not delivered" in l]
    print("stop: %d of 5 records in the file, stop took %.2f s, lines: %s" % (records(f), took, lines))
