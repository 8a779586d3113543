#!/usr/bin/env python3
"""Four `tarnwick run` validators (peer-security tls) and an outsider with a
key of its own (tarnwick_outsider), on loopback.

1. The `peers` RPC of every node lists the other three with their proven IDs,
   and each session's direction at one end is the opposite of the other's.
2. While validator 0 restarts, the outsider claims validator 0's ID at the
   other three: with its own certificate and validator 0's enode URL, and
   with a certificate whose binding names validator 0 but is signed by the
   outsider. No claim is acknowledged; validator 0 gets its three peers back
   and makes its next turn.
3. While validator 3 is down, discovery datagrams from the outsider map
   validator 3's ID to the outsider's own ports; validator 1's dial there
   fails on the proven ID (its log says so), and validator 3, restarted, is
   back at validator 1.
4. While 200 silent connections from 127.0.0.2 press on every validator,
   validator 2 restarts: all four have their three peers again within two
   heights of validator 2 answering its RPC.
At the end every node's chain has grown and all agree on their common part.

Usage: tarnwick_outsider_test.py PATH_TO_TARNWICK PATH_TO_OUTSIDER
Every wait is bounded; every process started is stopped and the temporary
directory removed, also when a check fails.
"""
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tarnwick_harness as harness  # noqa: E402
from tarnwick_harness import check, result, wait_until  # noqa: E402

NODES = 4
HEIGHT_INTERVAL = 2
GENESIS_DELAY = 12
FORM_WAIT = 60
CLAIM_SECONDS = 8
OUTSIDER = None


def key_of(net, i):
    return net.public_key(i)[2:].lower()


def bare(hex_text):
    hex_text = hex_text.lower()
    return hex_text[2:] if hex_text.startswith("0x") else hex_text


def peers(net, i):
    return result(net.rpc_port(i), "peers")


def full_mesh(net):
    for i in range(NODES):
        listed = {bare(p["id"]) for p in peers(net, i)}
        if listed != {key_of(net, j) for j in range(NODES) if j != i}:
            return False
    return True


def outsider(*args):
    return subprocess.Popen([OUTSIDER] + [str(a) for a in args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(proc, seconds):
    out, err = proc.communicate(timeout=seconds)
    check(proc.returncode == 0, "outsider: %d %r" % (proc.returncode, err))
    return out.split()


def start(net, i):
    net.start(i, "--log-stderr")


def tip_height(net, i):
    return net.status(i)["height"]


def test_peers_listing(net):
    for i in range(NODES):
        listed = peers(net, i)
        check(len(listed) == NODES - 1, "node %d lists %r" % (i, listed))
        for p in listed:
            j = [k for k in range(NODES) if key_of(net, k) == bare(p["id"])]
            check(len(j) == 1, "node %d lists an unknown ID %s" % (i, p["id"]))
            back = [q for q in peers(net, j[0]) if bare(q["id"]) == key_of(net, i)]
            check(len(back) == 1 and back[0]["inbound"] != p["inbound"],
                  "session %d-%d: directions %r and %r" % (i, j[0], p, back))


def test_claim_while_the_owner_restarts(net):
    net.stop(0)
    victim = net.enode(0)
    claims = []
    for i in range(1, NODES):
        port = net.base + 2 * i
        claims.append(outsider("claim", port, victim, CLAIM_SECONDS))
        claims.append(outsider("forge", port, key_of(net, 0), CLAIM_SECONDS))
    time.sleep(2)
    start(net, 0)
    for proc in claims:
        words = finish(proc, CLAIM_SECONDS + 30)
        check(words[0] == "acked" and words[1] == "0" and int(words[3]) > 0,
              "outsider claims: %r" % words)
    wait_until("validator 0 with its three peers", 10,
               lambda: {bare(p["id"]) for p in peers(net, 0)}
               == {key_of(net, j) for j in range(1, NODES)})
    for i in range(1, NODES):
        log = net.stderr_of(i)
        check("error: the enode URL names node %s but the certificate proves node" % key_of(net, 0)
              in log, "node %d did not log the claimed enode" % i)
        check("error: peer certificate refused: the node binding is not signed by node %s"
              % key_of(net, 0) in log, "node %d did not log the forged binding" % i)
    since = tip_height(net, 1)
    # Its next turn comes within two rounds of four heights.
    wait_until("a block of validator 0", 2 * NODES * HEIGHT_INTERVAL + 10,
               lambda: any(bare(b["header"]["proposerPubKey"]) == key_of(net, 0)
                           and b["header"]["height"] > since
                           for b in net.chain(1)[-2 * NODES:]))


def test_steered_dial(net):
    net.stop(3)
    steer = outsider("steer", net.base + 2 * 1, key_of(net, 3), 12)
    line = "error: dialled node %s but its certificate proves node" % key_of(net, 3)
    try:
        wait_until("validator 1's dial to the outsider to fail", 20,
                   lambda: line in net.stderr_of(1))
    finally:
        words = finish(steer, 40)
    check(words[0] == "dialled" and int(words[1]) > 0, "steer: %r" % words)
    start(net, 3)
    wait_until("validator 3 back at validator 1", 15,
               lambda: key_of(net, 3) in {bare(p["id"]) for p in peers(net, 1)})


def test_silent_flood_while_a_validator_restarts(net):
    floods = [outsider("silent", net.base + 2 * i, 200, 25) for i in range(NODES)]
    try:
        time.sleep(3)
        net.stop(2)
        time.sleep(1)
        start(net, 2)
        wait_until("validator 2's RPC", 15, lambda: net.status(2) is not None)
        wait_until("every validator with its three peers", 2 * HEIGHT_INTERVAL,
                   lambda: full_mesh(net))
    finally:
        for proc in floods:
            words = finish(proc, 60)
            check(words[0] == "opened" and int(words[1]) >= 200, "flood: %r" % words)


def check_agreement(net, heights_before):
    tips = [net.status(i)["index"] for i in range(NODES)]
    for i in range(NODES):
        check(tip_height(net, i) > heights_before[i], "node %d did not grow" % i)
    common = min(tips) - 1
    hashes = [[b["header"]["hash"] for b in net.chain(i, common)] for i in range(NODES)]
    for i in range(1, NODES):
        check(hashes[i] == hashes[0], "node %d disagrees with node 0" % i)


def body(net):
    net.make(HEIGHT_INTERVAL, GENESIS_DELAY)
    for i in range(NODES):
        start(net, i)
    wait_until("the mesh", FORM_WAIT, lambda: full_mesh(net))
    wait_until("height 2", FORM_WAIT, lambda: all(tip_height(net, i) >= 2 for i in range(NODES)))
    before = [tip_height(net, i) for i in range(NODES)]
    test_peers_listing(net)
    test_claim_while_the_owner_restarts(net)
    test_steered_dial(net)
    test_silent_flood_while_a_validator_restarts(net)
    check_agreement(net, before)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    OUTSIDER = os.path.abspath(sys.argv.pop())
    sys.exit(harness.run(__doc__, "outsider", NODES, body))
