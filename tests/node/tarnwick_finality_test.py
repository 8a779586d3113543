#!/usr/bin/env python3
"""Finality across `tarnwick run` processes (heights of 1 s), one scenario per run:

  partition    8 validators split 4|4 with admin_removePeer: before the split a
               block is final; during it neither half finalises anything new
               (neither has more than two thirds); after the heal finality moves
               on within a bounded number of heights on every node, and every
               block final before or after the split stays on every chain
  equivocator  4 validators, node 0 signing two blocks at each of its heights:
               finality keeps advancing on the honest nodes, which agree on
               every final block
  one-stopped  4 validators, one stopped: finality advances (3 of 4 are more
               than two thirds)
  two-stopped  4 validators, two stopped: it stops (2 of 4 is not more than two
               thirds); both started again: it advances again

Along the way: getTransaction answers "final" and "confirmations",
getBlockByIndex ["final"] is the block status names, and the metrics carry
tarnwick_final_index.

Usage: tarnwick_finality_test.py PATH_TO_TARNWICK SCENARIO
Every wait is bounded; every process started is stopped and the temporary
directory removed, also when a check fails.
"""
import http.client
import os
import sys
import time

# The harness is imported from beside this script, leaving no bytecode there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarnwick_harness import check, result, run, wait_until  # noqa: E402

HEIGHT_INTERVAL = 1
FORM_WAIT = 60


def epoch_length(nodes):
    return 2 * nodes - 1


def quorum(nodes):
    return 2 * nodes // 3 + 1


def final_of(net, i):
    s = net.status(i)
    return s["finalIndex"], s["finalHash"]


def metric(net, i, name):
    conn = http.client.HTTPConnection("127.0.0.1", net.rpc_port(i), timeout=10)
    try:
        conn.request("GET", "/metrics")
        body = conn.getresponse().read().decode()
    finally:
        conn.close()
    for line in body.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    raise KeyError(name)


class FinalLog:
    """Every final block each node named, checked against its chain later."""

    def __init__(self, net, nodes):
        self.net = net
        self.nodes = list(nodes)
        self.seen = {}  # index -> hash, over all nodes

    def note(self):
        for i in self.nodes:
            index, block_hash = final_of(self.net, i)
            known = self.seen.get(index)
            check(known is None or known == block_hash,
                  "two final blocks at index %d: %s and %s (node %d)"
                  % (index, known, block_hash, i))
            self.seen[index] = block_hash

    def highest(self):
        return max(self.seen) if self.seen else 0

    def check_chains(self):
        """Each noted final block is on every node's preferred chain."""
        for i in self.nodes:
            for index, block_hash in sorted(self.seen.items()):
                block = result(self.net.rpc_port(i), "getBlockByIndex", [index, False])
                check(block is not None and block["header"]["hash"] == block_hash,
                      "node %d: final block %d %s left its chain (now %r)"
                      % (i, index, block_hash, block and block["header"]["hash"]))


def wait_final_above(net, nodes, index, seconds, log=None):
    def probe():
        if log is not None:
            log.note()
        return all(final_of(net, i)[0] > index for i in nodes)
    wait_until("a final block above %d on nodes %r" % (index, list(nodes)), seconds, probe)


def start_all(net, flags=None):
    for i in range(net.nodes):
        net.start(i, "--log-stderr", *((flags or {}).get(i, ())))
    wait_until("every node with all its peers", FORM_WAIT,
               lambda: all(net.status(i)["peers"] == net.nodes - 1 for i in range(net.nodes)))


def check_interfaces(net, i, sent):
    """getTransaction, getBlockByIndex "final" and the metric on node i."""
    port = net.rpc_port(i)
    index, block_hash = final_of(net, i)
    final_block = result(port, "getBlockByIndex", ["final", False])
    check(final_block["header"]["hash"] == block_hash and final_block["header"]["index"] == index,
          "getBlockByIndex final on node %d: %r, status says %d %s"
          % (i, final_block["header"], index, block_hash))
    check(metric(net, i, "tarnwick_final_index") >= index, "tarnwick_final_index on node %d" % i)
    tip = net.status(i)["index"]
    for tx_hash in sent:
        answer = result(port, "getTransaction", [tx_hash])
        check(answer is not None and "blockHash" in answer, "node %d lost %s" % (i, tx_hash))
        check(answer["final"] is (answer["index"] <= index),
              "node %d: %s at index %d, final %r, final index %d"
              % (i, tx_hash, answer["index"], answer["final"], index))
        check(1 <= answer["confirmations"] <= tip - answer["index"] + 2,
              "node %d: %s at %d has %d confirmations, tip %d"
              % (i, tx_hash, answer["index"], answer["confirmations"], tip))


def send_and_wait_final(net, nodes, count, label, seconds):
    sent = [net.send_transaction(nodes[k % len(nodes)], nodes[k % len(nodes)],
                                 "%s %d" % (label, k)) for k in range(count)]

    def all_final():
        for tx_hash in sent:
            for i in nodes:
                answer = result(net.rpc_port(i), "getTransaction", [tx_hash])
                if not answer or not answer.get("final"):
                    return False
        return True
    wait_until("transactions final on nodes %r" % list(nodes), seconds, all_final)
    return sent


# --- partition ------------------------------------------------------------

def peers_of(net, i):
    return sorted(p["enode"] for p in result(net.rpc_port(i), "peers"))


def partition(net):
    n = net.nodes
    halves = (tuple(range(0, n // 2)), tuple(range(n // 2, n)))
    E, q = epoch_length(n), quorum(n)
    net.make(HEIGHT_INTERVAL, 6)
    start_all(net)
    log = FinalLog(net, range(n))
    sent = [net.send_transaction(i, i, "before the split %d" % i) for i in (0, n - 1)]
    # The first checkpoint past the genesis block is final once epoch 3 has q
    # distinct proposers: about 2E + q heights.
    wait_final_above(net, range(n), 1, 2 * E + q + 30, log)
    before = log.highest()

    def other(i):
        return halves[1] if i in halves[0] else halves[0]
    for i in range(n):
        for j in other(i):
            check(result(net.rpc_port(i), "admin_removePeer", [net.enode(j)]) is True,
                  "admin_removePeer on node %d" % i)
    wait_until("each half with its own peers only", FORM_WAIT,
               lambda: all(len(peers_of(net, i)) == n // 2 - 1 for i in range(n)))
    split_final = max(final_of(net, i)[0] for i in range(n))
    split_height = max(net.status(i)["height"] for i in range(n))
    # An epoch and a quorum's turns apart: a whole network finalises once an
    # epoch, at its q-th proposer.
    while max(net.status(i)["height"] for i in range(n)) < split_height + E + q:
        log.note()
        for i in range(n):
            check(final_of(net, i)[0] <= split_final,
                  "node %d finalised index %d while split (final was %d at the split)"
                  % (i, final_of(net, i)[0], split_final))
        time.sleep(1)
    for i in range(n):
        check(len(peers_of(net, i)) == n // 2 - 1, "node %d reconnected while split" % i)
    for i in range(n):
        for j in other(i):
            check(result(net.rpc_port(i), "admin_addPeer", [net.enode(j)]) is True,
                  "admin_addPeer on node %d" % i)
    heal_height = max(net.status(i)["height"] for i in range(n))
    # Liveness bound: within 4E heights of the heal (core/Finality.h), plus
    # the time to reconnect.
    wait_final_above(net, range(n), split_final, 4 * E + 20, log)
    after = max(net.status(i)["height"] for i in range(n))
    print("partition: final again %d heights after the heal" % (after - heal_height))
    log.note()
    log.check_chains()
    check(before in log.seen, "the final block before the split is not noted")
    for i in range(n):
        check_interfaces(net, i, sent)


# --- equivocator ----------------------------------------------------------

def equivocator(net):
    n = net.nodes
    E, q = epoch_length(n), quorum(n)
    net.make(HEIGHT_INTERVAL, 15)
    start_all(net, {0: ("--misbehave", "equivocate")})
    honest = list(range(1, n))
    log = FinalLog(net, honest)
    wait_final_above(net, honest, 1, 2 * E + q + 30, log)
    first = log.highest()
    sent = send_and_wait_final(net, honest, 3, "equivocator", 4 * E + 30)
    # Keeps advancing: two more epochs' worth.
    wait_final_above(net, honest, log.highest(), 2 * E + 20, log)
    check(log.highest() > first, "finality did not advance past %d" % first)
    log.check_chains()
    for i in honest:
        check_interfaces(net, i, sent)


# --- stopped --------------------------------------------------------------

def one_stopped(net):
    n = net.nodes
    E, q = epoch_length(n), quorum(n)
    net.make(HEIGHT_INTERVAL, 8)
    start_all(net)
    log = FinalLog(net, range(n))
    # Stopped before the first block past the genesis one is final: three
    # of four are more than two thirds.
    net.stop(3)
    log.nodes = [0, 1, 2]
    wait_final_above(net, log.nodes, 1, 4 * E + q + 30, log)
    sent = send_and_wait_final(net, log.nodes, 2, "three of four", 4 * E + 30)
    log.check_chains()
    for i in log.nodes:
        check_interfaces(net, i, sent)


def two_stopped(net):
    n = net.nodes
    E, q = epoch_length(n), quorum(n)
    net.make(HEIGHT_INTERVAL, 8)
    start_all(net)
    log = FinalLog(net, range(n))
    wait_final_above(net, range(n), 1, 2 * E + q + 30, log)
    sent = [net.send_transaction(0, 0, "two of four %d" % k) for k in range(2)]

    # Two of four stopped: no more than two thirds, nothing new is final over
    # two epochs (a whole network finalises once an epoch).
    net.stop(2)
    net.stop(3)
    log.nodes = [0, 1]
    time.sleep(2)
    stalled = max(final_of(net, i)[0] for i in log.nodes)
    from_height = max(net.status(i)["height"] for i in log.nodes)
    while max(net.status(i)["height"] for i in log.nodes) < from_height + 2 * E:
        log.note()
        for i in log.nodes:
            check(final_of(net, i)[0] <= stalled, "node %d finalised index %d with two of four"
                  % (i, final_of(net, i)[0]))
        time.sleep(1)
    check(all(net.status(i)["index"] > stalled for i in log.nodes),
          "the two left made no blocks")

    # Both back: finality moves on once they propose again.
    net.start(2, "--log-stderr")
    net.start(3, "--log-stderr")
    log.nodes = list(range(n))
    wait_until("every node with all its peers", FORM_WAIT,
               lambda: all(net.status(i)["peers"] == n - 1 for i in range(n)))
    back = max(net.status(i)["height"] for i in range(n))
    wait_final_above(net, range(n), stalled, 90, log)
    print("two-stopped: final again %d heights after both were back"
          % (max(net.status(i)["height"] for i in range(n)) - back))
    log.check_chains()
    for i in range(n):
        check_interfaces(net, i, sent)


SCENARIOS = {"partition": (8, partition), "equivocator": (4, equivocator),
             "one-stopped": (4, one_stopped), "two-stopped": (4, two_stopped)}

if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[2] not in SCENARIOS:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    name = sys.argv.pop(2)
    nodes, body = SCENARIOS[name]
    sys.exit(run(__doc__, "finality-" + name, nodes, body))
