#!/usr/bin/env python3
"""Four `tarnwick run` validators with 1-second heights (peer-security plain:
what is tried here is consensus and sync, not the sessions), and one outsider
per validator (`tarnwick_stranger`, keys of its own, TCP from 127.0.0.2)
doing one thing per run (the scenario argument):

  votes    32 votes a second, sealed by 32 fresh keys with the lowest
           numbers there are
  claims   32 sessions under fresh node IDs, each claiming index 10^9 and
           never sending a block
  blocks   a child of every relayed block, one height up, sealed by the
           outsider's key, sent as a new block and served to sync requests

While it runs, transactions are sent. Each run checks that the network made
a block at >= 95 % of the heights of the attack (blocks per height is
printed), that no outsider key is ever among any node's proposers or a
block's proposer or voters, that the four chains agree, and that every
transaction accepted is on every chain exactly once.

Usage: tarnwick_strangers_test.py PATH_TO_TARNWICK PATH_TO_STRANGER SCENARIO
Every wait is bounded; every process started is stopped and the temporary
directory removed, also when a check fails.
"""
import http.client
import json
import os
import subprocess
import sys
import time

# The harness is imported from beside this script, leaving no bytecode there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarnwick_harness import (Failure, check, pick_base_port,  # noqa: E402
                              run_on_testnet, wait_until)

NODES = 4
HEIGHT_INTERVAL = 1
GENESIS_DELAY = 8      # the four processes meet before the first height
FORM_WAIT = 40
# Votes count five rounds (20 heights of four validators) after the round
# they are carried in: the votes attack runs past that.
ATTACK_SECONDS = {"votes": 36, "claims": 20, "blocks": 20}
MIN_BLOCKS_PER_HEIGHT = 0.95
OUTSIDER_ADDRESS = "127.0.0.2"
TRANSACTIONS = 6


def clock_height(genesis_time):
    """The height of the clock now, as every node's clock reads it (the
    genesis block has height 1 at its own timestamp)."""
    return int((time.time() - genesis_time) // HEIGHT_INTERVAL) + 1


def metric(net, i, name, labels):
    conn = http.client.HTTPConnection("127.0.0.1", net.rpc_port(i), timeout=10)
    try:
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
    finally:
        conn.close()
    wanted = name + "{" + ",".join('%s="%s"' % kv for kv in labels) + "}"
    for line in text.splitlines():
        if line.startswith(wanted + " "):
            return float(line.split()[-1])
    raise Failure("node %d serves no %s" % (i, wanted))


def scenario(net, outsider, kind):
    net.make(HEIGHT_INTERVAL, GENESIS_DELAY)
    for i in range(NODES):
        net.start(i, "--log-stderr", "--peer-security", "plain")
    wait_until("every node with all its peers", FORM_WAIT,
               lambda: all(net.status(i)["peers"] == NODES - 1 for i in range(NODES)))
    wait_until("a first block", FORM_WAIT, lambda: net.status(0)["index"] >= 2)
    validators = {net.public_key(i) for i in range(NODES)}
    for i in range(NODES):
        s = net.status(i)
        check(s["validators"] == NODES and s["isValidator"],
              "node %d: validators %r, isValidator %r" % (i, s["validators"], s["isValidator"]))

    announce = pick_base_port(1)
    procs = []
    outsider_keys = set()
    try:
        for i in range(NODES):
            procs.append(subprocess.Popen(
                [outsider, kind, "--port", str(net.base + 2 * i), "--bind", OUTSIDER_ADDRESS,
                 "--announce-port", str(announce), "--seconds", str(ATTACK_SECONDS[kind]),
                 "--keys", "32", "--ids", "32"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        genesis_time = net.chain(0, 1)[0]["header"]["timestamp"]
        start = clock_height(genesis_time)
        sent = [net.send_transaction(k % NODES, k % NODES, "outsider %s %d" % (kind, k))
                for k in range(TRANSACTIONS)]
        reports = []
        for proc in procs:
            out, err = proc.communicate(timeout=ATTACK_SECONDS[kind] + 30)
            check(proc.returncode == 0, "outsider exited %d: %r" % (proc.returncode, err))
            lines = out.strip().splitlines()
            outsider_keys.update(json.loads(lines[0])["keys"])
            reports.append(json.loads(lines[-1]))
        end = clock_height(genesis_time)
        end_index = net.status(0)["index"]
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    check(all(r["sessions"] >= 1 for r in reports), "an outsider never connected: %r" % reports)
    check(not (outsider_keys & validators), "an outsider key is a validator's")

    # Blocks per height over the attack, on node 0's preferred chain.
    chain = net.chain(0)
    heights = [b["header"]["height"] for b in chain if start < b["header"]["height"] <= end]
    span = end - start
    check(span >= ATTACK_SECONDS[kind] // 2, "only %d heights passed during the attack" % span)
    rate = len(heights) / span
    print("%s: %d blocks in %d heights during the attack: %.3f blocks per height"
          % (kind, len(heights), span, rate))
    check(rate >= MIN_BLOCKS_PER_HEIGHT, "%.3f blocks per height under the %s attack"
          % (rate, kind))

    # Nothing of the outsiders anywhere: proposers, block proposers, votes.
    wait_until("every node past the attack's last height", FORM_WAIT,
               lambda: all(net.status(i)["index"] >= end_index + 2 for i in range(NODES)))
    chains = [net.chain(i, end_index) for i in range(NODES)]
    for i in range(NODES):
        check(not (set(net.status(i)["proposers"]) & outsider_keys),
              "node %d counts an outsider among its proposers" % i)
        for block in chains[i]:
            check(block["header"]["proposerPubKey"] in validators | {chains[i][0]["header"]
                                                                      ["proposerPubKey"]},
                  "node %d holds block %d of key %s" % (i, block["header"]["index"],
                                                          block["header"]["proposerPubKey"]))
            for vote in block["votes"] or []:
                check(vote["publicKey"] in validators,
                      "node %d: block %d carries a vote of %s" % (i, block["header"]["index"],
                                                                 vote["publicKey"]))
        check([b["header"]["hash"] for b in chains[i]] == [b["header"]["hash"] for b in chains[0]],
              "node %d's chain differs from node 0's below index %d" % (i, end_index))
        carried = {}
        for block in net.chain(i):
            for transaction in block["transactions"] or []:
                carried[transaction["hash"]] = carried.get(transaction["hash"], 0) + 1
        for h in sent:
            check(carried.get(h) == 1, "node %d carries transaction %s %r times"
                  % (i, h, carried.get(h)))

    refused = sum(metric(net, i, "tarnwick_votes_refused_total", [("reason", "NotValidator")])
                  for i in range(NODES))
    foreign = sum(metric(net, i, "tarnwick_blocks_refused_total", [("result", "NotValidator")])
                  for i in range(NODES))
    print("%s: votes refused %d, blocks of non-validators refused %d" % (kind, refused, foreign))
    if kind == "votes":
        check(refused >= 32, "only %d outsider votes refused" % refused)
    if kind == "blocks":
        check(foreign >= 1, "no block of the outsider refused")
    if kind == "claims":
        for i in range(NODES):
            check("its address is not fetched from" in net.stderr_of(i),
                  "node %d never dropped a claim it could not back" % i)


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in ("votes", "claims", "blocks"):
        print(__doc__, file=sys.stderr)
        return 2
    tarnwick = os.path.abspath(sys.argv[1])
    outsider = os.path.abspath(sys.argv[2])
    kind = sys.argv[3]
    return run_on_testnet(tarnwick, "strangers", NODES,
                          lambda net: scenario(net, outsider, kind), "strangers test %s" % kind)

if __name__ == "__main__":
    sys.exit(main())
