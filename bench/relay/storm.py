#!/usr/bin/env python3
"""Chat storm against the relay program, and the check of what it left.

  storm.py RELAY_PROGRAM [CLIENTS ...]

For each client count (default 64 250 1200) a fresh relay is started on a
loopback port with its built-in fake upstream, in the development
environment (so calls are billed from the development grant), its rate
limits off, pinned to two cores (RELAY_CPUS, default "0,1"). That many
clients then send whole cloud-user chat calls, each on its own keep-alive
connection, for DURATION seconds (default 20). Afterwards the report gives
the answers by status, calls per second, the acknowledged calls (200 with an
audit hash) against the audit rows and usage debits in the database, the
holds still active, and the relay's threads, descriptors and resident memory
before and after the storm. Loopback only; every run is bounded in time.
Exit status 1 when an acknowledged call has no audit row, a call is debited
twice, or a hold stays active.
"""
import asyncio
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

TOKEN = "storm-bench-vendor-token"
PATH = "/v1/user/chat/completions"
BODY = json.dumps({"messages": [{"role": "user", "content": "storm"}]}).encode()
ANSWER_TIMEOUT = 30.0
SETTLE_SECONDS = 3.0
RSS_GROWTH_LIMIT_MB = 64


def process_figures(pid):
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                figures["threads"] = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                figures["rss_mb"] = round(int(line.split()[1]) / 1024, 1)
            elif line.startswith("RssAnon:"):
                # What the relay allocated; the rest of its resident pages
                # are the database file's, mapped from the page cache.
                figures["rss_anon_mb"] = round(int(line.split()[1]) / 1024, 1)
            elif line.startswith("VmHWM:"):
                figures["peak_rss_mb"] = round(int(line.split()[1]) / 1024, 1)
    figures["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return figures


def launch_relay(program, directory, cpus, env):
    """Starts the relay program on `cpus` in `directory` and gives the process
    and the port it announced."""
    # The server log goes to a file: a pipe nobody reads would block the relay.
    log = open(os.path.join(directory, "server.log"), "w")
    relay = subprocess.Popen(["taskset", "-c", cpus, os.path.abspath(program)], cwd=directory,
                             env=env, stdout=subprocess.PIPE, stderr=log, text=True)
    log.close()
    deadline = time.monotonic() + 30
    line = ""
    while time.monotonic() < deadline:
        line = relay.stdout.readline()
        match = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
        if match:
            return relay, int(match.group(1))
        if relay.poll() is not None:
            break
    relay.kill()
    raise RuntimeError(f"relay did not start: {line!r}")


def start_relay(program, directory, cpus):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": directory,
        "RELAY_ENVIRONMENT": "development",
        "RELAY_FAKE_UPSTREAM": "true",
        "RELAY_HOST": "127.0.0.1",
        "RELAY_PORT": "0",
        "RELAY_DATABASE_PATH": os.path.join(directory, "relay.sqlite3"),
        "RELAY_BOOTSTRAP_VENDOR_TOKEN": TOKEN,
        "RELAY_SECURE_SOURCE_LIMIT_PER_MINUTE": "0",
        "RELAY_ACCOUNT_CHAT_LIMIT_PER_MINUTE": "0",
        "RELAY_DEFAULT_DAILY_TOKEN_BUDGET": "1000000000",
        "RELAY_MODEL_DETECTION_SCHEDULER_ENABLED": "false",
        "RELAY_ENABLE_ACCESS_LOG": "false",
    }
    for key in ("RELAY_MAX_CHAT_CALLS_IN_FLIGHT",):
        if key in os.environ:
            env[key] = os.environ[key]
    return launch_relay(program, directory, cpus, env)


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split(b" ", 2)[1])
    length = 0
    close = False
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"connection" and value.strip().lower() == b"close":
            close = True
    body = await reader.readexactly(length)
    return status, body, close


async def client(port, stop_at, statuses, acknowledged):
    request = (f"POST {PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Authorization: Bearer {TOKEN}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(BODY)}\r\n\r\n").encode() + BODY
    reader = writer = None
    while time.monotonic() < stop_at:
        try:
            if writer is None:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", port), ANSWER_TIMEOUT)
            writer.write(request)
            status, body, close = await asyncio.wait_for(read_answer(reader), ANSWER_TIMEOUT)
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError,
                IndexError):
            statuses["no answer"] = statuses.get("no answer", 0) + 1
            if writer is not None:
                writer.close()
            reader = writer = None
            await asyncio.sleep(0.05)
            continue
        statuses[status] = statuses.get(status, 0) + 1
        if status == 200:
            relay = json.loads(body).get("secure_relay", {})
            if relay.get("audit_event_hash"):
                acknowledged.append(relay["request_id"])
        elif status == 503:
            await asyncio.sleep(0.05)  # as a client honouring Retry-After would, briefly
        if close:
            writer.close()
            reader = writer = None
    if writer is not None:
        writer.close()


async def storm(port, clients, seconds):
    statuses, acknowledged = {}, []
    stop_at = time.monotonic() + seconds
    started = time.monotonic()
    await asyncio.gather(*(client(port, stop_at, statuses, acknowledged) for _ in range(clients)))
    return statuses, acknowledged, time.monotonic() - started


def database_figures(path, acknowledged):
    db = sqlite3.connect(path, timeout=30)
    audit_ids = {row[0] for row in db.execute("SELECT request_id FROM audit_events")}
    debits = {}
    for (request_id,) in db.execute(
            "SELECT request_id FROM credit_ledger WHERE entry_type = 'usage_debit'"):
        debits[request_id] = debits.get(request_id, 0) + 1
    active = db.execute(
        "SELECT COUNT(*) FROM credit_preauthorizations WHERE status = 'active'").fetchone()[0]
    failed = db.execute(
        "SELECT COUNT(*) FROM audit_events WHERE json_extract(event_json, '$.audit_outcome') = "
        "'failed'").fetchone()[0]
    db.close()
    acked = set(acknowledged)
    return {
        "acknowledged": len(acked),
        "audit_rows": len(audit_ids),
        "failed_audit_rows": failed,
        "acknowledged_without_audit": len(acked - audit_ids),
        "debited_calls": len(debits),
        "acknowledged_debited": len(acked & set(debits)),
        "debited_not_acknowledged": len(set(debits) - acked),
        "debited_twice": sum(1 for n in debits.values() if n > 1),
        "active_holds": active,
    }


def run(program, clients, seconds, cpus):
    with tempfile.TemporaryDirectory(prefix="relay-storm-") as directory:
        relay, port = start_relay(program, directory, cpus)
        try:
            before = process_figures(relay.pid)
            statuses, acknowledged, elapsed = asyncio.run(storm(port, clients, seconds))
            time.sleep(SETTLE_SECONDS)
            after = process_figures(relay.pid)
        finally:
            relay.send_signal(signal.SIGTERM)
            try:
                relay.wait(timeout=30)
            except subprocess.TimeoutExpired:
                relay.kill()
                relay.wait()
        checked = database_figures(os.path.join(directory, "relay.sqlite3"), acknowledged)
    answers = sum(statuses.values())
    report = {
        "clients": clients,
        "seconds": round(elapsed, 1),
        "answers": {str(k): v for k, v in sorted(statuses.items(), key=lambda kv: str(kv[0]))},
        "calls_per_second": round(statuses.get(200, 0) / elapsed, 1),
        "answers_per_second": round(answers / elapsed, 1),
        **checked,
        "before": before,
        "after": after,
    }
    print(json.dumps(report), flush=True)
    # A burst may not leave the relay holding what it allocated for the burst.
    return (checked["acknowledged_without_audit"] == 0 and checked["debited_twice"] == 0
            and checked["active_holds"] == 0
            and after["rss_anon_mb"] - before["rss_anon_mb"] <= RSS_GROWTH_LIMIT_MB)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    program = sys.argv[1]
    counts = [int(n) for n in sys.argv[2:]] or [64, 250, 1200]
    seconds = float(os.environ.get("DURATION", "20"))
    cpus = os.environ.get("RELAY_CPUS", "0,1")
    ok = True
    for clients in counts:
        ok = run(program, clients, seconds, cpus) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
