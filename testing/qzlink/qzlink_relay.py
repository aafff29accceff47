"""Relay process of the qzlink stand-in: passes every connection accepted on an inherited
listening socket on to a port of 127.0.0.1.

Arguments: listening socket descriptor, target port, marker file. The relay ends when the marker
file is gone (the mapping was removed, or the test's state directory was deleted) or on SIGTERM.
"""

import os
import signal
import socket
import sys
import threading


def pump(source, destination):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            destination.sendall(data)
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
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    listener.settimeout(0.2)
    while os.path.exists(marker):
        try:
            incoming, _ = listener.accept()
        except socket.timeout:
            continue
        incoming.settimeout(None)
        try:
            outgoing = socket.create_connection(("127.0.0.1", target))
        except OSError:
            incoming.close()
            continue
        for source, destination in ((incoming, outgoing), (outgoing, incoming)):
            threading.Thread(target=pump, args=(source, destination), daemon=True).start()
    os._exit(0)


if __name__ == "__main__":
    main()
