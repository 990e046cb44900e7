"""'aai decode' on captures the runtime writes (ZEL_IPC_CAPTURE): a session of the example client
against the example service, read back; and the files it refuses.

AAI_CLI names the binary, AAI_EXAMPLE_SERVICE and AAI_EXAMPLE_CLIENT the example programs (CTest
sets them; without them the session tests are skipped), AAI_DISSECTOR the generated Wireshark
dissector, which tshark reads the same captures with when it is installed."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

CLI = os.environ.get("AAI_CLI", "aai")
SERVICE = os.environ.get("AAI_EXAMPLE_SERVICE", "")
CLIENT = os.environ.get("AAI_EXAMPLE_CLIENT", "")
DISSECTOR = os.environ.get("AAI_DISSECTOR", "")
TSHARK = shutil.which("tshark")

# What the example client gives as the new user's password, and what the tool's call below gives.
PASSWORDS = [b"Initial#Passw0rd", b"Sup3r#Secret"]


def decode(*args):
    done = subprocess.run([CLI, "decode", *args], capture_output=True, timeout=30)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def requests_in(lines, direction):
    """The methods of the request lines going `direction`, in order, as "Interface.method"."""
    methods = []
    for line in lines:
        m = re.search(r"  %s  request  call \d+ chain [0-9a-f]+ depth \d+  object -?\d+: ([\w.]+)" % direction, line)
        if m:
            methods.append(m.group(1))
    return methods


def requests_of(lines):
    """The methods of every request line, both ways, in the capture's order."""
    return re.findall(r"  (?:in|out)  request  call \d+ chain [0-9a-f]+ depth \d+  object -?\d+: (I\w+\.\w+)",
                      "\n".join(lines))


def dissected(path, *args):
    done = subprocess.run([TSHARK, "-X", "lua_script:" + DISSECTOR, "-r", path, *args], capture_output=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.decode()


def logged_calls(log, direction):
    """The methods of the call log's lines of calls going `direction` (ZEL_TRACE_LEVEL=3)."""
    return re.findall(r"WriteCallLog: call %s client .* size \d+ ([\w.]+)" % direction, log)


@unittest.skipUnless(SERVICE and CLIENT, "the example programs are not built")
class Session(unittest.TestCase):
    """One run of the example client and one call of the tool, captured on both sides."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="aai-decode-")
        cls.service_capture = os.path.join(cls.dir, "service.pcapng")
        cls.client_capture = os.path.join(cls.dir, "client.pcapng")
        env = dict(os.environ, ZEL_IPC_DIR=cls.dir)
        command = [SERVICE, "--state-dir", os.path.join(cls.dir, "state"), "--hash-cost", "minimal"]
        service = subprocess.Popen(command, env=dict(env, ZEL_IPC_CAPTURE=cls.service_capture),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                if os.path.exists(os.path.join(cls.dir, "AAI.sock")):
                    break
                time.sleep(0.05)
            client = subprocess.run([CLIENT], env=dict(env, ZEL_IPC_CAPTURE=cls.client_capture, ZEL_TRACE_LEVEL="3"),
                                    capture_output=True, text=True, timeout=60)
            assert client.returncode == 0, client.stderr
            cls.log = client.stderr
            call = subprocess.run([CLI, "call", "IUsersAndGroupsServer.checkPasswordComplexity", "Sup3r#Secret"],
                                  env=env, capture_output=True, text=True, timeout=30)
            assert call.returncode == 0, call.stderr
        finally:
            service.terminate()
            service.wait(timeout=30)
        cls.service_lines = cls.decoded(cls.service_capture)
        cls.client_lines = cls.decoded(cls.client_capture)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def decoded(cls, path):
        status, out, err = decode(path)
        assert status == 0, err
        return out.splitlines()

    def test_requests_show_their_methods_and_arguments(self):
        text = "\n".join(self.service_lines)
        for shown in ["  in  hello  ", "modules: aai userlogin datetime",
                      "IAAService.registerClient(clientName=example-client)",
                      "IUsersAndGroupsServer.addUser(user=LocalUser; id='none'; name=USERNAME_CUSTOM; "
                      "custom_name=Margaret Lindqvist; password=***; full_name=Margaret Lindqvist;",
                      "IUsersAndGroupsServer.checkPasswordComplexity(password=***)",
                      # A reply shows the result of the method it answers; a callback goes the other way.
                      "out  reply  call 2 chain 4 depth 1  of IAAService.registerClient: object 1",
                      "of IUsersAndGroupsServer.checkPasswordComplexity: [PASSWORDCOMPLEXITYERROR_",
                      "out  request  call 1 chain a depth 2  object 2: "
                      "IEditUserReplyHandler.onEditUserResult(result=EDITUSERRESULT_SUCCESS)"]:
            self.assertIn(shown, text)
        self.assertNotIn("withheld", text)
        self.assertTrue(all(re.match(r"\d\d:\d\d:\d\d\.\d{9}  \[(server on|client of) .*AAI\.sock, peer pid \d+ uid \d+\]  "
                                     r"(in|out)  ", line) for line in self.service_lines), self.service_lines[:3])

    def test_no_password_is_in_the_captures_their_decoding_or_the_call_log(self):
        for path, lines in [(self.service_capture, self.service_lines), (self.client_capture, self.client_lines)]:
            with open(path, "rb") as f:
                captured = f.read()
            decoded = "\n".join(lines).encode()
            self.assertIn(b"addUser", decoded)
            for password in PASSWORDS:
                self.assertNotIn(password, captured, path)
                self.assertNotIn(password, decoded, path)
            self.assertNotIn(PASSWORDS[0].decode(), self.log)
            # The masked bytes keep the password's length: its stars are where it was.
            self.assertIn(b"\x10\x00\x00\x00" + b"*" * 16, captured, path)

    def test_the_call_log_and_the_decoding_name_the_same_calls_in_order(self):
        # The client's log and the two captures of its one connection, each way.
        self.assertGreater(len(logged_calls(self.log, "out")), 10)
        self.assertEqual(logged_calls(self.log, "out"), requests_in(self.client_lines, "out"))
        calls = logged_calls(self.log, "out")
        self.assertEqual(calls, requests_in(self.service_lines, "in")[:len(calls)])
        # Calls in are logged as the client's threads run them, which need not be the order they came in.
        self.assertEqual(sorted(logged_calls(self.log, "in")), sorted(requests_in(self.client_lines, "in")))

    @unittest.skipUnless(TSHARK and DISSECTOR, "tshark or the dissector is missing")
    def test_the_dissector_names_the_same_calls_and_shows_no_password(self):
        for path, lines in [(self.service_capture, self.service_lines), (self.client_capture, self.client_lines)]:
            # Requests are frames of kind 1; the connect and releases carry no Interface.method.
            fields = dissected(path, "-T", "fields", "-e", "aai.kind", "-e", "aai.method").splitlines()
            methods = [f.split("\t")[1] for f in fields if f.startswith("1\t") and re.match(r"1\tI\w+\.", f)]
            self.assertGreater(len(methods), 10)
            self.assertEqual(methods, requests_of(lines), path)
            shown = dissected(path, "-V").encode()
            self.assertIn(b"Margaret Lindqvist", shown)
            for password in PASSWORDS:
                self.assertNotIn(password, shown, path)

    def test_json_has_a_line_for_each_frame(self):
        status, out, err = decode("--json", self.client_capture)
        self.assertEqual(status, 0, err)
        frames = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(len(frames), len(self.client_lines))
        first = frames[0]
        self.assertEqual((first["direction"], first["kind"]), ("out", "hello"))
        self.assertEqual(sorted(first), sorted(["time_ns", "connection", "direction", "kind", "call", "chain", "depth",
                                                "text"]))
        self.assertTrue(any(f["text"].startswith("object 2: IUsersAndGroupsServer.addUser(") for f in frames))


def u32(n):
    return n.to_bytes(4, "little")


def block(kind, body):
    length = 12 + len(body)
    return u32(kind) + u32(length) + body + u32(length)


def section(magic=0x1A2B3C4D):
    return block(0x0A0D0D0A, u32(magic) + bytes([1, 0, 0, 0]) + b"\xff" * 8)


def interface(name=b"", link_type=147):
    option = (2).to_bytes(2, "little") + len(name).to_bytes(2, "little") + name + bytes(-len(name) % 4) if name else b""
    return block(1, link_type.to_bytes(2, "little") + b"\0\0" + u32(0) + option)


def frame(kind, call, payload, length=None, flags=0):
    """A frame of `kind` whose header says `length` payload bytes (the payload's own by default)."""
    length = len(payload) if length is None else length
    return u32(length) + bytes([kind, flags, 1, 0]) + u32(call) + u32(2) + u32(0) + payload


def packet(data, inbound, original=None, comment=b""):
    options = (2).to_bytes(2, "little") + (4).to_bytes(2, "little") + u32(1 if inbound else 2)
    if comment:
        options += (1).to_bytes(2, "little") + len(comment).to_bytes(2, "little") + comment + bytes(-len(comment) % 4)
    original = len(data) if original is None else original
    return block(6, u32(0) + u32(0) + u32(1000) + u32(len(data)) + u32(original) + data + bytes(-len(data) % 4)
                 + options)


def hello(ack, *modules):
    names = b"".join(u32(len(m)) + m for m in modules)
    return b"zipc" + u32(5) + (u32(2) + b"ck" if ack else b"") + u32(len(modules)) + names


def request_header(method, module=0, obj=2):
    return u32(obj) + bytes([module]) + u32(method)


class TempDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="aai-decode-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, data):
        path = os.path.join(self.dir, "capture.pcapng")
        with open(path, "wb") as f:
            f.write(data)
        return path


class CraftedFrames(TempDir):
    """What a capture holds besides whole requests and replies of known calls."""

    def test_each_frame_is_shown_as_far_as_it_was_captured(self):
        add_user, create_nonce = 44, 56
        nonce = u32(5) + b"*****"
        frames = [
            packet(frame(4, 1, hello(False, b"aai", b"other")), inbound=False),
            packet(frame(5, 1, hello(True, b"other", b"aai")), inbound=True),
            # Withheld: only the headers are in the packet, the frame was longer.
            packet(frame(1, 7, request_header(add_user, module=1), length=40), inbound=False, original=60,
                   comment=b"payload withheld"),
            packet(frame(2, 7, b"", length=4), inbound=True, original=24, comment=b"payload withheld"),
            packet(frame(1, 8, request_header(create_nonce, module=1) + b"\0\0\0\0" + u32(7)), inbound=False),
            packet(frame(2, 8, nonce), inbound=True),
            packet(frame(1, 9, request_header(3, module=0)), inbound=False),
            packet(frame(3, 9, b"no such object"), inbound=True),
            packet(frame(2, 10, nonce), inbound=True),
            packet(frame(6, 11, b""), inbound=False),
            packet(b"\0\0\0", inbound=True),
        ]
        status, out, err = decode(self.write(section() + interface(b"client of /tmp/x.sock") + b"".join(frames)))
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        expected = [
            "out  hello  call 1 chain 2 depth 1  version 5, modules: aai other",
            "in  hello-ack  call 1 chain 2 depth 1  version 5, modules: other aai, checksum ck",
            "out  request  call 7 chain 2 depth 1  object 2: IUsersAndGroupsServer.addUser(payload withheld)",
            "in  reply  call 7 chain 2 depth 1  of IUsersAndGroupsServer.addUser: payload withheld",
            "out  request  call 8 chain 2 depth 1  object 2: IUsersAndGroupsServer.createNonce(loginId=",
            "in  reply  call 8 chain 2 depth 1  of IUsersAndGroupsServer.createNonce: ***",
            "out  request  call 9 chain 2 depth 1  object 2: other method 3",
            "in  error  call 9 chain 2 depth 1  no such object",
            "in  reply  call 10 chain 2 depth 1  to a call not seen",
            "out  cancel  call 11 chain 2 depth 1",
            "in  ?  call 0 chain 0 depth 0  a frame cut short (3 bytes)",
        ]
        self.assertEqual(len(lines), len(expected), out)
        for line, shown in zip(lines, expected):
            self.assertIn("  [client of /tmp/x.sock]  " + shown, line)


class Refusals(TempDir):
    """What is not a whole capture of the runtime's frames is refused, saying why."""

    def test_each_is_refused_with_the_reason(self):
        first = packet(frame(4, 1, hello(False, b"aai")), inbound=False)
        whole = section() + interface() + first
        self.assertEqual(decode(self.write(whole))[0], 0)
        cases = [
            (b"", "not a pcapng file"),
            (b"\xd4\xc3\xb2\xa1" + bytes(20), "not a pcapng file"),
            (section(0x4D3C2B1A), "big-endian"),
            (section() + interface(link_type=1), "link type 1, not the runtime's frames (147)"),
            (section() + first, "no description went before"),
            (whole + b"\x06\0\0\0", "a block cut short"),
            (whole[:-3], "a block of bad length"),
            (whole[:-4] + bytes(4), "a block of bad length"),
        ]
        for data, reason in cases:
            with self.subTest(reason=reason):
                status, out, err = decode(self.write(data))
                self.assertEqual(status, 1)
                self.assertIn(reason, err)
        status, out, err = decode(os.path.join(self.dir, "missing.pcapng"))
        self.assertEqual(status, 1)
        self.assertIn("missing.pcapng: cannot be opened: No such file or directory", err)


if __name__ == "__main__":
    unittest.main()
