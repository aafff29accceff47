"""Relay process of the qzlink stand-in: passes every connection accepted on an inherited
listening socket on to a port of 127.0.0.1.

Arguments: listening socket descriptor, target port, marker file. The relay stops taking
connections on SIGTERM (the mapping was removed) or when the marker file is gone (the test's state
directory was deleted), passes on what its connections still carry, as a port forward that is
taken away lets the bytes it already took through, until they have been quiet for a moment, and
ends.
"""

import os
import signal
import socket
import sys
import threading
import time

# Once the mapping is gone: how long connections may go quiet before the relay ends, and the
# longest it keeps passing bytes on.
QUIET = 0.5
DRAIN_LIMIT = 30.0
last_activity = [time.monotonic()]


def pump(source, destination):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            last_activity[0] = time.monotonic()
            destination.sendall(data)
            last_activity[0] = time.monotonic()
    except OSError:
        pass
    finally:
        try:
            destination.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def main():
    listener = socket.socket(fileno=int(sys.argv[1]))
    target = int(sys.argv[2])
    marker = sys.argv[3]
    stopped = []

    def stop(*_):
        stopped.append(True)
        listener.close()

    signal.signal(signal.SIGTERM, stop)
    listener.settimeout(0.2)
    while os.path.exists(marker) and not stopped:
        try:
            incoming, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        incoming.settimeout(None)
        try:
            outgoing = socket.create_connection(("127.0.0.1", target))
        except OSError:
            incoming.close()
            continue
        for source, destination in ((incoming, outgoing), (outgoing, incoming)):
            threading.Thread(target=pump, args=(source, destination), daemon=True).start()
    listener.close()
    # What the connections took before the mapping went still reaches the other side.
    drain_end = time.monotonic() + DRAIN_LIMIT
    while time.monotonic() < drain_end and time.monotonic() - last_activity[0] < QUIET:
        time.sleep(0.05)
    os._exit(0)


if __name__ == "__main__":
    main()
