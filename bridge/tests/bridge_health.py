"""GET /health on a bridge's loopback port, sent with the write side shut at
once (as a plain HTTP client that has nothing more to say would)."""

import socket


def health(port):
    """The reply's status line and body, as "<status line>|<body>"."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode() + "|" + body.decode()
