#!/usr/bin/env python3
"""Four `tarnwick run` processes split 2|2 and healed, through the admin RPC.

Nodes 0 and 1 remove nodes 2 and 3 (and the other way round) with
admin_removePeer: each half keeps its own peer only, for several rounds,
while transactions go to either half. admin_addPeer heals the split; every
node then holds one chain, the same block at every index below the lowest
tip, carrying each transaction exactly once. The admin methods refuse bad
enode URLs with -32602.

Usage: tarnwick_partition_test.py PATH_TO_TARNWICK
Every wait is bounded; every process started is stopped and the temporary
directory removed, also when a check fails.
"""
import os
import sys

# The harness is imported from beside this script, leaving no bytecode there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarnwick_harness import check, result, rpc, run, wait_until  # noqa: E402

NODES = 4
HEIGHT_INTERVAL = 1
GENESIS_DELAY = 8       # block synchronisation brings in a node that starts late
FORM_WAIT = 60
SPLIT_HEIGHTS = 3 * NODES  # heights the halves run apart: three rounds
CONVERGE_WAIT = 40
HALVES = ((0, 1), (2, 3))


def other_half(i):
    return HALVES[1] if i in HALVES[0] else HALVES[0]


def peers_of(net, i):
    return sorted(p["enode"] for p in result(net.rpc_port(i), "peers"))


def test_bad_enodes(net):
    port = net.rpc_port(0)
    for params in ([], ["enode://xyz"], [net.enode(0)[:-1] + "x"], [1]):
        answer = rpc(port, "admin_removePeer", params)
        check(answer.get("error", {}).get("code") == -32602,
              "admin_removePeer %r answered %r" % (params, answer))
    answer = rpc(port, "admin_addPeer", [net.enode(0)])
    check(answer.get("error", {}).get("code") == -32602,
          "admin_addPeer of the node itself answered %r" % answer)


def split(net):
    for i in range(NODES):
        for j in other_half(i):
            check(result(net.rpc_port(i), "admin_removePeer", [net.enode(j)]) is True,
                  "admin_removePeer on node %d" % i)
    expected = {i: [net.enode(j) for j in half if j != i] for half in HALVES for i in half}
    wait_until("each half with its own peer only", FORM_WAIT,
               lambda: all(peers_of(net, i) == expected[i] for i in range(NODES)))


def heal(net):
    for i in range(NODES):
        for j in other_half(i):
            check(result(net.rpc_port(i), "admin_addPeer", [net.enode(j)]) is True,
                  "admin_addPeer on node %d" % i)
    wait_until("every node with all its peers again", FORM_WAIT,
               lambda: all(net.status(i)["peers"] == NODES - 1 for i in range(NODES)))


def converged(net, sent):
    low = min(net.status(i)["index"] for i in range(NODES))
    if low < 3:
        return False
    chains = [[b["header"]["hash"] for b in net.chain(i, low - 1)] for i in range(NODES)]
    if any(chain != chains[0] for chain in chains[1:]):
        return False
    carried = {}
    for block in net.chain(0, low - 1):
        for transaction in block["transactions"] or []:
            carried[transaction["hash"]] = carried.get(transaction["hash"], 0) + 1
    check(all(count == 1 for count in carried.values()),
          "a transaction twice on the common chain: %r" % carried)
    return all(carried.get(h) == 1 for h in sent)


def scenario(net):
    net.make(HEIGHT_INTERVAL, GENESIS_DELAY)
    for i in range(NODES):
        net.start(i, "--log-stderr")
    wait_until("every node with all its peers", FORM_WAIT,
               lambda: all(net.status(i)["peers"] == NODES - 1 for i in range(NODES)))
    test_bad_enodes(net)
    split(net)
    start = max(net.status(i)["height"] for i in range(NODES))
    sent = []
    for k in range(4):
        sent.append(net.send_transaction(HALVES[k % 2][k // 2 % 2], k % NODES,
                                         "partition test %d" % k))
    wait_until("%d heights apart" % SPLIT_HEIGHTS, FORM_WAIT,
               lambda: min(net.status(i)["height"] for i in range(NODES))
               >= start + SPLIT_HEIGHTS)
    # Still apart: nothing reconnected the halves on its own.
    for i in range(NODES):
        check(len(peers_of(net, i)) == 1, "node %d has peers %r while split"
              % (i, peers_of(net, i)))
    heal(net)
    wait_until("one chain carrying every transaction once", CONVERGE_WAIT,
               lambda: converged(net, sent))


if __name__ == "__main__":
    sys.exit(run(__doc__, "partition", NODES, scenario))
