"""The aai command as a user runs it: what it prints and the status it exits with.

AAI_CLI names the binary, AAI_EXAMPLE_SERVICE the example service that 'call' is run against
(CTest sets both; without the service those tests are skipped)."""
import os
import json
import re
import select
import shutil
import signal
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


def user(full_name, **fields):
    """A LocalUser in JSON, as 'call' takes it: every field it requires, and `fields` besides."""
    value = dict(name="USERNAME_CUSTOM", password="hunter2", fullName=full_name, description="",
                 emailAddress="someone@example.org", enabled=True, useOtp=False, networkEnabled=False)
    value.update(fields)
    return json.dumps(value)


def domain(**fields):
    """A Domain in JSON with every field it requires, `fields` overriding them."""
    texts = ["domainName", "description", "fullyQualifiedDomainName", "operatorLoginSearchFilter",
             "displayNameAttribute", "memberOfAttribute", "groupsSearchFilter", "groupNameAttribute",
             "groupDescriptionAttribute", "groupDistinguishedNameAttribute", "scanToEmailSearchFilter",
             "emailAddressAttribute", "nfcCardIdSearchFilter"]
    value = {name: "x" for name in texts}
    value.update(authenticationStrategy="DOMAINAUTHENTICATIONSTRATEGY_ANONYMOUS", maxNofEntries=10, timeout=5,
                 enableForOperatorLogin=False, enableForScanToEmail=False)
    value.update(fields)
    return json.dumps(value)


def logged_in(login_name="ann", session_id=7, **fields):
    """A LoggedInUser in JSON, its UserLoginId inside it, `fields` overriding its own."""
    value = dict(id=dict(loginName=login_name, sessionId=session_id), userName="USERNAME_OPERATOR",
                 displayName="Ann", privileges=[1, 2])
    value.update(fields)
    return json.dumps(value)


def group(**fields):
    """A Group in JSON with every field it requires, `fields` overriding them."""
    value = dict(name="GROUPNAME_CUSTOM", customName="Printers", description="", privileges=[3, 1])
    value.update(fields)
    return json.dumps(value)


def user_text(**labels):
    """A LocalUser in its text form, as a result prints it: every field by its label, `labels`
    overriding them (None leaves one out)."""
    value = dict(id="'none'", name="USERNAME_CUSTOM", custom_name="'none'", password="pw", full_name="Ann Lee",
                 description="", email_address="ann@example.org", enabled="1", use_otp="0", network_enabled="1",
                 sam_id="'none'")
    value.update(labels)
    return "; ".join(["LocalUser"] + [f"{label}={text}" for label, text in value.items() if text is not None])


def start_service(directory):
    env = dict(os.environ, ZEL_IPC_DIR=directory)
    # Its data in a state directory beside the socket, hashed at the least cost: a test's own.
    command = [SERVICE, "--state-dir", os.path.join(directory, "state"), "--hash-cost", "minimal"]
    service = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(os.path.join(directory, "AAI.sock")):
            break
        time.sleep(0.05)
    return service, env


def read_line(stream, seconds=10):
    """The next line of a pipe, or "" when none comes within `seconds`. Read a byte at a time from
    the descriptor: a buffered readline would take lines beyond the first into the stream's buffer,
    where the next select() cannot see them, and wait for more that never comes."""
    fd = stream.fileno()
    end = time.monotonic() + seconds
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
        byte = os.read(fd, 1) if ready else b""
        if not byte:
            return ""
        line += byte
    return line.decode()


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
        # The sibling libraries' types that can be given say how.
        (["describe", "LoggedInUser"], ["sibling type LoggedInUser, a value: zel::iface::userlogin::LoggedInUser\n",
                                        "given by its fields:", "id ", "UserLoginId", "sibling type\n",
                                        "userName", "UserName", "displayName", "string\n", "privileges"]),
        (["describe", "UserName"], ["sibling type UserName, an enumeration", "0  USERNAME_CUSTOM\n",
                                    "4  USERNAME_SERVICE\n"]),
        (["describe", "PrivilegeList"], ["a list of int\n"]),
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
        (["watch", "IReplyHandler"], "IReplyHandler has no notifications to watch"),
        (["watch", "IUsersAndGroupsServer.addUser"], "watch names an interface"),
        (["watch", "IUsersAndGroupsNotification"], "did you mean IUsersAndGroupsNotifications"),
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
        cls.service, cls.env = start_service(cls.dir)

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
         "PASSWORDCOMPLEXITYERROR_INSUFFICIENT_NUMERICS, PASSWORDCOMPLEXITYERROR_INSUFFICIENT_SPECIAL_CHARACTERS]\n", ""),
        (["IUsersAndGroupsServer.setAuthenticationMode", "AUTHENTICATIONMODE_FORCED_LOGIN"], 0, "", ""),
        # Reached through IAAService.getSettingsServer, not the session.
        (["ISettings.getPossibleValues", "key"], 0, "PossibleValues; sub_keys=[]; values=[]\n", ""),
        # A secret result is masked.
        (["IPasswordHandler.encrypt", "pw", "ENCRYPTIONTYPE_ONE_WAY"], 0, "***\n", ""),
        # A reply handler of the tool's own prints each callback, then the result (here none).
        (["IUsersAndGroupsServer.addUser", user("Call Table")], 0, "onEditUserResult(result=EDITUSERRESULT_SUCCESS)\n",
         ""),
        (["IUsersAndGroupsServer.addUser", user("Call Table")], 0,
         "onEditUserResult(result=EDITUSERRESULT_USER_ALREADY_EXISTS)\n", ""),
        # A list in JSON: CLI11 must not split the array into arguments of its own.
        (["IUsersAndGroupsServer.deleteUsers", "[1, 2]"], 0, "onDone()\n", ""),
        (["IUsersAndGroupsServer.deleteUsers", "[]", "--json"], 0, '{"callback":"onDone","arguments":{}}\n', ""),
        (["IUsersAndGroupsServer.addUser", user("Call Json"), "--json"], 0,
         '{"callback":"onEditUserResult","arguments":{"result":"EDITUSERRESULT_SUCCESS"}}\n', ""),
        (["IUsersAndGroupsServer.editUser", user("Nobody", id=999), "--json"], 0,
         '{"callback":"onEditUserResult","arguments":{"result":"EDITUSERRESULT_USER_NOT_FOUND"}}\n', ""),
        (["IUsersAndGroupsServer.isAnyUserAllowedToAccessJob", "--json"], 0, '{"result":true}\n', ""),
        (["IUsersAndGroupsServer.checkPasswordComplexity", "abc", "--json"], 0,
         '{"result":["PASSWORDCOMPLEXITYERROR_TOO_SHORT","PASSWORDCOMPLEXITYERROR_MISSING_MIXED_CASE",'
         '"PASSWORDCOMPLEXITYERROR_INSUFFICIENT_NUMERICS","PASSWORDCOMPLEXITYERROR_INSUFFICIENT_SPECIAL_CHARACTERS"]}\n',
         ""),
        # A record's fields in the description's order, by their names.
        (["ISettings.getPossibleValues", "key", "--json"], 0, '{"result":{"subKeys":[],"values":[]}}\n', ""),
        # The sibling libraries' values: an object of their fields, a list as an array.
        (["IUsersAndGroupsServer.authenticateUser", '{"loginName": "ann", "sessionId": 7}', "pw", "[1, 2]"], 0,
         "onAuthenticationFailed(reason=AUTHENTICATIONFAILUREREASON_USER_DOES_NOT_EXIST)\n", ""),
        (["IUsersAndGroupsServer.getPasswordResetToken", '{"loginName": "nobody", "sessionId": 7}'], 0, "***\n", ""),
        # Nobody of that name: the token is empty, and shown as it is.
        (["IUsersAndGroupsServer.getPasswordResetToken", '{"loginName": "nobody", "sessionId": 7}', "--show-secrets"],
         0, "\n", ""),
        # The service hands the user back as it got it: every field, the nested ones too, arrived.
        (["IUsersAndGroupsServer.requestExternalUser", logged_in(privileges=[5, -1])], 0,
         "onExternalUser(user=LoggedInUser(ann#7, USERNAME_OPERATOR, Ann, [5, -1]))\n", ""),
        (["IUsersAndGroupsServer.requestExternalUser", logged_in(userName="USERNAME_SERVICE", privileges=[]),
          "--json"], 0,
         '{"callback":"onExternalUser","arguments":{"user":"LoggedInUser(ann#7, USERNAME_SERVICE, Ann, [])"}}\n', ""),
        (["IUsersAndGroupsServer.isUserAllowedToAccessJob", logged_in("bob"), "bob"], 0, "true\n", ""),
        (["IUsersAndGroupsServer.isUserAllowedToAccessJob", logged_in("bob"), "ann"], 0, "false\n", ""),
        (["IUsersAndGroupsServer.addGroup", group()], 0, "onEditGroupResult(result=EDITGROUPRESULT_SUCCESS)\n", ""),
        (["IUsersAndGroupsServer.addGroup", group()], 0,
         "onEditGroupResult(result=EDITGROUPRESULT_GROUP_ALREADY_EXISTS)\n", ""),
        (["IUsersAndGroupsServer.editGroup", group(id=999), "--json"], 0,
         '{"callback":"onEditGroupResult","arguments":{"result":"EDITGROUPRESULT_GROUP_NOT_FOUND"}}\n', ""),
        # A record in its text form, as a result prints it: 'none' unset, a bool as 1 or 0 (or true,
        # false), labels in any order, fields left out unset.
        (["IUsersAndGroupsServer.getUserPrincipalName", user_text()], 0, "Ann Lee@controller\n", ""),
        (["IUsersAndGroupsServer.getUserPrincipalName", user_text(custom_name="ann", enabled="true", id=None)], 0,
         "ann@controller\n", ""),
        (["IUsersAndGroupsServer.getUserPrincipalName",
          "LocalUser; full_name=Ann Lee; name=USERNAME_SERVICE; password=; description=; email_address=; enabled=0; "
          "use_otp=0; network_enabled=0"], 0, "Ann Lee@controller\n", ""),
        (["IUsersAndGroupsServer.addUser", user_text(full_name="Text Form"), "--json"], 0,
         '{"callback":"onEditUserResult","arguments":{"result":"EDITUSERRESULT_SUCCESS"}}\n', ""),
        (["IUsersAndGroupsServer.addGroup",
          "Group; name=GROUPNAME_CUSTOM; custom_name=scanners; description=; privileges=[4, 5]"], 0,
          "onEditGroupResult(result=EDITGROUPRESULT_SUCCESS)\n", ""),
        (["IUsersAndGroupsServer.editGroup", "Group; id=999; name=GROUPNAME_CUSTOM; description=; privileges=[]"], 0,
         "onEditGroupResult(result=EDITGROUPRESULT_GROUP_NOT_FOUND)\n", ""),
        # A string holding "; " is given as JSON: its text form cannot say where it ends.
        (["IUsersAndGroupsServer.getUserPrincipalName", user("Lee; Ann")], 0, "Lee; Ann@controller\n", ""),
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
        (["IUsersAndGroupsServer.addUser", "x", "y"], "IUsersAndGroupsServer.addUser takes 1 argument, 2 given"),
        (["IUsersAndGroupsServer.addUser", "x"],
         "argument 'user' of IUsersAndGroupsServer.addUser: 'x' is no JSON (LocalUser is given as a JSON object or "
         "its text form, 'LocalUser; label=value; ...'; 'aai describe LocalUser' shows it)"),
        (["IUsersAndGroupsServer.addUser", "[]"], "addUser: [] is not a LocalUser (a JSON object)"),
        (["IUsersAndGroupsServer.addUser", user("A", nme="x")],
         "addUser: LocalUser has no field 'nme' (its fields: id, name, customName, password, fullName,"),
        (["IUsersAndGroupsServer.addUser", user("A", enabled="yes")],
         "addUser: field 'enabled': \"yes\" is not a bool (true or false)"),
        (["IUsersAndGroupsServer.addUser", user("A", id="1")], "field 'id': \"1\" is not an int"),
        (["IUsersAndGroupsServer.addUser", user("A", name=3)], "field 'name': 3 is not a text of UserName"),
        (["IUsersAndGroupsServer.addUser", '{"name": "USERNAME_CUSTOM", "password": null}'],
         "argument 'user' of IUsersAndGroupsServer.addUser: field 'password' is required"),
        (["IUsersAndGroupsServer.deleteUsers", '[1, "2"]'],
         "argument 'userIds' of IUsersAndGroupsServer.deleteUsers: element 1: \"2\" is not an int"),
        (["IUsersAndGroupsServer.deleteUsers", "[1, 99999999999]"], "element 1: '99999999999' is not an int"),
        (["IUsersAndGroupsServer.deleteUsers", '{"a": 1}'], "is not a IdList (a JSON array)"),
        # An enumeration inside a record is checked against its texts before anything is sent.
        (["IDomainConfigurator.addDomain", domain(authenticationStrategy="ANONYMOUS")],
         "argument 'domain' of IDomainConfigurator.addDomain: field 'authenticationStrategy': 'ANONYMOUS' is no "
         "value of DomainAuthenticationStrategy"),
        (["ISettings.setSetting", '[{"key": "k", "value": "v"}, {"key": "k"}]'],
         "argument 'items' of ISettings.setSetting: element 1: field 'value' is required"),
        (["IEmailAddressServer.addEmailAddresses", '[{"emailAdddress": "a@b", "userDisplayName": 1}]'],
         "element 0: field 'userDisplayName': 1 is not a string"),
        (["IDomainConfigurator.deleteDomains", "[1]", "extra"], "deleteDomains takes 1 argument, 2 given"),
        # The sibling libraries' values are checked field by field, element by element, as records are.
        (["IUsersAndGroupsServer.createNonce", "x"],
         "argument 'loginId' of IUsersAndGroupsServer.createNonce: 'x' is no JSON (UserLoginId is given as a JSON "
         "object; 'aai describe UserLoginId' shows it)"),
        (["IUsersAndGroupsServer.createNonce", '{"login": "a"}'],
         "createNonce: UserLoginId has no field 'login' (its fields: loginName, sessionId)"),
        (["IUsersAndGroupsServer.createNonce", '{"loginName": "a"}'],
         "argument 'loginId' of IUsersAndGroupsServer.createNonce: field 'sessionId' is required"),
        (["IUsersAndGroupsServer.authenticateUser", '{"loginName": "a", "sessionId": 1}', "pw", '[1, "x"]'],
         "argument 'requiredPrivileges' of IUsersAndGroupsServer.authenticateUser: element 1: \"x\" is not an int"),
        (["IUsersAndGroupsServer.authenticateUser", '{"loginName": "a", "sessionId": 1}', "pw", "1"],
         "authenticateUser: 1 is not a PrivilegeList (a JSON array)"),
        (["IUsersAndGroupsServer.isUserAllowedToAccessJob", logged_in(session_id="7"), "ann"],
         "argument 'user' of IUsersAndGroupsServer.isUserAllowedToAccessJob: field 'id': field 'sessionId': \"7\" "
         "is not an int"),
        (["IUsersAndGroupsServer.isUserAllowedToAccessJob", logged_in(userName="OPERATOR"), "ann"],
         "field 'userName': 'OPERATOR' is no value of UserName ('aai describe UserName' lists them)"),
        (["IUsersAndGroupsServer.requestExternalUser", logged_in(privileges=None)],
         "argument 'user' of IUsersAndGroupsServer.requestExternalUser: field 'privileges' is required"),
        (["IUsersAndGroupsServer.addGroup", group(privileges="[1]")],
         "argument 'group' of IUsersAndGroupsServer.addGroup: field 'privileges': \"[1]\" is not a PrivilegeList "
         "(a JSON array)"),
        (["IUsersAndGroupsServer.addUser", user("A", name="USERNAME_NOBODY")],
         "argument 'user' of IUsersAndGroupsServer.addUser: field 'name': 'USERNAME_NOBODY' is no value of UserName"),
        # A record in its text form: each piece a field by its label, read as the JSON fields are.
        (["IUsersAndGroupsServer.getUserPrincipalName", user_text(full_name="Lee; Ann")],
         "argument 'user' of IUsersAndGroupsServer.getUserPrincipalName: 'Ann' is no field of LocalUser "
         "(label=value; its labels: id, name, custom_name, password, full_name, description, email_address,"),
        (["IUsersAndGroupsServer.getUserPrincipalName", user_text() + "; name=USERNAME_SERVICE"],
         "getUserPrincipalName: field 'name' is given twice"),
        (["IUsersAndGroupsServer.getUserPrincipalName", user_text(fullName="x")],
         "'fullName=x' is no field of LocalUser"),
        (["IUsersAndGroupsServer.getUserPrincipalName", user_text(full_name=None)],
         "argument 'user' of IUsersAndGroupsServer.getUserPrincipalName: field 'fullName' is required"),
        (["IUsersAndGroupsServer.getUserPrincipalName", user_text(enabled="yes")],
         "field 'enabled': 'yes' is not a bool (true or false)"),
        (["IUsersAndGroupsServer.getUserPrincipalName", user_text(name="NOBODY")],
         "field 'name': 'NOBODY' is no value of UserName"),
        (["IUsersAndGroupsServer.getUserPrincipalName", "LocalUser;id=1"],
         "'LocalUser;id=1' is not a LocalUser in its text form ('LocalUser; label=value; ...')"),
        (["IUsersAndGroupsServer.addGroup", "Group; name=GROUPNAME_CUSTOM; description=; privileges=1, 2"],
         "argument 'group' of IUsersAndGroupsServer.addGroup: field 'privileges': '1, 2' is not a PrivilegeList "
         "([a, b, ...])"),
        (["IUsersAndGroupsServer.addGroup", "Group; name=GROUPNAME_CUSTOM; description=; privileges=[1, x]"],
         "field 'privileges': element 1: 'x' is not an int"),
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


@unittest.skipUnless(SERVICE, "the example service is not built")
class Watch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="aai-watch-")
        self.service, self.env = start_service(self.dir)
        self.watchers = []

    def tearDown(self):
        for watcher in self.watchers:
            if watcher.poll() is None:
                watcher.kill()
            watcher.wait(timeout=30)
            watcher.stdout.close()
            watcher.stderr.close()
        self.service.terminate()
        self.service.wait(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)

    def watch(self, *args, env=None):
        """A running 'aai watch', once its sink is registered; what it wrote to stderr till then in early."""
        watcher = subprocess.Popen([CLI, "watch", *args], env=env or self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        self.watchers.append(watcher)
        watcher.early = ""
        while "aai: watching " not in watcher.early:
            line = read_line(watcher.stderr)
            self.assertNotEqual(line, "", f"no word of the sink registered after:\n{watcher.early}")
            watcher.early += line
        return watcher

    def stop(self, watcher, how=signal.SIGINT):
        watcher.send_signal(how)
        out, err = watcher.communicate(timeout=30)
        return watcher.returncode, out, err

    # (watch's options, the user's name, what the notification of the added user holds, in this order);
    # each user logs in by a custom name of its own, the second word of its name in lower case
    SEEN = [
        ([], "Watched Text", ["userChanged(user=LocalUser; id=", "; password=***; full_name=Watched Text; "]),
        # The example service keeps the password to itself: shown, it is empty.
        (["--show-secrets"], "Watched Shown", ["userChanged(user=LocalUser; ", "; password=; full_name=Watched"]),
        (["--json"], "Watched Json",
         ['{"callback":"userChanged","arguments":{"user":{"id":', ',"name":"USERNAME_CUSTOM","customName":"json",'
          '"password":"***","fullName":"Watched Json","description":"","emailAddress":']),
    ]

    def test_each_notification_is_printed_as_it_comes_until_interrupted(self):
        for options, name, parts in self.SEEN:
            with self.subTest(" ".join(options) or "text"):
                watcher = self.watch("IUsersAndGroupsNotifications", *options)
                status, out, err = run("call", "IUsersAndGroupsServer.addUser", user(name, customName=name.split()[1].lower()),
                                       env=self.env)
                self.assertEqual((status, err), (0, ""))
                line = read_line(watcher.stdout)
                position = 0
                for part in parts:
                    found = line.find(part, position)
                    self.assertGreaterEqual(found, 0, f"{part!r} after position {position} in:\n{line}")
                    position = found + len(part)
                status, rest, err = self.stop(watcher)
                self.assertEqual((status, err), (0, ""))
                self.assertNotIn("hunter2", line + rest)

    def test_the_server_interface_names_its_sink_and_sigterm_stops_too(self):
        watcher = self.watch("UsersAndGroupsServer", "--json")
        self.assertEqual(run("call", "IUsersAndGroupsServer.setFlagAndValue", "true", "7", env=self.env)[0], 0)
        self.assertEqual(json.loads(read_line(watcher.stdout)),
                         {"callback": "flagAndValueChanged", "arguments": {"flag": True, "value": 7}})
        self.assertEqual(self.stop(watcher, signal.SIGTERM), (0, "", ""))

    def test_a_stopped_watch_unregisters_the_sink_it_registered(self):
        # The call log (trace level 3) shows each request the watch sends, with the object it passes.
        watcher = self.watch("IUsersAndGroupsNotifications", env=dict(self.env, ZEL_TRACE_LEVEL="3"))
        status, _, err = self.stop(watcher)
        self.assertEqual(status, 0)
        registered = re.findall(r"IUsersAndGroupsServer\.(\w+)\(notifications=(object \d+)\)", watcher.early + err)
        self.assertEqual([method for method, _ in registered], ["registerNotifications", "unregisterNotifications"])
        self.assertEqual(registered[0][1], registered[1][1])

    def test_the_end_of_the_connection_ends_the_watch_with_the_reason(self):
        watcher = self.watch("IUsersAndGroupsServer")
        self.service.terminate()
        self.service.wait(timeout=30)
        out, err = watcher.communicate(timeout=30)
        self.assertEqual((watcher.returncode, out), (1, ""))
        self.assertIn("aai: the connection to AAI ended", err)


if __name__ == "__main__":
    unittest.main()
