#!/usr/bin/env python3
"""Load clients for run.sh that wrk does not cover.

  clients.py idle PORT N           hold N keep-alive connections (each served
                                   one request first) until stdin closes
  clients.py sse PORT N PIECES GAP open N server-sent event streams at once and
                                   count the events each receives
"""
import asyncio
import sys
import time

REQUEST = b"GET /json HTTP/1.1\r\nHost: bench\r\n\r\n"


async def read_message(reader):
    """Reads one HTTP message with a Content-Length body; gives its head."""
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    await reader.readexactly(length)
    return head


async def read_answer(reader):
    head = await read_message(reader)
    return head.split(b" ", 2)[1] == b"200"


async def idle(port, n):
    conns = []
    for start in range(0, n, 200):
        batch = [asyncio.open_connection("127.0.0.1", port) for _ in range(start, min(n, start + 200))]
        conns += await asyncio.gather(*batch)
    for _, w in conns:
        w.write(REQUEST)
    oks = await asyncio.gather(*(read_answer(r) for r, _ in conns))
    print(f"idle_ready={sum(oks)}", flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    for _, w in conns:
        w.close()


async def one_stream(port, pieces, gap):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"GET /sse?n={pieces}&gap_ms={gap} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    events = 0
    done = False
    data = b""
    while True:
        chunk = await reader.read(65536)
        if not chunk:
            break
        data += chunk
        # A stream shed under load (503) is answered whole on a connection
        # that stays open: it counts as incomplete instead of waiting on.
        if events == 0 and data.startswith(b"HTTP/") and not data.startswith(b"HTTP/1.1 200"):
            break
        events += chunk.count(b"data: {")
        if b"data: [DONE]" in data:
            done = True
        if data.endswith(b"0\r\n\r\n"):
            break
        data = data[-16:]
    writer.close()
    return events, done


async def sse(port, n, pieces, gap):
    started = time.monotonic()
    results = await asyncio.gather(*(one_stream(port, pieces, gap) for _ in range(n)))
    elapsed = time.monotonic() - started
    complete = sum(1 for events, done in results if events == pieces and done)
    counts = [events for events, _ in results]
    print(f"sse_streams_complete={complete}/{n} events_min={min(counts)} events_max={max(counts)} "
          f"elapsed_s={elapsed:.2f}", flush=True)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "idle":
        asyncio.run(idle(port, int(sys.argv[3])))
    elif mode == "sse":
        asyncio.run(sse(port, int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])))
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
