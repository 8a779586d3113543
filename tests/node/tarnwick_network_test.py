#!/usr/bin/env python3
"""Four `tarnwick run` processes on loopback, driven as a user drives them.

testnet files, a network that forms and grows, transactions sent through
`tarnwick tx` and as raw JSON-RPC, the same block at every index on every
node, error answers to bad RPC input, and a node that stops on SIGTERM with
status 0 and resumes from its ledger when started again.

Usage: network_test.py PATH_TO_TARNWICK
Every wait is bounded; every process started is stopped and the temporary
directory removed, also when a check fails.
"""
import json
import os
import re
import shutil
import socket
import sys
import tempfile

# The harness is imported from beside this script, leaving no bytecode there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarnwick_harness import (Failure, Testnet, check, pick_base_port, post,  # noqa: E402
                              result, wait_until)

NODES = 4
HEIGHT_INTERVAL = 1
# The nodes must have met before the first height: a node that starts after
# the chain has moved on has no way yet to fetch the blocks it missed. This
# covers starting four processes of a sanitizer build on a busy machine.
GENESIS_DELAY = 25
FORM_WAIT = 90        # seconds for the network to form and grow
COMMIT_WAIT = 60      # seconds for a transaction to reach every node's chain
MAX_BODY = 1024 * 1024
STATUS_LINE = re.compile(r"^index \d+ height \d+ peers \d+ pending \d+ tx/s \d+\.\d$")


class Network(Testnet):
    """The four-node testnet of this test (also driven by the sync test)."""

    def __init__(self, tarnwick, root):
        super().__init__(tarnwick, root, NODES)


def report_failure(net, error):
    """The failure and the last lines of every node's standard error."""
    print("FAILED: %s" % error, file=sys.stderr)
    for i in range(NODES):
        path = os.path.join(net.root, "node%d.stderr" % i)
        if os.path.exists(path):
            tail = net.stderr_of(i).splitlines()[-15:]
            print("--- node %d stderr (last lines)\n%s" % (i, "\n".join(tail)), file=sys.stderr)


def one_line(text):
    return len(text.strip().splitlines()) == 1


def test_usage_errors(net):
    again = net.tool("testnet", "--nodes", str(NODES), "--dir", net.dir)
    check(again.returncode == 2, "a second testnet exited %d" % again.returncode)
    check(one_line(again.stderr) and "--force" in again.stderr,
          "refusal to overwrite: %r" % again.stderr)
    bad_port = net.tool("run", "--home", net.home(0), "--listen-port", "70000")
    check(bad_port.returncode == 2 and one_line(bad_port.stderr)
          and "listen-port must lie in 0..65535, not 70000" in bad_port.stderr,
          "bad port: %d %r" % (bad_port.returncode, bad_port.stderr))
    unknown = net.tool("tx", "--colour", "red")
    check(unknown.returncode == 2 and one_line(unknown.stderr),
          "unknown flag: %d %r" % (unknown.returncode, unknown.stderr))
    helped = net.tool("load", "--help")
    check(helped.returncode == 0 and "--rate" in helped.stdout, "load --help: %r" % helped.stdout)


def wait_formed(net, min_index):
    # A peer is enough: blocks reach a node through whichever peers it has.
    def formed():
        for i in range(NODES):
            s = result(net.rpc_port(i), "status")
            if s["peers"] < 1 or s["index"] < min_index:
                return False
        return True
    wait_until("every node with a peer and index %d" % min_index, FORM_WAIT, formed)


def send_transactions(net):
    hashes = []
    sent = net.tool("tx", "--rpc", "http://127.0.0.1:%d" % net.rpc_port(0), "--key",
                    os.path.join(net.home(0), "private_key.pem"), "--data", "first by tx")
    check(sent.returncode == 0, "tarnwick tx: %d %r" % (sent.returncode, sent.stderr))
    check(re.fullmatch(r"0x[0-9a-f]{64}\n", sent.stdout), "tx printed %r" % sent.stdout)
    hashes.append(sent.stdout.strip())

    printed = net.tool("tx", "--print", "--key", os.path.join(net.home(1), "private_key.pem"),
                       "--data", "0x0123456789abcdef")
    check(printed.returncode == 0, "tx --print: %r" % printed.stderr)
    body = printed.stdout.strip().encode()
    request = json.loads(body)
    check(request["method"] == "sendTransaction"
          and request["params"][0]["data"] == "0" * 112 + "0123456789abcdef",
          "printed request %r" % request)
    status, answer = post(net.rpc_port(2), body)
    check(status == 200, "raw sendTransaction: HTTP %d" % status)
    answer = json.loads(answer)
    check(answer.get("result") == request["params"][0]["hash"],
          "raw sendTransaction answered %r" % answer)
    hashes.append(answer["result"])


    down = pick_base_port(1)
    refused = net.tool("tx", "--rpc", "http://127.0.0.1:%d" % down, "--key",
                       os.path.join(net.home(0), "private_key.pem"), "--data", "nobody listens")
    check(refused.returncode == 1 and one_line(refused.stderr),
          "tx to a closed port: %d %r" % (refused.returncode, refused.stderr))
    return hashes, body


def check_replay_refused(net, body):
    """A transaction already in the chain is refused with a node's own code."""
    for i in range(NODES):
        status, again = post(net.rpc_port(i), body)
        again = json.loads(again)
        check(status == 200 and "error" in again and again["error"]["code"] <= -32000,
              "node %d answered a replayed transaction with %r" % (i, again))


def wait_committed(net, hashes):
    def everywhere():
        blocks = set()
        for i in range(NODES):
            for h in hashes:
                found = result(net.rpc_port(i), "getTransaction", [h])
                if not found or "blockHash" not in found:
                    return False
                blocks.add((h, found["blockHash"]))
        return len(blocks) == len(hashes)
    wait_until("both transactions in the same block on every node", COMMIT_WAIT, everywhere)


def block_hashes(port, last):
    hashes = []
    for index in range(1, last + 1):
        block = result(port, "getBlockByIndex", [index])
        check(block is not None, "no block %d on port %d" % (index, port))
        hashes.append(block["header"]["hash"])
    return hashes


def check_converged(net):
    def converged():
        low = min(result(net.rpc_port(i), "status")["index"] for i in range(NODES))
        first = block_hashes(net.rpc_port(0), low - 1)
        return all(block_hashes(net.rpc_port(i), low - 1) == first for i in range(1, NODES))
    wait_until("the same block at every index below the lowest tip", COMMIT_WAIT, converged)


def raw_exchange(port, head, body):
    """Sends a request whose body may be refused before it is all written."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        try:
            s.sendall(head + body)
        except (BrokenPipeError, ConnectionResetError):
            pass
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
            if b"\r\n\r\n" in data:
                break
        return data
    finally:
        s.close()


def test_bad_rpc_input(net):
    port = net.rpc_port(0)
    cases = [
        (b'{"jsonrpc":"2.0","id":1,"method":', -32700),
        (b'{"jsonrpc":"2.0","id":1,"method":"noSuchMethod"}', -32601),
        (b'{"jsonrpc":"2.0","id":1,"method":"getBlockByIndex","params":["x"]}', -32602),
        (b'{"jsonrpc":"2.0","id":1,"method":"getTransaction","params":[]}', -32602),
    ]
    for body, code in cases:
        status, answer = post(port, body)
        answer = json.loads(answer)
        check(status == 200 and answer.get("error", {}).get("code") == code,
              "%r answered %d %r, expected code %d" % (body, status, answer, code))

    request = b'{"jsonrpc":"2.0","id":1,"method":"status"}'
    at_limit = request + b" " * (MAX_BODY - len(request))
    status, answer = post(port, at_limit)
    check(status == 200 and "result" in json.loads(answer),
          "a body of exactly 1 MiB answered %d" % status)

    past = at_limit + b" "
    head = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(past))
    reply = raw_exchange(port, head, past)
    check(reply.startswith(b"HTTP/1.1 413"), "a body past 1 MiB answered %r" % reply[:40])
    # The node still answers afterwards.
    result(port, "status")


def test_restart(net):
    i = NODES - 1
    before = result(net.rpc_port(i), "status")["index"]
    kept = block_hashes(net.rpc_port(i), before)
    code = net.stop(i)
    check(code == 0, "node %d exited %d after SIGTERM" % (i, code))
    net.start(i)
    after = wait_until("node %d answering again" % i, FORM_WAIT,
                       lambda: result(net.rpc_port(i), "status"))
    check(after["index"] >= before,
          "node %d restarted at index %d, below %d" % (i, after["index"], before))
    check(block_hashes(net.rpc_port(i), before) == kept,
          "node %d lost blocks of its ledger on restart" % i)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    tarnwick = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="tarnwick-network-")
    net = Network(tarnwick, root)
    try:
        made = net.tool("testnet", "--nodes", str(NODES), "--dir", net.dir, "--base-port",
                        str(net.base), "--height-interval", str(HEIGHT_INTERVAL),
                        "--genesis-delay", str(GENESIS_DELAY))
        check(made.returncode == 0, "testnet: %d %r" % (made.returncode, made.stderr))
        test_usage_errors(net)
        for i in range(NODES):
            net.start(i)
        wait_formed(net, 3)
        hashes, raw = send_transactions(net)
        wait_committed(net, hashes)
        check_replay_refused(net, raw)
        check_converged(net)
        test_bad_rpc_input(net)
        test_restart(net)
        for i in range(NODES):
            code = net.stop(i)
            check(code == 0, "node %d exited %d after SIGTERM" % (i, code))
        lines = [l for l in net.stderr_of(0).splitlines() if l.startswith("index ")]
        check(lines and all(STATUS_LINE.match(l) for l in lines),
              "status lines of node 0: %r" % lines[:3])
        print("network test passed")
        return 0
    except Failure as e:
        report_failure(net, e)
        return 1
    finally:
        net.kill_all()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
