"""The aai command as a user runs it: what it prints and the status it exits with.

AAI_CLI names the binary, AAI_EXAMPLE_SERVICE the example service that 'call' is run against
(CTest sets both; without the service those tests are skipped)."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

CLI = os.environ.get("AAI_CLI", "aai")
USAGE = 2


SERVICE = os.environ.get("AAI_EXAMPLE_SERVICE", "")


def run(*args, env=None):
    done = subprocess.run([CLI, *args], capture_output=True, text=True, timeout=30, env=env)
    return done.returncode, done.stdout, done.stderr


class ListAndDescribe(unittest.TestCase):
    # (command line, what stdout holds, in this order)
    SHOWN = [
        (["list"], ["AAI 10.0.0: 29 interfaces; a client starts from IAAService",
                    "interfaces", "IAAService", "IHotfolderServer",
                    "records", "LocalUser", "enumerations", "GroupName",
                    "lists", "IdList", "int", "sibling types", "UserName", "zel::iface::userlogin::UserName"]),
        # An interface by its name or its wire name: each method a line, by id, sensitive ones marked.
        (["list", "IPasswordHandler"], ["interface IPasswordHandler, implemented by the service, release id 16",
                                        "17   encrypt(secret string password, EncryptionType type) -> secret string"
                                        " [sensitive]",
                                        "20   getEncryptionType(secret string stored) -> EncryptionType [sensitive]"]),
        (["list", "ServerSession"], ["interface IServerSession", "5    closeSession()\n",
                                     "6    getPasswordHandler() -> IPasswordHandler\n"]),
        (["list", "IReplyHandler"], ["implemented by the client"]),
        (["describe", "IUsersAndGroupsServer.authenticateUser"],
         ["method IUsersAndGroupsServer.authenticateUser, id 52\n", "Send flag false",
          "Authenticates the user", "arguments:\n", "loginId", "UserLoginId", "sibling type\n",
          "password", "string", "secret\n", "handler", "IAuthenticationReplyHandler", "interface\n",
          "result: void\n"]),
        (["describe", "UsersAndGroupsServer.isAnyUserAllowedToAccessJob"],
         ["id 59\n", "Send flag true\n", "arguments: none\n", "result: bool\n"]),
        (["describe", "IClusterSecurityServer.getKeyMaterial"], ["result: KeyMaterial (record)\n"]),
        (["describe", "LocalUser"], ["record LocalUser, 11 fields\n", "id ", "int", "optional\n",
                                     "The service's id of the user", "password", "string", "secret\n", "samId"]),
        (["describe", "GroupName"], ["enumeration GroupName, 11 values\n", "0   GROUPNAME_OPERATORS\n",
                                     "10  GROUPNAME_DOMAIN\n"]),
        (["describe", "IdList"], ["list IdList of int\n", "Ids of users or of groups."]),
        (["describe", "LocalUserList"], ["vector LocalUserList of LocalUser (record)\n"]),
        (["describe", "DateTime"], ["sibling type DateTime, a value: zel::iface::datetime::DateTime\n"]),
    ]

    def test_each_command_shows_what_it_names(self):
        for args, parts in self.SHOWN:
            with self.subTest(" ".join(args)):
                status, out, err = run(*args)
                self.assertEqual((status, err), (0, ""))
                position = 0
                for part in parts:
                    found = out.find(part, position)
                    self.assertGreaterEqual(found, 0, f"{part!r} after position {position} in:\n{out}")
                    position = found + len(part)

    def test_an_interface_lists_every_method_by_id_in_order(self):
        _, out, _ = run("list", "IUsersAndGroupsServer")
        ids = [int(m) for m in re.findall(r"^  (\d+) ", out, re.M)]
        self.assertEqual(ids, list(range(42, 86)))

    def test_everything_listed_can_be_described_within_a_hundred_columns(self):
        _, overview, _ = run("list")
        names = re.findall(r"^  (\w+)", overview, re.M)
        self.assertEqual(len(names), len(set(names)))
        self.assertGreater(len(names), 80)
        wide = []
        for name in names:
            status, out, err = run("describe", name)
            self.assertEqual((status, err), (0, ""), name)
            wide += [f"{name}: {line}" for line in out.splitlines() if len(line) > 100]
            for method in re.findall(r"^  \d+ +(\w+)\(", out, re.M):
                status, text, _ = run("describe", f"{name}.{method}")
                self.assertEqual(status, 0, f"{name}.{method}")
                wide += [f"{name}.{method}: {line}" for line in text.splitlines() if len(line) > 100]
        self.assertEqual(wide, [])


class Refusals(unittest.TestCase):
    # (command line, what stderr holds); nothing goes to stdout and the status is USAGE.
    REFUSED = [
        (["describe", "Nothing"], "no interface, record, enumeration or list is named 'Nothing'; 'aai list'"),
        (["describe", "localuser"], "did you mean LocalUser?"),
        (["describe", "addUser"], "did you mean IUsersAndGroupsServer.addUser"),
        (["describe", "IUsersAndGroupsServer.addUsr"],
         "IUsersAndGroupsServer has no method 'addUsr'; did you mean IUsersAndGroupsServer.addUser"),
        (["describe", "UsersAndGroupsServer.nothing"], "IUsersAndGroupsServer has no method 'nothing'"),
        (["describe", "INothing.addUser"], "no interface is named 'INothing'"),
        (["list", "IUsersAndGroupServer"], "did you mean IUsersAndGroupsServer, "),
        (["describe"], "name is required"),
        ([], "A subcommand is required"),
        (["list", "IdList", "extra"], "extra"),
    ]

    def test_each_is_refused_on_stderr_with_the_usage_status(self):
        for args, words in self.REFUSED:
            with self.subTest(" ".join(args)):
                status, out, err = run(*args)
                self.assertEqual(status, USAGE)
                self.assertEqual(out, "")
                self.assertIn(words, err)


@unittest.skipUnless(SERVICE, "the example service is not built")
class Call(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="aai-cli-")
        cls.env = dict(os.environ, ZEL_IPC_DIR=cls.dir)
        cls.service = subprocess.Popen([SERVICE], env=cls.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(os.path.join(cls.dir, "AAI.sock")):
                break
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.service.terminate()
        cls.service.wait(timeout=30)
        shutil.rmtree(cls.dir, ignore_errors=True)

    # (command line after 'call', status, stdout exactly, words in stderr)
    CALLS = [
        (["IUsersAndGroupsServer.isAnyUserAllowedToAccessJob"], 0, "true\n", ""),
        (["UsersAndGroupsServer.validateNetworkUsername", "bob"], 0, "VALIDATENETWORKUSERNAMERESULT_OK\n", ""),
        (["IUsersAndGroupsServer.checkPasswordComplexity", "abc", "--timeout", "5000"], 0,
         "[PASSWORDCOMPLEXITYERROR_TOO_SHORT, PASSWORDCOMPLEXITYERROR_MISSING_MIXED_CASE, "
         "PASSWORDCOMPLEXITYERROR_INSUFFICIENT_NUMERICS]\n", ""),
        (["IUsersAndGroupsServer.setAuthenticationMode", "AUTHENTICATIONMODE_FORCED_LOGIN"], 0, "", ""),
        # Reached through IAAService.getSettingsServer, not the session.
        (["ISettings.getPossibleValues", "key"], 0, "PossibleValues; sub_keys=[]; values=[]\n", ""),
        # The example service hands out no password handler: the getter on the way fails, and says so.
        (["IPasswordHandler.encrypt", "pw", "ENCRYPTIONTYPE_ONE_WAY"], 1, "",
         "aai: IServerSession.getPasswordHandler failed: "),
    ]
    # Refused before anything is sent: (command line after 'call', words in stderr)
    REFUSED = [
        (["IUsersAndGroupsServer.setAuthenticationMode", "FORCED"],
         "argument 'mode' of IUsersAndGroupsServer.setAuthenticationMode: 'FORCED' is no value of AuthenticationMode"),
        (["IUsersAndGroupsServer.setValue1", "12x"],
         "argument 'value' of IUsersAndGroupsServer.setValue1: '12x' is not an int"),
        (["IUsersAndGroupsServer.setValue1", "99999999999"], "is not an int"),
        (["IUsersAndGroupsServer.setFlag1", "yes"], "'yes' is not a bool (true or false)"),
        (["IUsersAndGroupsServer.setFlagAndValue", "true"], "setFlagAndValue takes 2 arguments, 1 given"),
        (["IUsersAndGroupsServer.addUser", "x", "y"], "its argument 'user' is a LocalUser"),
        (["IReplyHandler.onDone"], "IReplyHandler is the client's to implement"),
        (["IUsersAndGroupsServer"], "call names a method: Interface.method"),
        (["IUsersAndGroupsServer.addUsr"], "did you mean IUsersAndGroupsServer.addUser"),
        (["IUsersAndGroupsServer.setValue1", "1", "--timeout", "0"], "--timeout"),
    ]

    def test_each_call_prints_its_result_or_its_error(self):
        for args, status, out, err in self.CALLS:
            with self.subTest(" ".join(args)):
                got = run("call", *args, env=self.env)
                self.assertEqual(got[:2], (status, out), got[2])
                self.assertIn(err, got[2])
                if status == 0:
                    self.assertEqual(got[2], "")

    def test_arguments_that_do_not_fit_are_refused_before_anything_is_sent(self):
        # No service listens here: a refusal that got as far as connecting would say so instead.
        with tempfile.TemporaryDirectory() as empty:
            env = dict(os.environ, ZEL_IPC_DIR=empty)
            for args, words in self.REFUSED:
                with self.subTest(" ".join(args)):
                    status, out, err = run("call", *args, env=env)
                    self.assertEqual((status, out), (USAGE, ""), err)
                    self.assertIn(words, err)

    def test_no_service_is_a_failed_call(self):
        with tempfile.TemporaryDirectory() as empty:
            status, out, err = run("call", "IUsersAndGroupsServer.isAnyUserAllowedToAccessJob",
                                   env=dict(os.environ, ZEL_IPC_DIR=empty))
        self.assertEqual((status, out), (1, ""))
        self.assertIn("aai: connecting to AAI failed: ", err)


if __name__ == "__main__":
    unittest.main()
