#!/usr/bin/env python3
"""A local HTTPS server that plays the codec vendor's download site for the tests.

usage: https_fixture.py WORK_DIR FILE_NAME LIBRARY
       https_fixture.py --folder WORK_DIR ROOT

The second form serves the files below ROOT as they are at each request (404 for anything missing),
with two kinds of side files beside a file F: "F.location" answers with a 302 to the address it holds,
"F.length" announces that Content-Length and sends the file as it is (a cut body).

Makes a test CA and a server certificate for 127.0.0.1 in WORK_DIR, listens on a free port of
127.0.0.1, prints one line "PORT CA_FILE" and serves until killed. Each first path segment is one case;
the file asked for must be FILE_NAME + ".bz2":
  good/        the library, bzip2-compressed
  damaged/     the library with one byte changed, bzip2-compressed
  big/         9 MiB, announced by Content-Length
  bigstream/   9 MiB without Content-Length (the body ends with the connection)
  badbz2/      bytes that are not bzip2
  truncated/   the first half of the good stream
  bomb/        a valid stream that expands past 32 MiB
  notalib/     a small text file, bzip2-compressed
  cut/         the good stream's length announced, half of it sent
  anything else: 404
"""
import bz2
import http.server
import os
import ssl
import subprocess
import sys


def make_certs(work):
    ca_key, ca_crt = os.path.join(work, "ca.key"), os.path.join(work, "ca.crt")
    key, csr, crt = (os.path.join(work, n) for n in ("server.key", "server.csr", "server.crt"))
    ext = os.path.join(work, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=zelk test CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
        "-out", crt, "-days", "2", "-extfile", ext)
    return ca_crt, crt, key


def serve(handler, crt, key, ca):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(crt, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], ca, flush=True)
    server.serve_forever()


def serve_folder(work, root):
    ca, crt, key = make_certs(work)
    root = os.path.realpath(root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def read(self, path):
            try:
                with open(path, "rb") as f:
                    return f.read()
            except OSError:
                return None

        def do_GET(self):
            path = os.path.realpath(os.path.join(root, self.path.split("?")[0].lstrip("/")))
            if not path.startswith(root + os.sep):
                self.send_error(404)
                return
            location = self.read(path + ".location")
            if location is not None:
                self.send_response(302)
                self.send_header("Location", location.decode().strip())
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = self.read(path) if os.path.isfile(path) else None
            if body is None:
                self.send_error(404)
                return
            length = self.read(path + ".length")
            self.send_response(200)
            self.send_header("Content-Length", length.decode().strip() if length else str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def log_message(self, *args):
            pass

    serve(Handler, crt, key, ca)


def main():
    if sys.argv[1] == "--folder":
        serve_folder(sys.argv[2], sys.argv[3])
        return
    work, name, library_path = sys.argv[1], sys.argv[2], sys.argv[3]
    ca, crt, key = make_certs(work)
    with open(library_path, "rb") as f:
        library = f.read()
    damaged = bytearray(library)
    damaged[len(damaged) // 2] ^= 0xFF
    good = bz2.compress(library)
    big = os.urandom(9 * 1024 * 1024)
    cases = {
        "good": (good, True),
        "damaged": (bz2.compress(bytes(damaged)), True),
        "big": (big, True),
        "bigstream": (big, False),
        "badbz2": (b"this is not a bzip2 stream" * 100, True),
        "truncated": (good[: len(good) // 2], True),
        "bomb": (bz2.compress(b"\0" * (32 * 1024 * 1024 + 4096)), True),
        "notalib": (bz2.compress(b"not a shared object\n" * 8), True),
        "cut": (good, "half"),
    }

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def do_GET(self):
            parts = self.path.strip("/").split("/")
            case = cases.get(parts[0]) if len(parts) == 2 and parts[1] == name + ".bz2" else None
            if case is None:
                self.send_error(404)
                return
            body, sized = case
            self.send_response(200)
            self.send_header("Content-Type", "application/x-bzip2")
            if sized:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if sized == "half":
                body = body[: len(body) // 2]
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass  # the client gave up on purpose (size limit)

        def log_message(self, *args):
            pass

    serve(Handler, crt, key, ca)


if __name__ == "__main__":
    main()
