"""'aai objects' against the example service: what it holds for each connection, in text and JSON,
found where a client finds it or by --socket; and what it says when there is nobody to ask.

AAI_CLI names the binary, AAI_EXAMPLE_SERVICE the example service (CTest sets both; without the
service those tests are skipped)."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from cli_test import CLI, SERVICE, read_line, run, start_service


@unittest.skipUnless(SERVICE, "the example service is not built")
class Objects(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="aai-objects-")
        self.service, self.env = start_service(self.dir)
        self.path = os.path.join(self.dir, "AAI.sock")
        self.watcher = None

    def tearDown(self):
        if self.watcher is not None:
            if self.watcher.poll() is None:
                self.watcher.kill()
            self.watcher.communicate(timeout=30)
        self.service.terminate()
        self.service.wait(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)

    def watch(self):
        """A client that keeps a connection: 'aai watch', once its sink is registered."""
        self.watcher = subprocess.Popen([CLI, "watch", "IUsersAndGroupsNotifications"], env=self.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        early = ""
        while "aai: watching " not in early:
            line = read_line(self.watcher.stderr)
            self.assertNotEqual(line, "", f"no word of the sink registered after:\n{early}")
            early += line
        return self.watcher

    def test_an_idle_service_has_no_connections(self):
        self.assertEqual(run("objects", env=self.env), (0, f"0 connections of the service on {self.path}\n", ""))

    # The watcher's connection: the service holds the root and the server the watcher reached for it,
    # and a proxy of the watcher's sink.
    def test_a_client_is_a_connection_with_its_peer_and_objects(self):
        watcher = self.watch()
        status, out, err = run("objects", "--json", env=self.env)
        self.assertEqual((status, err), (0, ""))
        table = json.loads(out)
        self.assertEqual(len(table), 1, out)
        c = table[0]
        self.assertEqual((c["transport"], c["socket"], c["role"], c["serverName"]),
                         ("socket", self.path, "server", "AAI"))
        self.assertEqual(c["peer"], {"pid": watcher.pid, "uid": os.getuid(), "gid": os.getgid()})
        self.assertEqual(c["callsInFlight"], {"out": 0, "in": 0})
        self.assertGreater(c["bytes"]["sent"], 0)
        self.assertGreater(c["bytes"]["received"], 0)
        self.assertEqual(c["stubs"], {"AAService": 1, "UsersAndGroupsServer": 1})
        [(proxy, count)] = c["proxies"].items()
        self.assertTrue(proxy.endswith("UsersAndGroupsNotificationsProxy"), proxy)
        self.assertEqual(count, 1)

        # The same in text, the service named by its socket alone.
        env = {k: v for k, v in os.environ.items() if k != "ZEL_IPC_DIR"}
        status, out, err = run("objects", "--socket", self.path, env=env)
        self.assertEqual((status, err), (0, ""))
        for part in [f"1 connection of the service on {self.path}\n",
                     f"connection 1: socket {self.path}, serving 'AAI' to the peer\n",
                     f"  peer     pid {watcher.pid}, uid {os.getuid()}",
                     "  calls    0 out, 0 in\n",
                     "  stubs    AAService 1, UsersAndGroupsServer 1\n",
                     "UsersAndGroupsNotificationsProxy 1\n"]:
            self.assertIn(part, out)

        # Once the watcher is gone, so is its connection.
        watcher.send_signal(signal.SIGINT)
        watcher.communicate(timeout=30)
        deadline = time.monotonic() + 10
        while run("objects", env=self.env)[1] != f"0 connections of the service on {self.path}\n":
            self.assertLess(time.monotonic(), deadline, "the watcher's connection is still listed")
            time.sleep(0.05)


class NobodyToAsk(unittest.TestCase):
    def test_no_service_on_the_socket_is_an_error_naming_it(self):
        directory = tempfile.mkdtemp(prefix="aai-objects-")
        try:
            path = os.path.join(directory, "AAI.sock")
            for args in (["objects", "--socket", path], ["objects"]):
                with self.subTest(" ".join(args)):
                    status, out, err = run(*args, env=dict(os.environ, ZEL_IPC_DIR=directory))
                    self.assertEqual((status, out), (1, ""))
                    self.assertIn(f"aai: cannot connect to {path}: ", err)
        finally:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
