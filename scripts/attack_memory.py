#!/usr/bin/env python3
"""What a hostile client of the example service's own user can make the service hold.

    scripts/attack_memory.py [--build build/ci] [--clients 1,100] [--attack NAME ...]

Each attack runs against a fresh `aai_example_service` with the default limits, from one client
connection and then from many connections of the same user at once, speaking the wire protocol
directly (Python's standard library only), and prints the service's resident memory before the
attack, at its height (VmHWM), and after the attacker has gone:

    partial-frames  every connection sends all but the last byte of a largest-size request and
                    then stops, holding the frame
    minimal-list    every connection sends getSetting with a 16 MiB list of empty keys (four
                    million strings of 32 bytes each once decoded)
    stubs           every connection asks for a new session object again and again and never lets
                    one go
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

MODULES = ["aai", "userlogin", "datetime"]
PROTOCOL_VERSION = 5
MAX_FRAME = 16 << 20
REGISTER_CLIENT = 2  # IAAService.registerClient(string)
GET_SETTINGS_SERVER = 3  # IAAService.getSettingsServer(string)
GET_SETTING = 13  # ISettings.getSetting(SettingKeys)


def frame(kind, payload, call_id=1, chain=0, depth=0, flags=0, length=None):
    n = len(payload) if length is None else length
    return struct.pack("<IBBHIQ", n, kind, flags, depth, call_id, chain) + payload


def names(items):
    out = struct.pack("<I", len(items))
    for item in items:
        out += struct.pack("<I", len(item)) + item.encode()
    return out


def request(call_id, obj, method, args=b"", length=None):
    payload = struct.pack("<IBI", obj, 0, method) + args
    return frame(1, payload, call_id=call_id, chain=call_id, depth=1,
                 length=None if length is None else length + 9)


def string(text):
    return struct.pack("<I", len(text)) + text


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.sendall(frame(4, b"zipc" + struct.pack("<I", PROTOCOL_VERSION) + names(MODULES)))
        kind, _ = self.read_frame()
        if kind != 5:
            raise RuntimeError("no hello-ack")
        self.next_id = 1

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("the service closed the connection")
            data += chunk
        return data

    def read_frame(self):
        length, kind, flags, _, _, chain = struct.unpack("<IBBHIQ", self.read_exact(20))
        if kind == 1 and flags & 4:
            self.read_exact(4)
        return kind, self.read_exact(length)

    def call(self, obj, method, args=b""):
        self.next_id += 1
        self.sock.sendall(request(self.next_id, obj, method, args))
        return self.read_frame()

    def close(self):
        self.sock.close()


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024  # MiB
    return 0


def partial_frames(path, count):
    clients = [Client(path) for _ in range(count)]
    body = bytes(MAX_FRAME - 9)
    for c in clients:
        c.sock.sendall(request(2, 0, REGISTER_CLIENT, length=len(body)) + body[:-1])
    return clients


def minimal_list(path, count):
    clients = [Client(path) for _ in range(count)]
    keys = (MAX_FRAME - 64) // 4
    args = struct.pack("<I", keys) + bytes(4 * keys)
    outcomes = []

    def attack(c):
        kind, payload = c.call(0, GET_SETTINGS_SERVER, string(b"x"))
        settings = struct.unpack("<I", payload[:4])[0]
        outcomes.append(c.call(settings, GET_SETTING, args))

    threads = [threading.Thread(target=attack, args=(c,)) for c in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    refused = sum(1 for kind, _ in outcomes if kind == 3)
    return clients, f"{refused} of {len(outcomes)} refused"


def stubs(path, count):
    clients = [Client(path) for _ in range(count)]
    made = [0] * count
    refusal = []

    def attack(i, c):
        while True:
            kind, payload = c.call(0, REGISTER_CLIENT, string(b"x"))
            if kind != 2:
                refusal.append(payload.decode(errors="replace"))
                return
            made[i] += 1

    threads = [threading.Thread(target=attack, args=(i, c)) for i, c in enumerate(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return clients, f"{sum(made)} sessions made; then: {refusal[0][:100] if refusal else '-'}"


ATTACKS = {"partial-frames": partial_frames, "minimal-list": minimal_list, "stubs": stubs}


def run(service, attack, count):
    with tempfile.TemporaryDirectory() as ipc_dir:
        env = dict(os.environ, ZEL_IPC_DIR=ipc_dir)
        command = [service, "--state-dir", os.path.join(ipc_dir, "state")]
        proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            path = os.path.join(ipc_dir, "AAI.sock")
            for _ in range(200):
                if os.path.exists(path):
                    break
                time.sleep(0.05)
            Client(path).close()
            time.sleep(0.2)
            before = status(proc.pid, "VmRSS")
            result = ATTACKS[attack](path, count)
            clients, note = result if isinstance(result, tuple) else (result, "")
            time.sleep(0.5)
            during = status(proc.pid, "VmRSS")
            for c in clients:
                c.close()
            time.sleep(1.0)
            after = status(proc.pid, "VmRSS")
            peak = status(proc.pid, "VmHWM")
            return before, during, peak, after, note
        finally:
            proc.terminate()
            proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/ci")
    ap.add_argument("--clients", default="1,100")
    ap.add_argument("--attack", action="append", choices=sorted(ATTACKS))
    args = ap.parse_args()
    service = os.path.join(args.build, "examples", "aai_example_service")
    if not os.access(service, os.X_OK):
        sys.exit(f"{service}: not built")
    print("| attack | connections | RSS before | RSS during | peak (VmHWM) | RSS after | note |")
    print("|---|---|---|---|---|---|---|")
    for attack in args.attack or list(ATTACKS):
        for count in (int(c) for c in args.clients.split(",")):
            before, during, peak, after, note = run(service, attack, count)
            print(f"| {attack} | {count} | {before} MiB | {during} MiB | {peak} MiB | {after} MiB | {note} |",
                  flush=True)


if __name__ == "__main__":
    main()
