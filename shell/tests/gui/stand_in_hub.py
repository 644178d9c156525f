#!/usr/bin/python3
"""Stand-in for the hub server launcher: announces a port, serves HTTP on 127.0.0.1 and records
every request (method, path, Origin, body) with its own control token as JSON lines in the file
named by VELMO_TEST_LOG. It starts a grandchild so that ending the whole tree can be checked.
GET /quit ends it (with its grandchild) as a crash would. GET /scenario answers the name in
VELMO_TEST_SCENARIO, which tells the fixture page what to do."""

import http.server
import json
import os
import subprocess
import threading
import time

LOG = os.environ["VELMO_TEST_LOG"]
TOKEN = os.environ.get("VELMO_HUB_CONTROL_TOKEN", "")
lock = threading.Lock()


def record(entry):
    with lock, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _answer(self, status, body=b"{}"):
        self.send_response(status)
        self.send_header("Access-Control-Allow-Origin", "velmo://localhost")
        self.send_header("Access-Control-Allow-Headers", "Content-Type, X-Hub-Control-Token")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode(errors="replace") if length else ""
        record({"kind": "request", "method": self.command, "path": self.path,
                "origin": self.headers.get("Origin"), "body": body, "token": TOKEN,
                "pid": os.getpid(), "t": time.time()})
        if self.path == "/scenario":
            scenario = os.environ.get("VELMO_TEST_SCENARIO", "")
            self._answer(200, json.dumps({"name": scenario}).encode())
            return
        self._answer(200)
        if self.path == "/quit":
            grandchild.kill()
            os._exit(3)

    do_GET = do_POST = do_OPTIONS = do_DELETE = _handle


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
grandchild = subprocess.Popen(["sleep", "600"])
record({"kind": "start", "pid": os.getpid(), "grandchild": grandchild.pid, "token": TOKEN,
        "port": server.server_address[1], "t": time.time()})
print(f"PORT={server.server_address[1]}", flush=True)
server.serve_forever()
