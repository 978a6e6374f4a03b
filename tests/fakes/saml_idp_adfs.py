"""ADFS pages of the loopback identity provider (plugin of saml_idp.py): the IdP-initiated sign-on
page and its form post.

Configuration (POST /__config {"adfs": {...}}; every key optional):
    user, password   the accepted credentials ("CORP\\alice", "adfs-password")
    action           the form action of the sign-on page
                     (default "/adfs/ls/IdpInitiatedSignOn.aspx?loginToRp=<rp>&amp;client-request-id=7")
    no_action        true: the sign-on page has no relative form action

Pages:
    GET  /adfs/ls/IdpInitiatedSignOn.aspx   the sign-on form; sets the cookie MSISContext
    POST /adfs/ls/*                         the form post: with the MSISContext cookie of the GET and
                                            the right "username" and "password", the auto-posting
                                            page with the SAML response; otherwise the sign-on form
                                            again with an error text (status 200, as ADFS answers)
"""
import html
import itertools

import saml_idp

CONTEXTS = set()
COUNTER = itertools.count(1)


def settings():
    return saml_idp.config("adfs", {})


def sign_on_page(request, error=""):
    relying_party = request["query"].get("loginToRp", "")
    action = settings().get("action") or (
        "/adfs/ls/IdpInitiatedSignOn.aspx?loginToRp=%s&amp;client-request-id=7" % html.escape(relying_party))
    form_action = "https://elsewhere.test/adfs/ls/" if settings().get("no_action") else action
    return ('<!DOCTYPE html><html><head><title>Sign In</title></head><body>\n'
            '<div id="error">%s</div>\n'
            '<form method="post" id="loginForm" autocomplete="off" novalidate="novalidate" action="%s">\n'
            '<input id="userNameInput" name="UserName" type="email" value="" />\n'
            '<input id="passwordInput" name="Password" type="password" />\n'
            '<input id="kmsiInput" type="checkbox" name="Kmsi" value="true" />\n'
            '<input id="optionForms" type="hidden" name="AuthMethod" value="FormsAuthentication"/>\n'
            '<span id="submitButton" class="submit" role="button">Sign in</span>\n'
            '</form></body></html>\n' % (html.escape(error), form_action))


def get_sign_on(handler, request):
    context = "ctx-%d" % next(COUNTER)
    with saml_idp.LOCK:
        CONTEXTS.add(context)
    return 200, [("Set-Cookie", "MSISContext=%s; path=/adfs; HttpOnly; Secure" % context)], sign_on_page(request)


def post_sign_on(handler, request):
    with saml_idp.LOCK:
        known = request["cookies"].get("MSISContext") in CONTEXTS
    form = request["form"]
    if not known:
        return 200, [], sign_on_page(request, "Your session has expired. Please sign in again.")
    if form.get("username") != settings().get("user", "CORP\\alice") or \
            form.get("password") != settings().get("password", "adfs-password"):
        return 200, [], sign_on_page(request, "Incorrect user ID or password.")
    return 200, [], saml_idp.post_form("https://signin.corvane.test/saml",
                                       [("SAMLResponse", saml_idp.saml_response()), ("RelayState", "")])


def register(idp):
    idp.route("GET", "/adfs/ls/IdpInitiatedSignOn.aspx", get_sign_on)
    idp.route("POST", "/adfs/ls/*", post_sign_on)
