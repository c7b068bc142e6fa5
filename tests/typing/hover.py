"""What an editor shows on hover over quorvanix's names, asked of pyright's language server.

`python tests/typing/hover.py PYRIGHT_LANGSERVER` runs the server (this interpreter is the one it
analyses for), opens a small sample and hovers over the imported class, the constructor call and
calc_delay, and over Quota and its wait. Each hover must carry the matching docstring of the
installed stub or module, word for word once formatting is set aside; a stub that was not found,
or docs that pyright drops, fail the check.
Bounded: the server gets TIMEOUT seconds in all.
"""

import ast
import importlib.metadata
import json
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

TIMEOUT = 120
# The installed files whose docstrings the hovers must show.
DOCUMENTED = ["quorvanix-stubs/__init__.pyi", "quorvanix_pacing/__init__.py"]
SAMPLE = """\
from datetime import timedelta

from quorvanix import Semaphore
from quorvanix_pacing import Quota

quota = Semaphore(access_times=5, per_period=timedelta(seconds=1))
delay = quota.calc_delay()
paced = Quota(5, timedelta(seconds=1))
told = paced.wait()
"""
# Where to hover (on the text, at its first occurrence after the prefix), and whose docstring
# must show there.
HOVERS = [
    ("quota = ", "Semaphore", "Semaphore.__new__"),
    ("quota.", "calc_delay", "Semaphore.calc_delay"),
    ("from quorvanix import ", "Semaphore", "Semaphore"),
    ("paced = ", "Quota", "Quota"),
    ("paced.", "wait", "_Waits.wait"),
]


def installed_docstrings():
    files = importlib.metadata.files("quorvanix") or []
    docs = {}
    for name in DOCUMENTED:
        (installed,) = [path for path in files if path.as_posix() == name]
        docs.update(docstrings(ast.parse(installed.locate().read_text(encoding="utf-8"))))
    return docs


def docstrings(tree):
    docs = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.ClassDef):
            docs[node.name] = ast.get_docstring(node)
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    docs[f"{node.name}.{item.name}"] = ast.get_docstring(item)
    return docs


def words(text):
    return re.findall(r"[A-Za-z0-9_.]+", text.replace("\\", "").replace("&nbsp;", " "))


class Server:
    def __init__(self, command, root):
        self.process = subprocess.Popen(
            [command, "--stdio"], cwd=root, stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )
        self.deadline = time.monotonic() + TIMEOUT
        self.messages = queue.Queue()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        stream = self.process.stdout
        while True:
            headers = {}
            while (line := stream.readline()) not in (b"\r\n", b""):
                name, _, value = line.decode("ascii").partition(":")
                headers[name.strip().lower()] = value.strip()
            if not line:
                return
            self.messages.put(json.loads(stream.read(int(headers["content-length"]))))

    def send(self, message):
        body = json.dumps({"jsonrpc": "2.0", **message}).encode()
        self.process.stdin.write(b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        self.process.stdin.flush()

    def request(self, method, params):
        self.next_id += 1
        self.send({"id": self.next_id, "method": method, "params": params})
        while True:
            try:
                message = self.messages.get(timeout=max(0.0, self.deadline - time.monotonic()))
            except queue.Empty:
                sys.exit(f"error: pyright did not answer {method} within {TIMEOUT} s")
            if message.get("id") == self.next_id and "method" not in message:
                if "error" in message:
                    sys.exit(f"error: pyright answered {method} with {message['error']}")
                return message["result"]
            if "method" in message and "id" in message:
                self.send({"id": message["id"], "result": self._answer(message)})

    @staticmethod
    def _answer(message):
        # The server asks for its settings; the interpreter to analyse for is this one.
        if message["method"] == "workspace/configuration":
            return [
                {"pythonPath": sys.executable} if item.get("section") == "python" else {}
                for item in message["params"]["items"]
            ]
        return None

    def close(self):
        try:
            self.request("shutdown", None)
            self.send({"method": "exit"})
            self.process.wait(timeout=10)
        finally:
            self.process.kill()


def main():
    docs = installed_docstrings()
    faults = []
    with tempfile.TemporaryDirectory() as root:
        sample = Path(root, "sample.py")
        sample.write_text(SAMPLE, encoding="utf-8")
        server = Server(Path(sys.argv[1]).absolute(), root)
        try:
            server.request(
                "initialize",
                {
                    "processId": None,
                    "rootUri": Path(root).as_uri(),
                    "capabilities": {
                        "workspace": {"configuration": True},
                        "textDocument": {"hover": {"contentFormat": ["markdown"]}},
                    },
                },
            )
            server.send({"method": "initialized", "params": {}})
            document = {"uri": sample.as_uri(), "languageId": "python", "version": 1}
            server.send(
                {
                    "method": "textDocument/didOpen",
                    "params": {"textDocument": {**document, "text": SAMPLE}},
                }
            )
            for prefix, target, owner in HOVERS:
                offset = SAMPLE.index(prefix + target) + len(prefix)
                line = SAMPLE.count("\n", 0, offset)
                character = offset - (SAMPLE.rfind("\n", 0, offset) + 1)
                result = server.request(
                    "textDocument/hover",
                    {
                        "textDocument": {"uri": sample.as_uri()},
                        "position": {"line": line, "character": character},
                    },
                )
                shown = (result or {}).get("contents", {}).get("value", "")
                wanted = words(docs.get(owner) or "")
                if not wanted:
                    faults.append(f"the installed files have no docstring for {owner}")
                elif " ".join(wanted) not in " ".join(words(shown)):
                    faults.append(f"hover over {target!r} lacks the docs of {owner}:\n{shown}")
                else:
                    print(f"hover over {target!r} shows the docs of {owner} ({len(wanted)} words)")
        finally:
            server.close()
    for fault in faults:
        print(f"error: {fault}", file=sys.stderr)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
