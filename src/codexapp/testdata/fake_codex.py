# A stand-in for the Codex tool in tests. The test writes this file with a first line
# "CONFIG = {...}" (what to answer) in front. It records every line it receives in
# "received.jsonl", its environment in "env.json" and its process id in "pid" in its
# working folder.
import json
import os
import signal
import sys
import threading
import time

out_lock = threading.Lock()


def send(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
        sys.stdout.flush()


def send_raw(text):
    with out_lock:
        sys.stdout.write(text)
        sys.stdout.flush()


if sys.argv[1:] == ["--version"]:
    time.sleep(CONFIG.get("version_delay", 0))
    sys.stdout.write(CONFIG.get("version_output", "codex-cli 0.46.0\n"))
    sys.exit(CONFIG.get("version_exit", 0))

if CONFIG.get("ignore_term"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
with open("env.json", "w") as f:
    json.dump(dict(os.environ), f)
with open("pid", "w") as f:
    f.write(str(os.getpid()))
sys.stderr.buffer.write(b"fake codex started \xff\n")
sys.stderr.flush()

turns = 0
threads = 0
login_started = False
held = []


def complete(tid, spec):
    for item in spec.get("messages", []):
        send({"method": "item/completed", "params": {"turnId": tid, "item": item}})
    turn = {"id": tid, "status": spec.get("status", "completed"), "items": spec.get("items", [])}
    if "error" in spec:
        turn["error"] = spec["error"]
    send({"method": "turn/completed", "params": {"turn": turn}})


for raw in sys.stdin:
    line = raw.rstrip("\n")
    with open("received.jsonl", "a") as f:
        f.write(line + "\n")
    msg = json.loads(line)
    method = msg.get("method")
    rid = msg.get("id")
    if method == "initialize":
        time.sleep(CONFIG.get("handshake_delay", 0))
        send({"id": rid, "result": {"userAgent": "fake"}})
    elif method == "initialized":
        if CONFIG.get("server_request"):
            send({"method": "item/tool/requestUserInput", "id": "srv-1", "params": {}})
            send({"method": "thread/started", "id": None, "params": {}})
    elif method == "account/read":
        if CONFIG.get("long_line"):
            send_raw("x" * (5 * 1024 * 1024) + "\n")
            continue
        if CONFIG.get("crash_on_account"):
            sys.exit(3)
        account = CONFIG.get("account", {"account": None, "requiresOpenaiAuth": True})
        if login_started and "account_after_login" in CONFIG:
            account = CONFIG["account_after_login"]
        send({"id": rid, "result": account})
    elif method == "account/login/start":
        login_started = True
        if "login_error" in CONFIG:
            send({"id": rid, "error": CONFIG["login_error"]})
        else:
            send({"id": rid, "result": CONFIG.get("login", {})})
    elif method == "model/list":
        cursor = msg["params"].get("cursor", "")
        send({"id": rid, "result": CONFIG["pages"][cursor]})
    elif method == "thread/start":
        threads += 1
        send({"id": rid, "result": {"thread": {"id": "th-%d" % threads}, "model": CONFIG.get("thread_model", "")}})
    elif method == "turn/start":
        turns += 1
        tid = "tu-%d" % turns
        spec = CONFIG.get("turns", {}).get(tid, {"messages": [
            {"type": "agentMessage", "text": "answer of " + tid, "phase": "final_answer"}]})
        when = spec.get("when", "after")
        if when == "before":
            complete(tid, spec)
        send({"id": rid, "result": {"turn": {"id": tid}}})
        if when == "after":
            complete(tid, spec)
            while held:
                complete(*held.pop())
        elif when == "held":
            held.append((tid, spec))
        elif when == "crash":
            sys.exit(3)
    elif method == "turn/interrupt":
        send({"id": rid, "result": {}})
