"""Replies of the maker's pool site for the dashboard's pool figures, shaped
as the page reads them ("/api/pool/qen/summary", "/miner/<address>",
"/notice.json"), with values a test picks.

    site.summary = summary(blocks=[block(120_000, found_unix=now - 600)])
    site.miners[PAYOUT_ADDRESS] = miner(block_history=[history_entry(120_000)])

Standard library only; every builder returns fresh dicts.
"""
import time

POOL_HOST = "pool1.orvel.invalid:28915"
# The commit of status_fixture.VERSION, "0.1.29 (960e303aa514)".
CURRENT_COMMIT = "960e303aa514c0ffee0000000000000000000000"
OTHER_COMMIT = "1234abcd9999000000000000000000000000abcd"


def block(height, found_unix=None, kind="pplns", effort=80.0, orphaned=False):
    return {"height": height, "kind": kind, "found_unix": int(time.time()) - 600 if found_unix is None else found_unix,
            "orphaned": orphaned, "pool_effort_pct": effort}


def summary(blocks=(), last_found=None, latest_commit=CURRENT_COMMIT, blocks_total=None, hashing=7, idle=2,
            version_counts=(5, 2, 0, 0), solo_available=True, **pool_overrides):
    blocks = [dict(b) for b in blocks]
    if last_found is None:
        last_found = max((b["found_unix"] for b in blocks), default=int(time.time()) - 3600)
    latest, outdated, stock, unknown = version_counts
    pool = {
        "last_block_found_unix": last_found, "last_pplns_block_found_unix": last_found,
        "hashrate": 3.0e15, "hashrate_pplns": 2.5e15, "est_seconds_to_pplns_block": 86_400,
        "round_effort_pct": 42.0, "recent_effort": {"effort_pct": 97.0, "n": 12},
        "share_of_network_pct": 0.61, "blocks_24h": 3, "blocks_total": len(blocks) if blocks_total is None else blocks_total,
    }
    pool.update(pool_overrides)
    return {
        "pool": pool,
        "node": {"avg_block_seconds": 600, "network_hashrate": 4.2e17},
        "blocks": blocks,
        "orvel": {"latest_gateway_commit": latest_commit, "available": True, "hashrate_hs": 2.5e15,
                  "gateways": {"hashing": hashing, "idle": idle, "version_summary": {
                      "latest": {"count": latest}, "outdated": {"count": outdated}, "stock": {"count": stock},
                      "unknown": {"count": unknown}}}},
        "orvel_solo": {"available": solo_available, "hashrate_hs": 4.0e14, "miners_connected": 3},
    }


def history_entry(height, found_unix=None, mode="pplns", amount_sats=12_500_000, status="spendable"):
    return {"height": height, "found_unix": int(time.time()) - 3600 if found_unix is None else found_unix,
            "mode": mode, "amount_sats": amount_sats, "status": status}


def maturity(height, amount_coins=0.125, conf=40, needed=100):
    return {"height": height, "amount_coins": amount_coins, "conf": conf, "needed": needed,
            "spendable_at_height": height + needed}


def miner(known=True, block_history=(), maturing=(), **overrides):
    rec = {
        "known": known, "total_paid_coins": 1.5, "pending_coins": 0.25, "blocks_earned_from": 14,
        "owed_coins": 0.0375, "maturity": [dict(m) for m in maturing], "pplns_payout_now_sats": 2_340_000,
        "pplns_payout_now_stale": False, "share_of_pool_pct": 1.87, "hashrate_1h": 1.4e12, "hashrate_10m": 1.5e12,
        "hashrate_6h": 1.3e12, "hashrate_24h": 1.2e12, "blocks_solved": 1,
        "solo": {"payout_if_found_now_sats": 309_375_000, "blocks_solved": 0, "last_solve": None,
                 "best_share_round_pct": 0.42, "best_share_all_time_pct": 3.1, "hashrate_1h": 1.4e12,
                 "hashrate_10m": 1.5e12, "hashrate_6h": 1.3e12, "hashrate_24h": 1.2e12, "round_effort_pct": 12.0,
                 "round_seconds": 3600},
        "block_history": [dict(h) for h in block_history],
    }
    rec.update(overrides)
    return rec


def notice(title="Planned maintenance", text="The pool restarts at 14:00 UTC.", level="amber", until=None,
           active=True):
    return {"active": active, "title": title, "text": text, "level": level,
            "until": int(time.time()) + 3600 if until is None else until}
