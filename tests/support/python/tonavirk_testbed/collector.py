# SPDX-License-Identifier: GPL-3.0-or-later
"""A loopback HTTP server that takes what pages post to it (no-cors fetches from the app's
own origin, hence the CORS header)."""

import http.server
import threading


class PostServer:
    """Serves POSTs on a free loopback port on a thread of its own: `answer(path, body)` gives
    (status, JSON bytes or None) for each."""

    def __init__(self, answer):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                status, reply = answer(self.path, body)
                self.send_response(status)
                self.send_header("Access-Control-Allow-Origin", "*")
                if reply is not None:
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                if reply:
                    self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
