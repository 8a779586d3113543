#!/usr/bin/env python3
"""Four `tarnwick run` processes on loopback with 1-second heights, and one
way of falling behind per run (the scenario argument):

  late_joiner   node 3 starts once the others have made 15 blocks; it catches
                up, steps in, votes and proposes in its turns
  kill_restart  node 3 is killed with SIGKILL and started again, three times;
                each time it catches up, its ledger is whole (every block of
                its index list resolves by hash and links to its parent) and
                holds every block the others made meanwhile
  sigstop       node 3 is frozen with SIGSTOP for 8 heights, then continued;
                it catches up
  full_stop     every node is stopped for several heights and started again;
                blocks come again within two rounds

Usage: tarnwick_sync_test.py PATH_TO_TARNWICK SCENARIO
Every wait is bounded; every process started is stopped and the temporary
directory removed, also when a check fails.
"""
import os
import shutil
import signal
import sys
import tempfile
import time

from tarnwick_network_test import (NODES, Failure, Network, block_hashes, check, report_failure,
                                   result, wait_until)

HEIGHT_INTERVAL = 1
GENESIS_DELAY = 4
CATCH_UP_WAIT = 40   # seconds for a node to fetch what it missed and step in
START_WAIT = 30      # seconds for the network's first blocks


def status(net, i):
    return result(net.rpc_port(i), "status")


def index_of(net, i):
    return status(net, i)["index"]


def wait_index(net, i, at_least, seconds=START_WAIT):
    wait_until("node %d at index %d" % (i, at_least), seconds,
               lambda: index_of(net, i) >= at_least)


def wait_caught_up(net, i, others):
    """Node i in step, at or above the others' index when the wait began."""
    target = max(index_of(net, j) for j in others)

    def caught_up():
        s = status(net, i)
        return s["syncStatus"] == "InStep" and s["index"] >= target
    wait_until("node %d in step at index %d" % (i, target), CATCH_UP_WAIT, caught_up)


def check_ledger_whole(net, i):
    """Every index up to the tip holds a block that resolves by its hash and
    whose parent is the block one index below."""
    port = net.rpc_port(i)
    tip = index_of(net, i)
    parent = None
    for index in range(1, tip + 1):
        block = result(port, "getBlockByIndex", [index])
        check(block is not None, "node %d has no block at index %d" % (i, index))
        h = block["header"]["hash"]
        again = result(port, "getBlockByHash", [h])
        check(again is not None and again["header"]["hash"] == h,
              "node %d: block %s at index %d does not resolve by hash" % (i, h, index))
        if parent is not None:
            check(block["header"]["parentHash"] == parent,
                  "node %d: block at index %d does not link to index %d" % (i, index, index - 1))
        parent = h


def check_holds(net, i, j, upto):
    """Node i holds node j's chain up to index `upto`."""
    theirs = block_hashes(net.rpc_port(j), upto)
    ours = block_hashes(net.rpc_port(i), upto)
    check(ours == theirs, "node %d differs from node %d below index %d" % (i, j, upto))


def late_joiner(net):
    for i in range(3):
        net.start(i)
    wait_index(net, 0, 16)
    joined_at = index_of(net, 0)
    net.start(3)
    wait_caught_up(net, 3, [0, 1, 2])
    check_holds(net, 3, 0, joined_at)
    key = status(net, 3)["publicKey"]

    def proposed_and_voted():
        tip = index_of(net, 0)
        proposed = voted = False
        for index in range(joined_at + 1, tip + 1):
            block = result(net.rpc_port(0), "getBlockByIndex", [index])
            proposed = proposed or block["header"]["proposerPubKey"] == key
            voted = voted or any(v["publicKey"] == key for v in block["votes"] or [])
        return proposed and voted
    wait_until("a block proposed by node 3 and a vote of node 3 in the chain", CATCH_UP_WAIT,
               proposed_and_voted)


def kill_restart(net):
    for i in range(NODES):
        net.start(i)
    wait_index(net, 0, 5)
    for _ in range(3):
        net.procs[3].send_signal(signal.SIGKILL)
        net.procs[3].wait()
        net.logs.pop(3).close()
        net.procs.pop(3)
        at_kill = index_of(net, 0)
        wait_index(net, 0, at_kill + 2, 20)
        net.start(3)
        wait_caught_up(net, 3, [0, 1, 2])
        check_ledger_whole(net, 3)
        check_holds(net, 3, 0, index_of(net, 0) - 1)


def sigstop(net):
    for i in range(NODES):
        net.start(i)
    wait_index(net, 0, 5)
    net.procs[3].send_signal(signal.SIGSTOP)
    try:
        time.sleep(8 * HEIGHT_INTERVAL)
    finally:
        net.procs[3].send_signal(signal.SIGCONT)
    wait_caught_up(net, 3, [0, 1, 2])
    check_holds(net, 3, 0, index_of(net, 0) - 1)


def full_stop(net):
    for i in range(NODES):
        net.start(i)
    wait_index(net, 0, 5)
    for i in range(NODES):
        code = net.stop(i)
        check(code == 0, "node %d exited %d after SIGTERM" % (i, code))
    time.sleep(5 * HEIGHT_INTERVAL)
    for i in range(NODES):
        net.start(i)
    # Answering again, every node back at its ledger and behind the clock.
    wait_until("every node answering", START_WAIT,
               lambda: all(status(net, i) for i in range(NODES)))
    before = max(index_of(net, i) for i in range(NODES))
    started = time.monotonic()
    wait_until("new blocks after the full stop", START_WAIT,
               lambda: all(index_of(net, i) >= before + 2 for i in range(NODES)))
    # Two rounds of four heights, with room for the nodes to meet again.
    took = time.monotonic() - started
    check(took < 2 * NODES * HEIGHT_INTERVAL + 10,
          "blocks came again only after %.1f s" % took)


SCENARIOS = {
    "late_joiner": late_joiner,
    "kill_restart": kill_restart,
    "sigstop": sigstop,
    "full_stop": full_stop,
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in SCENARIOS:
        print(__doc__, file=sys.stderr)
        return 2
    tarnwick = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="tarnwick-sync-")
    net = Network(tarnwick, root)
    try:
        made = net.tool("testnet", "--nodes", str(NODES), "--dir", net.dir, "--base-port",
                        str(net.base), "--height-interval", str(HEIGHT_INTERVAL),
                        "--genesis-delay", str(GENESIS_DELAY))
        check(made.returncode == 0, "testnet: %d %r" % (made.returncode, made.stderr))
        SCENARIOS[sys.argv[2]](net)
        print("sync test %s passed" % sys.argv[2])
        return 0
    except Failure as e:
        report_failure(net, e)
        return 1
    finally:
        for proc in net.procs.values():
            if proc.poll() is None:
                proc.send_signal(signal.SIGCONT)
        net.kill_all()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
