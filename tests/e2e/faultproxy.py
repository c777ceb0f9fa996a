#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 in front of the test upstream's TLS port, with
faults of the network: it forwards the (encrypted) bytes both ways and can

    reset a connection     once it carried more than K bytes from the server
                           (an RST, as a peer or a middle box that gives up);
    stall a connection     once it carried more than K bytes from the server:
                           nothing more is forwarded, the socket stays open
                           for stall_seconds, then it is closed;
    act as a CONNECT proxy (HTTPS_PROXY=http://user:pass@127.0.0.1:PORT):
                           the request head is kept in connect_heads.

Faults are armed in three ways: once (the next connection to pass K bytes),
on every connection (cut_after), or at random (seeded) with a mean distance in
server bytes between resets and between stalls, so that a long run sees them
at a steady rate whatever its connection reuse.

    proxy = FaultProxy(up.port)            # or FaultProxy(port, connect=True)
    proxy.reset_once(after=1 << 20)
    k.run(["mirror", "--url", proxy.url(up.url), ...])
    proxy.resets, proxy.stalls, proxy.bytes_from_server
    proxy.close()

Also a program, for the benchmark:
    faultproxy.py UPSTREAM_PORT --reset-every BYTES --stall-every BYTES --stall-seconds S
                  [--reset-grace SECONDS] [--seed N]
prints "port N" and runs until killed; on SIGTERM it prints its counters.
"""

import random
import re
import select
import signal
import socket
import sys
import threading
import time


class FaultProxy:
    def __init__(self, port, connect=False, seed=1, reset_every=None, stall_every=None, stall_seconds=0,
                 reset_grace=0.0):
        self.target = ("127.0.0.1", port)
        self.connect = connect
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.rnd = random.Random(seed)
        self.reset_every = reset_every
        self.stall_every = stall_every
        self.stall_seconds = stall_seconds
        # Seconds between the last forwarded byte and the reset. On a real
        # link the reset trails the data in flight; without a pause the
        # reset also throws away what the peer's kernel holds unread.
        self.reset_grace = reset_grace
        self.cut_after = None     # every connection is reset past this many server bytes
        self.once = None          # ("reset" | "stall", K) for the next connection to pass K bytes
        self.resets = 0
        self.stalls = 0
        self.connections = 0
        self.bytes_from_server = 0
        self.connect_heads = []
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def url(self, up_url):
        """up_url with the upstream's port replaced by the proxy's."""
        return re.sub(r":\d+", ":%d" % self.port, up_url, count=1)

    def reset_once(self, after):
        with self.lock:
            self.once = ("reset", after)

    def stall_once(self, after, seconds):
        with self.lock:
            self.once = ("stall", after)
            self.stall_seconds = seconds

    def close(self):
        self.stopping = True
        try:
            self.listener.close()
        except OSError:
            pass

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._pipe, args=(client,), daemon=True).start()

    def _draw(self, mean):
        if not mean:
            return None
        return int(self.rnd.expovariate(1.0 / mean))

    def _read_connect(self, client):
        """Reads a CONNECT head, answers it and returns True to tunnel."""
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(4096)
            if not data:
                return False
            head += data
        with self.lock:
            self.connect_heads.append(head.decode(errors="replace"))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        return True

    def _pipe(self, client):
        if self.connect and not self._read_connect(client):
            client.close()
            return
        try:
            server = socket.create_connection(self.target)
        except OSError:
            client.close()
            return
        with self.lock:
            next_reset = self._draw(self.reset_every)
            next_stall = self._draw(self.stall_every)
        from_server = 0
        socks = [client, server]
        try:
            while not self.stopping:
                ready, _, _ = select.select(socks, [], [], 30)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    if s is not server:
                        server.sendall(data)
                        continue
                    fault = self._fault(from_server, len(data), next_reset, next_stall)
                    if fault is not None:
                        kind, at = fault
                        client.sendall(data[:max(0, at - from_server)])
                        with self.lock:
                            self.bytes_from_server += max(0, at - from_server)
                        if kind == "reset":
                            with self.lock:
                                self.resets += 1
                            if self.reset_grace:
                                time.sleep(self.reset_grace)
                            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                        else:
                            with self.lock:
                                self.stalls += 1
                            deadline = time.time() + self.stall_seconds
                            while not self.stopping and time.time() < deadline:
                                time.sleep(0.05)
                        return
                    from_server += len(data)
                    with self.lock:
                        self.bytes_from_server += len(data)
                    client.sendall(data)
        except OSError:
            return
        finally:
            client.close()
            server.close()

    def _fault(self, before, n, next_reset, next_stall):
        """The fault (kind, byte offset) that falls inside the next n bytes, if any."""
        after = before + n
        with self.lock:
            if self.once is not None and after > self.once[1]:
                kind, at = self.once
                self.once = None
                return kind, at
            if self.cut_after is not None and after > self.cut_after:
                return "reset", self.cut_after
        if next_reset is not None and after > next_reset and (next_stall is None or next_reset <= next_stall):
            return "reset", next_reset
        if next_stall is not None and after > next_stall:
            return "stall", next_stall
        return None


def main(argv):
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("--reset-every", type=int, default=0)
    ap.add_argument("--stall-every", type=int, default=0)
    ap.add_argument("--stall-seconds", type=float, default=0)
    ap.add_argument("--reset-grace", type=float, default=0)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args(argv[1:])
    p = FaultProxy(a.port, seed=a.seed, reset_every=a.reset_every or None, stall_every=a.stall_every or None,
                   stall_seconds=a.stall_seconds, reset_grace=a.reset_grace)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    print("port %d" % p.port, flush=True)
    done.wait()
    p.close()
    print("connections %d resets %d stalls %d bytes %d" % (p.connections, p.resets, p.stalls, p.bytes_from_server),
          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
