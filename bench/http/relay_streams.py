#!/usr/bin/env python3
"""Concurrent long streams through the relay program, and what they cost it.

  relay_streams.py RELAY_PROGRAM STREAMS [STREAMS ...]

For each count a fresh relay is started on a loopback port (development
environment, rate limits off, pinned to RELAY_CPUS, default "0,1") with its
upstream pointed at a slow upstream served here: each chat stream sends one
text piece every GAP_MS (default 300) for SECONDS (default 30), then its
usage and [DONE]. That many clients open cloud-user streams, spread over
RAMP seconds (default 5), and read them to the end. The report gives the
streams complete (every piece, the stop event with its audit hash, and
[DONE]), shed (503) and otherwise broken, the audit rows and usage debits
in the database against the complete streams, and the relay's threads,
descriptors, resident memory at the start and its peak. Loopback only;
every run is bounded in time. Run it pinned away from the relay
(relay_streams.sh does).
"""
import asyncio
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay"))
from clients import read_message  # noqa: E402
from storm import launch_relay, process_figures  # noqa: E402

TOKEN = "streams-bench-vendor-token"
PATH = "/v1/user/chat/completions"
BODY = json.dumps({"messages": [{"role": "user", "content": "stream"}], "max_tokens": 256,
                   "stream": True}).encode()
PIECE = "piece "


# ---- the slow upstream -------------------------------------------------------

async def upstream_stream(reader, writer, pieces, gap):
    try:
        await read_message(reader)
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")

        def chunk(data):
            writer.write(b"%x\r\n%s\r\n" % (len(data), data))

        event = ("data: " + json.dumps({"choices": [{"delta": {"content": PIECE}}]}) +
                 "\n\n").encode()
        for _ in range(pieces):
            chunk(event)
            await writer.drain()
            await asyncio.sleep(gap)
        usage = {"choices": [], "usage": {"prompt_tokens": 3, "completion_tokens": pieces,
                                          "total_tokens": 3 + pieces}}
        chunk(("data: " + json.dumps(usage) + "\n\n").encode())
        chunk(b"data: [DONE]\n\n")
        writer.write(b"0\r\n\r\n")
        await writer.drain()
    except (OSError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


# ---- the clients -------------------------------------------------------------

async def one_client(port, delay, pieces, deadline, results):
    await asyncio.sleep(delay)
    request = (f"POST {PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Authorization: Bearer {TOKEN}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(BODY)}\r\nConnection: close\r\n\r\n").encode() + BODY
    writer = None
    outcome = "broken"
    texts = 0
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(request)
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), deadline - time.monotonic())
        status = int(head.split(b" ", 2)[1])
        if status == 503:
            outcome = "shed"
        elif status == 200:
            data = b""
            while True:
                block = await asyncio.wait_for(reader.read(65536), deadline - time.monotonic())
                if not block:
                    break
                data += block
            stop_hash = None
            done = False
            for line in data.split(b"\n"):
                if not line.startswith(b"data: "):
                    continue
                payload = line[6:].strip()
                if payload == b"[DONE]":
                    done = True
                    continue
                try:
                    event = json.loads(payload)
                except ValueError:
                    continue  # a chunk's size line cut into a data line
                choice = (event.get("choices") or [{}])[0]
                if choice.get("delta", {}).get("content"):
                    texts += choice["delta"]["content"].count(PIECE.strip())
                if choice.get("finish_reason") == "stop":
                    stop_hash = event.get("secure_relay", {}).get("audit_event_hash")
            if done and stop_hash and texts == pieces:
                outcome = "complete"
                results["acknowledged"].append(stop_hash)
        else:
            outcome = f"status {status}"
            results.setdefault("sample", (head + await reader.read(2048)).decode(errors="replace"))
    except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError, IndexError):
        pass
    finally:
        if writer is not None:
            writer.close()
    results[outcome] = results.get(outcome, 0) + 1


async def measure(program, streams, seconds, gap_ms, ramp, cpus, directory):
    pieces = max(1, int(seconds * 1000 / gap_ms))
    upstream = await asyncio.start_server(
        lambda r, w: upstream_stream(r, w, pieces, gap_ms / 1000), "127.0.0.1", 0,
        backlog=4096)
    upstream_port = upstream.sockets[0].getsockname()[1]
    # The relay's own key serves no model without a price and no account
    # without credit: a first start on the built-in fake gives both.
    relay, port = start_relay(program, directory, cpus, None)
    try:
        await grant_credit(port)
    finally:
        stop_relay(relay)
    relay, port = start_relay(program, directory, cpus, upstream_port)
    try:
        before = process_figures(relay.pid)
        results = {"acknowledged": []}
        started = time.monotonic()
        deadline = started + ramp + seconds + 60
        await asyncio.gather(*(one_client(port, ramp * i / streams, pieces, deadline, results)
                               for i in range(streams)))
        elapsed = time.monotonic() - started
        await asyncio.sleep(2)
        after = process_figures(relay.pid)
    finally:
        stop_relay(relay)
        upstream.close()
    return results, elapsed, before, after


def stop_relay(relay):
    relay.send_signal(signal.SIGTERM)
    try:
        relay.wait(timeout=30)
    except subprocess.TimeoutExpired:
        relay.kill()
        relay.wait()


async def grant_credit(port):
    """One whole call on the built-in fake upstream, which prices the
    catalogue and grants the development credit the streams are billed from."""
    body = json.dumps({"messages": [{"role": "user", "content": "grant"}]}).encode()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write((f"POST {PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  f"Authorization: Bearer {TOKEN}\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body)
    answer = await reader.read()
    writer.close()
    if not answer.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"the granting call failed: {answer[:300]!r}")


def start_relay(program, directory, cpus, upstream_port):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": directory,
        "RELAY_ENVIRONMENT": "development",
        "RELAY_FAKE_UPSTREAM": "true" if upstream_port is None else "false",
        "RELAY_UPSTREAM_BASE_URL": f"http://127.0.0.1:{upstream_port or 9}/v1",
        "RELAY_UPSTREAM_API_KEY": "sk-streams-bench",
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
    return launch_relay(program, directory, cpus, env)


def database_figures(path, acknowledged):
    db = sqlite3.connect(path, timeout=30)
    hashes = {row[0] for row in db.execute("SELECT event_hash FROM audit_events")}
    rows = db.execute("SELECT COUNT(*) FROM audit_events").fetchone()[0]
    failed = db.execute(
        "SELECT COUNT(*) FROM audit_events WHERE json_extract(event_json, '$.audit_outcome') = "
        "'failed'").fetchone()[0]
    debits = db.execute(
        "SELECT COUNT(*) FROM credit_ledger WHERE entry_type = 'usage_debit'").fetchone()[0]
    active = db.execute(
        "SELECT COUNT(*) FROM credit_preauthorizations WHERE status = 'active'").fetchone()[0]
    db.close()
    # The granting call's row and debit are not the streams'.
    return {"audit_rows": rows - 1, "failed_audit_rows": failed, "usage_debits": debits - 1,
            "complete_without_audit": len(set(acknowledged) - hashes), "active_holds": active}


def run(program, streams, seconds, gap_ms, ramp, cpus):
    with tempfile.TemporaryDirectory(prefix="relay-streams-") as directory:
        results, elapsed, before, after = asyncio.run(
            measure(program, streams, seconds, gap_ms, ramp, cpus, directory))
        checked = database_figures(os.path.join(directory, "relay.sqlite3"),
                                   results["acknowledged"])
    acknowledged = results.pop("acknowledged")
    sample = results.pop("sample", None)
    report = {
        "streams": streams,
        "stream_seconds": seconds,
        "gap_ms": gap_ms,
        "ramp_seconds": ramp,
        "elapsed_seconds": round(elapsed, 1),
        "complete": results.get("complete", 0),
        "shed": results.get("shed", 0),
        "other": {k: v for k, v in results.items() if k not in ("complete", "shed")},
        "other_sample": sample,
        **checked,
        "relay_before": before,
        "relay_after": after,
    }
    print(json.dumps(report), flush=True)
    return (len(acknowledged) == streams and checked["complete_without_audit"] == 0
            and checked["active_holds"] == 0)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    program = sys.argv[1]
    seconds = float(os.environ.get("SECONDS_PER_STREAM", "30"))
    gap_ms = float(os.environ.get("GAP_MS", "300"))
    ramp = float(os.environ.get("RAMP", "5"))
    cpus = os.environ.get("RELAY_CPUS", "0,1")
    ok = True
    for streams in (int(n) for n in sys.argv[2:]):
        ok = run(program, streams, seconds, gap_ms, ramp, cpus) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
