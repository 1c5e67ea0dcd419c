#!/usr/bin/env python3
"""Rebuilds the seed inputs of the fuzz targets from real conversations.

Usage: fuzz/make-seeds.py BUILD_DIR [OUT_DIR]   (OUT_DIR defaults to fuzz/corpus)

BUILD_DIR is a normal build holding birdmake, update-server, modsim and
Updater. Images come from birdmake; settings files from a store that Updater
filled against update-server; server replies and base64 lines are recorded
from update-server (its fault modes included); link byte streams are recorded
from modsim over TCP (raw packets) and over its pseudo-terminal (COBS frames);
uuencoded lines are made the way the LPC boot loader writes them.
Files named regression-* in OUT_DIR are never touched: they are the inputs
that once crashed a target.
"""
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

SERIAL = "40F5849A"


def write(out, target, name, data):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def start(argv, prefix):
    """Starts an emulator and returns it with the first line it prints that begins with prefix."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    deadline = time.time() + 10
    while time.time() < deadline:
        line = proc.stdout.readline()
        if line.startswith(prefix):
            return proc, line.split()
    proc.kill()
    raise SystemExit("%s did not start" % argv[0])


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()


def birdmake(build, work, name, args):
    path = os.path.join(work, name + ".bird")
    subprocess.run([os.path.join(build, "birdmake"), "-o", path] + args, check=True, stdout=subprocess.DEVNULL)
    with open(path, "rb") as f:
        return f.read()


def bird_seeds(build, work, out):
    loader = os.path.join(work, "loader.bin")
    with open(loader, "wb") as f:
        f.write(b"loader code " * 8)
    images = {
        "plain": ["--loader", "0x10000000:" + loader, "--firmware-random", "0x00000000:1024:1",
                  "--info", "1017,2.12.0,%s,TS-Hub4" % SERIAL],
        "generic": ["--firmware-random", "0x00000000:512:2", "--serial-offsets", "0x100,0x120",
                    "--placeholders", "--vector-checksum", "--info", "1000,2.11.3,00000000,TS-IO8"],
        "recovery": ["--loader", "0x20000000:" + loader, "--start", "0x20000400",
                     "--firmware-random", "0x08000000:256:3", "--info", "7,1.0.0,0000ABCD,TS-Router"],
        "odd-blocks": ["--raw", "0x63:" + loader, "--raw", "0x06:" + loader, "--firmware-random",
                       "0x0:64:4", "--declared-count", "5", "--checksum", "7"],
        "encoded": ["--firmware-random", "0x00000000:300:5", "--encode", "1,2,3,4", "--level", "0"],
    }
    serial = bytes.fromhex("1A2B3C4D")
    for name, args in images.items():
        image = birdmake(build, work, name, args)
        write(out, "bird", "file-" + name, b"\x00" + serial + image)
        write(out, "bird", "area-" + name, b"\x01" + serial + zlib.decompress(image[6:]))


def settings_seeds(build, work, out, url):
    store = os.path.join(work, "store")
    for args in (["-G", "-d", SERIAL], ["-G", "-d", SERIAL, "-b", "1000"]):
        subprocess.run([os.path.join(build, "Updater")] + args + ["-u", url, "-i", store],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    with open(os.path.join(store, "updater", SERIAL, ".settings"), "rb") as f:
        real = f.read()
    write(out, "settings", "store-settings", real)
    write(out, "settings", "hand-written",
          b"# settings\n  name = some value  \na=b=c\n #x=1\nx=\nflag=true\nrate=2.5\n"
          b"SERIAL=0x000000FF\r\nLATEST_TRANSFER=1017.bird\n=empty key\nno equals\n")
    write(out, "settings", "long-line", b"k=" + b"v" * 3000 + b"\nafter=1\n")


def get(url, query):
    try:
        with urllib.request.urlopen(url + "?" + query, timeout=10) as reply:
            return reply.read()
    except urllib.error.HTTPError as e:
        return e.read()


def catalogue(build, work):
    root = os.path.join(work, "catalogue")
    device = os.path.join(root, "devices", SERIAL, "builds")
    os.makedirs(device, exist_ok=True)
    os.makedirs(os.path.join(root, "fix"), exist_ok=True)
    for build_number, version, seed in (("1000", "2.11.3", 1), ("1017", "2.12.0", 2), ("1020", "2.12.1 beta", 3)):
        birdmake(build, device, build_number, ["--firmware-random", "0x0:200:%d" % seed,
                                               "--info", "%s,%s,%s,TS-Hub4" % (build_number, version, SERIAL)])
        with open(os.path.join(device, build_number + ".version"), "w") as f:
            f.write(version + "\n")
    with open(os.path.join(root, "devices", SERIAL, "latest"), "w") as f:
        f.write("1017\n")
    with open(os.path.join(root, "devices", SERIAL, "token"), "w") as f:
        f.write("eyJhbGciOiJub25lIn0.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl\n")
    with open(os.path.join(root, "fix", "00000001-00000002-00000003-00000004"), "w") as f:
        f.write(SERIAL + "\n1017\n")
    return root


QUERIES = {
    "ping": "op=hi&rv=2&",
    "query": "op=qu&sn=%s&" % SERIAL,
    "builds": "op=builds&sn=%s&" % SERIAL,
    "bird": "bld=1000&fw=2.11.3&no_cal=false&op=bird&sn=%s&" % SERIAL,
    "fix": "brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&",
    "jwt": "json=false&op=ent_jwt&sn=%s&" % SERIAL,
    "unknown": "op=qu&sn=00000001&",
}


def server_seeds(build, root, out):
    for faults in ([], ["crlf"], ["blank-lines"], ["no-ok"]):
        argv = [os.path.join(build, "update-server"), "--catalogue", root, "--port", "0"]
        for fault in faults:
            argv += ["--fault", fault]
        proc, words = start(argv, "listening on")
        url = "http://%s/cgi/u" % words[-1]
        try:
            for name, query in QUERIES.items():
                body = get(url, query)
                tag = name + ("-" + faults[0] if faults else "")
                write(out, "server_reply", tag, body)
                if name == "bird" and not faults:
                    write(out, "base64", "image-line", body.split(b"\n")[1])
        finally:
            stop(proc)
    write(out, "base64", "padding", b"QUJD\nQUI=QQ==")
    write(out, "base64", "short", b"QQ==")


def record(sock_or_fd, seconds, send=None):
    """Collects what the peer sends for a while, writing send first."""
    data = b""
    if send:
        if isinstance(sock_or_fd, socket.socket):
            sock_or_fd.sendall(send)
        else:
            os.write(sock_or_fd, send)
    end = time.time() + seconds
    while time.time() < end:
        fd = sock_or_fd.fileno() if isinstance(sock_or_fd, socket.socket) else sock_or_fd
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            chunk = sock_or_fd.recv(4096) if isinstance(sock_or_fd, socket.socket) else os.read(fd, 4096)
            if not chunk:
                break
            data += chunk
    return data


def uei_get(command, option, index=0):
    return bytes([2, 3, command, 0x40 | option, 0x20 | index])


def stream_enable(address, command, option, index):
    key = address << 24 | command << 16 | option << 8 | index
    return bytes([address, 7, 93, 0x81, 0x20]) + struct.pack(">I", key)


def crc8(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def cobs(data):
    out, block = bytearray(), bytearray()
    for byte in data:
        if byte == 0:
            out += bytes([len(block) + 1]) + block
            block = bytearray()
        else:
            block.append(byte)
            if len(block) == 254:
                out += bytes([255]) + block
                block = bytearray()
    out += bytes([len(block) + 1]) + block
    return bytes(out) + b"\x00"


def link_seeds(build, out):
    sync = bytes([0xAD, 0]) * 6
    talk = sync + uei_get(3, 8) + uei_get(3, 1) + bytes([2, 1, 0]) + stream_enable(2, 3, 0xFF, 0xFF)
    argv = [os.path.join(build, "modsim"), "--serial", SERIAL, "--address", "2", "--tcp", "0",
            "--heartbeat-ms", "50", "--stream-rate", "50"]
    proc, words = start(argv, "tcp")
    try:
        with socket.create_connection((words[1], int(words[2])), timeout=5) as sock:
            tcp = record(sock, 0.3, talk)
    finally:
        stop(proc)
    write(out, "packet", "modsim-tcp", tcp)
    write(out, "link_input", "modsim-tcp", b"\x00" + tcp)
    write(out, "link_input", "modsim-tcp-flood", b"\x8f" + tcp[:512])
    write(out, "cobs", "packets-as-sent", talk)

    proc, words = start(argv[:-6] + ["--pty"], "pty")
    try:
        fd = os.open(words[1], os.O_RDWR | os.O_NOCTTY)
        try:
            import termios, tty
            tty.setraw(fd)
            frames = b"".join(cobs(p + bytes([crc8(p)])) for p in (bytes([0xAD, 0]), uei_get(3, 8), uei_get(3, 1), stream_enable(2, 3, 0xFF, 0xFF)))
            serial = record(fd, 0.3, frames)
        finally:
            os.close(fd)
    finally:
        stop(proc)
    write(out, "cobs", "modsim-pty", serial)


def discovery_seeds(out):
    legacy = bytes([0, 2]) + struct.pack("<H", 9999) + bytes.fromhex(SERIAL)[::-1] + bytes(4) + bytes([0x13, 0, 0, 0])
    header = struct.pack(">IHH", 0x7F000001, 0xF5A3, 0x1013)
    write(out, "discovery", "legacy-reply", header + legacy)
    spec = struct.pack("<8I", 4, int(SERIAL, 16), 2, 2, int(SERIAL, 16), 0x13, 0x0100007F, 9850) + bytes(96)
    serial_spec = struct.pack("<7I", 3, 1, 0, 0, 0, 0, 115200) + b"/dev/ttyUSB0".ljust(100, b"\0")
    write(out, "discovery", "server-spec", header + spec)
    write(out, "discovery", "serial-spec", header + serial_spec)
    write(out, "discovery", "usb-serial", header + SERIAL.encode())


def uudecode_seeds(out):
    import binascii
    data = bytes(range(256))
    for name, chunk in (("full-line", data[:45]), ("short-line", data[100:107]), ("one-byte", b"\x00")):
        line = binascii.b2a_uu(chunk, backtick=True)
        write(out, "uudecode", name, bytes([45]) + line.rstrip(b"\n") + b"\r\n")
    write(out, "uudecode", "no-room", bytes([3]) + binascii.b2a_uu(data[:45], backtick=True))


def isp_seeds(out):
    """LPC boot loader conversations as the chip answers each command: its
    echo (while echo is on), the status line, then what the command returns."""
    import binascii
    ok = b"0\r\n"

    def echoed(text, echo):
        return (text if echo else b"") + ok

    def session(select, length_byte, chip):
        echo = bool(select & 8)
        # The echo setting comes first: the chip echoes it, echo being on then.
        head = b"A %d\r\n" % (1 if echo else 0) + ok
        return bytes([select, length_byte]) + head + chip

    write(out, "isp_reply", "unlock-echo", session(8, 0, echoed(b"U 23130\r\n", True)))
    write(out, "isp_reply", "unlock-refused", session(0, 0, b"15\r\n"))
    write(out, "isp_reply", "prepare", session(1, 0, echoed(b"P 0 29\r\n", False)))
    write(out, "isp_reply", "part-number", session(2, 0, ok + b"638664503\r\n"))
    write(out, "isp_reply", "boot-version", session(3 | 8, 0, b"K\r\n" + ok + b"2\r\n4\r\n"))
    write(out, "isp_reply", "device-id", session(4, 0, ok + b"1\r\n2\r\n3\r\n4026531839\r\n"))
    data = bytes((i * 7) & 0xFF for i in range(48))
    lines = b"".join(binascii.b2a_uu(data[i:i + 45], backtick=True).rstrip(b"\n") + b"\r\n"
                     for i in range(0, 48, 45))
    write(out, "isp_reply", "read-48", session(5, 11, ok + lines + b"%d\r\n" % sum(data)))
    write(out, "isp_reply", "read-resend", session(5, 11, ok + lines + b"1\r\n" + lines + b"%d\r\n" % sum(data)))
    write(out, "isp_reply", "write-blocks", session(6, 0, ok + b"OK\r\n" * 3))
    write(out, "isp_reply", "write-resend", session(6, 0, ok + b"RESEND\r\nOK\r\nOK\r\nOK\r\n"))
    write(out, "isp_reply", "copy-not-prepared", session(7, 0, b"9\r\n"))


def sdp_seeds(out):
    """i.MX boot ROM replies: the security word then a status or register
    word; over HID in reports 3 and 4, over a UART as the bare words."""
    import struct
    open_mode = struct.pack("<I", 0x56787856)

    def hid(word):
        return bytes([3]) + open_mode + bytes([4]) + struct.pack("<I", word) + bytes(60)

    def uart(word):
        return open_mode + struct.pack("<I", word)

    for name, select, wrap in (("hid", 0, hid), ("uart", 1, uart)):
        def chunk(word):
            body = wrap(word)
            return bytes([len(body)]) + body
        fingerprint = chunk(0xF0F0F0F0) + chunk(0x12345678) + chunk(0x9ABCDEF0)
        write(out, "sdp_reply", name + "-fingerprint", bytes([select]) + fingerprint)
        # The loader: two 1024-byte packets go out with nothing read between
        # them, then the completion word, then the jump's answer.
        transfer = chunk(0xF0F0F0F0) + b"\x00\x00" + chunk(0x88888888) + chunk(0xF0F0F0F0)
        write(out, "sdp_reply", name + "-load", bytes([select | 6]) + fingerprint + chunk(0xF0F0F0F0) + transfer)
    write(out, "sdp_reply", "hid-silent", bytes([0]) + b"\x00" * 5)


def server_frames_seeds(out):
    """What clients of a served module send: UEI gets and sets, a byte-array
    series pooled per client and two clients interleaved, force route, a
    stream enable, and the module's stream samples and heartbeat."""
    def frame(client, data, address=2, module=False):
        body = bytes([address, len(data)]) + bytes(data)
        return bytes([(0x80 if module else 0) | client, len(body)]) + body

    get = frame(0, [18, 0x40 | 1, 0x20])
    setv = frame(1, [18, 0x80 | 1, 0x20, 0, 0, 0, 5])
    write(out, "server_frames", "get-set", get + setv)

    def series(client, chunks, index=0x20):
        packets = b""
        for seq in range(chunks):
            last = seq == chunks - 1
            payload = [17, 0x80 | 2, index] + [seq & 0xFF] * 24 + [(0 if last else 0x80) | (seq & 0x7F)]
            if last:
                payload = payload[:10] + [seq]
            packets += frame(client, payload)
        return packets

    write(out, "server_frames", "byte-series", series(0, 4))
    a, b = series(0, 3), series(1, 3)
    one = [a[i:i + 34] for i in range(0, len(a), 34)]
    two = [b[i:i + 34] for i in range(0, len(b), 34)]
    write(out, "server_frames", "two-clients", b"".join(x + y for x, y in zip(one, two)))
    write(out, "server_frames", "force-route", frame(2, [175, 4, 2], address=1) + get)
    write(out, "server_frames", "stream-enable", frame(3, [93, 0x81, 0x20, 18, 1, 0x20, 1]))
    sample = frame(0, [18, 1, 0x40, 0, 0, 1, 0], module=True)
    heartbeat = frame(0, [0, 1], module=True)
    write(out, "server_frames", "stream-samples", sample * 150 + heartbeat)
    write(out, "server_frames", "bad-frames", bytes([0, 1, 2]) + bytes([0, 31]) + bytes(31) + bytes([0, 4, 2, 9, 1, 1]))


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    with tempfile.TemporaryDirectory() as work:
        bird_seeds(build, work, out)
        root = catalogue(build, work)
        server_seeds(build, root, out)
        proc, words = start([os.path.join(build, "update-server"), "--catalogue", root, "--port", "0"], "listening on")
        try:
            settings_seeds(build, work, out, "http://%s/cgi/u" % words[-1])
        finally:
            stop(proc)
    link_seeds(build, out)
    discovery_seeds(out)
    uudecode_seeds(out)
    isp_seeds(out)
    sdp_seeds(out)
    server_frames_seeds(out)


if __name__ == "__main__":
    main()
