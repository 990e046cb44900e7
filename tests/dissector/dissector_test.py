"""The generated dissector as tshark runs it: a real session's capture read back call by call, and
captures written here frame by frame for what a session does not show.

Run by CTest with AAI_DISSECTOR (the generated aai.lua) and AAI_CAPTURE_SESSION (the program that
captures a session); exits 77, which CTest reports as skipped, when tshark is not installed.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))

from aaigen.check import check  # noqa: E402
from aaigen.parser import parse_file  # noqa: E402

DISSECTOR = os.environ.get("AAI_DISSECTOR", "")
CAPTURE_SESSION = os.environ.get("AAI_CAPTURE_SESSION", "")


MODEL = check(parse_file(os.path.join(ROOT, "idl", "aai.idl"), "aai.idl"))
# Wire ids by "IName.method", and "IName.release" for each interface's release request.
IDS = {f"{i.name}.{m.name}": m.id for i in MODEL.interfaces for m in i.methods}
IDS.update({f"{i.name}.release": i.release_id for i in MODEL.interfaces})


def tshark(capture, *args):
    out = subprocess.run(["tshark", "-X", f"lua_script:{DISSECTOR}", "-r", capture, *args],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    # A fault of the script shows in the dissection ("Lua Error: ..."), not in the exit status.
    if out.returncode != 0 or "Lua" in out.stderr or "Lua Error" in out.stdout:
        raise AssertionError(f"tshark failed ({out.returncode}):\n{out.stderr}\n{out.stdout}")
    return out.stdout


# ---------------------------------------------------------------------------------------------
# Captures written by hand: the runtime's frames in a pcapng file of link type 147

INBOUND, OUTBOUND = 1, 2
REQUEST, REPLY, ERROR, HELLO, HELLO_ACK, CANCEL = 1, 2, 3, 4, 5, 6


def i32(v):
    return struct.pack("<i", v)


def string(text):
    data = text.encode()
    return i32(len(data)) + data


def frame(kind, call_id, payload, flags=0, budget=None):
    """A frame as it is on the socket: the header (the budget, when given, flagged and after it)."""
    if budget is not None:
        flags |= 4
    head = struct.pack("<IBBHIQ", len(payload), kind, flags, 1, call_id, 0)
    return head + (b"" if budget is None else struct.pack("<I", budget)) + payload


def request(method, call_id, arguments=b"", obj=3, **options):
    return frame(REQUEST, call_id, i32(obj) + b"\x00" + i32(IDS[method]) + arguments, **options)


def _block(kind, body):
    body += b"\x00" * (-len(body) % 4)
    return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)


def pcapng(packets):
    """packets: (direction, bytes, original length or None)."""
    out = _block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    out += _block(1, struct.pack("<HHI", 147, 0, 0))
    for n, (direction, data, original) in enumerate(packets):
        body = struct.pack("<IIIII", 0, 0, n, len(data), original or len(data)) + data
        body += b"\x00" * (-len(data) % 4)
        body += struct.pack("<HHI", 2, 4, direction) + struct.pack("<HH", 0, 0)
        out += _block(6, body)
    return out


def withheld(data, kept):
    """The packet of a frame whose bytes after `kept` were left out of the capture."""
    return data[:kept], len(data)


class Dissector(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="aai-dissector-")

    def tearDown(self):
        self.dir.cleanup()

    def read(self, packets, *args):
        path = os.path.join(self.dir.name, "frames.pcapng")
        with open(path, "wb") as f:
            f.write(pcapng([(d, data, original) for d, data, original in packets]))
        return tshark(path, *args)


class Session(unittest.TestCase):
    """A session between two processes, captured with every payload: each call, its arguments
    field by field, and the reply decoded as the result of the call it answers."""

    @classmethod
    def setUpClass(cls):
        cls.session_dir = tempfile.TemporaryDirectory(prefix="aai-dissector-session-")
        cls.capture = os.path.join(cls.session_dir.name, "session.pcapng")
        cls.masked = os.path.join(cls.session_dir.name, "masked.pcapng")
        subprocess.run([CAPTURE_SESSION, cls.capture, cls.masked], check=True, timeout=60)
        cls.text = tshark(cls.capture, "-V")

    @classmethod
    def tearDownClass(cls):
        cls.session_dir.cleanup()

    def test_each_call_and_value_shows_by_name(self):
        expected = [
            "hello-ack version 5, modules aai",
            "IAAService.registerClient call",
            "clientName: dissector-client",
            "IUsersAndGroupsServer.addUser call",
            "Module: 0 (aai)",
            "user (LocalUser)",
            "id: unset",
            "name: USERNAME_OPERATOR (3)",
            "customName: ada",
            "password: pw-Secret-1 [secret]",
            "fullName: Ada Lovelace",
            "enabled: True",
            "handler: ",
            "(IEditUserReplyHandler)",
            "IEditUserReplyHandler.onEditUserResult call",
            "result: EDITUSERRESULT_SUCCESS (0)",
            "reply IUsersAndGroupsServer.getUserPrincipalName call",
            "result: Ada Lovelace@corp",
            "PASSWORDCOMPLEXITYERROR_TOO_SHORT",
            "(PasswordComplexityErrors, 2 elements)",
            "result: VALIDATENETWORKUSERNAMERESULT_FAILED_RESERVED_ACCOUNT",
            "loginName: operator-7",
            "result: nonce-operator-7",
            "(LoggedInUser): grace, Grace Hopper",
            "userName: USERNAME_ADMINISTRATOR (1)",
            "reply connect call",
            "root: 0 (IAAService)",
            "version: 10.0.0",
        ]
        missing = [e for e in expected if e not in self.text]
        self.assertEqual(missing, [], self.text)

    def test_nothing_is_left_undecoded(self):
        for trouble in ("Malformed", "left over", "not in the capture", "unknown method"):
            self.assertNotIn(trouble, self.text)

    def test_a_capture_made_as_by_default_names_the_calls_but_shows_no_secret(self):
        # Started on a connection under way: no handshake in it, the module is taken to be the first.
        text = tshark(self.masked, "-V")
        for call in ("IUsersAndGroupsServer.addUser", "IUsersAndGroupsServer.authenticateUserNotAtMachineSync",
                     "reply IUsersAndGroupsServer.getPasswordResetToken"):
            self.assertIn(call, text)
        for secret in ("pw-Secret-1", "pw-Secret-2", "otp-Secret-3"):
            self.assertNotIn(secret, text)
        self.assertNotIn("Malformed", text)

    def test_a_second_pass_reads_every_frame_as_the_first(self):
        # Wireshark dissects a frame again whenever it is shown: what a reply answers must be kept.
        one_pass = tshark(self.capture)
        self.assertIn("reply IUsersAndGroupsServer.addUser", one_pass)
        self.assertEqual(tshark(self.capture, "-2"), one_pass)
        # And a request, once its reply has been seen, points to it.
        self.assertRegex(tshark(self.capture, "-2", "-V", "-Y", 'aai.method == "IUsersAndGroupsServer.addUser"'),
                         r"\[Reply in: \d+\]")

    def test_a_reply_carries_its_method_and_result_as_fields(self):
        out = tshark(self.capture, "-Y", 'aai.kind == 2 && aai.method == "IUsersAndGroupsServer.getUserPrincipalName"',
                     "-T", "fields", "-e", "aai.IUsersAndGroupsServer.getUserPrincipalName.result",
                     "-e", "aai.request_in")
        result, request_in = out.strip().split("\t")
        self.assertEqual(result, "Ada Lovelace@corp")
        asked = tshark(self.capture, "-Y", f"frame.number == {request_in}", "-T", "fields",
                       "-e", "aai.method", "-e", "aai.LocalUser.full_name")
        self.assertEqual(asked.strip().split("\t"), ["IUsersAndGroupsServer.getUserPrincipalName", "Ada Lovelace"])


class Frames(Dissector):
    def test_each_case_reads_as_expected(self):
        nonce = "IUsersAndGroupsServer.createNonce"
        add_user = "IUsersAndGroupsServer.addUser"
        # (what, packets, texts that must appear in the -V output)
        cases = [
            ("a request whose arguments were withheld keeps its method",
             [(OUTBOUND, *withheld(request(add_user, 4, string("x") * 5), 29))],
             [f"{add_user} call 4 [payload withheld]", "[[payload withheld]]", "[Group: Undecoded]"]),
            ("a withheld reply still names the call it answers",
             [(OUTBOUND, request(nonce, 5, string("op") + i32(1)), None),
              (INBOUND, *withheld(frame(REPLY, 5, string("nonce-op")), 20))],
             [f"reply {nonce} call 5 [payload withheld]"]),
            ("an error frame shows its text and the call it answers",
             [(OUTBOUND, request(nonce, 9, string("op") + i32(1)), None),
              (INBOUND, frame(ERROR, 9, b"no such user"), None)],
             [f"error {nonce} call 9: no such user", "Error: no such user"]),
            ("the same call id both ways: each reply answers the request that went the other way",
             [(OUTBOUND, request(nonce, 1, string("op") + i32(1)), None),
              (INBOUND, request("IEditUserReplyHandler.onEditUserResult", 1, i32(0)), None),
              (OUTBOUND, frame(REPLY, 1, b""), None),
              (INBOUND, frame(REPLY, 1, string("nonce-op")), None)],
             ["reply IEditUserReplyHandler.onEditUserResult call 1", f"reply {nonce} call 1", "result: nonce-op"]),
            ("a cancel names the call given up on",
             [(OUTBOUND, request(nonce, 12, string("op") + i32(1)), None),
              (OUTBOUND, frame(CANCEL, 12, b""), None)],
             [f"cancel {nonce} call 12", "[Request in: 1]"]),
            ("a reply without its request", [(INBOUND, frame(REPLY, 77, i32(1)), None)],
             ["reply to call 77", "Its request is not in the capture"]),
            ("a string longer than the frame is malformed, not withheld",
             [(OUTBOUND, request(nonce, 6, i32(100) + b"ab"), None)],
             ["[a value runs past the end of the frame]", "[Group: Malformed]", f"{nonce} call 6 [malformed]"]),
            ("a negative string length is malformed",
             [(OUTBOUND, request(nonce, 7, i32(-1)), None)], ["string length -1"]),
            ("bytes after the last argument are reported",
             [(OUTBOUND, request(nonce, 8, string("op") + i32(1) + b"zz"), None)], ["2 bytes left over"]),
            ("a release request and the hello",
             [(OUTBOUND, frame(HELLO, 0, b"zipc" + struct.pack("<II", 5, 2) + string("aai") + string("datetime")),
               None),
              (OUTBOUND, request("IUsersAndGroupsServer.release", 2, i32(2), flags=1), None)],
             ["hello version 5, modules aai, datetime", "IUsersAndGroupsServer.release call 2", "count: 2",
              "One-way (no reply): True"]),
            ("a request of another module is named by its module",
             [(OUTBOUND, frame(HELLO_ACK, 0, b"zipc" + struct.pack("<I", 5) + string("C") + i32(2) + string("aai")
                               + string("userlogin")), None),
              (OUTBOUND, frame(REQUEST, 3, i32(0) + b"\x01" + i32(5) + b"\x01\x02"), None)],
             ["module userlogin method 5 call 3", "Checksum: C (this dissector was written for "]),
            ("a budget follows the header of a request that flags one",
             [(OUTBOUND, request(nonce, 2, string("op") + i32(1), budget=1500), None)],
             ["Budget (ms): 1500", "loginName: op", "sessionId: 1"]),
        ]
        for what, packets, texts in cases:
            with self.subTest(what):
                out = self.read(packets, "-V")
                for text in texts:
                    self.assertIn(text, out, f"{what}:\n{out}")


if __name__ == "__main__":
    if not shutil.which("tshark"):
        print("tshark is not installed (Debian package 'tshark'): the dissector is not tested")
        sys.exit(77)
    if not os.path.exists(DISSECTOR) or not os.path.exists(CAPTURE_SESSION):
        print(f"run by CTest: AAI_DISSECTOR ({DISSECTOR!r}) and AAI_CAPTURE_SESSION ({CAPTURE_SESSION!r}) must exist")
        sys.exit(1)
    unittest.main()
