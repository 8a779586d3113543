#!/usr/bin/env python3
"""Four `tarnwick run` processes on loopback: transactions answered with their
hash survive the end of the processes that answered them, one way per run
(the scenario argument):

  sigterm_all     20 transactions sent to nodes 0-2, then every node stopped
                  with SIGTERM and started again
  kill_accepting  node 0 cut off from its peers (admin_removePeer), so that
                  only it holds what it accepts; 10 transactions sent to it,
                  then it is killed with SIGKILL right after the last answer
                  and started again (with its peers)
  kill_all        20 transactions sent to nodes 0-2, then every node killed
                  with SIGKILL at once and started again

After the restart every hash is in a block of every node's preferred chain,
exactly once, and the nodes that answered report what they pooled again
(log line and metric).

Usage: tarnwick_journal_test.py PATH_TO_TARNWICK SCENARIO
Every wait is bounded; every process started is stopped and the temporary
directory removed, also when a check fails.
"""
import http.client
import os
import re
import signal
import sys

from tarnwick_harness import check, result, run_on_testnet, wait_until

NODES = 4
# Heights long enough that the last transactions sent are still pooled when
# the nodes end.
HEIGHT_INTERVAL = 2
GENESIS_DELAY = 4
START_WAIT = 40      # seconds for the network's first blocks
INCLUDE_WAIT = 60    # seconds for every transaction to be in every chain
SCENARIOS = ("sigterm_all", "kill_accepting", "kill_all")


def start_all(net):
    for i in range(NODES):
        net.start(i, "--log-stderr")


def wait_formed(net):
    wait_until("blocks on every node", START_WAIT,
               lambda: all(net.status(i)["index"] >= 2 for i in range(NODES)))


def send(net, count, targets):
    hashes = []
    for n in range(count):
        i = targets[n % len(targets)]
        h = net.send_transaction(i, i, "journal-%d" % n)
        check(re.fullmatch(r"0x[0-9a-f]{64}", h) is not None, "no hash answered: %r" % h)
        hashes.append(h)
    return hashes


def kill(net, i):
    proc = net.procs.pop(i)
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=10)
    net.logs.pop(i).close()


def included_once_everywhere(net, hashes):
    """Every hash in a block of every node's preferred chain, and no block of
    those chains carries one of them twice."""
    def everywhere():
        for i in range(NODES):
            for h in hashes:
                found = result(net.rpc_port(i), "getTransaction", [h])
                if found is None or found.get("pending") or "blockHash" not in found:
                    return False
        return True
    wait_until("every transaction in every chain", INCLUDE_WAIT, everywhere)
    wanted = set(hashes)
    for i in range(NODES):
        tip = net.status(i)["index"]
        seen = {}
        for index in range(1, tip + 1):
            block = result(net.rpc_port(i), "getBlockByIndex", [index, False])
            check(block is not None, "no block %d on node %d" % (index, i))
            for h in block.get("transactions") or []:
                if h in wanted:
                    seen[h] = seen.get(h, 0) + 1
        twice = [h for h, n in seen.items() if n != 1]
        check(not twice, "node %d carries %r more than once" % (i, twice))
        check(set(seen) == wanted, "node %d lacks %r" % (i, wanted - set(seen)))


def metric(net, i, name):
    conn = http.client.HTTPConnection("127.0.0.1", net.rpc_port(i), timeout=10)
    try:
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
    finally:
        conn.close()
    m = re.search(r"^%s (\S+)$" % re.escape(name), text, re.M)
    check(m is not None, "node %d serves no %s" % (i, name))
    return float(m.group(1))


def reloaded(net, i):
    """What node i's log says it pooled again from its journal at its last
    start."""
    found = re.findall(r"Transaction journal: reloaded (\d+), dropped (\d+) \(in the chain "
                       r"already or failing their checks\)", net.stderr_of(i))
    check(len(found) == 2, "node %d logged %d journal reloads, not 2" % (i, len(found)))
    return int(found[-1][0]), int(found[-1][1])


def body(net, scenario):
    net.make(HEIGHT_INTERVAL, GENESIS_DELAY)
    start_all(net)
    wait_formed(net)
    if scenario == "kill_accepting":
        accepting = [0]
        for j in range(1, NODES):
            check(result(net.rpc_port(0), "admin_removePeer", [net.enode(j)]) is True,
                  "node 0 did not remove node %d" % j)
        wait_until("node 0 without peers", START_WAIT, lambda: net.status(0)["peers"] == 0)
        hashes = send(net, 10, accepting)
        kill(net, 0)
        net.start(0, "--log-stderr")
    else:
        accepting = [0, 1, 2]
        hashes = send(net, 20, accepting)
        if scenario == "sigterm_all":
            net.stop_all()
        else:
            for i in range(NODES):
                net.procs[i].send_signal(signal.SIGKILL)
            for i in range(NODES):
                kill(net, i)
        start_all(net)
    wait_until("RPC after the restart", START_WAIT,
               lambda: all(net.status(i) is not None for i in range(NODES)))
    included_once_everywhere(net, hashes)
    # Each restarted node that answered logged and counted its reload: what
    # a block already carried was dropped, the rest pooled again.
    total = 0
    for i in accepting:
        pooled, dropped = reloaded(net, i)
        check(metric(net, i, "tarnwick_journal_reloaded_total") == pooled,
              "node %d: the metric differs from the log line" % i)
        check(metric(net, i, "tarnwick_journal_dropped_total") == dropped,
              "node %d: the dropped metric differs from the log line" % i)
        total += pooled + dropped
    check(total <= len(hashes), "more reloaded than sent: %d" % total)


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in SCENARIOS:
        print(__doc__, file=sys.stderr)
        return 2
    scenario = sys.argv[2]
    return run_on_testnet(os.path.abspath(sys.argv[1]), "journal", NODES,
                          lambda net: body(net, scenario), "journal %s test" % scenario)

if __name__ == "__main__":
    sys.exit(main())
