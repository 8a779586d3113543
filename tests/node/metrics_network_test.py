#!/usr/bin/env python3
"""Two `tarnwick run` processes on loopback, scraped at GET /metrics and read
with the Prometheus client library's own text parser.

Every family must parse, carry its help and type, and name its counters with
the _total suffix. Between two scrapes the test sends transactions, makes
RPC calls it counts itself and provokes errors; the counters must move with
them: blocks stored and transactions committed rise, the RPC request counters
grow by exactly the calls made (by method), the error counters by the errors
provoked (by method and code), and the peers' bytes and messages in and out
rise.

Usage: metrics_network_test.py PATH_TO_TARNWICK
The network helpers (ports checked free, bounded waits, processes stopped and
the temporary directory removed also on failure) are the network test's.
"""
import collections
import http.client
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tarnwick_network_test as net_test  # noqa: E402
from tarnwick_network_test import Failure, check, wait_until  # noqa: E402

from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

NODES = 2
HEIGHT_INTERVAL = 1
# Two nodes meet within a few seconds, also built with sanitizers.
GENESIS_DELAY = 8
FORM_WAIT = 40     # seconds for both nodes to have a peer and a few blocks
COMMIT_WAIT = 30   # seconds for the transactions to reach both chains
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


class Rpc:
    """JSON-RPC calls that count themselves, by node port and method."""

    def __init__(self):
        self.calls = collections.Counter()

    def call(self, port, method, params=None):
        request = {"jsonrpc": "2.0", "id": 1, "method": method}
        if params is not None:
            request["params"] = params
        self.calls[(port, method)] += 1
        status, body = net_test.post(port, json.dumps(request).encode())
        check(status == 200, "%s answered HTTP %d" % (method, status))
        return json.loads(body)

    def result(self, port, method, params=None):
        answer = self.call(port, method, params)
        check("error" not in answer, "%s on port %d: %r" % (method, port, answer.get("error")))
        return answer["result"]

    def methods_called(self, port):
        return {method: n for (p, method), n in self.calls.items() if p == port}


def scrape(port):
    """The node's metrics as {(sample name, sorted labels): value}."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", "/metrics")
        reply = conn.getresponse()
        text = reply.read().decode()
        check(reply.status == 200, "GET /metrics answered HTTP %d" % reply.status)
        check(reply.getheader("Content-Type") == CONTENT_TYPE,
              "GET /metrics Content-Type %r" % reply.getheader("Content-Type"))
    finally:
        conn.close()
    samples = {}
    families = list(text_string_to_metric_families(text))
    check(len(families) > 0, "no metric families in %r" % text[:200])
    for family in families:
        check(family.type in ("counter", "gauge"),
              "family %s has type %r" % (family.name, family.type))
        check(family.documentation, "family %s has no help" % family.name)
        for sample in family.samples:
            if family.type == "counter":
                check(sample.name.endswith("_total"),
                      "counter sample %s without _total" % sample.name)
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples


def value(samples, name, **labels):
    key = (name, tuple(sorted(labels.items())))
    check(key in samples, "no sample %s%r" % (name, labels))
    return samples[key]


def rpc_requests(samples, method):
    return value(samples, "tarnwick_rpc_requests_total", method=method)


def delta(before, after, name, **labels):
    return value(after, name, **labels) - value(before, name, **labels)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    tarnwick = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="tarnwick-metrics-")
    net = net_test.Network(tarnwick, root)
    rpc = Rpc()
    ports = [net.rpc_port(i) for i in range(NODES)]
    try:
        made = net.tool("testnet", "--nodes", str(NODES), "--dir", net.dir, "--base-port",
                        str(net.base), "--height-interval", str(HEIGHT_INTERVAL),
                        "--genesis-delay", str(GENESIS_DELAY))
        check(made.returncode == 0, "testnet: %d %r" % (made.returncode, made.stderr))
        for i in range(NODES):
            net.start(i)

        def formed():
            return all(s["peers"] >= 1 and s["index"] >= 2
                       for s in (rpc.result(p, "status") for p in ports))
        wait_until("both nodes with a peer and index 2", FORM_WAIT, formed)

        before = [scrape(p) for p in ports]
        rpc.calls.clear()

        # One transaction through `tarnwick tx` (one sendTransaction call),
        # one as a raw request to the other node.
        sent = net.tool("tx", "--rpc", "http://127.0.0.1:%d" % ports[0], "--key",
                        os.path.join(net.home(0), "private_key.pem"), "--data", "metrics")
        check(sent.returncode == 0, "tarnwick tx: %d %r" % (sent.returncode, sent.stderr))
        rpc.calls[(ports[0], "sendTransaction")] += 1
        hashes = [sent.stdout.strip()]
        printed = net.tool("tx", "--print", "--key", os.path.join(net.home(1), "private_key.pem"),
                           "--data", "0x0123")
        check(printed.returncode == 0, "tx --print: %r" % printed.stderr)
        transaction = json.loads(printed.stdout)["params"][0]
        hashes.append(rpc.result(ports[1], "sendTransaction", [transaction]))

        # Errors: a method nobody serves, wrong params, a body that is not JSON.
        unknown = rpc.call(ports[0], "noSuchMethod")
        check(unknown.get("error", {}).get("code") == -32601, "noSuchMethod: %r" % unknown)
        bad = rpc.call(ports[0], "getBlockByIndex", ["x"])
        check(bad.get("error", {}).get("code") == -32602, "getBlockByIndex x: %r" % bad)
        status, body = net_test.post(ports[0], b'{"jsonrpc":"2.0","id":1,"method":')
        check(status == 200 and json.loads(body)["error"]["code"] == -32700,
              "a truncated body answered %d %r" % (status, body))

        def committed():
            for p in ports:
                for h in hashes:
                    found = rpc.result(p, "getTransaction", [h])
                    if not found or "blockHash" not in found:
                        return False
            return True
        wait_until("both transactions in both chains", COMMIT_WAIT, committed)

        after = [scrape(p) for p in ports]
        for i, port in enumerate(ports):
            old, new = before[i], after[i]
            check(delta(old, new, "tarnwick_blocks_stored_total") >= 1,
                  "node %d stored no block between the scrapes" % i)
            check(delta(old, new, "tarnwick_transactions_committed_total") >= 2,
                  "node %d committed %d transactions, not both" %
                  (i, delta(old, new, "tarnwick_transactions_committed_total")))
            made_calls = rpc.methods_called(port)
            served = {labels[0][1] for (name, labels) in new
                      if name == "tarnwick_rpc_requests_total"}
            for method in served - {"other"}:
                expected = made_calls.get(method, 0)
                got = delta(old, new, "tarnwick_rpc_requests_total", method=method)
                check(got == expected, "node %d counted %d %s requests, the test made %d" %
                      (i, got, method, expected))
            for direction in ("in", "out"):
                for name in ("tarnwick_peer_bytes_total", "tarnwick_peer_messages_total"):
                    check(delta(old, new, name, direction=direction) > 0,
                          "node %d: %s{direction=%s} did not rise" % (i, name, direction))

        # Node 0 saw the three errors; "other" holds the unknown method and
        # the body that named none.
        old, new = before[0], after[0]
        check(delta(old, new, "tarnwick_rpc_requests_total", method="other") == 2,
              "node 0 other requests: %r" %
              delta(old, new, "tarnwick_rpc_requests_total", method="other"))
        expected_errors = [("other", "-32601"), ("other", "-32700"), ("getBlockByIndex", "-32602")]
        for method, code in expected_errors:
            got = value(new, "tarnwick_rpc_errors_total", method=method, code=code)
            was = old.get(("tarnwick_rpc_errors_total",
                           tuple(sorted({"method": method, "code": code}.items()))), 0)
            check(got - was == 1, "node 0 counted %d errors %s %s" % (got - was, method, code))
        check(not any("noSuchMethod" in str(labels) for (_, labels) in new),
              "an unknown method name became a label")

        for i in range(NODES):
            code = net.stop(i)
            check(code == 0, "node %d exited %d after SIGTERM" % (i, code))
        print("metrics network test passed")
        return 0
    except Failure as e:
        print("FAILED: %s" % e, file=sys.stderr)
        for i in range(NODES):
            path = os.path.join(root, "node%d.stderr" % i)
            if os.path.exists(path):
                tail = net.stderr_of(i).splitlines()[-15:]
                print("--- node %d stderr (last lines)\n%s" % (i, "\n".join(tail)), file=sys.stderr)
        return 1
    finally:
        net.kill_all()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
