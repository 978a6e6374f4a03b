"""Browser sign-in pages of the loopback identity provider (plugin of saml_idp.py), for the browser
SAML and browser Azure AD sign-ins that the test browser (tests/support/test_browser.py) walks
through: login forms, redirects and auto-posting forms to the driver's loopback listener.

Configuration (POST /__config {"browser": {...}}; every key optional):
    user, password   the accepted credentials ("alice@example.com", "browser-password")
    acs              SAML: the URL the SAML response form posts to (default
                     "http://localhost:7890/quarry/acs")
    extras           true: the page with the auto-posting form first makes the browser open an idle
                     connection to the form's target (preconnect) and fetch /favicon.ico there
    callback         SAML: "none" shows a page without a form after the sign-in;
                     Azure AD: "wrong_state" posts another state than the one received,
                     "elsewhere" posts to /elsewhere at the redirect URI's host
    client_id        Azure AD: the accepted client id ("quarry-client")

SAML pages:
    GET  /app/sso/saml    the login form
    POST /app/sso/login   right credentials: a session cookie and 302 to /app/sso/post; else the form
    GET  /app/sso/post    with the session cookie: the auto-posting form of SAMLResponse (Base64 in
                          lines of 76 characters with CR LF breaks) and RelayState
Azure AD pages (any tenant):
    GET  /<tenant>/oauth2/authorize   checks the query (client id, response type, form_post, scope,
                                      loopback redirect URI, state) and shows the login form
    POST /<tenant>/oauth2/login       right credentials: the auto-posting form of code and state to
                                      the redirect URI
    POST /<tenant>/oauth2/token       the authorization-code grant: the code handed out, the same
                                      redirect URI, client_id and resource, the SAML 2.0 token type,
                                      and no client secret; answers the Base64url (unpadded) SAML
                                      assertion as "access_token"
"""
import base64
import html
import itertools
import json
import urllib.parse

import saml_idp

COUNTER = itertools.count(1)
SESSIONS = set()
CODES = {}  # code -> (client_id, redirect_uri)

LOGIN = ('<!DOCTYPE html><html><head><title>Sign in to your account</title></head><body>\n'
         '<p class="error">%s</p>\n'
         '<form method="post" action="%s">\n'
         '<input type="email" name="login" placeholder="Email" value=""/>\n'
         '<input type="password" name="passwd" placeholder="Password"/>\n'
         '%s<input type="submit" value="Sign in"/>\n'
         '</form></body></html>\n')


def settings():
    return saml_idp.config("browser", {})


def page(status, body, headers=()):
    return status, list(headers), body


def auto_post(action, fields):
    """saml_idp.post_form, with the extra requests of "extras" to the target's origin before the post
    (the form posts itself on load, which waits for the image)."""
    text = saml_idp.post_form(action, fields)
    if settings().get("extras"):
        parts = urllib.parse.urlsplit(action)
        origin = html.escape("%s://%s" % (parts.scheme, parts.netloc))
        text = text.replace("<form ", '<link rel="preconnect" href="%s">\n<img src="%s/favicon.ico" alt="">\n<form '
                            % (origin, origin), 1)
    return text


def credentials_ok(form):
    return (form.get("login") == settings().get("user", "alice@example.com")
            and form.get("passwd") == settings().get("password", "browser-password"))


def hidden(fields):
    return "".join('<input type="hidden" name="%s" value="%s"/>\n' % (html.escape(n), html.escape(v))
                   for n, v in fields)


# ---- SAML --------------------------------------------------------------------------------------

def saml_login_form(handler, request):
    return page(200, LOGIN % ("", "/app/sso/login", ""))


def saml_login(handler, request):
    if not credentials_ok(request["form"]):
        return page(200, LOGIN % ("Your account or password is incorrect.", "/app/sso/login", ""))
    session = "sid-%d" % next(COUNTER)
    with saml_idp.LOCK:
        SESSIONS.add(session)
    return page(302, "", [("Location", "/app/sso/post"), ("Set-Cookie", "sid=%s; path=/; Secure" % session)])


def saml_post(handler, request):
    with saml_idp.LOCK:
        known = request["cookies"].get("sid") in SESSIONS
    if not known:
        return page(403, "<html><body>No session.</body></html>")
    if settings().get("callback") == "none":
        return page(200, "<html><body><p>Signed in. This application has nothing to post.</p></body></html>")
    response = saml_idp.saml_response()
    lines = "\r\n".join(response[i:i + 76] for i in range(0, len(response), 76))
    acs = settings().get("acs", "http://localhost:7890/quarry/acs")
    return page(200, auto_post(acs, [("SAMLResponse", lines), ("RelayState", "idp-relay")]))


# ---- Azure AD ----------------------------------------------------------------------------------

def azure_token_text():
    """The Base64url form, without padding, of the assertion (padded until "+" and "/" both occur,
    so that the driver's repair of the alphabet is needed)."""
    roles = saml_idp.config("roles", saml_idp.DEFAULT_ROLES)
    xml = saml_idp.saml_assertion_xml(roles)
    pad = ""
    while True:
        standard = base64.b64encode((xml + pad).encode("utf-8")).decode("ascii")
        if "+" in standard and "/" in standard and standard.endswith("="):
            break
        pad += "<!--?>~-->" if len(pad) < 200 else " "
    return standard.rstrip("=").replace("+", "-").replace("/", "_")


def azure_authorize(handler, request, tenant):
    query = request["query"]
    redirect = query.get("redirect_uri", "")
    parts = urllib.parse.urlsplit(redirect)
    if (query.get("client_id") != settings().get("client_id", "quarry-client") or query.get("response_type") != "code"
            or query.get("response_mode") != "form_post" or query.get("scope") != "openid"
            or parts.scheme != "http" or parts.hostname != "localhost" or parts.path != "/quarry"
            or not query.get("state")):
        return page(400, "<html><body>AADSTS900144: The request is not valid.</body></html>")
    fields = hidden([("redirect_uri", redirect), ("state", query["state"]), ("client_id", query["client_id"])])
    return page(200, LOGIN % ("", "/%s/oauth2/login" % tenant, fields))


def azure_login(handler, request, tenant):
    form = request["form"]
    if not credentials_ok(form):
        fields = hidden([(n, form.get(n, "")) for n in ("redirect_uri", "state", "client_id")])
        return page(200, LOGIN % ("Your account or password is incorrect.", "/%s/oauth2/login" % tenant, fields))
    code = "azure-code-%d/+=" % next(COUNTER)
    redirect = form.get("redirect_uri", "")
    with saml_idp.LOCK:
        CODES[code] = (form.get("client_id", ""), redirect)
    state = form.get("state", "")
    target = redirect
    if settings().get("callback") == "wrong_state":
        state = "not-" + state
    elif settings().get("callback") == "elsewhere":
        parts = urllib.parse.urlsplit(redirect)
        target = urllib.parse.urlunsplit((parts.scheme, parts.netloc, "/elsewhere", "", ""))
    return page(200, auto_post(target, [("code", code), ("state", state), ("session_state", "ss-1")]))


def azure_token(handler, request, tenant):
    form = request["form"]
    with saml_idp.LOCK:
        issued = CODES.pop(form.get("code", ""), None)
    client_id = settings().get("client_id", "quarry-client")
    problems = []
    if issued is None:
        problems.append("unknown code")
    elif issued != (form.get("client_id"), form.get("redirect_uri")):
        problems.append("client or redirect URI differs from the authorization request")
    if form.get("grant_type") != "authorization_code":
        problems.append("grant_type")
    if form.get("client_id") != client_id or form.get("resource") != client_id:
        problems.append("client_id/resource")
    if form.get("requested_token_type") != "urn:ietf:params:oauth:token-type:saml2" or form.get("scope") != "openid":
        problems.append("token type/scope")
    if "client_secret" in form:
        problems.append("a public client sends no secret")
    if problems:
        return 400, [("Content-Type", "application/json")], json.dumps(
            {"error": "invalid_grant", "error_description": "; ".join(problems)})
    return 200, [("Content-Type", "application/json")], json.dumps({
        "token_type": "Bearer", "issued_token_type": "urn:ietf:params:oauth:token-type:saml2",
        "expires_in": 3599, "access_token": azure_token_text()})


# ---- dispatch ----------------------------------------------------------------------------------

def tenant_route(request, suffix):
    path = request["path"]
    if path.endswith(suffix) and path.count("/") == 3:
        return path.split("/")[1]
    return None


def dispatch_get(handler, request):
    if request["path"] == "/app/sso/saml":
        return saml_login_form(handler, request)
    if request["path"] == "/app/sso/post":
        return saml_post(handler, request)
    tenant = tenant_route(request, "/oauth2/authorize")
    if tenant:
        return azure_authorize(handler, request, tenant)
    return page(404, "<html><body>not found</body></html>")


def dispatch_post(handler, request):
    if request["path"] == "/app/sso/login":
        return saml_login(handler, request)
    for suffix, function in (("/oauth2/login", azure_login), ("/oauth2/token", azure_token)):
        tenant = tenant_route(request, suffix)
        if tenant:
            return function(handler, request, tenant)
    return page(404, "<html><body>not found</body></html>")


def register(idp):
    idp.route("GET", "/*", dispatch_get)
    idp.route("POST", "/*", dispatch_post)
