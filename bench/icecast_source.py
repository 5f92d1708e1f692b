#!/usr/bin/env python3
"""A channel sent to Icecast: the server beside ffmpeg doing the same capture, encode and send.

Per format (opus, mp3), in one run against one private icecast2:
  - the server captures channel 1 at 44100 Hz from an ALSA device of a private PulseAudio server
    (a file PCM playing a tone at real-time pace) and sends it to Icecast ([icecast.1]);
  - at the same time ffmpeg captures the same kind of device (through a sound server of its own)
    and sends the same format and bitrate to another mount of the same Icecast;
  - the server without Icecast output is measured too, so the output's own share shows.
Then, on the Opus mount: server CPU with 1 and with 200 Icecast listeners, and the latency from
capture to an Icecast listener's decoder, against the server's own GSM port as the reference
(both decoded by ffmpeg, onsets of 100 ms bursts every 3 s).

Usage: icecast_source.py --server PATH --sim PATH [--seconds 20]
Needs: pulseaudio, libasound2-plugins, ffmpeg, icecast2 (scripts/install-deps).
"""

import argparse
import os
import random
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_server import RATE, Pulse, Sim, process_cpu  # noqa: E402

FORMATS = {
    "opus": ("/q.ogg", ["-c:a", "libopus", "-b:a", "24k", "-ar", "48000", "-f", "ogg", "-content_type", "audio/ogg"]),
    "mp3": ("/q.mp3", ["-c:a", "libmp3lame", "-b:a", "16k", "-ar", "22050", "-f", "mp3", "-content_type", "audio/mpeg"]),
}
PASSWORD = "bench-source"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Icecast:
    def __init__(self, root):
        self.dir = os.path.join(root, "icecast")
        os.makedirs(os.path.join(self.dir, "log"))
        os.chmod(os.path.join(self.dir, "log"), 0o777)
        self.port = free_port()
        owner = "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" if os.geteuid() == 0 else ""
        with open(os.path.join(self.dir, "icecast.xml"), "w") as f:
            f.write(f"<icecast><limits><clients>500</clients><sources>8</sources><burst-size>0</burst-size></limits>"
                    f"<authentication><source-password>{PASSWORD}</source-password><admin-password>a</admin-password></authentication>"
                    f"<listen-socket><port>{self.port}</port><bind-address>127.0.0.1</bind-address></listen-socket>"
                    f"<paths><basedir>/usr/share/icecast2</basedir><logdir>{self.dir}/log</logdir>"
                    f"<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>"
                    f"<security><chroot>0</chroot>{owner}</security></icecast>")
        self.proc = subprocess.Popen(["icecast2", "-c", os.path.join(self.dir, "icecast.xml")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("icecast2 did not start")

    def url(self, mount):
        return f"http://127.0.0.1:{self.port}{mount}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Listeners(threading.Thread):
    """n HTTP listeners of a mount in one thread, reading and discarding everything."""

    def __init__(self, port, mount, n):
        super().__init__(daemon=True)
        self.sel, self.done, self.bytes = selectors.DefaultSelector(), False, 0
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(f"GET {mount} HTTP/1.0\r\nHost: x\r\n\r\n".encode())
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ)
        self.start()

    def run(self):
        while not self.done:
            for key, _ in self.sel.select(0.2):
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    self.sel.unregister(key.fileobj)
                    key.fileobj.close()
                self.bytes += len(data)

    def stop(self):
        self.done = True
        self.join()
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


def write_registry(data, data_port, audio_port, device):
    os.makedirs(os.path.join(data, "registry"), exist_ok=True)
    other = [free_port() for _ in range(6)]
    values = {"audiodevice1": f"{device}x", "audioset1": "3x",  # 44100 Hz
              "tcpport1": f"{data_port}x", "tcpport3": f"{audio_port}x"}
    for name, port in zip(["tcpport4", "tcpport5", "tcpport6", "tcpport7", "tcpport8", "tcpport9"], other):
        values[name] = f"{port}x"
    with open(os.path.join(data, "registry", "hklm.reg"), "w", encoding="latin-1") as f:
        f.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Drovani\\Quillon785\\settings]\n")
        for n, v in values.items():
            f.write(f'"{n}"="{v}"\n')


def start_server(exe, sim_exe, run_dir, pulse, ice, fmt):
    data = os.path.join(run_dir, "data")
    os.makedirs(os.path.join(data, "ports"))
    data_port, audio_port, console = free_port(), free_port(), free_port()
    write_registry(data, data_port, audio_port, 1)
    sim = Sim(sim_exe, [os.path.join(data, "ports", "com1")], os.path.join(run_dir, "sim.log"))
    args = [exe, "--data-dir", data, "--console", f"127.0.0.1:{console}"]
    if fmt:
        secret = os.path.join(run_dir, "ice.secret")
        with open(secret, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(secret, 0o600)
        with open(os.path.join(run_dir, "quillon.toml"), "w") as f:
            f.write(f'[icecast.1]\nhost = "127.0.0.1"\nport = {ice.port}\nmount = "{FORMATS[fmt][0]}"\n'
                    f'format = "{fmt}"\npassword_file = "ice.secret"\n')
        args += ["--config", os.path.join(run_dir, "quillon.toml")]
    server = subprocess.Popen(args, env=dict(os.environ, **pulse.env), stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(run_dir, "server.log"), "w"))
    # A data client keeps the recovery tick from restarting channel 1's capture.
    for _ in range(100):
        try:
            client = socket.create_connection(("127.0.0.1", data_port), timeout=1)
            break
        except OSError:
            time.sleep(0.1)
    else:
        raise RuntimeError("server did not start: " + open(os.path.join(run_dir, "server.log")).read())
    return server, sim, client, audio_port


def cpu_over(pids, seconds):
    before = [process_cpu(p) for p in pids]
    time.sleep(seconds)
    return [(process_cpu(p) - b) / seconds * 100 for p, b in zip(pids, before)]


def wait_mount(ice, mount, limit=20):
    end = time.time() + limit
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", ice.port), timeout=2) as s:
                s.sendall(b"GET /status-json.xsl HTTP/1.0\r\n\r\n")
                body = b""
                while chunk := s.recv(65536):
                    body += chunk
            if mount.encode() in body:
                return True
        except OSError:
            pass
        time.sleep(0.3)
    return False


def onsets(cmd, seconds, threshold=2000):
    """Wall-clock times at which bursts start in what ffmpeg decodes (8000 Hz mono s16)."""
    p = subprocess.Popen(cmd + ["-t", str(seconds), "-f", "s16le", "-ac", "1", "-ar", "8000", "pipe:1"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    times, loud, buf = [], False, b""
    while chunk := p.stdout.read1(800):
        now = time.time()
        buf += chunk
        while len(buf) >= 160:  # 10 ms
            block, buf = buf[:160], buf[160:]
            peak = max(abs(int.from_bytes(block[i:i + 2], "little", signed=True)) for i in range(0, 160, 2))
            if peak > threshold and not loud:
                times.append(now)
            loud = peak > threshold
    p.wait()
    return times


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--server", required=True)
    a.add_argument("--sim", required=True)
    a.add_argument("--seconds", type=float, default=20)
    args = a.parse_args()
    for tool in ("pulseaudio", "ffmpeg", "icecast2"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    root = tempfile.mkdtemp(prefix="quillon-icecast-bench-")
    os.chmod(root, 0o755)  # Icecast started as root goes on as nobody and must reach its log folder
    pulse = Pulse(root, "audio", int(args.seconds) * 12 + 120)
    # The server's device plays 100 ms bursts every 3 s (the latency measurement needs onsets);
    # the file is read from its start whenever the device is opened.
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"aevalsrc=exprs='if(lt(mod(t\\,3)\\,0.1)\\,0.5*sin(2*PI*1000*t)\\,0)':s={RATE}:d={int(args.seconds) * 12 + 120}",
                    "-f", "s16le", "-ac", "1", "-ar", str(RATE), os.path.join(pulse.dir, "tone1.raw")], check=True)
    peer = Pulse(root, "peer-audio", int(args.seconds) * 12 + 120)
    ice = Icecast(root)
    rows = []
    try:
        base_dir = os.path.join(root, "none")
        os.makedirs(base_dir)
        server, sim, client, _ = start_server(args.server, args.sim, base_dir, pulse, ice, None)
        time.sleep(3)
        base = cpu_over([server.pid], args.seconds)[0]
        server.terminate(), server.wait(), sim.stop(), client.close()
        print(f"server, no Icecast output: {base:.2f} % CPU", flush=True)

        for fmt, (mount, codec) in FORMATS.items():
            run_dir = os.path.join(root, fmt)
            os.makedirs(run_dir)
            server, sim, client, audio_port = start_server(args.server, args.sim, run_dir, pulse, ice, fmt)
            ff_mount = "/ff" + mount[2:]
            ff = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "alsa", "-ar", str(RATE),
                                   "-ac", "1", "-i", "bench_radio1", "-ac", "1", *codec,
                                   f"icecast://source:{PASSWORD}@127.0.0.1:{ice.port}{ff_mount}"],
                                  env=dict(os.environ, **peer.env), stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(run_dir, "ffmpeg.log"), "w"))
            if not (wait_mount(ice, mount) and wait_mount(ice, ff_mount)):
                logs = "".join(open(os.path.join(run_dir, n)).read()[-2000:] for n in ("server.log", "ffmpeg.log"))
                raise RuntimeError(f"{fmt}: a mount did not come up:\n{logs}")
            one = Listeners(ice.port, mount, 1)
            time.sleep(2)
            srv, ffc = cpu_over([server.pid, ff.pid], args.seconds)
            row = {"format": fmt, "server": srv, "ffmpeg": ffc, "server_minus_base": srv - base}
            if fmt == "opus":
                many = Listeners(ice.port, mount, 199)
                time.sleep(2)
                row["server_200"] = cpu_over([server.pid], args.seconds)[0]
                many.stop()
                ff.terminate()
                ff.wait()
                # Latency: bursts through the server's GSM port and through Icecast, side by side.
                results = {}
                lat_seconds = max(12.0, args.seconds)
                threads = [
                    threading.Thread(target=lambda: results.__setitem__("gsm", onsets(
                        ["ffmpeg", "-nostdin", "-fflags", "nobuffer", "-probesize", "32", "-analyzeduration", "0",
                         "-i", f"tcp://127.0.0.1:{audio_port}"], lat_seconds))),
                    threading.Thread(target=lambda: results.__setitem__("ice", onsets(
                        ["ffmpeg", "-nostdin", "-fflags", "nobuffer", "-probesize", "32", "-analyzeduration", "0",
                         "-i", ice.url(mount)], lat_seconds))),
                ]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                diffs = []
                for t_ice in results.get("ice", []):
                    before = [t for t in results.get("gsm", []) if t <= t_ice and t_ice - t < 2.5]
                    if before:
                        diffs.append(t_ice - before[-1])
                row["latency_vs_gsm"] = sorted(diffs)[len(diffs) // 2] if diffs else None
            else:
                ff.terminate()
                ff.wait()
            one.stop()
            server.terminate(), server.wait(), sim.stop(), client.close()
            rows.append(row)
            print(row, flush=True)
    finally:
        ice.stop()
        pulse.stop()
        peer.stop()
        shutil.rmtree(root, ignore_errors=True)

    print(f"\nCPU over {args.seconds:.0f} s, 44100 Hz capture, one channel (percent of one core):")
    print(f"  server without Icecast output: {base:.2f}")
    for r in rows:
        print(f"  {r['format']:5s} server {r['server']:.2f} (output's share {r['server_minus_base']:.2f})  "
              f"ffmpeg {r['ffmpeg']:.2f}  ratio {r['server'] / r['ffmpeg']:.2f}")
        if "server_200" in r:
            print(f"        server with 1 listener {r['server']:.2f}, with 200 listeners {r['server_200']:.2f}")
            lat = r["latency_vs_gsm"]
            print("        Icecast listener's decoder behind the server's GSM port: " +
                  (f"{lat * 1000:.0f} ms (median)" if lat is not None else "no bursts matched"))


if __name__ == "__main__":
    main()
