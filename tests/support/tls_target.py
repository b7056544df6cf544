#!/usr/bin/env python3
"""A TLS target for the daemon's tests, run as a child process on 127.0.0.1.

It prints "PORT <n>" once it listens, then one JSON object per line, without nesting, for
each connection it served:
  sni              the server name the client sent, or null
  proxy_version    the PROXY protocol header found in the first bytes (1 or 2), or null,
  proxy_client     with the client's address:port it carries,
  proxy_server     and the server's
  first            hex of what the first read after the handshake gave, header included
  received_bytes   how many bytes followed the header, and their SHA-256
  received_sha256
  end              "close_notify" (an orderly end), "eof" (the stream was cut, by an end or a
                   reset of the TCP stream before close_notify), or "error: <text>";
                   with --send-first, how the TCP stream ended after the target's own end
                   ("eof" or "error: <text>"), and with --keep-sending how its sending failed;
                   neither counts what it received
  resumed          whether the handshake resumed a session of this target's own cache
  peer             the client certificate's subject common name, or null
  version          the protocol version of the connection
  failure          why the handshake failed, when it did
One connection is served at a time; the test ends the process by its PID.
"""

import argparse
import hashlib
import json
import socket
import ssl
import struct
import time

V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--max-tls12", action="store_true")
    parser.add_argument("--client-ca", help="require a client certificate issued by this CA")
    parser.add_argument("--session-cache", action="store_true",
                        help="keep sessions in the server's own cache instead of issuing tickets")
    parser.add_argument("--proxy-protocol", action="store_true")
    parser.add_argument("--echo", action="store_true", help="send back what arrives, until the end")
    parser.add_argument("--answer", type=int, default=0,
                        help="after the client's end, send this many pattern bytes, then close_notify")
    parser.add_argument("--send-first", type=int, default=0,
                        help="once the handshake is done, send this many pattern bytes and end the stream "
                             "(close_notify, then the TCP end) without reading; what the client still "
                             "sends is read and dropped until its end")
    parser.add_argument("--keep-sending", action="store_true",
                        help="once the handshake is done, send 1 KiB every 50 ms and never read, until "
                             "sending fails (60 s at most)")
    return parser.parse_args()


def make_context(arguments, names):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.cert, arguments.key)
    # Python's default takes a stream cut between two records for an orderly end; the report
    # must tell them apart.
    context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    if arguments.max_tls12:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    if arguments.client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(arguments.client_ca)
    if arguments.session_cache:
        context.options |= ssl.OP_NO_TICKET
    context.sni_callback = lambda connection, name, _: names.append(name)
    return context


def pattern(length):
    block = hashlib.sha256(b"answer").digest() * 2048
    whole, rest = divmod(length, len(block))
    return block * whole + block[:rest]


class Reader:
    """Reads the TLS stream, telling an orderly end from a cut one."""

    def __init__(self, connection):
        self.connection = connection
        self.end = None

    def read(self):
        if self.end is not None:
            return b""
        try:
            data = self.connection.recv(65536)
        except ssl.SSLEOFError:
            self.end = "eof"
            return b""
        except ssl.SSLError as error:
            # OpenSSL 3 names an end of the TCP stream without close_notify so.
            self.end = "eof" if error.reason == "UNEXPECTED_EOF_WHILE_READING" else "error: " + str(error)
            return b""
        except OSError as error:
            self.end = "error: " + str(error)
            return b""
        if not data:
            self.end = "close_notify"
        return data


def read_exactly(reader, buffered, length):
    while len(buffered) < length:
        data = reader.read()
        if not data:
            break
        buffered += data
    return buffered


def split_proxy_header(reader, first):
    """The parsed header and the bytes after it."""
    if first.startswith(b"PROXY "):
        while b"\r\n" not in first:
            more = reader.read()
            if not more:
                return None, first
            first += more
        line, rest = first.split(b"\r\n", 1)
        fields = line.decode().split(" ")
        if fields[1] != "TCP4":
            return None, first
        return {"proxy_version": 1, "proxy_client": "%s:%s" % (fields[2], fields[4]),
                "proxy_server": "%s:%s" % (fields[3], fields[5])}, rest
    first = read_exactly(reader, first, 16)
    if not first.startswith(V2_SIGNATURE):
        return None, first
    length = struct.unpack("!H", first[14:16])[0]
    first = read_exactly(reader, first, 16 + length)
    # Version 2, command PROXY; TCP over IPv4: two addresses and two ports.
    if first[12] != 0x21 or first[13] != 0x11 or length < 12:
        return None, first
    body = first[16:16 + length]
    source, destination = socket.inet_ntoa(body[0:4]), socket.inet_ntoa(body[4:8])
    source_port, destination_port = struct.unpack("!HH", body[8:12])
    return {"proxy_version": 2, "proxy_client": "%s:%d" % (source, source_port),
            "proxy_server": "%s:%d" % (destination, destination_port)}, first[16 + length:]


def send_first(raw, context, names, report, length):
    """Sends `length` pattern bytes once the handshake is done, then close_notify and the TCP end
    at once, without waiting for the client's close_notify; what the client still sends is read
    and dropped until its end, so that closing cannot reset the connection while the last bytes
    are on their way. Through memory BIOs: a socket's unwrap would wait for the client's
    close_notify, and OpenSSL takes the client's data before it for a protocol error."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)

    def exchange(operation):
        while True:
            try:
                result = operation()
                raw.sendall(outgoing.read())
                return result
            except ssl.SSLWantReadError:
                raw.sendall(outgoing.read())
                data = raw.recv(65536)
                if not data:
                    raise ConnectionError("the client ended during the handshake")
                incoming.write(data)

    try:
        exchange(tls.do_handshake)
    except (ssl.SSLError, OSError) as error:
        report["failure"] = str(error)
        report["sni"] = names[0] if names else None
        return
    report["sni"] = names[0] if names else None
    report["resumed"] = tls.session_reused
    report["version"] = tls.version()
    try:
        tls.write(pattern(length))
        raw.sendall(outgoing.read())
        # What the client sent so far is dropped here; the alert must find no record waiting.
        try:
            while tls.read(65536):
                pass
        except ssl.SSLWantReadError:
            pass
        try:
            tls.unwrap()
        except ssl.SSLWantReadError:
            pass  # close_notify is out; the client's is not awaited
        raw.sendall(outgoing.read())
        raw.shutdown(socket.SHUT_WR)
        while raw.recv(65536):
            pass
        report["end"] = "eof"
    except (ssl.SSLError, OSError) as error:
        report["end"] = "error: " + str(error)


def keep_sending(connection):
    """Sends 1 KiB every 50 ms without ever reading; how the sending failed."""
    block = pattern(1024)
    until = time.monotonic() + 60
    try:
        while time.monotonic() < until:
            connection.sendall(block)
            time.sleep(0.05)
    except (ssl.SSLError, OSError) as error:
        return "error: " + str(error)
    return "error: still sending after 60 s"


def serve(connection, report, arguments):
    if arguments.keep_sending:
        report["end"] = keep_sending(connection)
        return
    reader = Reader(connection)
    first = reader.read()
    report["first"] = first.hex()
    if arguments.proxy_protocol:
        header, first = split_proxy_header(reader, first)
        report.update(header or {})
    digest = hashlib.sha256(first)
    count = len(first)
    if arguments.echo and first:
        connection.sendall(first)
    while True:
        data = reader.read()
        if not data:
            break
        count += len(data)
        digest.update(data)
        if arguments.echo:
            connection.sendall(data)
    report["received_bytes"] = count
    report["received_sha256"] = digest.hexdigest()
    report["end"] = reader.end
    if arguments.answer and reader.end == "close_notify":
        connection.sendall(pattern(arguments.answer))
    if reader.end == "close_notify" or arguments.answer:
        connection.unwrap()


def serve_one(listener, context, names, arguments):
    raw, _ = listener.accept()
    raw.settimeout(30)
    names.clear()
    report = {"sni": None, "proxy_version": None, "proxy_client": None, "proxy_server": None,
              "first": "", "received_bytes": 0, "received_sha256": None, "end": None,
              "resumed": False, "peer": None, "version": None, "failure": None}
    if arguments.send_first:
        send_first(raw, context, names, report, arguments.send_first)
        raw.close()
        return report
    try:
        connection = context.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
    except (ssl.SSLError, OSError) as error:
        report["failure"] = str(error)
        report["sni"] = names[0] if names else None
        raw.close()
        return report
    report["sni"] = names[0] if names else None
    report["resumed"] = connection.session_reused
    report["version"] = connection.version()
    certificate = connection.getpeercert()
    if certificate:
        report["peer"] = dict(entry[0] for entry in certificate["subject"]).get("commonName")
    try:
        serve(connection, report, arguments)
    except (ssl.SSLError, OSError) as error:
        report["end"] = report["end"] or "error: " + str(error)
    connection.close()
    return report


def main():
    arguments = parse_arguments()
    names = []
    context = make_context(arguments, names)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        print(json.dumps(serve_one(listener, context, names, arguments)), flush=True)


if __name__ == "__main__":
    main()
