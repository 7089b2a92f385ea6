#!/usr/bin/env python3
"""Hostile clients for bench/front.sh, on loopback only.

    attack.py PORT PHASE [options]

Phases (each prints one JSON line with its figures):
  probe     N side requests for /api/status on fresh connections, 20 ms apart:
            latency p50/p99/max in ms, failures.
  hold      keeps IDLE connections that send nothing and SLOW connections that
            send one header byte every 3 s, reconnecting whatever the server
            closes, for SECONDS; counts how often the server closed them and
            how long each lasted.
  flood     CONNS connections each sending LINES short header lines: the
            status each got back.
  readers   N clients asking for PATH and reading 4 KB every 100 ms, for
            SECONDS: bytes read.
"""
import asyncio
import json
import socket
import statistics
import sys
import time

HOST = "127.0.0.1"


async def request_once(port, path, timeout=5.0):
    t0 = time.perf_counter()
    r, w = await asyncio.wait_for(asyncio.open_connection(HOST, port), timeout)
    w.write(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
    await w.drain()
    data = await asyncio.wait_for(r.read(), timeout)
    w.close()
    ok = data.startswith(b"HTTP/1.1 200")
    return (time.perf_counter() - t0) * 1000.0, ok


async def probe(port, n):
    lat, failed = [], 0
    for _ in range(n):
        try:
            ms, ok = await request_once(port, "/api/status")
            lat.append(ms)
            failed += 0 if ok else 1
        except Exception:
            failed += 1
            lat.append(5000.0)
        await asyncio.sleep(0.02)
    lat.sort()
    return {
        "phase": "probe",
        "n": n,
        "p50": round(statistics.median(lat), 2),
        "p99": round(lat[min(len(lat) - 1, int(len(lat) * 0.99))], 2),
        "max": round(lat[-1], 2),
        "failed": failed,
    }


async def holder(port, stop, slow, stats):
    while not stop.is_set():
        try:
            r, w = await asyncio.open_connection(HOST, port)
        except Exception:
            await asyncio.sleep(0.1)
            continue
        t0 = time.perf_counter()
        payload = b"GET /api/status HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"a" * 4000
        i = 0
        closed = False
        while not stop.is_set():
            if slow and i < len(payload):
                try:
                    w.write(payload[i:i + 1])
                    await w.drain()
                except Exception:
                    closed = True
                    break
                i += 1
            try:
                data = await asyncio.wait_for(r.read(1), 3.0 if slow else 1.0)
                if not data:
                    closed = True
                    break
            except asyncio.TimeoutError:
                pass
            except Exception:
                closed = True
                break
        if closed:
            stats["closed"] += 1
            stats["lifetimes"].append(time.perf_counter() - t0)
        w.close()


async def hold(port, idle, slow, seconds):
    stop = asyncio.Event()
    stats = {"closed": 0, "lifetimes": []}
    tasks = [asyncio.create_task(holder(port, stop, False, stats)) for _ in range(idle)]
    tasks += [asyncio.create_task(holder(port, stop, True, stats)) for _ in range(slow)]
    await asyncio.sleep(seconds)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    life = sorted(stats["lifetimes"])
    return {
        "phase": "hold",
        "idle": idle,
        "slow": slow,
        "closedByServer": stats["closed"],
        "longestLife": round(life[-1], 2) if life else None,
    }


async def flooder(port, lines):
    r, w = await asyncio.open_connection(HOST, port)
    w.write(b"GET /api/status HTTP/1.1\r\nHost: bench\r\n")
    chunk = b"X-a: b\r\n" * 1000
    sent = 0
    try:
        while sent < lines:
            w.write(chunk)
            await w.drain()
            sent += 1000
        w.write(b"\r\n")
        await w.drain()
    except Exception:
        pass
    try:
        data = await asyncio.wait_for(r.read(200), 10)
    except Exception:
        data = b""
    w.close()
    return data.split(b"\r\n", 1)[0].decode(errors="replace")


async def flood(port, conns, lines):
    got = await asyncio.gather(*[flooder(port, lines) for _ in range(conns)], return_exceptions=True)
    return {"phase": "flood", "conns": conns, "lines": lines, "answers": sorted({str(g) for g in got})}


def slow_reader(port, path, seconds, out):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect((HOST, port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
    end = time.time() + seconds
    got = 0
    s.settimeout(1)
    while time.time() < end:
        try:
            d = s.recv(4096)
            if not d:
                break
            got += len(d)
        except socket.timeout:
            pass
        time.sleep(0.1)
    s.close()
    out.append(got)


async def readers(port, n, path, seconds):
    out = []
    loop = asyncio.get_running_loop()
    await asyncio.gather(*[loop.run_in_executor(None, slow_reader, port, path, seconds, out) for _ in range(n)])
    return {"phase": "readers", "n": n, "bytesRead": sum(out)}


def main():
    port, phase = int(sys.argv[1]), sys.argv[2]
    args = sys.argv[3:]
    if phase == "probe":
        res = asyncio.run(probe(port, int(args[0])))
    elif phase == "hold":
        res = asyncio.run(hold(port, int(args[0]), int(args[1]), float(args[2])))
    elif phase == "flood":
        res = asyncio.run(flood(port, int(args[0]), int(args[1])))
    elif phase == "readers":
        import concurrent.futures
        loop = asyncio.new_event_loop()
        loop.set_default_executor(concurrent.futures.ThreadPoolExecutor(max_workers=int(args[0])))
        res = loop.run_until_complete(readers(port, int(args[0]), args[1], float(args[2])))
    else:
        sys.exit(__doc__)
    print(json.dumps(res, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
