"""Status documents shaped like the gateway's "stats.json", for the page
tests' stand-in server: the same keys in the same order, with values a test
picks. The key lists double as the reference a test can hold the real
gateway's document against.

    doc = snapshot(clients=[client(username="alice")], history=samples(30))

Standard library only; every builder returns fresh dicts.
"""
import time

VERSION = "0.1.29 (960e303aa514)"
PAYOUT_ADDRESS = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"

SNAPSHOT_KEYS = [
    "version", "containerized", "status", "uptime", "uptime_seconds", "work_update_seconds", "stale_window_seconds",
    "hashrate", "shares_accepted", "shares_rejected", "pool_host", "pool_url", "pool_pubkey", "pool_tag",
    "tovik_mode", "tovik", "secondary_tag", "pool_min_diff", "pool_motd", "gateway_fee_bps", "gateway_fee_address",
    "gateway_fee_collected", "node", "orvel_v3", "stratum", "job", "coinbaser", "payout_change", "sia4",
    "diff_preset", "lan_view", "clients", "csrf",
]
NESTED_KEYS = {
    "hashrate": ["interval_seconds", "history"],
    "shares_accepted": ["count", "diff"],
    "shares_rejected": ["count", "diff"],
    "gateway_fee_collected": ["count", "diff"],
    "tovik_mode": ["selected", "confirmed_tag"],
    "tovik": ["mode_selected", "mode_confirmed", "payee", "pool_endpoint"],
    "orvel_v3": ["requested", "connected", "anti_withholding_active", "pooled_mining_only"],
    "stratum": ["listening", "listen_addr", "listen_port", "miner_url", "connections", "subscriptions",
                "hashrate_ths"],
    "diff_preset": ["vardiff_min", "preset"],
    "lan_view": ["enabled", "port", "url", "available", "windows", "os"],
}
NODE_KEYS = [
    "reachable", "synced", "syncing", "blocks", "headers", "blocks_remaining", "verification_progress",
    "sync_percent", "initial_block_download", "chain", "best_block_hash", "difficulty", "network_hashps", "pruned",
    "knots_version", "knots_user_agent", "knots_required", "knots_ok", "knots_tovik", "size_on_disk", "warnings",
]
NODE_DOWN_KEYS = ["reachable", "synced", "error"]
JOB_KEYS = [
    "job_id", "global_index", "created_seconds_ago", "height", "value_btc", "previous_block", "target",
    "witness_commitment", "difficulty", "version", "bits", "curtime", "mintime", "sizelimit", "weightlimit",
    "sigoplimit", "txn_count", "txn_total_size", "txn_total_weight", "txn_total_sigops", "is_orvel_job",
    "coinbaser_outputs",
]
CLIENT_KEYS = [
    "last_accepted_seconds", "vardiff", "accepted_diff", "accepted_count", "rejected_diff", "rejected_count",
    "fee_diff", "fee_count", "hashrate_ths", "subscribed_seconds", "remote", "username", "unpayable", "useragent",
    "subscribed", "sia4",
]
COINBASE_OUTPUT_KEYS = ["value_btc", "address", "remainder"]


def node_up(blocks=120_000, synced=True, network_hashps=4.2e17, difficulty=5.3e13, knots_ok=True, knots_tovik=True):
    headers = blocks if synced else blocks + 5_000
    progress = 1.0 if synced else blocks / headers
    return {
        "reachable": True, "synced": synced, "syncing": not synced,
        "blocks": blocks, "headers": headers, "blocks_remaining": headers - blocks,
        "verification_progress": progress, "sync_percent": progress * 100.0,
        "initial_block_download": not synced, "chain": "main", "best_block_hash": "00" * 32,
        "difficulty": difficulty, "network_hashps": network_hashps, "pruned": False,
        "knots_version": "29.4.3", "knots_user_agent": "/Satoshi:29.4.3(tovik)/" if knots_tovik else "/Satoshi:29.4.3/",
        "knots_required": "29.4.3", "knots_ok": knots_ok, "knots_tovik": knots_tovik,
        "size_on_disk": 9_876_543_210, "warnings": [],
    }


def node_down(error="rpc transport: Couldn't connect to server"):
    return {"reachable": False, "synced": False, "error": error}


def job(height=120_001, is_orvel_job=False):
    return {
        "job_id": "0000000a01d4c0", "global_index": 10, "created_seconds_ago": 12.5, "height": height,
        "value_btc": 3.125, "previous_block": "0000000000000000000a1b2c3d4e5f60718293a4b5c6d7e8f90123456789abcd",
        "target": "00000000000000000004f1a3" + "0" * 40, "witness_commitment": "6a24aa21a9ed" + "ab" * 32,
        "difficulty": 5.3e13, "version": "20000000", "bits": "17034219", "curtime": int(time.time()),
        "mintime": int(time.time()) - 3600, "sizelimit": 4_000_000, "weightlimit": 4_000_000, "sigoplimit": 80_000,
        "txn_count": 1_843, "txn_total_size": 1_204_331, "txn_total_weight": 3_210_552, "txn_total_sigops": 9_120,
        "is_orvel_job": is_orvel_job, "coinbaser_outputs": 0,
    }


def client(remote="127.0.0.1:50001", username=PAYOUT_ADDRESS + ".rig1", useragent="kovan-test-miner/1.0",
           hashrate_ths=1.2, accepted=(512, 8_388_608), rejected=(1, 16_384), last_accepted_seconds=4.2,
           subscribed_seconds=3_725.0, vardiff=16_384, subscribed=True, unpayable=False, sia4=False, fee=(0, 0)):
    return {
        "last_accepted_seconds": last_accepted_seconds, "vardiff": vardiff,
        "accepted_diff": accepted[1], "accepted_count": accepted[0],
        "rejected_diff": rejected[1], "rejected_count": rejected[0],
        "fee_diff": fee[1], "fee_count": fee[0], "hashrate_ths": hashrate_ths,
        "subscribed_seconds": subscribed_seconds, "remote": remote, "username": username, "unpayable": unpayable,
        "useragent": useragent, "subscribed": subscribed, "sia4": sia4,
    }


def samples(count, value=1.5e12, interval=60, end=None, wobble=0.08):
    """`count` hashrate samples one interval apart, the last at `end` (now)."""
    end = int(time.time()) if end is None else end
    out = []
    for i in range(count):
        factor = 1.0 + wobble * (((i * 7919) % 13) / 6.0 - 1.0)
        out.append([end - (count - 1 - i) * interval, float(round(value * factor))])
    return out


def uptime_text(seconds):
    s = int(seconds)
    return f"{s // 86400} days, {(s % 86400) // 3600} hours, {(s % 3600) // 60} minutes, {s % 60} seconds"


def snapshot(clients=(), history=(), node=None, with_job=True, status=None, hashrate_ths=None,
             accepted=(1_024, 16_777_216), rejected=(3, 49_152), uptime_seconds=8_100,
             miner_url="stratum+tcp://192.168.1.5:23334", listen_port=23334, view_only=None, csrf="0123456789abcdef0123456789abcdef", **overrides):
    """A non-pooled gateway with a synced node, a job and the given miners.
    `overrides` replace top-level members in place (their order stays)."""
    node = node_up() if node is None else node
    clients = [dict(c) for c in clients]
    if hashrate_ths is None:
        hashrate_ths = sum(c["hashrate_ths"] or 0.0 for c in clients)
    if status is None:
        status = "Non-Pooled Mode"
    the_job = job() if with_job else None
    doc = {
        "version": VERSION, "containerized": False, "status": status,
        "uptime": uptime_text(uptime_seconds), "uptime_seconds": uptime_seconds,
        "work_update_seconds": 40, "stale_window_seconds": 160,
        "hashrate": {"interval_seconds": 60, "history": [list(p) for p in history]},
        "shares_accepted": {"count": accepted[0], "diff": accepted[1]},
        "shares_rejected": {"count": rejected[0], "diff": rejected[1]},
        "pool_host": None, "pool_url": None, "pool_pubkey": "", "pool_tag": "/kovan/",
        "tovik_mode": {"selected": "pplns", "confirmed_tag": None},
        "tovik": {"mode_selected": "pplns", "mode_confirmed": None, "payee": PAYOUT_ADDRESS,
                  "pool_endpoint": ":28915"},
        "secondary_tag": "home-rig", "pool_min_diff": None, "pool_motd": "",
        "gateway_fee_bps": 0, "gateway_fee_address": None, "gateway_fee_collected": {"count": 0, "diff": 0},
        "node": node,
        "orvel_v3": {"requested": True, "connected": False, "anti_withholding_active": False,
                     "pooled_mining_only": False},
        "stratum": {"listening": True, "listen_addr": "", "listen_port": listen_port, "miner_url": miner_url,
                    "connections": len(clients), "subscriptions": sum(1 for c in clients if c["subscribed"]),
                    "hashrate_ths": hashrate_ths},
        "job": the_job,
        "coinbaser": ([{"value_btc": 3.125, "address": PAYOUT_ADDRESS, "remainder": True}] if with_job else None),
        "payout_change": None, "sia4": False,
        "diff_preset": {"vardiff_min": 16_384, "preset": "high"},
        "lan_view": {"enabled": False, "port": 7153, "url": "http://192.168.1.5:7153", "available": True,
                     "windows": True, "os": "windows"},
        "clients": clients,
        "csrf": csrf,
    }
    for key, value in overrides.items():
        if key not in doc:
            raise KeyError(f"the status document has no member {key!r}")
        doc[key] = value
    if view_only:
        # The network view's document: no token, no payout notice, the flag last.
        doc["csrf"] = None
        del doc["payout_change"]
        doc["view_only"] = True
    return doc


def shape_problems(doc):
    """Differences between `doc`'s keys (and their order) and the status
    document's; an empty list when they agree."""
    problems = []

    def check(where, obj, keys):
        if not isinstance(obj, dict):
            problems.append(f"{where}: not an object")
        elif list(obj) != keys:
            problems.append(f"{where}: keys {list(obj)} instead of {keys}")

    check("top", doc, SNAPSHOT_KEYS)
    for key, keys in NESTED_KEYS.items():
        if isinstance(doc, dict) and key in doc:
            check(key, doc[key], keys)
    node = doc.get("node") if isinstance(doc, dict) else None
    if isinstance(node, dict):
        check("node", node, NODE_KEYS if node.get("reachable") else NODE_DOWN_KEYS)
    if isinstance(doc, dict) and doc.get("job") is not None:
        check("job", doc["job"], JOB_KEYS)
    for i, c in enumerate((doc.get("clients") or []) if isinstance(doc, dict) else []):
        check(f"clients[{i}]", c, CLIENT_KEYS)
    for i, o in enumerate((doc.get("coinbaser") or []) if isinstance(doc, dict) else []):
        check(f"coinbaser[{i}]", o, COINBASE_OUTPUT_KEYS)
    return problems
