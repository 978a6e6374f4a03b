#!/usr/bin/python3
"""A scripted stand-in of the user's browser for the sign-in tests (standard library only).

The driver's URL launcher starts the program named by $BROWSER with the URL as its one argument;
point $BROWSER at this file. It does what a user at the browser would do with the pages of
tests/fakes/sign_in_services.py, by plain HTTP requests, and exits:
  * a page with the form "login" (the identity provider): fills in "username" and "password" and
    posts the form, then follows the redirect to the driver's loopback listener;
  * a page with the form "approve" (the device-approval page): posts it.
Environment:
  QUARRY_TEST_BROWSER_MODE   "visit" (default) or "ignore" (the user never signs in: nothing is
                             requested); "wrong-password" posts a wrong password once and stops;
                             "wrong-state" goes straight to the authorization request's redirect
                             address with a code and a state other than the request's
  QUARRY_TEST_BROWSER_USER, QUARRY_TEST_BROWSER_PASSWORD   default alice / wonderland
  QUARRY_TEST_BROWSER_LOG    a file that receives one line per visited URL's path
  QUARRY_TEST_BROWSER_CALLBACK_HOST   where "localhost" of the driver's redirect address leads
                             ("127.0.0.1" or "[::1]"): a browser whose name lookup gives that
                             address first; unset, the system's lookup decides
  QUARRY_TEST_BROWSER_CA     a certificate authority file this browser trusts besides the system's
                             (the test authority of the services' TLS port)
"""
import html.parser
import os
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request


class Forms(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.forms = {}
        self.current = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.current = a.get("id", "")
            self.forms[self.current] = {"action": a.get("action", ""), "fields": {}}
        elif tag == "input" and self.current is not None and a.get("name"):
            self.forms[self.current]["fields"][a["name"]] = a.get("value", "") or ""

    def handle_endtag(self, tag):
        if tag == "form":
            self.current = None


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def https_handler():
    context = ssl.create_default_context()
    if os.environ.get("QUARRY_TEST_BROWSER_CA"):
        context.load_verify_locations(cafile=os.environ["QUARRY_TEST_BROWSER_CA"])
    return urllib.request.HTTPSHandler(context=context)


OPENER = urllib.request.build_opener(NoRedirect, https_handler())


def note(url):
    path = os.environ.get("QUARRY_TEST_BROWSER_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(urllib.parse.urlsplit(url).path + "\n")


def fetch(url, data=None, timeout=30):
    """(status, location, body) of one request; redirects are not followed here."""
    note(url)
    request = urllib.request.Request(url, data=data)
    try:
        with OPENER.open(request, timeout=timeout) as reply:
            return reply.status, reply.headers.get("Location"), reply.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Location"), e.read().decode("utf-8", "replace")


def to_listener(url):
    """The redirect address `url` with its host "localhost" as this browser resolves it."""
    host = os.environ.get("QUARRY_TEST_BROWSER_CALLBACK_HOST")
    parts = urllib.parse.urlsplit(url)
    if not host or parts.hostname != "localhost":
        return url
    netloc = host + (":%d" % parts.port if parts.port else "")
    return urllib.parse.urlunsplit(parts._replace(netloc=netloc))


def main():
    url = sys.argv[1]
    mode = os.environ.get("QUARRY_TEST_BROWSER_MODE", "visit")
    if mode == "ignore":
        return 0
    if mode == "wrong-state":
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))
        target = to_listener(query["redirect_uri"]) + "?" + urllib.parse.urlencode(
            {"code": "c", "state": query["state"] + "x"})
        try:
            fetch(target, timeout=5)
        except OSError:
            pass
        return 0
    for _ in range(10):
        status, location, body = fetch(url)
        if location:
            url = urllib.parse.urljoin(url, location)
            continue
        forms = Forms()
        forms.feed(body)
        if "login" in forms.forms:
            form = forms.forms["login"]
            fields = dict(form["fields"])
            fields["username"] = os.environ.get("QUARRY_TEST_BROWSER_USER", "alice")
            fields["password"] = ("wrong" if mode == "wrong-password"
                                  else os.environ.get("QUARRY_TEST_BROWSER_PASSWORD", "wonderland"))
            target = urllib.parse.urljoin(url, form["action"])
            status, location, body = fetch(target, urllib.parse.urlencode(fields).encode())
            if mode == "wrong-password" or not location:
                return 0
            # The redirect to the driver's loopback listener carries the code and the state. Like a
            # browser, this one does not wait long for a listener that keeps the page to itself.
            try:
                fetch(to_listener(urllib.parse.urljoin(target, location)), timeout=5)
            except OSError:
                pass
            return 0
        if "approve" in forms.forms:
            form = forms.forms["approve"]
            fetch(urllib.parse.urljoin(url, form["action"]), urllib.parse.urlencode(form["fields"]).encode())
            return 0
        return 0
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except OSError as error:  # like xdg-open: the launch itself succeeded whatever the page did
        sys.stderr.write("http_browser: %s\n" % error)
        sys.exit(0)
