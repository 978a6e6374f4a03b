#!/usr/bin/python3
"""A browser for tests: set BROWSER to this file and the driver's browser launcher opens its sign-in
pages here, in a headless Debian `chromium` driven over WebDriver (W3C protocol over HTTP) through
Debian `chromium-driver`. Python 3 standard library only.

    test_browser.py URL

It opens URL, fills a login form when a page shows one (a form with a password field: the text or
e-mail field before it gets TEST_BROWSER_USER, the password field TEST_BROWSER_PASSWORD) and submits
it, lets redirects and self-posting forms run (a form of hidden fields that has not posted itself
after TEST_BROWSER_AUTOPOST_WAIT seconds is submitted), and ends when a page shows one of the texts
that mark the end (by default the loopback listener's two reply pages), or at its time-out.

Environment (all optional):
  TEST_BROWSER_USER        value for the user-name field of a login form (never logged)
  TEST_BROWSER_PASSWORD    value for the password field (never logged); a login form is left alone
                           when neither variable is set
  TEST_BROWSER_MAX_LOGINS  how many login forms it fills in one run (default 3), so that a page
                           that keeps refusing the password ends by time-out instead of a loop
  TEST_BROWSER_LOG         file the log lines are appended to (they also go to standard error
                           unless detached); each line starts with "test_browser[<pid>] "
  TEST_BROWSER_TIMEOUT     seconds before it gives up (default 60)
  TEST_BROWSER_DONE_TEXT   texts, separated by "|", any of which on a page ends the run with exit 0
                           (default: "You can now close this window.")
  TEST_BROWSER_FAIL_TEXT   texts, separated by "|", any of which ends the run with exit 1 (default:
                           "The request could not be understood by the server!")
  TEST_BROWSER_CA          PEM file of a test CA: when URL is https on a loopback address, the
                           server's certificate chain is first verified against this CA (with its
                           host name) by Python's ssl module, and Chromium then accepts that one
                           server key; a chain the CA does not verify ends the run with exit 3
  TEST_BROWSER_TRUST_CERTS PEM file(s), separated by ":", of server certificates whose keys Chromium
                           accepts although no system CA signed them
                           (every other certificate error still fails the page)
  TEST_BROWSER_AUTOPOST_WAIT seconds before a form of hidden fields is submitted (default 2)
  TEST_BROWSER_DETACH      "1": return at once with exit 0, like xdg-open, and go on in the
                           background (standard streams closed; only the log file tells the result)
  TEST_BROWSER_CHROMIUM, TEST_BROWSER_CHROMEDRIVER   the programs (default /usr/bin/chromium and
                           chromedriver from PATH)

Only loopback hosts resolve: every other host name fails in Chromium, so nothing leaves the machine
and the certificates above can only matter for the loopback identity provider. Each run has its own
profile folder and an OS-chosen chromedriver port, and kills chromedriver's process group (Chromium
included) and removes the profile at the end, so parallel runs do not meet.

Log lines (URLs without their query and fragment, which may carry codes; values never):
  START pid=<n> url=<url>     PAGE <url> title=<title>     FILL <url> user=<0|1> password=<0|1>
  AUTOSUBMIT <url> action=<url>     RESULT done|fail: <matched text>     RESULT timeout
  ERROR <text>     END exit=<code>

Exit codes: 0 a done text showed; 1 a fail text showed; 2 time-out; 3 the browser could not start
or a page could not be loaded (certificate or connection error); 64 usage.
"""
import base64
import hashlib
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

EXIT_DONE, EXIT_FAIL, EXIT_TIMEOUT, EXIT_ERROR, EXIT_USAGE = 0, 1, 2, 3, 64
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
DEFAULT_DONE = "You can now close this window."
DEFAULT_FAIL = "The request could not be understood by the server!"

_log_to_stderr = True


def log(message):
    line = "test_browser[%d] %s\n" % (os.getpid(), message.replace("\n", " "))
    path = os.environ.get("TEST_BROWSER_LOG")
    if path:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            os.write(fd, line.encode("utf-8", "replace"))
        finally:
            os.close(fd)
    if _log_to_stderr:
        sys.stderr.write(line)
        sys.stderr.flush()


def safe_url(url):
    """The URL without query and fragment (they may carry codes, states or assertions)."""
    try:
        parts = urllib.parse.urlsplit(url)
        return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, "", ""))
    except ValueError:
        return "<unparsable>"


def texts(name, default):
    value = os.environ.get(name)
    if value is None:
        value = default
    return [t for t in value.split("|") if t]


# --- certificates -------------------------------------------------------------------------------

def _der_element(data, offset):
    """(start of content, end of element) of the DER element at offset."""
    length = data[offset + 1]
    start = offset + 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    return start, start + length


def spki_hash(der):
    """Base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo (Chromium's SPKI list form)."""
    tbs_start, _ = _der_element(der, 0)                  # Certificate
    offset, tbs_end = _der_element(der, tbs_start)      # TBSCertificate
    if der[offset] == 0xA0:                             # [0] version
        offset = _der_element(der, offset)[1]
    for _ in range(5):                                  # serial, signature, issuer, validity, subject
        offset = _der_element(der, offset)[1]
    end = _der_element(der, offset)[1]
    if end > tbs_end:
        raise ValueError("malformed certificate")
    return base64.b64encode(hashlib.sha256(der[offset:end]).digest()).decode("ascii")


def trusted_spki_hashes(paths):
    hashes = []
    for path in [p for p in paths.split(":") if p]:
        with open(path, "r", encoding="ascii") as f:
            pem = f.read()
        for block in re.findall(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", pem, re.S):
            hashes.append(spki_hash(base64.b64decode("".join(block.split()))))
    return hashes


LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")


def verified_server_spki(url, ca_file):
    """The SPKI hash of the loopback server's certificate, verified against the CA with host name."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "https" or parts.hostname not in LOOPBACK_HOSTS:
        return []
    context = ssl.create_default_context(cafile=ca_file)
    with socket.create_connection((parts.hostname, parts.port or 443), timeout=20) as raw:
        with context.wrap_socket(raw, server_hostname=parts.hostname) as tls:
            return [spki_hash(tls.getpeercert(binary_form=True))]


# --- WebDriver ----------------------------------------------------------------------------------

class WebDriverError(Exception):
    def __init__(self, error, message):
        super().__init__("%s: %s" % (error, message))
        self.error = error


class WebDriver:
    def __init__(self, port):
        self.port = port
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = None if body is None else json.dumps(body).encode("utf-8")
            headers = {"Content-Type": "application/json; charset=utf-8"} if data is not None else {}
            connection.request(method, path, body=data, headers=headers)
            response = connection.getresponse()
            payload = response.read()
        finally:
            connection.close()
        try:
            value = json.loads(payload.decode("utf-8")).get("value")
        except (ValueError, AttributeError):
            raise WebDriverError("invalid reply", "HTTP %d" % response.status)
        if response.status != 200:
            if isinstance(value, dict):
                raise WebDriverError(value.get("error", "unknown error"), value.get("message", "").split("\n")[0])
            raise WebDriverError("unknown error", "HTTP %d" % response.status)
        return value

    def session_call(self, method, path, body=None, timeout=60):
        return self.call(method, "/session/%s%s" % (self.session, path), body, timeout)

    def start(self, capabilities):
        value = self.call("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}}, timeout=90)
        self.session = value["sessionId"]

    def quit(self):
        if self.session is not None:
            try:
                self.call("DELETE", "/session/%s" % self.session, timeout=20)
            except (OSError, WebDriverError):
                pass
            self.session = None

    def script(self, source, *args, timeout=30):
        return self.session_call("POST", "/execute/sync", {"script": source, "args": list(args)}, timeout)


# What the run needs to know of the current page. Marks each document with a number on first sight,
# so that the run can tell a new document from the one it already acted on.
PAGE_SCRIPT = r"""
if (document.__testBrowserId === undefined) {
  document.__testBrowserId = Math.random().toString(36).slice(2);
}
function visible(e) {
  if (e.disabled || e.type === 'hidden') return false;
  const r = e.getBoundingClientRect();
  const s = window.getComputedStyle(e);
  return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none';
}
const result = {
  id: document.__testBrowserId, url: location.href, title: document.title,
  ready: document.readyState,
  text: document.body ? document.body.innerText.slice(0, 4000) : '',
  login: null, autopost: null
};
const password = Array.from(document.querySelectorAll('input[type=password]')).find(visible);
if (password) {
  const form = password.form;
  const scope = form ? Array.from(form.elements) : Array.from(document.querySelectorAll('input,button'));
  let user = null;
  for (const e of scope) {
    if (e === password) break;
    if (e.tagName === 'INPUT' && ['', 'text', 'email'].includes((e.getAttribute('type') || '').toLowerCase()) &&
        visible(e)) user = e;
  }
  const submit = scope.find(e => (e.tagName === 'BUTTON' && (e.type || 'submit') === 'submit') ||
                                 (e.tagName === 'INPUT' && ['submit', 'image'].includes(e.type))) || null;
  result.login = {form: form || null, user: user, password: password, submit: submit,
                  action: form ? form.action : location.href};
} else {
  for (const form of Array.from(document.forms)) {
    const fields = Array.from(form.elements).filter(e => e.tagName === 'INPUT' || e.tagName === 'TEXTAREA' ||
                                                        e.tagName === 'SELECT');
    const open = fields.filter(e => e.type !== 'hidden' && e.type !== 'submit' && e.type !== 'button');
    if (fields.length > 0 && open.length === 0) { result.autopost = {form: form, action: form.action}; break; }
  }
}
return result;
"""

SUBMIT_SCRIPT = r"""
const form = arguments[0];
if (form.requestSubmit) form.requestSubmit(); else form.submit();
"""


class Run:
    def __init__(self, url):
        self.url = url
        self.deadline = time.monotonic() + float(os.environ.get("TEST_BROWSER_TIMEOUT", "60"))
        self.done_texts = texts("TEST_BROWSER_DONE_TEXT", DEFAULT_DONE)
        self.fail_texts = texts("TEST_BROWSER_FAIL_TEXT", DEFAULT_FAIL)
        self.user = os.environ.get("TEST_BROWSER_USER")
        self.password = os.environ.get("TEST_BROWSER_PASSWORD")
        self.max_logins = int(os.environ.get("TEST_BROWSER_MAX_LOGINS", "3"))
        self.autopost_wait = float(os.environ.get("TEST_BROWSER_AUTOPOST_WAIT", "2"))
        self.profile = tempfile.mkdtemp(prefix="test-browser-")
        self.driver_process = None
        self.driver = None

    # Chromedriver and Chromium -------------------------------------------------------------------

    def start_chromedriver(self, chromedriver):
        """Starts chromedriver and returns the port it announces. On a loaded machine it
        occasionally exits before it announces one: such a start is tried again, twice."""
        log_path = os.path.join(self.profile, "chromedriver.log")
        limit = time.monotonic() + 30
        for _ in range(3):
            self.driver_process = subprocess.Popen(
                [chromedriver, "--port=0", "--log-path=" + log_path, "--log-level=WARNING"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                start_new_session=True, close_fds=True)
            stream = self.driver_process.stdout
            buffered = b""
            while time.monotonic() < limit:
                ready, _, _ = select.select([stream], [], [], 0.5)
                if not ready:
                    continue
                chunk = os.read(stream.fileno(), 4096)
                if not chunk:
                    break
                buffered += chunk
                match = re.search(rb"started successfully on port (\d+)", buffered)
                if match:
                    return int(match.group(1))
            status = self.driver_process.poll()
            if status is None:
                break  # still running without a port after the whole wait: not a start to repeat
            stream.close()
        try:
            with open(log_path, errors="replace") as log:
                detail = log.read()[-2000:]
        except OSError:
            detail = ""
        raise RuntimeError("chromedriver did not start (exit status %s): %s%s"
                           % (self.driver_process.poll(), buffered.decode(errors="replace")[-500:], detail))

    def start_browser(self):
        chromedriver = os.environ.get("TEST_BROWSER_CHROMEDRIVER") or shutil.which("chromedriver")
        chromium = os.environ.get("TEST_BROWSER_CHROMIUM") or "/usr/bin/chromium"
        if not chromedriver or not os.path.exists(chromium):
            raise RuntimeError("chromium or chromedriver is not installed")
        hashes = trusted_spki_hashes(os.environ.get("TEST_BROWSER_TRUST_CERTS", ""))
        if os.environ.get("TEST_BROWSER_CA"):
            try:
                hashes += verified_server_spki(self.url, os.environ["TEST_BROWSER_CA"])
            except (ssl.SSLError, ssl.CertificateError) as e:
                raise RuntimeError("the server's certificate is not verified by TEST_BROWSER_CA: %s" % e)
        port = self.start_chromedriver(chromedriver)
        stream = self.driver_process.stdout
        # Keep draining its output so that it never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(stream.fileno(), 4096), b"")],
                         daemon=True).start()
        args = ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-default-apps",
                "--password-store=basic", "--no-proxy-server", "--window-size=1024,768",
                "--user-data-dir=" + os.path.join(self.profile, "profile"),
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        if hashes:
            args.append("--ignore-certificate-errors-spki-list=" + ",".join(hashes))
        self.driver = WebDriver(port)
        self.driver.start({
            "browserName": "chrome",
            "acceptInsecureCerts": False,
            "pageLoadStrategy": "normal",
            "timeouts": {"pageLoad": 30000, "script": 10000, "implicit": 0},
            "goog:chromeOptions": {"binary": chromium, "args": args},
        })

    def stop_browser(self):
        if self.driver is not None:
            self.driver.quit()
        process = self.driver_process
        if process is not None:
            for sig, wait in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 5.0)):
                try:
                    os.killpg(process.pid, sig)  # chromedriver's own group: it and the Chromium it started
                except ProcessLookupError:
                    pass
                try:
                    process.wait(timeout=wait)
                    break
                except subprocess.TimeoutExpired:
                    continue
            try:
                os.killpg(process.pid, signal.SIGKILL)  # anything of the group that outlived its leader
            except ProcessLookupError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    # The run -------------------------------------------------------------------------------------

    def open(self):
        try:
            self.driver.session_call("POST", "/url", {"url": self.url}, timeout=60)
        except WebDriverError as e:
            if e.error == "insecure certificate":
                log("ERROR insecure certificate at " + safe_url(self.url))
                return EXIT_ERROR
            if e.error != "timeout":
                log("ERROR cannot open page: " + str(e))
                return EXIT_ERROR
        return None

    def act(self):
        """Watches the pages until an end text shows; returns the exit code."""
        seen_id = None
        seen_since = 0.0
        acted_on = set()
        logins = 0
        while time.monotonic() < self.deadline:
            try:
                page = self.driver.script(PAGE_SCRIPT)
            except WebDriverError as e:
                if e.error in ("invalid session id", "no such window"):
                    log("ERROR browser window lost: " + str(e))
                    return EXIT_ERROR
                time.sleep(0.2)  # a navigation in progress
                continue
            except OSError as e:
                log("ERROR chromedriver unreachable: " + str(e))
                return EXIT_ERROR
            if page["id"] != seen_id:
                seen_id = page["id"]
                seen_since = time.monotonic()
                log("PAGE %s title=%s" % (safe_url(page["url"]), json.dumps(page["title"])))
            text = page.get("text") or ""
            for done in self.done_texts:
                if done in text:
                    log("RESULT done: " + done)
                    return EXIT_DONE
            for fail in self.fail_texts:
                if fail in text:
                    log("RESULT fail: " + fail)
                    return EXIT_FAIL
            if page["url"].startswith("chrome-error:"):
                log("ERROR page could not be loaded: " + " ".join(text.split())[:200])
                return EXIT_ERROR
            if page["id"] not in acted_on and page.get("ready") == "complete":
                login = page.get("login")
                if login and (self.user is not None or self.password is not None) and logins < self.max_logins:
                    acted_on.add(page["id"])
                    logins += 1
                    self.fill(page["url"], login)
                elif page.get("autopost") and time.monotonic() - seen_since >= self.autopost_wait:
                    acted_on.add(page["id"])
                    log("AUTOSUBMIT %s action=%s" % (safe_url(page["url"]), safe_url(page["autopost"]["action"])))
                    self.submit(page["autopost"]["form"], None)
            time.sleep(0.2)
        log("RESULT timeout")
        return EXIT_TIMEOUT

    def element(self, reference):
        return reference[ELEMENT_KEY]

    def fill(self, url, login):
        filled_user = False
        if login.get("user") and self.user is not None:
            user = self.element(login["user"])
            self.driver.session_call("POST", "/element/%s/clear" % user, {})
            self.driver.session_call("POST", "/element/%s/value" % user, {"text": self.user})
            filled_user = True
        filled_password = False
        if self.password is not None:
            password = self.element(login["password"])
            self.driver.session_call("POST", "/element/%s/clear" % password, {})
            self.driver.session_call("POST", "/element/%s/value" % password, {"text": self.password})
            filled_password = True
        log("FILL %s user=%d password=%d" % (safe_url(url), filled_user, filled_password))
        self.submit(login.get("form"), login.get("submit"))

    def submit(self, form, button):
        try:
            if button:
                self.driver.session_call("POST", "/element/%s/click" % self.element(button), {})
            elif form:
                self.driver.script(SUBMIT_SCRIPT, form)
        except WebDriverError as e:
            if e.error not in ("timeout", "stale element reference", "javascript error"):
                raise


def detach():
    """Returns in the background child; the parent exits 0 at once."""
    global _log_to_stderr
    if os.fork() != 0:
        os._exit(EXIT_DONE)
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.close(null)
    _log_to_stderr = False


def main(argv):
    if len(argv) != 2 or not argv[1]:
        sys.stderr.write("usage: test_browser.py URL\n")
        return EXIT_USAGE
    if os.environ.get("TEST_BROWSER_DETACH") == "1":
        detach()

    def on_signal(number, _frame):
        raise SystemExit(128 + number)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    log("START pid=%d url=%s" % (os.getpid(), safe_url(argv[1])))
    run = Run(argv[1])
    code = EXIT_ERROR
    try:
        run.start_browser()
        code = run.open()
        if code is None:
            code = run.act()
    except SystemExit as e:
        log("ERROR stopped by signal")
        code = e.code if isinstance(e.code, int) else EXIT_ERROR
    except (RuntimeError, OSError, WebDriverError, ValueError, KeyError, TypeError) as e:
        log("ERROR " + str(e))
        code = EXIT_ERROR
    finally:
        try:
            run.stop_browser()
        except Exception as e:  # noqa: BLE001 -- cleanup must not hide the result
            log("ERROR cleanup: " + str(e))
    log("END exit=%d" % code)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
