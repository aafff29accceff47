"""Relay process of the qzlink stand-in: passes every connection accepted on an inherited
listening socket on to a port of 127.0.0.1.

Arguments: listening socket descriptor, target port, marker file, the descriptor on which the relay
says it is ready, how many seconds it waits before it sets itself up (0 but in tests of a busy
machine), a process descriptor of the mapping's owner, and the size of the system's buffers of each
onward connection (0: as the system grows them; the listener's, set by the tool, are those of the
connections it accepts). It says it is ready once it takes
connections and passes their bytes on, so that a forward or reverse carries bytes when the command
that made it returns, as the real tool's do.

The relay stops taking connections on SIGTERM (the mapping was removed) or when the marker file is
gone (the test's state directory was deleted). As a port forward that is taken away lets through
what it already took, it still passes on everything its connections took, however slowly the other
side reads, and ends once nothing waits to be passed on and nothing has moved for half a second.
When the mapping's owner (the process that ran the command that made it) ends, the relay ends at
once with every connection and takes its marker along: nothing is left to read or send what it
carried, and nothing would ever remove it.

One thread does all of it, so that what the relay holds and what it moved are always seen
together when it decides to end.
"""

import errno
import fcntl
import json
import os
import selectors
import signal
import socket
import struct
import sys
import termios
import time

# Once the mapping is gone: how long nothing may move or wait before the relay ends.
QUIET = 0.5
# How often the relay looks at its marker file and, once the mapping is gone, at what waits.
TICK = 0.1
CHUNK = 256 * 1024


def held_by_system(sock):
    """Bytes the system holds for the socket: received and not read yet, or sent and not yet taken
    by the other side."""
    total = 0
    for request in (termios.FIONREAD, termios.TIOCOUTQ):
        try:
            total += struct.unpack("i", fcntl.ioctl(sock.fileno(), request, b"\0" * 4))[0]
        except OSError:
            pass
    return total


class Flow:
    """The bytes of one direction of a connection."""

    def __init__(self, source, destination):
        self.source = source
        self.destination = destination
        self.pending = memoryview(b"")  # read from the source, not yet sent on
        self.ended = False  # the source sends no more
        self.closed = False  # and all it sent was passed on


class Connection:
    def __init__(self, incoming, outgoing):
        self.sockets = (incoming, outgoing)
        self.flows = (Flow(incoming, outgoing), Flow(outgoing, incoming))
        self.connected = False  # the onward connection is still being made

    def holds_bytes(self):
        return (not self.connected or any(flow.pending for flow in self.flows) or
                any(held_by_system(sock) for sock in self.sockets))


class Relay:
    def __init__(self, listener, target, marker, owner, buffer):
        self.listener = listener
        self.target = target
        self.buffer = buffer
        self.marker = marker
        self.removed = False
        self.orphaned = False
        self.connections = set()
        self.last_moved = time.monotonic()
        self.selector = selectors.DefaultSelector()
        # The signal wakes the selector at once through this pair: the listener closes promptly.
        self.wake_read, self.wake_write = socket.socketpair()
        for end in (self.wake_read, self.wake_write):
            end.setblocking(False)
        signal.set_wakeup_fd(self.wake_write.fileno(), warn_on_full_buffer=False)
        signal.signal(signal.SIGTERM, self.on_removed)
        self.selector.register(self.wake_read, selectors.EVENT_READ, self.on_wake)
        self.owner = owner
        self.selector.register(owner, selectors.EVENT_READ, self.on_owner_gone)
        listener.setblocking(False)
        self.selector.register(listener, selectors.EVENT_READ, self.accept_waiting)

    def on_removed(self, *_):
        self.removed = True

    def on_owner_gone(self):
        self.orphaned = True
        self.selector.unregister(self.owner)

    def forget_marker(self):
        """Removes the marker, unless it is another relay's by now (one made for the port once this
        one stopped listening)."""
        try:
            with open(self.marker) as stream:
                text = stream.read()
            if not text or json.loads(text).get("pid") == os.getpid():
                os.unlink(self.marker)
        except (OSError, ValueError):
            pass

    def on_wake(self):
        try:
            while self.wake_read.recv(64):
                pass
        except OSError:
            pass

    def accept_waiting(self):
        while True:
            try:
                incoming, _ = self.listener.accept()
            except OSError:
                return  # none waits
            incoming.setblocking(False)
            outgoing = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if self.buffer > 0:
                # Before it connects, so that its window is small from the start.
                outgoing.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.buffer)
                outgoing.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, self.buffer)
            outgoing.setblocking(False)
            result = outgoing.connect_ex(("127.0.0.1", self.target))
            connection = Connection(incoming, outgoing)
            self.connections.add(connection)
            if result == 0:
                connection.connected = True
            elif result != errno.EINPROGRESS:
                self.close(connection)
                continue
            self.watch(connection)

    def service(self, connection):
        try:
            if not connection.connected:
                if connection.sockets[1].getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    raise ConnectionRefusedError()
                connection.connected = True
            for flow in connection.flows:
                self.move(flow)
        except OSError:
            # One side is gone: nothing more can be passed on, as when a forwarded peer resets.
            self.close(connection)
            return
        if all(flow.closed for flow in connection.flows):
            self.close(connection)
        else:
            self.watch(connection)

    def move(self, flow):
        # A few rounds at once: a fast pair of peers need not wait for the selector between chunks.
        for _ in range(4):
            moved_before = self.last_moved
            self.move_once(flow)
            if self.last_moved == moved_before:
                return

    def move_once(self, flow):
        if not flow.pending and not flow.ended:
            try:
                data = flow.source.recv(CHUNK)
            except (BlockingIOError, InterruptedError):
                data = None
            if data:
                flow.pending = memoryview(data)
                self.last_moved = time.monotonic()
            elif data is not None:
                flow.ended = True
        if flow.pending:
            try:
                sent = flow.destination.send(flow.pending)
            except (BlockingIOError, InterruptedError):
                sent = 0
            if sent:
                # A part counts: a slow reader that takes a little at a time is still taking.
                flow.pending = flow.pending[sent:]
                self.last_moved = time.monotonic()
        if flow.ended and not flow.pending and not flow.closed:
            flow.closed = True
            try:
                flow.destination.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def watch(self, connection):
        """Listens for what lets the connection go on: room to send what a flow holds, bytes to read
        where a flow holds none, the onward connection being made."""
        for sock in connection.sockets:
            events = 0
            if not connection.connected:
                events = selectors.EVENT_WRITE if sock is connection.sockets[1] else 0
            else:
                for flow in connection.flows:
                    if flow.source is sock and not flow.pending and not flow.ended:
                        events |= selectors.EVENT_READ
                    if flow.destination is sock and flow.pending:
                        events |= selectors.EVENT_WRITE
            try:
                key = self.selector.get_key(sock)
            except KeyError:
                key = None
            if key is not None and events == 0:
                self.selector.unregister(sock)
            elif key is None and events != 0:
                self.selector.register(sock, events, connection)
            elif key is not None and key.events != events:
                self.selector.modify(sock, events, connection)

    def close(self, connection):
        for sock in connection.sockets:
            try:
                self.selector.unregister(sock)
            except (KeyError, ValueError):
                pass
            sock.close()
        self.connections.discard(connection)

    def stop_listening(self):
        # Connections that reached the listener before the mapping went are taken and passed on.
        self.accept_waiting()
        self.selector.unregister(self.listener)
        self.listener.close()
        self.listener = None

    def finished(self):
        """True once the mapping is gone, nothing waits to be passed on and nothing has moved or
        waited for the quiet time."""
        now = time.monotonic()
        if any(connection.holds_bytes() for connection in self.connections):
            self.last_moved = now
            return False
        return now - self.last_moved >= QUIET

    def run(self):
        next_look = 0.0
        while True:
            for key, _ in self.selector.select(TICK):
                if callable(key.data):
                    key.data()
                elif key.data in self.connections:
                    self.service(key.data)
            if not self.removed and time.monotonic() >= next_look:
                self.removed = not os.path.exists(self.marker)
                next_look = time.monotonic() + TICK
            if self.removed and self.listener is not None:
                self.stop_listening()
            if self.orphaned:
                self.forget_marker()
                break
            if self.removed and self.finished():
                break
        for connection in list(self.connections):
            self.close(connection)


def main():
    listener = socket.socket(fileno=int(sys.argv[1]))
    target = int(sys.argv[2])
    marker = sys.argv[3]
    ready = int(sys.argv[4])
    start_delay = float(sys.argv[5])
    owner = int(sys.argv[6])
    buffer = int(sys.argv[7])
    if start_delay > 0:
        time.sleep(start_delay)
    relay = Relay(listener, target, marker, owner, buffer)
    os.write(ready, b"1")
    os.close(ready)
    relay.run()


if __name__ == "__main__":
    main()
