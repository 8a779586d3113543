#!/usr/bin/env python3
"""Four `tarnwick run` processes, node 0 with `--misbehave equivocate`.

The flag is refused off a testnet's data directory. Node 0 signs two blocks
at each height it proposes at; every honest node carries, within two rounds
of the first such height, a punishment of node 0 on its preferred chain whose
evidence names two blocks it holds, both by node 0 at that height; from the
round after that punishment on, no block of the honest chains is node 0's
(its votes are ignored while it is punished). Transactions sent meanwhile are
each on every honest chain exactly once.

Usage: tarnwick_equivocator_test.py PATH_TO_TARNWICK
Every wait is bounded; every process started is stopped and the temporary
directory removed, also when a check fails.
"""
import os
import sys

# The harness is imported from beside this script, leaving no bytecode there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarnwick_harness import check, run, wait_until  # noqa: E402

NODES = 4
ROUND = NODES          # heights per round while every validator proposes
HEIGHT_INTERVAL = 1
GENESIS_DELAY = 15     # the four processes meet before the first height
FORM_WAIT = 60
PUNISH_WAIT = 40
HONEST = range(1, NODES)


def test_refused_off_a_testnet(net):
    marker = os.path.join(net.home(0), "data", "TESTNET")
    with open(marker) as f:
        kept = f.read()
    os.remove(marker)
    try:
        refused = net.tool("run", "--home", net.home(0), "--misbehave", "equivocate")
        check(refused.returncode == 2 and len(refused.stderr.strip().splitlines()) == 1
              and "--misbehave equivocate runs only on a testnet's data directory"
              in refused.stderr,
              "misbehaving off a testnet: %d %r" % (refused.returncode, refused.stderr))
    finally:
        with open(marker, "w") as f:
            f.write(kept)


def punishment_of(net, i, suspect):
    """(punished height, height of the block carrying it) on node i's chain."""
    for block in net.chain(i):
        for punish in block["punishes"] or []:
            if punish["suspectPublicKey"] == suspect:
                return punish, block["header"]["height"]
    return None


def check_evidence(net, i, punish, suspect):
    named = [entry[0] for entry in punish["evidence"]]
    check(len(set(named)) == 2, "node %d: evidence names %r" % (i, named))
    for block_hash in named:
        block = net.block_by_hash(i, block_hash)
        check(block is not None, "node %d does not hold evidence block %s" % (i, block_hash))
        check(block["header"]["proposerPubKey"] == suspect
              and block["header"]["height"] == punish["height"],
              "node %d: evidence block %s is %r" % (i, block_hash, block["header"]))


def scenario(net):
    net.make(HEIGHT_INTERVAL, GENESIS_DELAY)
    test_refused_off_a_testnet(net)
    net.start(0, "--log-stderr", "--misbehave", "equivocate")
    for i in HONEST:
        net.start(i, "--log-stderr")
    wait_until("every node with all its peers", FORM_WAIT,
               lambda: all(net.status(i)["peers"] == NODES - 1 for i in range(NODES)))
    sent = [net.send_transaction(1 + k % (NODES - 1), 0, "equivocator test %d" % k)
            for k in range(6)]

    suspect = net.public_key(0)
    found = {}

    def punished_everywhere():
        for i in HONEST:
            if i not in found:
                got = punishment_of(net, i, suspect)
                if got is None:
                    return False
                found[i] = got
        return True
    wait_until("a punishment of node 0 on every honest chain", PUNISH_WAIT,
               punished_everywhere)

    for i in HONEST:
        punish, carried_at = found[i]
        check(carried_at - punish["height"] <= 2 * ROUND,
              "node %d: height %d punished only at height %d"
              % (i, punish["height"], carried_at))
        check_evidence(net, i, punish, suspect)

    # Node 0's votes are ignored from the round after the punishment:
    # two further rounds of heights without one block of node 0.
    last = max(carried for _, carried in found.values())
    quiet_from = last + ROUND
    wait_until("two rounds past the punishment", PUNISH_WAIT,
               lambda: all(net.status(i)["height"] >= quiet_from + 2 * ROUND
                           for i in HONEST))
    for i in HONEST:
        chain = net.chain(i)
        late = [b["header"]["height"] for b in chain
                if b["header"]["height"] > quiet_from
                and b["header"]["proposerPubKey"] == suspect]
        check(not late, "node %d holds blocks of the punished node at heights %r" % (i, late))
        carried = {}
        for block in chain:
            for transaction in block["transactions"] or []:
                carried[transaction["hash"]] = carried.get(transaction["hash"], 0) + 1
        for h in sent:
            check(carried.get(h) == 1, "node %d carries transaction %s %r times"
                  % (i, h, carried.get(h)))


if __name__ == "__main__":
    sys.exit(run(__doc__, "equivocator", NODES, scenario))
