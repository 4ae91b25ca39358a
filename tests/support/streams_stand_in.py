"""A stand-in for a test server's "/streams" answer, for the results
service's collector: `GET /streams?after=ID&limit=N` answers the records
with an id above ID, at most N, as JSON lines, on an address and port of
its own (127.0.0.x). `mode` makes it refuse (403) or stall; `lines` may
hold raw lines (a malformed record) beside the records; every request's
query is kept in `asked`."""

import http.server
import json
import threading
import urllib.parse


class StreamsStandIn:
    def __init__(self, address="127.0.0.1", records=(), mode="serve"):
        self.records = list(records)  # dicts, or raw text lines with an "id" to sort them by
        self.mode = mode
        self.asked = []
        self.stalled = threading.Event()
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = dict(urllib.parse.parse_qsl(url.query))
                stand_in.asked.append(query)
                if stand_in.mode == "stall":
                    # Holds the connection without an answer until the test ends.
                    stand_in.stalled.wait(60)
                    return
                if stand_in.mode == "forbidden" or url.path != "/streams":
                    self.send_error(403 if stand_in.mode == "forbidden" else 404)
                    return
                after, limit = int(query.get("after", "0")), int(query.get("limit", "1000"))
                lines = []
                for record in stand_in.records:
                    record_id, line = record if isinstance(record, tuple) else (record["id"], json.dumps(record))
                    if record_id > after and len(lines) < limit:
                        lines.append(line + "\n")
                body = "".join(lines).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/x-ndjson")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://{address}:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.stalled.set()
        self.server.shutdown()
        self.server.server_close()


def record(record_id, client, started, ended, server="ts1", rate_bps=20000000, seconds=10, end="completed",
           sent=True) -> dict:
    """A record as a test server writes it; times as datetime (UTC)."""
    text = {"id": record_id, "server": server, "client": client, "network": "KELM-FTTX", "rate_bps": rate_bps,
            "seconds": seconds, "started": started.strftime("%Y-%m-%dT%H:%M:%S.%fZ"),
            "ended": ended.strftime("%Y-%m-%dT%H:%M:%S.%fZ"), "end": end}
    if sent:
        text.update(datagrams_sent=rate_bps * seconds // 8 // 1470, bytes_sent=rate_bps * seconds // 8)
    return text
