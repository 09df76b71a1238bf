#!/usr/bin/env python3
"""Runs the real tessaron-client under Xvfb against a connector program.

    client_under_xvfb.py --client PATH --connector PATH [--artifacts DIR]
                         [--navigation-line TEXT]

Two runs, each with a fresh XDG_DATA_HOME:
  1. the client starts the connector: .env provisioned, the child's working
     directory and environment, readiness, the window handed to `/`, and
     nothing left running after SIGTERM;
  2. a connector already answers: the client reuses it, starts none, and
     leaves it running after SIGTERM.
The client's own window is captured with ImageMagick's `import`.

`--navigation-line` is the line the connector writes (into the client's log)
when the web view loads its `/`; the default is the fake connector's.
The connector's port 18997 must be free.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BUILD_ID = "0575a5aed9849a12d560"
HOST, PORT = "127.0.0.1", 18997
FORCED_KEYS = {
    "SECURE_CONNECTOR_HOST": HOST,
    "SECURE_CONNECTOR_PORT": str(PORT),
    "SECURE_CONNECTOR_BUILD_ID": BUILD_ID,
    "SECURE_CONNECTOR_KEYCHAIN_ENABLED": "true",
    "SECURE_CONNECTOR_KEYCHAIN_SERVICE": "com.orvanta.tessaron.client.provider-key",
    "SECURE_CONNECTOR_KEYCHAIN_ACCOUNT": "default",
    # SECURE_CONNECTOR_STATE_PATH depends on the data directory; checked below.
}
WINDOW = "1100x760+0+0"  # no window manager under Xvfb: the window sits at the origin
UNDER_XVFB = "TESSARON_CLIENT_E2E_DISPLAY"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, probe, timeout=30.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(interval)


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold blanks and parentheses; the fields follow the last ')'.
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def exe_of(pid):
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


def health_answer():
    try:
        with socket.create_connection((HOST, PORT), timeout=1) as conn:
            conn.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:18997\r\nConnection: close\r\n\r\n")
            conn.settimeout(2)
            data = b""
            while chunk := conn.recv(65536):
                data += chunk
            return data.decode("utf-8", "replace")
    except OSError:
        return None


def connector_ready():
    answer = health_answer()
    return bool(answer) and answer.startswith("HTTP/1.1 200") and \
        f'"runtime_build_id":"{BUILD_ID}"' in answer


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


LAUNCHER_BACKGROUND = "srgb(244,246,250)"  # the launcher page's --background


def screenshot(path, launcher, launcher_may_be_gone=False):
    """Captures the client's window once it shows the launcher page (more than
    a blank page), or once it shows another page than the launcher."""
    def painted():
        subprocess.run(["import", "-window", "root", "-crop", WINDOW, "+repage", path],
                       check=True, capture_output=True)
        spread, corner = subprocess.run(
            ["convert", path, "-format", "%[fx:standard_deviation] %[pixel:p{4,4}]", "info:"],
            check=True, capture_output=True, text=True).stdout.split()
        if float(spread) <= 0.02:
            return False  # nothing drawn yet
        if launcher:
            # A connector that is ready at once may take the window over
            # before the launcher was captured; the picture then shows its page.
            return corner == LAUNCHER_BACKGROUND or launcher_may_be_gone
        return corner != LAUNCHER_BACKGROUND
    wait_for(f"the window to paint ({os.path.basename(path)})", painted, timeout=60, interval=0.5)
    print(f"screenshot: {path}")


def client_environment(data_home, connector, extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("SECURE_CONNECTOR_")}
    env.update({
        "XDG_DATA_HOME": data_home,
        "XDG_CACHE_HOME": os.path.join(os.path.dirname(data_home), "cache"),
        "TESSARON_CONNECTOR_BINARY": connector,
        "TESSARON_E2E_INHERITED": "from-the-client",
        # The web view under Xvfb as root, in tests only.
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "LIBGL_ALWAYS_SOFTWARE": "1",
    })
    env.update(extra)
    return env


def stop_client(client):
    client.send_signal(signal.SIGTERM)
    try:
        code = client.wait(timeout=20)
    except subprocess.TimeoutExpired:
        client.kill()
        raise Failure("the client did not end within 20 s of SIGTERM")
    check(code == 0, f"the client ended with {code} after SIGTERM")


def run_started(args, work):
    data_home = os.path.join(work, "started", "data")
    os.makedirs(data_home)
    data_dir = os.path.join(data_home, "com.orvanta.tessaron.client")
    connector = os.path.realpath(args.connector)
    env = client_environment(data_home, connector, {
        "FAKE_CONNECTOR_MODE": "ready",
        "FAKE_CONNECTOR_DELAY_MS": "4000",  # long enough to see the launcher page
    })
    with open(os.path.join(work, "started", "client-output.txt"), "wb") as out:
        client = subprocess.Popen([args.client], env=env, stdout=out, stderr=subprocess.STDOUT)
    seen_children = set()
    try:
        def connector_child():
            kids = children_of(client.pid)
            seen_children.update(kids)
            return next((k for k in kids if exe_of(k) == connector), None)
        # A loaded two-core machine can take most of a minute to bring a
        # web view up and start the child.
        child = wait_for("the connector child", connector_child, timeout=90.0)
        print(f"connector child: {child}")

        check(os.path.realpath(f"/proc/{child}/cwd") == os.path.realpath(data_dir),
              "the child runs in the data directory")
        with open(f"/proc/{child}/environ", "rb") as f:
            entries = [e.decode("utf-8", "replace") for e in f.read().split(b"\0") if e]
        child_env = dict(e.split("=", 1) for e in entries)
        for key, value in FORCED_KEYS.items():
            check(child_env.get(key) == value, f"child {key}={child_env.get(key)!r}, wanted {value!r}")
        check(child_env.get("SECURE_CONNECTOR_STATE_PATH") == os.path.join(data_dir, "connector-state.json"),
              "child SECURE_CONNECTOR_STATE_PATH names connector-state.json in the data directory")
        check("SECURE_CONNECTOR_PARENT_PID" not in child_env, "no parent-process variable")
        check(child_env.get("TESSARON_E2E_INHERITED") == "from-the-client", "the client's environment below")
        check(child_env.get("SECURE_CONNECTOR_GATEWAY_BASE_URL") == "http://127.0.0.1:8097",
              "the keys of .env above it")

        template = os.path.join(os.path.dirname(os.path.realpath(args.client)), "resources", ".env.example")
        env_file = os.path.join(data_dir, ".env")
        check(read(env_file) == read(template) != "", ".env is a copy of the packaged .env.example")
        check(os.stat(env_file).st_mode & 0o777 == 0o600, ".env has mode 0600")

        # The launcher's states are pictured by its page tests; here a busy
        # machine may paint the window only after the hand-over.
        screenshot(os.path.join(args.artifacts, "client-launcher.png"), launcher=True,
                   launcher_may_be_gone=True)

        wait_for("the connector to be ready", connector_ready)
        check(read(os.path.join(data_dir, "connector-runtime.env")) ==
              f"SECURE_CONNECTOR_HOST={HOST}\nSECURE_CONNECTOR_PORT={PORT}\n",
              "connector-runtime.env names the endpoint started on")
        log_path = os.path.join(data_dir, "tessaron-client.log")
        check(f"Starting bundled Tessaron Connector: {connector}\n" in read(log_path),
              "the log names the program started")
        if args.navigation_line:
            wait_for("the web view to load the connector's /", lambda: args.navigation_line in read(log_path))
        screenshot(os.path.join(args.artifacts, "client-connector-page.png"), launcher=False)

        seen_children.update(children_of(client.pid))
        stop_client(client)
        wait_for("every child of the client to end", lambda: not any(alive(p) for p in seen_children),
                 timeout=10)
        check(not connector_ready() and health_answer() is None, "nothing answers on the port any more")
        print("started run: ok")
    finally:
        end_after_failure(client, seen_children)


def end_after_failure(client, children):
    """Leaves nothing behind when a check failed midway: the client gets its
    SIGTERM, and whatever it started and left is killed."""
    if client.poll() is None:
        client.send_signal(signal.SIGTERM)
        try:
            client.wait(timeout=20)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
    for pid in children:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


def run_reused(args, work):
    data_home = os.path.join(work, "reused", "data")
    os.makedirs(data_home)
    connector = os.path.realpath(args.connector)
    own_env = dict(os.environ, SECURE_CONNECTOR_HOST=HOST, SECURE_CONNECTOR_PORT=str(PORT),
                   SECURE_CONNECTOR_BUILD_ID=BUILD_ID, FAKE_CONNECTOR_MODE="ready")
    own_log = os.path.join(work, "reused", "own-connector.txt")
    with open(own_log, "wb") as out:
        own = subprocess.Popen([connector], env=own_env, stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_for("our own connector", connector_ready)
        with open(os.path.join(work, "reused", "client-output.txt"), "wb") as out:
            client = subprocess.Popen([args.client], env=client_environment(data_home, connector, {}),
                                      stdout=out, stderr=subprocess.STDOUT)
        try:
            wait_for("the web view to load the reused connector's /",
                     lambda: args.navigation_line in read(own_log))
            check(not any(exe_of(k) == connector for k in children_of(client.pid)),
                  "the client started no connector of its own")
            stop_client(client)
        finally:
            end_after_failure(client, [k for k in children_of(client.pid) if exe_of(k) == connector])
        check(own.poll() is None and connector_ready(), "the reused connector keeps running")
        print("reused run: ok")
    finally:
        own.kill()
        own.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--connector", required=True)
    parser.add_argument("--artifacts", default=os.path.join("build", "dev", "test-artifacts"))
    parser.add_argument("--navigation-line", default="fake connector served GET /")
    args = parser.parse_args()
    args.artifacts = os.path.join(os.path.abspath(args.artifacts), "client-e2e")

    if not os.environ.get(UNDER_XVFB):
        # Again, inside a display of its own.
        os.environ[UNDER_XVFB] = "1"
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24",
                               sys.executable, os.path.abspath(__file__)] + sys.argv[1:])

    os.makedirs(args.artifacts, exist_ok=True)
    check(health_answer() is None, f"port {PORT} must be free before the run")
    work = tempfile.mkdtemp(prefix="client-e2e-")
    try:
        run_started(args, work)
        # Telling that a reused connector served the window needs its request
        # line, which only the fake connector writes.
        if args.navigation_line:
            run_reused(args, work)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        for root, _, files in os.walk(work):
            for name in files:
                if name.endswith((".txt", ".log")):
                    path = os.path.join(root, name)
                    print(f"--- {path}\n{read(path)}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
