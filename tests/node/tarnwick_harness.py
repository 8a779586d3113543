"""A testnet of `tarnwick run` processes on loopback, for whole-program tests.

Ports come from a random base checked free; every wait is bounded; `close()`
kills every process still running. The caller removes the root directory.
"""
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

STOP_WAIT = 30  # seconds for a node to stop after SIGTERM


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(what, seconds, probe):
    """Calls probe until it returns a true value; Failure after `seconds`."""
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        try:
            value = probe()
            if value:
                return value
        except (OSError, http.client.HTTPException, ValueError, KeyError, TypeError) as e:
            last = e
        time.sleep(0.2)
    raise Failure("timed out after %d s waiting for %s (last error: %r)" % (seconds, what, last))


def port_free(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def ephemeral_ports():
    """The range the kernel takes local ports of outgoing connections from."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def pick_base_port(count):
    # Outside the ephemeral range: a port found free there can still be taken
    # by some outgoing connection (the nodes dial each other while they start)
    # before the node meant to listen on it binds it.
    low, high = ephemeral_ports()
    spans = [(10000, low), (high + 1, 65536)]
    spans = [(a, b) for a, b in spans if b - a > count] or [(1024, 65536)]
    for _ in range(200):
        first, end = random.choice(spans)
        base = random.randrange(first, end - count)
        if all(port_free(p) for p in range(base, base + count)):
            return base
    raise Failure("no free range of %d ports found" % count)


def post(port, body, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", "/", body=body, headers={"Content-Type": "application/json"})
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def rpc(port, method, params=None):
    request = {"jsonrpc": "2.0", "id": 1, "method": method}
    if params is not None:
        request["params"] = params
    status, body = post(port, json.dumps(request).encode())
    check(status == 200, "%s answered HTTP %d" % (method, status))
    return json.loads(body)


def result(port, method, params=None):
    answer = rpc(port, method, params)
    check("error" not in answer, "%s on port %d: %r" % (method, port, answer.get("error")))
    return answer["result"]


class Testnet:
    def __init__(self, tarnwick, root, nodes):
        self.tarnwick = tarnwick
        self.root = root
        self.nodes = nodes
        self.dir = os.path.join(root, "net")
        self.base = pick_base_port(2 * nodes)
        self.procs = {}
        self.logs = {}

    def make(self, height_interval, genesis_delay):
        made = self.tool("testnet", "--nodes", str(self.nodes), "--dir", self.dir,
                         "--base-port", str(self.base), "--height-interval",
                         str(height_interval), "--genesis-delay", str(genesis_delay))
        check(made.returncode == 0, "testnet: %d %r" % (made.returncode, made.stderr))

    def rpc_port(self, i):
        return self.base + 2 * i + 1

    def home(self, i):
        return os.path.join(self.dir, "node%d" % i)

    def public_key(self, i):
        with open(os.path.join(self.home(i), "public_key.pem")) as f:
            return "0x" + f.read().strip()

    def enode(self, i):
        return "enode://%s@127.0.0.1:%d" % (self.public_key(i)[2:], self.base + 2 * i)

    def tool(self, *args, timeout=60):
        return subprocess.run([self.tarnwick] + list(args), capture_output=True, text=True,
                              timeout=timeout)

    def start(self, i, *flags):
        log = open(os.path.join(self.root, "node%d.stderr" % i), "ab")
        self.logs[i] = log
        self.procs[i] = subprocess.Popen(
            [self.tarnwick, "run", "--home", self.home(i)] + list(flags),
            stdout=log, stderr=log)

    def stop(self, i):
        proc = self.procs.pop(i)
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=STOP_WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise Failure("node %d did not stop within %d s of SIGTERM" % (i, STOP_WAIT))
        self.logs.pop(i).close()
        return code

    def stop_all(self):
        for i in sorted(self.procs):
            code = self.stop(i)
            check(code == 0, "node %d exited %d after SIGTERM" % (i, code))

    def stderr_of(self, i):
        with open(os.path.join(self.root, "node%d.stderr" % i), errors="replace") as f:
            return f.read()

    def print_tails(self, lines=15):
        for i in range(self.nodes):
            path = os.path.join(self.root, "node%d.stderr" % i)
            if os.path.exists(path):
                tail = self.stderr_of(i).splitlines()[-lines:]
                print("--- node %d stderr (last lines)\n%s" % (i, "\n".join(tail)))

    def close(self):
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.kill()
        for proc in self.procs.values():
            proc.wait()
        self.procs.clear()
        for log in self.logs.values():
            log.close()
        self.logs.clear()

    kill_all = close

    # Chain views through JSON-RPC.

    def status(self, i):
        return result(self.rpc_port(i), "status")

    def chain(self, i, last=None):
        """The preferred chain's blocks of node i, index 1 to `last` (its tip)."""
        if last is None:
            last = self.status(i)["index"]
        blocks = []
        for index in range(1, last + 1):
            block = result(self.rpc_port(i), "getBlockByIndex", [index])
            check(block is not None, "no block %d on node %d" % (index, i))
            blocks.append(block)
        return blocks

    def block_by_hash(self, i, block_hash):
        return result(self.rpc_port(i), "getBlockByHash", [block_hash])

    def send_transaction(self, i, key_node, data):
        sent = self.tool("tx", "--rpc", "http://127.0.0.1:%d" % self.rpc_port(i), "--key",
                         os.path.join(self.home(key_node), "private_key.pem"), "--data", data)
        check(sent.returncode == 0, "tarnwick tx: %d %r" % (sent.returncode, sent.stderr))
        return sent.stdout.strip()


def run(doc, name, nodes, body):
    """The main of a test script: body(net) on a fresh testnet directory of
    `nodes` nodes, then every node stopped with SIGTERM (status 0 expected).
    Returns the exit status; the directory is removed in every case."""
    if len(sys.argv) != 2:
        print(doc, file=sys.stderr)
        return 2
    return run_on_testnet(os.path.abspath(sys.argv[1]), name, nodes, body, "%s test" % name)


def run_on_testnet(tarnwick, name, nodes, body, label):
    """body(net) on a fresh testnet directory of `nodes` nodes, then every
    node stopped with SIGTERM (status 0 expected); prints "LABEL passed" or
    the failure with the nodes' last lines. Returns the exit status; the
    directory is removed in every case."""
    root = tempfile.mkdtemp(prefix="tarnwick-%s-" % name)
    net = Testnet(tarnwick, root, nodes)
    try:
        body(net)
        net.stop_all()
        print("%s passed" % label)
        return 0
    except Failure as e:
        print("FAILED: %s" % e, file=sys.stderr)
        net.print_tails()
        return 1
    finally:
        net.close()
        shutil.rmtree(root, ignore_errors=True)
