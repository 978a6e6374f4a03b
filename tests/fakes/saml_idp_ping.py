"""PingFederate pages of the loopback identity provider (plugin of saml_idp.py): the IdP-initiated
single sign-on start page and its form post.

Configuration (POST /__config {"ping": {...}}; every key optional):
    user, password   the accepted credentials ("alice@example.com", "ping-password")

Pages:
    GET  /idp/startSSO.ping?PartnerSpId=...   the sign-in form (its own action points elsewhere);
                                              sets the cookie PF
    POST /idp/startSSO.ping                   with the PF cookie of the GET, the right
                                              "pf.username" and "pf.pass" and the hidden
                                              "pf.adapterId": the auto-posting page with the SAML
                                              response; otherwise the form again (status 200)
"""
import itertools

import saml_idp

SESSIONS = set()
COUNTER = itertools.count(1)

FORM = ('<!DOCTYPE html><html><head><title>Sign On</title></head><body>\n'
        '<div class="error">%s</div>\n'
        '<form method="POST" action="/idp/resumeSAML20/elsewhere" autocomplete="off">\n'
        '<input id="username" type="text" size="36" name="pf.username" value=""/>\n'
        '<input id="password" type="password" size="36" name="pf.pass"/>\n'
        '<input type="checkbox" name="pf.rememberUsername" id="rememberUsername">\n'
        '<input type="hidden" name="pf.ok" value=""/>\n'
        '<input type="hidden" name="pf.cancel" value=""/>\n'
        '<input type="hidden" name="pf.adapterId" value="IdpHtmlForm Adapter"/>\n'
        '<input type="submit" value="Sign On">\n'
        '</form></body></html>\n')


def settings():
    return saml_idp.config("ping", {})


def start(handler, request):
    session = "pf-%d" % next(COUNTER)
    with saml_idp.LOCK:
        SESSIONS.add(session)
    return 200, [("Set-Cookie", "PF=%s; path=/; Secure; HttpOnly" % session)], FORM % ""


def sign_on(handler, request):
    with saml_idp.LOCK:
        known = request["cookies"].get("PF") in SESSIONS
    form = request["form"]
    if (not known or form.get("pf.username") != settings().get("user", "alice@example.com")
            or form.get("pf.pass") != settings().get("password", "ping-password")
            or form.get("pf.adapterId") != "IdpHtmlForm Adapter"):
        return 200, [], FORM % "We didn't recognize the username or password you entered."
    return 200, [], saml_idp.post_form("https://signin.corvane.test/saml",
                                       [("SAMLResponse", saml_idp.saml_response()), ("RelayState", "")])


def register(idp):
    idp.route("GET", "/idp/startSSO.ping", start)
    idp.route("POST", "/idp/startSSO.ping", sign_on)
