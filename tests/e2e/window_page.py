#!/usr/bin/python3
"""The window, end to end: the built program on a private X server, driven through WebKitWebDriver,
talking to a small local hub (plain HTTP: status, pairing exchange and the WebSocket handshake of
the session) and, where a case asks for one, a fake desktop portal.

Usage: window_page.py <program> <case>      (run under tests/support/with-desktop.sh)
"""
import base64
import contextlib
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.webkitgtk.options import Options

HERE = os.path.dirname(os.path.abspath(__file__))
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
DOT = "inline-block w-2.5 h-2.5 rounded-full %s mr-2"
GREY, ORANGE, GREEN = "bg-gray-400 dark:bg-gray-600", "bg-orange-500 dark:bg-orange-500", "bg-green-500 dark:bg-green-500"


def wait_for(condition, what, timeout=15.0):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = condition()
            if last:
                return last
        except WebDriverException as error:
            last = error
        time.sleep(0.05)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


def check(actual, expected, what):
    if actual != expected:
        raise AssertionError("%s: expected %r, got %r" % (what, expected, actual))


class Hub:
    """A hub on 127.0.0.1. The test sets its answers; it records what the agent sent."""

    def __init__(self):
        self.status_answer = (200, "application/json", '{"status":"ok"}')
        self.pairing_answer = (200, '{"connectionId":"conn-42","token":"tok-42"}')
        self.pairing_requests = []  # (content type, body)
        self.upgrades = []  # Sec-WebSocket-Protocol of each session attempt
        self.accept_sessions = False
        self.messages = []  # text frames received from the agent
        self.sessions = []
        hub = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, content_type, body):
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path == "/api/v1/status":
                    self.answer(*hub.status_answer)
                elif self.path == "/api/v1/ws/norl":
                    hub.session(self)
                else:
                    self.answer(404, "text/plain", "not here")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
                if self.path == "/api/v1/norl/pairing/exchange":
                    hub.pairing_requests.append((self.headers.get("Content-Type"), body))
                    self.answer(hub.pairing_answer[0], "application/json", hub.pairing_answer[1])
                else:
                    self.answer(404, "text/plain", "not here")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def session(self, handler):
        self.upgrades.append(handler.headers.get("Sec-WebSocket-Protocol", ""))
        if not self.accept_sessions:
            handler.answer(503, "text/plain", "not now")
            return
        accept = base64.b64encode(hashlib.sha1((handler.headers["Sec-WebSocket-Key"] + WS_GUID).encode()).digest())
        handler.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            b"Sec-WebSocket-Protocol: qx-v1\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        handler.wfile.flush()
        sock = handler.connection
        self.sessions.append(sock)
        try:
            while True:
                opcode, payload = read_frame(sock)
                if opcode == 8:
                    break
                if opcode == 1:
                    self.messages.append(json.loads(payload.decode()))
        except (OSError, EOFError):
            pass
        handler.close_connection = True

    def send(self, message):
        data = json.dumps(message).encode()
        header = bytes([0x81]) + (bytes([len(data)]) if len(data) < 126 else bytes([126]) + struct.pack("!H", len(data)))
        self.sessions[-1].sendall(header + data)

    def policy_reports(self):
        return [m["params"] for m in self.messages if m.get("method") == "device.policy"]


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame(sock):
    first, second = read_exact(sock, 2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack("!H", read_exact(sock, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", read_exact(sock, 8))[0]
    mask = read_exact(sock, 4) if second & 0x80 else b"\0\0\0\0"
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(read_exact(sock, length)))
    return first & 0x0F, payload


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Window:
    """The program started by WebKitWebDriver with a home of its own; the page seen through the driver."""

    def __init__(self, program, home, args=(), env=None):
        self.home = home
        self.config_dir = os.path.join(home, "config", "qx-bridge")
        # The keychain daemon keeps its own data folder; the page's local storage goes to this one.
        os.environ.update(HOME=os.path.join(home, "home"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                          XDG_DATA_HOME=os.path.join(home, "data-home"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                          RIRUZA_AUTOMATION="1", NO_AT_BRIDGE="1")
        os.environ.update(env or {})
        options = Options()
        options.binary_location = program
        for arg in args:
            options.add_argument(arg)
        options.set_capability("browserName", "de-riruza")
        self.driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options,
                                          service_log_path=os.path.join(home, "program.log"))
        wait_for(lambda: self.driver.find_elements(By.XPATH, "//h2[.='Connection']"), "the page")

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        try:
            if exc_type is None:
                # Every update was applied in place: a patcher that lost track would have started over.
                check(self.driver.execute_script("return window.riruza.resyncs()"), 0, "pages started over")
        except WebDriverException:
            pass  # the window went with the session
        finally:
            try:
                self.driver.quit()
            except WebDriverException:
                pass

    def xpath(self, path):
        return self.driver.find_elements(By.XPATH, path)

    def one(self, path):
        found = wait_for(lambda: self.xpath(path), path)
        return found[0]

    def button(self, text):
        return self.one("//button[normalize-space(.)='%s']" % text)

    def buttons(self, text):
        return self.xpath("//button[normalize-space(.)='%s']" % text)

    def click(self, text):
        self.button(text).click()

    def field(self, label):
        """The input after a field label, or the one inside a label."""
        return self.one("//label[normalize-space(.)='%s']/following-sibling::*[1]/descendant-or-self::input[1]"
                        " | //label[normalize-space(.)='%s']//input" % (label, label))

    def placeholder(self, text):
        return self.one("//*[@placeholder='%s']" % text)

    def headings(self):
        return [h.text for h in self.xpath("//h2")]

    def section(self, heading):
        return self.one("//section[.//h2[.='%s']]" % heading)

    def text_of(self, heading):
        return self.shown(self.section(heading))

    def shown(self, element):
        """The element's rendered text (WebDriver's own text leaves out cells that clip their overflow)."""
        return self.driver.execute_script("return arguments[0].innerText", element).rstrip("\n")

    def status(self):
        line = self.one("//section[.//h2[.='Connection']]//span[contains(@class,'rounded-full')]/..")
        dot = self.one("//section[.//h2[.='Connection']]//span[contains(@class,'rounded-full')]")
        return line.text, dot.get_attribute("class")

    def message(self):
        found = self.xpath("//section[.//h2[.='Connection']]/p[contains(@class,'text-sm mt-3')]")
        return (found[0].text, found[0].get_attribute("class")) if found else None

    def wait_message(self, text):
        return wait_for(lambda: (self.message() or ("", ""))[0] == text and self.message(), "message %r" % text)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def hub_config(hub, name="Local"):
    return json.dumps({"mode": "remote", "hostname": "127.0.0.1", "port": hub.port, "useTls": False, "hubName": name})


# ---- Cases -----------------------------------------------------------------------------------------------


def case_frame(program, home):
    """Sections hidden and shown by the device-configuration toggle, typed text kept; a screenshot."""
    with Window(program, home) as window:
        check(window.driver.title, "DE Riruza", "title")
        check(window.driver.execute_script("return [window.innerWidth, window.innerHeight]"), [760, 640], "page size")
        check(window.headings(), ["Connection", "Connected data sources", "Activity log", "Logs"], "first sections")
        check(window.status(), ("Offline", DOT % GREY), "status")
        check(window.button("Start").get_attribute("disabled") is not None, True, "Start disabled without token")
        window.click("Configure Device")
        wait_for(lambda: window.headings() == ["Connection", "Hub", "Pair device", "Connected data sources",
                                               "Device access policy", "Activity log", "Logs"], "all sections")
        code = window.field("Pairing code")
        code.send_keys("12-34-56")
        window.placeholder("New root path (e.g. /Users/me/projects)").send_keys("/srv/data")
        window.click("Select Hub")
        window.click("Advanced options")
        host = window.field("Hostname")
        host.clear()
        host.send_keys("devhub.internal")
        wait_for(lambda: window.button("Pair").get_attribute("disabled") is None, "Pair enabled")
        artifacts = os.environ.get("RIRUZA_E2E_ARTIFACTS")
        if artifacts:
            window.driver.save_screenshot(os.path.join(artifacts, "window.png"))
            window.driver.execute_script("arguments[0].scrollIntoView()", window.section("Device access policy"))
            window.driver.save_screenshot(os.path.join(artifacts, "policy.png"))
        window.click("Hide device configuration")
        wait_for(lambda: "Pair device" not in window.headings(), "sections hidden")
        window.click("Configure Device")
        check(window.field("Pairing code").get_attribute("value"), "12-34-56", "pairing code kept")
        check(window.placeholder("New root path (e.g. /Users/me/projects)").get_attribute("value"), "/srv/data",
              "root path kept")
        check(window.field("Hostname").get_attribute("value"), "devhub.internal", "hostname kept")
        # Typing fast into a field the page re-renders must lose nothing.
        code = window.field("Pairing code")
        code.send_keys("-abcdefghijklmnopqrstuvwxyz")
        wait_for(lambda: window.field("Pairing code").get_attribute("value") == "12-34-56-abcdefghijklmnopqrstuvwxyz",
                 "every typed character")
        check(window.driver.execute_script("return document.activeElement.getAttribute('type')"), "text", "focus kept")
        # The window keeps its one page.
        window.driver.execute_script("window.location.href = 'about:blank'; window.open('about:blank');")
        time.sleep(0.5)
        check(window.driver.execute_script("return document.title"), "DE Riruza", "page kept")
        check(window.field("Pairing code").get_attribute("value"), "12-34-56-abcdefghijklmnopqrstuvwxyz", "state kept")


def case_theme(program, home):
    """The page follows a dark desktop unless the stored preference says otherwise."""
    dark = "document.documentElement.classList.contains('dark')"
    with Window(program, home, env={"GTK_THEME": "Adwaita:dark"}) as window:
        wait_for(lambda: window.driver.execute_script("return " + dark), "dark page")
        background = window.driver.execute_script("return getComputedStyle(document.getElementById('main')).backgroundColor")
        check(background, "rgb(17, 24, 39)", "dark background")
        stored = "light"
        window.driver.execute_script("localStorage.setItem('theme', arguments[0])", stored)
    # Only "dark", or "system" on a dark desktop, makes the page dark; anything else stored keeps it light.
    for expect_dark, following in [(False, ""), (False, "system"), (True, None)]:
        with Window(program, home, env={"GTK_THEME": "Adwaita:dark"}) as window:
            wait_for(lambda: window.driver.execute_script("return typeof window.applyTheme === 'function'"),
                     "theme script")
            check(window.driver.execute_script("return localStorage.getItem('theme')"), stored, "stored preference")
            check(window.driver.execute_script("return " + dark), expect_dark, "dark page for %r" % stored)
            if following is not None:
                stored = following
                window.driver.execute_script("localStorage.setItem('theme', arguments[0])", stored)


def case_status(program, home):
    """The status label and dot follow the core: Start, Connecting, Online, Stop, Offline."""
    hub = Hub()
    write(os.path.join(home, "config", "qx-bridge", "qx-bridge.json"), hub_config(hub))
    with Window(program, home) as window:
        check(window.status(), ("Offline", DOT % GREY), "status at start")
        window.click("Configure Device")
        window.one("//summary").click()
        window.one("//input[@type='password']").send_keys("tok-1")
        wait_for(lambda: window.button("Start").get_attribute("disabled") is None, "Start enabled")
        window.click("Start")
        wait_for(lambda: window.status() == ("Connecting\u2026", DOT % ORANGE), "Connecting")
        wait_for(lambda: hub.upgrades, "a session attempt")
        check(hub.upgrades[0], "qx-v1, qx-norl-auth.tok-1", "subprotocols of the attempt")
        check(window.button("Stop").get_attribute("disabled"), None, "Stop enabled while connecting")
        hub.accept_sessions = True
        wait_for(lambda: window.status() == ("Online", DOT % GREEN), "Online", timeout=20)
        check(window.buttons("Pair Device"), [], "no Pair Device while online")
        check(window.button("Start").get_attribute("disabled") is not None, True, "Start disabled while online")
        window.click("Stop")
        wait_for(lambda: window.status() == ("Offline", DOT % GREY), "Offline")
        check(window.button("Stop").get_attribute("disabled") is not None, True, "Stop disabled when offline")


def case_hub_test(program, home):
    """The hub test against a local hub: ok, not ok, an HTTP error, an unreachable hub; then Apply."""
    hub = Hub()
    write(os.path.join(home, "config", "qx-bridge", "qx-bridge.json"), hub_config(hub))
    with Window(program, home) as window:
        window.click("Configure Device")
        check("Local -- 127.0.0.1:%d" % hub.port in window.text_of("Hub"), True, "summary")
        window.click("Select Hub")
        window.click("Advanced options")
        result = "//p[contains(@class,'text-sm text-gray-700')]"
        answers = [
            ((200, "application/json", '{"status":"OK"}'), "Connected \u2014 hub available"),
            ((200, "application/json", '{"status":"degraded"}'), "Hub responded, but did not report status OK"),
            ((200, "text/plain", "ok"), "Hub responded, but did not report status OK"),
            ((404, "text/plain", "gone"), "Hub returned HTTP 404 Not Found"),
            ((590, "text/plain", "odd"), "Hub returned HTTP 590 <unknown status code>"),
        ]
        for answer, expected in answers:
            hub.status_answer = answer
            window.click("Test Hub")
            wait_for(lambda: window.one(result).text == expected, expected)
        port = window.field("Port")
        port.clear()
        port.send_keys(str(unused_port()))
        window.click("Test Hub")
        wait_for(lambda: window.one(result).text.startswith("Could not reach hub: "), "unreachable")
        # Apply saves the choice; the port that does not parse becomes 3162.
        port = window.field("Port")
        port.clear()
        port.send_keys("80a")
        window.click("Apply / Switch Hub")
        wait_for(lambda: "Custom -- 127.0.0.1:3162" in window.text_of("Hub"), "applied hub")
        check("TLS disabled" in window.text_of("Hub"), True, "TLS line")
        check("Custom \u00b7 127.0.0.1:3162" in window.text_of("Connection"), True, "connection line")
        with open(os.path.join(window.config_dir, "qx-bridge.json")) as f:
            check(json.load(f), {"mode": "remote", "hostname": "127.0.0.1", "port": 3162, "useTls": False,
                                 "hubName": "Custom"}, "saved configuration")


def secret_tool_lookup(account):
    done = subprocess.run(["secret-tool", "lookup", "service", "qx-bridge", "account", account],
                          capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else None


def case_pairing(program, home):
    """Pairing with the local hub: a refused code, then a good one stored in the keychain and connected."""
    hub = Hub()
    write(os.path.join(home, "config", "qx-bridge", "qx-bridge.json"), hub_config(hub, "Paired hub"))
    with Window(program, home) as window:
        window.click("Pair Device")
        code = window.field("Pairing code")
        code.send_keys("   ")
        time.sleep(0.2)
        check(window.button("Pair").get_attribute("disabled") is not None, True, "Pair disabled for blanks")
        code.send_keys("AB-12 ")
        hub.pairing_answer = (400, '{"error":"code expired"}')
        window.click("Pair")
        window.wait_message("Pairing failed: Pairing exchange failed (HTTP 400): code expired")
        check(window.message()[1], "text-red-600 dark:text-red-400 text-sm mt-3", "failure colour")
        check(hub.pairing_requests[0], ("application/json", json.dumps({"code": "   AB-12 "}, separators=(",", ":"))),
              "exchange request")
        check(secret_tool_lookup("Paired hub"), None, "nothing stored after a failure")

        hub.pairing_answer = (200, '{"connectionId":"conn-42","token":"tok-42"}')
        window.click("Pair")
        window.wait_message("Paired successfully (connection conn-42)")
        check(window.message()[1], "text-green-700 dark:text-green-400 text-sm mt-3", "success colour")
        check(secret_tool_lookup("Paired hub"), "tok-42", "token in the keychain")
        check(window.one("//input[@type='password']").get_attribute("value"), "tok-42", "token field")
        wait_for(lambda: "qx-norl-auth.tok-42" in "".join(hub.upgrades), "Connect with the new token")
        wait_for(lambda: window.status()[0] == "Connecting\u2026", "Connecting")
        check(window.button("Pair").text, "Pair", "button after pairing")


def case_policy(program, home):
    """The policy editor: edits saved to device-policy.json through UpdateDevicePolicy, and re-reported."""
    hub = Hub()
    hub.accept_sessions = True
    config = os.path.join(home, "config", "qx-bridge", "qx-bridge.json")
    write(config, hub_config(hub))
    write(os.path.join(home, "config", "qx-bridge", "device-policy.json"), json.dumps(
        {"rootPaths": [{"path": "/srv", "followSymlinks": False, "readOnly": False}], "allowedCommands": ["ls", "git"],
         "capabilities": ["read", "list", "admin"], "pathAdditions": []}))
    with Window(program, home, ["--config", config, "--agent-token", "tok-p"]) as window:
        wait_for(lambda: window.status()[0] == "Online", "Online", timeout=20)
        wait_for(lambda: hub.policy_reports(), "first policy report")
        window.click("Configure Device")
        chips = "//span[button[@title='Remove']]"
        check([c.text.replace("\u00d7", "").strip() for c in window.xpath(chips)], ["ls", "git"], "chips")
        window.click("Bulk edit")
        bulk = window.placeholder("One command per line (commas also accepted)")
        check(bulk.get_attribute("value"), "ls, git", "bulk text")
        bulk.send_keys(Keys.ENTER, "make, ,rg")
        window.click("List")
        wait_for(lambda: len(window.xpath(chips)) == 4, "four chips")
        window.placeholder("New root path (e.g. /Users/me/projects)").send_keys("/data")
        window.click("Add root path")
        wait_for(lambda: len(window.xpath("//button[@title='Remove root path']")) == 2, "second root")
        read_only = window.xpath("//tbody/tr[2]/td[3]/input")[0]
        read_only.click()
        window.one("//label[normalize-space(.)='write']/input").click()
        window.one("//label[normalize-space(.)='list']/input").click()
        window.click("Save device access settings")
        wait_for(lambda: "Device access settings saved." in window.text_of("Device access policy"), "saved message")
        expected = {"rootPaths": [{"path": "/srv", "followSymlinks": False, "readOnly": False},
                                  {"path": "/data", "followSymlinks": False, "readOnly": True}],
                    "allowedCommands": ["ls", "git", "make", "rg"], "capabilities": ["read", "write"],
                    "pathAdditions": []}

        def saved():
            with open(os.path.join(window.config_dir, "device-policy.json")) as f:
                return json.load(f)
        wait_for(lambda: saved() == expected, "device-policy.json")
        wait_for(lambda: len(hub.policy_reports()) >= 2, "policy re-reported")
        check(hub.policy_reports()[-1]["capabilities"], ["read", "write"], "reported capabilities")

        # No portal on this bus: the chooser's failure goes to the message line.
        window.click("Browse\u2026")
        wait_for(lambda: "Folder picker unavailable (" in window.text_of("Device access policy"), "chooser failure")
        check("enter the path manually below." in window.text_of("Device access policy"), True, "chooser hint")
        root = "//*[@placeholder='New root path (e.g. /Users/me/projects)']"
        with fake_portal("/home/me/projects"):
            window.click("Browse\u2026")
            wait_for(lambda: window.one(root).get_attribute("value") == "/home/me/projects", "chosen folder")
        # A chooser that ends without the user's cancel is a failure, not a silent cancel.
        with fake_portal("!"):
            window.click("Browse\u2026")
            wait_for(lambda: "Folder picker unavailable (the folder chooser ended without a choice); enter the path "
                     "manually below." in window.text_of("Device access policy"), "chooser that gave up")
        check(window.one(root).get_attribute("value"), "/home/me/projects", "root path input kept")


@contextlib.contextmanager
def fake_portal(answer):
    portal = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_portal.py"), answer],
                              stdout=subprocess.PIPE, text=True)
    try:
        check(portal.stdout.readline().strip(), "ready", "fake portal")
        yield
    finally:
        portal.terminate()
        portal.wait()


def local_time(stamp):
    return subprocess.run(["date", "-d", stamp, "+%Y-%m-%d %H:%M:%S"], capture_output=True, text=True).stdout.strip()


def activity_line(**entry):
    return json.dumps(entry) + "\n"


def painted_edges(window, line, row):
    """Right edges in the page: of the line's box, of its text as laid out, of what of the text is painted
    (a box that clips its overflow paints nothing past itself), and the left edge of the row's badge."""
    return window.driver.execute_script("""
        const [line, row] = arguments;
        const range = document.createRange();
        range.selectNodeContents(line);
        const box = line.getBoundingClientRect(), text = range.getBoundingClientRect();
        const clips = getComputedStyle(line).overflowX !== 'visible';
        if (box.width === 0) return null;
        return {line: box.right, text: text.right, painted: clips ? Math.min(box.right, text.right) : text.right,
                badge: row.querySelector(':scope > span:last-child').getBoundingClientRect().left};
    """, line, row)


def case_views(program, home):
    """Data sources from a grants push, activity restored from its file, the live log."""
    hub = Hub()
    hub.accept_sessions = True
    config = os.path.join(home, "config", "qx-bridge", "qx-bridge.json")
    write(config, hub_config(hub))
    data = os.path.join(home, "data")
    paused = os.path.join(data, "paused")
    os.makedirs(paused)
    long_root = os.path.join(data, "customer-onboarding-service-migration", "billing-backend-integration-fixtures")
    os.makedirs(long_root)
    write(os.path.join(home, "config", "qx-bridge", "device-policy.json"), json.dumps(
        {"rootPaths": [{"path": data, "followSymlinks": False, "readOnly": False}], "allowedCommands": ["ls"],
         "capabilities": ["read", "list"], "pathAdditions": []}))
    user = {"userId": "u-1", "email": "ann@example.com"}
    bot = {"userId": "bot-7", "email": "bot@example.com", "name": "Bot", "kind": "agent_service_account",
           "onBehalfOf": {"userId": "u-1"}}
    write(os.path.join(home, "config", "qx-bridge", "activity.jsonl"),
          activity_line(timestamp="2026-03-01T09:15:07Z", method="fs.read", dsConnectionId="ds-1",
                        targetPath="/srv/" + "x" * 50, outcome={"status": "success"}, actingUser=user,
                        durationMs=1234, params={"path": "/srv/a"})
          + activity_line(timestamp="2026-03-01T09:16:00Z", method="fs.write", dsConnectionId="ds-gone",
                          outcome={"status": "error", "code": -32051, "message": "Access denied"},
                          actingUser=bot, durationMs=7))
    with Window(program, home, ["--config", config, "--agent-token", "tok-v"]) as window:
        rows = "//div[@id='norl-activity-scroll']/div"
        wait_for(lambda: len(window.xpath(rows)) == 2, "two activity rows")
        # Rows as shown (a page not yet laid out shows no truncated cell, hence the wait).
        wait_for(lambda: window.shown(window.xpath(rows)[0]) == "\u25b8\n%s\nfs.read\n\u2026%s\n1.2s\nsuccess" % (
            local_time("2026-03-01T09:15:07Z"), "x" * 39), "first row")
        first, second = window.xpath(rows)
        check(window.shown(second), "\u25b8\n%s\nfs.write\n7ms\nerror (-32051)" % local_time("2026-03-01T09:16:00Z"),
              "second row")
        check(first.find_element(By.XPATH, "./div[1]/span[4]").get_attribute("title"), "/srv/" + "x" * 50, "tooltip")
        second.find_element(By.XPATH, "./div[1]").click()
        wait_for(lambda: "Error detail: Access denied" in window.shown(window.xpath(rows)[1]), "error details")
        details = window.shown(window.xpath(rows)[1])
        check("User: Bot (agent service account) for u-1" in details, True, "user text")
        check("Data source: ds-gone" in details, True, "unknown source by id")
        check("Full path: (none)" in details, True, "no target")

        wait_for(lambda: window.status()[0] == "Online", "Online", timeout=20)
        hub.send({"jsonrpc": "2.0", "method": "norl.grantsSync", "params": [
            {"dsConnectionId": "ds-1", "dsName": "Projects", "rootPath": data, "allowedCommands": ["ls"],
             "capabilities": ["read"], "workspaceId": "w", "workspaceName": "Team", "projectName": "Alpha"},
            {"dsConnectionId": "ds-2", "rootPath": paused, "capabilities": ["read"], "workspaceId": "w", "workspaceName": "Team",
             "disabled": True, "reason": "Paused by admin"},
            {"dsConnectionId": "ds-3", "dsName": "Long", "rootPath": long_root, "capabilities": ["read"],
             "workspaceId": "w2", "workspaceName": "Platform Engineering and Developer Experience (EMEA)",
             "projectName": "Customer Onboarding Service Migration to the New Billing Backend"}]})
        sources = "//button[@title='Show data source details']"
        wait_for(lambda: len(window.xpath(sources)) == 3, "three data sources")
        by_root = {window.shown(b).split("\n")[1]: b for b in window.xpath(sources)}
        check(window.shown(by_root[data]), "\u25b8\n%s\nTeam \u00b7 Alpha\nAvailable" % data, "available row")
        check(window.shown(by_root[paused]), "\u25b8\n%s\nTeam \u00b7 (unknown project)\nUnavailable" % paused,
              "unavailable row")
        # Long names end in an ellipsis inside the row instead of running under the badge.
        for line in by_root[long_root].find_elements(By.XPATH, "./div/div"):
            text = line.get_attribute("textContent")
            edges = wait_for(lambda: painted_edges(window, line, by_root[long_root]), "a laid out row")
            check(edges["text"] > edges["line"], True, "%r is long enough to be cut: %r" % (text, edges))
            check(edges["painted"] <= edges["badge"], True, "%r stays left of the badge: %r" % (text, edges))
            check(window.driver.execute_script("return getComputedStyle(arguments[0]).textOverflow", line), "ellipsis",
                  "%r ends in an ellipsis" % text)
        by_root[paused].click()
        wait_for(lambda: "Status detail: Paused by admin" in window.text_of("Connected data sources"), "row details")
        # The activity entry of ds-1 now names its data source.
        window.xpath(rows)[0].find_element(By.XPATH, "./div[1]").click()
        wait_for(lambda: "Data source: Projects" in window.shown(window.xpath(rows)[0]), "data source label")

        window.click("Show logs")
        lines = "//div[@id='norl-logs-scroll']/div"
        wait_for(lambda: any("Applied norl.grantsSync" in l.text for l in window.xpath(lines)), "the grants log line")
        level = window.one(lines + "/span[normalize-space(.)='INFO']")
        check(level.get_attribute("class"), "text-green-600 dark:text-green-400", "coloured level")
        plain = window.xpath(lines + "/span[contains(.,'Applied norl.grantsSync')]")[0]
        check(plain.get_attribute("class"), "dark:text-green-400 text-green-600", "uncoloured text")
        artifacts = os.environ.get("RIRUZA_E2E_ARTIFACTS")
        if artifacts:
            for n, heading in enumerate(["Connected data sources", "Activity log", "Logs"]):
                window.driver.execute_script("arguments[0].scrollIntoView()", window.section(heading))
                window.driver.save_screenshot(os.path.join(artifacts, "views-%d.png" % n))
        window.click("Hide logs")
        wait_for(lambda: not window.xpath(lines), "log panel hidden")


def case_burst(program, home):
    """A burst of requests, each sent as soon as the previous one is answered (so the history's order
    is theirs): every new entry reaches the activity view in order, the oldest leave it beyond 500,
    and a row still opens on the entry it shows."""
    hub = Hub()
    hub.accept_sessions = True
    config = os.path.join(home, "config", "qx-bridge", "qx-bridge.json")
    write(config, hub_config(hub))
    data = os.path.join(home, "data")
    names = ["n-%03d.txt" % i for i in range(620)]
    for name in names:
        write(os.path.join(data, name), name)
    write(os.path.join(home, "config", "qx-bridge", "device-policy.json"), json.dumps(
        {"rootPaths": [{"path": data, "followSymlinks": False, "readOnly": False}], "allowedCommands": [],
         "capabilities": ["read"], "pathAdditions": []}))
    targets = ("return Array.from(document.querySelectorAll('#norl-activity-scroll > div > div:first-child > "
               "span:nth-child(4)')).map(function (cell) { return cell.title; })")

    def read(i):
        hub.send({"jsonrpc": "2.0", "id": i, "method": "fs.read", "params": {"path": names[i]},
                  "envelope": {"dsConnectionId": "ds-1"}})
        deadline = time.monotonic() + 20
        while not any(m.get("id") == i and "result" in m for m in hub.messages[-8:]):
            if time.monotonic() > deadline:
                raise AssertionError("no answer to request %d" % i)
            time.sleep(0.001)

    with Window(program, home, ["--config", config, "--agent-token", "tok-b"]) as window:
        wait_for(lambda: window.status()[0] == "Online", "Online", timeout=20)
        hub.send({"jsonrpc": "2.0", "method": "norl.grantsSync", "params": [
            {"dsConnectionId": "ds-1", "dsName": "Burst", "rootPath": data, "capabilities": ["read"],
             "workspaceId": "w", "workspaceName": "Team"}]})
        wait_for(lambda: len(window.xpath("//button[@title='Show data source details']")) == 1, "the grant")
        # A request after a quiet moment shows up on its own.
        read(0)
        wait_for(lambda: window.driver.execute_script(targets) == [names[0]], "the first entry")
        for i in range(1, len(names)):
            read(i)
        newest = names[-500:]
        wait_for(lambda: window.driver.execute_script(targets) == newest, "the newest 500 entries", timeout=30)
        check(len(window.xpath("//div[@id='norl-activity-scroll']/div")), 500, "rows")
        # The last row opens on its own entry.
        last = "//div[@id='norl-activity-scroll']/div[500]"
        window.one(last + "/div[1]").click()
        wait_for(lambda: "Full path: %s" % newest[-1] in window.shown(window.one(last)), "the last row's details")
        check(len(window.xpath("//div[@id='norl-activity-scroll']//pre")), 1, "one row open")

def case_names(program, home):
    """What a screen reader calls each control that has no text of its own, or whose text is not enough."""
    write(os.path.join(home, "config", "qx-bridge", "device-policy.json"), json.dumps(
        {"rootPaths": [{"path": "/srv", "followSymlinks": False, "readOnly": False},
                       {"path": "/data/b", "followSymlinks": True, "readOnly": True}],
         "allowedCommands": ["ls", "git"], "capabilities": ["read"], "pathAdditions": []}))
    with Window(program, home) as window:
        window.click("Configure Device")
        window.click("Select Hub")
        window.click("Advanced options")
        window.one("//summary").click()  # the agent token is folded away
        roots = "//section[.//h2[.='Device access policy']]//tbody/tr[%d]/td[%d]/input"
        cases = [
            ("//label[normalize-space(.)='Hostname']/following-sibling::input", "Hostname"),
            ("//label[normalize-space(.)='Port']/following-sibling::input", "Port"),
            ("//label[normalize-space(.)='Pairing code']/following-sibling::div/input", "Pairing code"),
            ("//input[@type='password']", "Agent token"),
            (roots % (1, 2), "Follow symlinks for /srv"),
            (roots % (1, 3), "Read-only for /srv"),
            (roots % (2, 2), "Follow symlinks for /data/b"),
            (roots % (2, 3), "Read-only for /data/b"),
            ("//span[button[@title='Remove']][1]/button", "Remove ls"),
            ("//span[button[@title='Remove']][2]/button", "Remove git"),
            ("//button[@title='Remove root path']", "Remove root path"),
        ]
        wrong = [(path, name, window.one(path).accessible_name) for path, name in cases
                 if window.one(path).accessible_name != name]
        check(wrong, [], "accessible names (path, expected, got)")
        # A field's label is tied to it: clicking the label puts the caret in the field.
        window.one("//label[normalize-space(.)='Pairing code']").click()
        check(window.driver.execute_script("return document.activeElement === arguments[0]",
                                           window.field("Pairing code")), True, "label focuses its field")


def has_focus(window, element):
    """Whether the element has the focus, else what has it."""
    return window.driver.execute_script(
        "return document.activeElement === arguments[0] || document.activeElement.outerHTML.slice(0, 120)", element)


def scroll_of(window, element):
    return window.driver.execute_script(
        "const el = arguments[0]; return [el.scrollTop, el.scrollHeight - el.clientHeight];", element)


def case_keyboard(program, home):
    """Activity rows open and close from the keyboard; the activity and log boxes scroll from it; the log
    panel opens on its newest line when it follows the bottom."""
    hub = Hub()
    hub.accept_sessions = True
    config = os.path.join(home, "config", "qx-bridge", "qx-bridge.json")
    write(config, hub_config(hub))
    user = {"userId": "u-1", "email": "ann@example.com"}
    write(os.path.join(home, "config", "qx-bridge", "activity.jsonl"), "".join(
        activity_line(timestamp="2026-03-01T09:%02d:00Z" % i, method="fs.read", dsConnectionId="ds-1",
                      targetPath="/srv/f-%02d" % i, outcome={"status": "success"}, actingUser=user, durationMs=i)
        for i in range(40)))
    with Window(program, home, ["--config", config, "--agent-token", "tok-k"]) as window:
        wait_for(lambda: window.status()[0] == "Online", "Online", timeout=20)
        keys = ActionChains(window.driver)
        rows = "//div[@id='norl-activity-scroll']/div"
        wait_for(lambda: len(window.xpath(rows)) == 40, "the activity rows")
        auto = window.one("//section[.//h2[.='Activity log']]//label/input")
        auto.click()  # the box stays where the keys put it
        wait_for(lambda: not auto.is_selected(), "activity auto-scroll off")
        box = window.one("//div[@id='norl-activity-scroll']")
        # Tab order: the checkbox, the box, then its first row's header.
        keys.send_keys(Keys.TAB).perform()
        check(has_focus(window, box), True, "the activity box takes focus")
        keys.send_keys(Keys.END).perform()
        wait_for(lambda: scroll_of(window, box)[0] == scroll_of(window, box)[1] > 0, "activity box at its end")
        keys.send_keys(Keys.HOME).perform()
        wait_for(lambda: scroll_of(window, box)[0] == 0, "activity box at its start")
        keys.send_keys(Keys.TAB).perform()
        header = window.one(rows + "[1]/div[1]")
        check(has_focus(window, header), True, "the first row's header takes focus")
        check((header.aria_role, header.get_attribute("aria-expanded")), ("button", "false"), "closed row")
        for key, expanded in [(Keys.ENTER, "true"), (Keys.SPACE, "false"), (Keys.SPACE, "true"), (Keys.ENTER, "false")]:
            keys.send_keys(key).perform()
            wait_for(lambda: header.get_attribute("aria-expanded") == expanded, "aria-expanded %s" % expanded)
            check(len(window.xpath(rows + "[1]//pre")), 1 if expanded == "true" else 0, "details shown")
            check(has_focus(window, header), True, "focus kept on the header")
        check(len(window.xpath("//div[@id='norl-activity-scroll']//pre")), 0, "no other row opened")

        # Enough log lines to scroll: one per grants push.
        for n in range(30):
            hub.send({"jsonrpc": "2.0", "method": "norl.grantsSync", "params": []})
        lines = "//div[@id='norl-logs-scroll']/div"
        window.click("Show logs")
        wait_for(lambda: sum("Applied norl.grantsSync" in line.text for line in window.xpath(lines)) == 30,
                 "the lines of the pushes")
        window.click("Hide logs")
        wait_for(lambda: not window.xpath(lines), "log panel hidden")
        # Where the panel stands when it appears, before a later line could move it.
        window.driver.execute_script("""
            window.logsFirstSeen = null;
            new MutationObserver(function () {
              const el = document.getElementById('norl-logs-scroll');
              if (el && window.logsFirstSeen === null) {
                window.logsFirstSeen = [el.children.length, el.scrollTop, el.scrollHeight - el.clientHeight];
              }
            }).observe(document.body, {childList: true, subtree: true});""")
        window.click("Show logs")
        seen = wait_for(lambda: window.driver.execute_script("return window.logsFirstSeen"), "the log panel")
        check(seen[2] > 0, True, "more lines than the panel shows: %r" % seen)
        check(seen[1], seen[2], "the panel opens on its newest line (%d lines)" % seen[0])
        logs = window.one("//div[@id='norl-logs-scroll']")
        window.one("//section[.//h2[.='Logs']]//label/input").click()  # auto-scroll off
        keys.send_keys(Keys.TAB).perform()
        check(has_focus(window, logs), True, "the log box takes focus")
        keys.send_keys(Keys.HOME).perform()
        wait_for(lambda: scroll_of(window, logs)[0] == 0, "log box at its start")
        keys.send_keys(Keys.END).perform()
        wait_for(lambda: scroll_of(window, logs)[0] == scroll_of(window, logs)[1], "log box at its end")


def narrow(window, width=600):
    window.driver.set_window_size(width, 640)
    wait_for(lambda: window.driver.execute_script("return window.innerWidth") == width, "a %d px page" % width)


def case_narrow(program, home):
    """At 600 px an open activity row holding one long unbreakable string stays inside its box, its status
    in view; the policy table's header texts keep apart."""
    long_path = "/srv/" + "unbreakable" * 30
    user = {"userId": "u-" + "9" * 200, "email": "ann@example.com"}
    write(os.path.join(home, "config", "qx-bridge", "activity.jsonl"),
          activity_line(timestamp="2026-03-01T09:15:07Z", method="fs.read", dsConnectionId="ds-" + "1" * 200,
                        targetPath=long_path, outcome={"status": "error", "code": -32051, "message": "E" * 300},
                        actingUser=user, durationMs=1234, params={"path": long_path})
          + activity_line(timestamp="2026-03-01T09:16:00Z", method="fs.list", dsConnectionId="ds-1",
                          targetPath="/srv/a", outcome={"status": "success"}, actingUser=user, durationMs=7))
    write(os.path.join(home, "config", "qx-bridge", "device-policy.json"), json.dumps(
        {"rootPaths": [{"path": "/srv", "followSymlinks": False, "readOnly": False},
                       {"path": "/home/me/" + "projects/" * 20, "followSymlinks": False, "readOnly": False}],
         "allowedCommands": [], "capabilities": ["read"], "pathAdditions": []}))
    with Window(program, home) as window:
        narrow(window)
        rows = "//div[@id='norl-activity-scroll']/div"
        wait_for(lambda: len(window.xpath(rows)) == 2, "two activity rows")
        window.one(rows + "[1]/div[1]").click()
        wait_for(lambda: window.xpath(rows + "[1]//pre"), "the row's details")
        # Right edges: the box's content, each row, each row's status cell; and what overflows sideways
        # (the params block scrolls inside itself, as it should).
        layout = window.driver.execute_script("""
            const box = document.getElementById('norl-activity-scroll');
            const inner = box.getBoundingClientRect().left + box.clientLeft + box.clientWidth;
            const overflowing = [];
            for (const el of box.querySelectorAll('*')) {
              if (el.tagName !== 'PRE' && !el.closest('pre') && el.scrollWidth > el.clientWidth + 1 &&
                  getComputedStyle(el).overflowX !== 'visible' && getComputedStyle(el).textOverflow !== 'ellipsis') {
                overflowing.push(el.textContent.slice(0, 30));
              }
            }
            return {box: [box.scrollWidth, box.clientWidth], inner: inner, overflowing: overflowing,
                    rows: Array.from(box.children).map(function (row) {
                      const status = row.firstElementChild.lastElementChild.getBoundingClientRect();
                      return [row.getBoundingClientRect().right, status.left, status.right, row.scrollWidth,
                              row.clientWidth];
                    })};""")
        check(layout["box"][0] <= layout["box"][1], True, "nothing wider than the activity box: %r" % layout)
        for right, status_left, status_right, content, width in layout["rows"]:
            check(right <= layout["inner"] + 0.5 and content <= width, True, "a row inside the box: %r" % layout)
            check(status_left < status_right <= right, True, "the status cell in view: %r" % layout)
        check(layout["overflowing"], [], "lines that run past their box")

        window.click("Configure Device")
        heads = window.driver.execute_script("""
            const table = document.evaluate("//section[.//h2[.='Device access policy']]//table", document, null,
                                            XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
            return Array.from(table.querySelectorAll('th')).map(function (th) {
              const range = document.createRange();
              range.selectNodeContents(th);
              const text = range.getBoundingClientRect(), style = getComputedStyle(th);
              return [th.textContent, text.left, text.right, parseFloat(style.paddingLeft),
                      parseFloat(style.paddingRight)];
            });""")
        check([h[0] for h in heads], ["Path", "Follow symlinks", "Read-only", ""], "header cells")
        for left, right in zip(heads[0:2], heads[1:3]):
            check(right[1] - left[2] >= 15, True, "%r apart from %r: %r" % (left[0], right[0], heads))
        for head in heads:
            check(head[3] >= 8 and head[4] >= 8, True, "side padding of %r: %r" % (head[0], heads))


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    program, case = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as home:
        try:
            CASES[case](program, home)
        except BaseException:
            log = os.path.join(home, "program.log")
            if os.path.exists(log):
                sys.stderr.write("---- program output ----\n" + open(log, errors="replace").read()[-20000:])
            raise
    print("ok", case)
