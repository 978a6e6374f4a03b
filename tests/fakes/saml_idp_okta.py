"""Okta pages of the loopback identity provider (plugin of saml_idp.py): the authentication API with its
multi-factor steps and the application page that hands out the SAML response.

Configuration (POST /__config {"okta": {...}}; every key optional):
    user, password      the accepted credentials ("user@example.com", "okta-password"); others get 401
    flow                "success" (default), "mfa" (MFA_REQUIRED with the factors), "enroll" (MFA_ENROLL),
                        "garbage" (a reply that is not JSON) or any other text, answered as the status
    factors             the enrolled factors of "mfa", a list of [factorType, provider]
                        (default: push/OKTA, sms/OKTA, token:software:totp/OKTA, token:software:totp/GOOGLE)
    push                the factor results of the push polls, in order, the last repeating
                        (default ["WAITING", "SUCCESS"]); "SUCCESS" answers the session token
    passcode            the accepted passcode ("123456"); another gets status "MFA_CHALLENGE"
    sms_send            the status of the SMS send reply ("MFA_CHALLENGE")
    enroll_status       the status of the enrolment reply ("MFA_ENROLL_ACTIVATE")
    link_origin         the origin of the links handed out (default: https:// and the request's Host)

Pages:
    POST /api/v1/authn                                primary authentication
    POST /api/v1/authn/factors/<id>/verify            push poll, SMS send (no passCode) or passcode check
    POST /api/v1/authn/factors                        enrolment of the configured factor
    POST /api/v1/authn/factors/<id>/lifecycle/activate  activation (push poll or passcode)
    GET  /qr/<id>                                     the QR code page of a new factor
    GET  /home/<app_name>/<app_id>?onetimetoken=T     the application page (T must be the session token)
Every Okta call must carry the state token it was given; the session token is "okta-session-<n>".
"""
import html
import itertools
import json

import saml_idp

STATE_TOKEN = "okta-state-token-1"
SESSION_COUNTER = itertools.count(1)
FACTOR_IDS = {"push": "opf1", "sms": "sms1", "token:software:totp": "ost1"}


def settings():
    return saml_idp.config("okta", {})


def json_reply(status, body):
    return status, [("Content-Type", "application/json")], json.dumps(body)


def origin(request):
    return settings().get("link_origin") or "https://" + request["headers"].get("host", "")


def next_count(name):
    with saml_idp.LOCK:
        counts = saml_idp.CONFIG.setdefault("_okta_counts", {})
        counts[name] = counts.get(name, 0) + 1
        return counts[name] - 1


def session_token():
    token = "okta-session-%d" % next(SESSION_COUNTER)
    with saml_idp.LOCK:
        saml_idp.CONFIG.setdefault("_okta_sessions", []).append(token)
    return token


def success():
    return json_reply(200, {"status": "SUCCESS", "sessionToken": session_token()})


def factor_id(factor_type, provider):
    return FACTOR_IDS.get(factor_type, "x") + ("g" if provider == "GOOGLE" else "")


def authn(handler, request):
    body = request["json"] or {}
    cfg = settings()
    if body.get("username") != cfg.get("user", "user@example.com") or \
            body.get("password") != cfg.get("password", "okta-password"):
        return json_reply(401, {"errorCode": "E0000004", "errorSummary": "Authentication failed"})
    flow = cfg.get("flow", "success")
    if flow == "success":
        return success()
    if flow == "garbage":
        return 200, [("Content-Type", "application/json")], "<html>not json</html>"
    if flow == "mfa":
        factors = []
        for factor_type, provider in cfg.get("factors", [["push", "OKTA"], ["sms", "OKTA"],
                                                          ["token:software:totp", "OKTA"],
                                                          ["token:software:totp", "GOOGLE"]]):
            fid = factor_id(factor_type, provider)
            factors.append({"id": fid, "factorType": factor_type, "provider": provider,
                            "_links": {"verify": {"href": "%s/api/v1/authn/factors/%s/verify" % (origin(request), fid)}}})
        return json_reply(200, {"status": "MFA_REQUIRED", "stateToken": STATE_TOKEN,
                                "_embedded": {"factors": factors}})
    if flow == "enroll":
        return json_reply(200, {"status": "MFA_ENROLL", "stateToken": STATE_TOKEN,
                                "_embedded": {"factors": [{"factorType": "push", "provider": "OKTA"}]}})
    return json_reply(200, {"status": flow})


def push_result(name):
    results = settings().get("push", ["WAITING", "SUCCESS"])
    index = next_count(name)
    result = results[min(index, len(results) - 1)]
    if result == "SUCCESS":
        return success()
    if result == "MFA_ENROLL":
        return json_reply(200, {"status": "MFA_ENROLL", "stateToken": STATE_TOKEN})
    return json_reply(200, {"status": "MFA_CHALLENGE", "factorResult": result, "stateToken": STATE_TOKEN})


def check_passcode(body):
    if body.get("passCode") == settings().get("passcode", "123456"):
        return success()
    return json_reply(200, {"status": "MFA_CHALLENGE", "stateToken": STATE_TOKEN})


def factor_call(handler, request):
    body = request["json"] or {}
    if body.get("stateToken") != STATE_TOKEN:
        return json_reply(403, {"errorCode": "E0000011", "errorSummary": "Invalid token provided"})
    path = request["path"]
    if path == "/api/v1/authn/factors":
        return enroll(request, body)
    parts = path.split("/")  # ["", "api", "v1", "authn", "factors", id, ...]
    fid = parts[5] if len(parts) > 5 else ""
    activation = path.endswith("/lifecycle/activate")
    if fid.startswith("opf"):
        return push_result("activate" if activation else "push")
    if fid.startswith("sms") and "passCode" not in body:
        status = settings().get("sms_send", "MFA_CHALLENGE")
        return json_reply(200, {"status": status, "stateToken": STATE_TOKEN})
    return check_passcode(body)


def enroll(request, body):
    factor_type = body.get("factorType", "")
    if factor_type == "sms" and not isinstance(body.get("profile"), dict):
        return json_reply(400, {"errorCode": "E0000001", "errorSummary": "profile must be an object"})
    status = settings().get("enroll_status", "MFA_ENROLL_ACTIVATE")
    if status != "MFA_ENROLL_ACTIVATE":
        return success() if status == "SUCCESS" else json_reply(200, {"status": status})
    fid = factor_id(factor_type, body.get("provider", ""))
    base = origin(request)
    return json_reply(200, {
        "status": "MFA_ENROLL_ACTIVATE", "stateToken": STATE_TOKEN,
        "_embedded": {"factor": {"id": fid, "factorType": factor_type, "provider": body.get("provider"),
                                 "_embedded": {"activation": {"_links": {"qrcode": {
                                     "href": "%s/qr/%s" % (base, fid), "type": "image/png"}}}}}},
        "_links": {"next": {"name": "activate", "href": "%s/api/v1/authn/factors/%s/lifecycle/activate" % (base, fid)}}})


def qr_page(handler, request):
    return 200, [], "<html><head><title>Okta enrolment</title></head><body><p>QR code for %s</p></body></html>" % (
        html.escape(request["path"]))


def app_page(handler, request):
    token = request["query"].get("onetimetoken", "")
    with saml_idp.LOCK:
        issued = token in saml_idp.CONFIG.get("_okta_sessions", [])
    if not issued:
        return 403, [], "<html><body>invalid session</body></html>"
    # Okta writes "+" and "=" of the Base64 value as character references.
    value = saml_idp.saml_response().replace("+", "&#x2b;").replace("=", "&#x3d;")
    return 200, [], ('<html><body><form id="appForm" method="POST" action="https://signin.example/saml">\n'
                     '<input name="SAMLResponse" type="hidden" value="%s"/>\n'
                     '<input name="RelayState" type="hidden" value=""/>\n</form></body></html>\n' % value)


def register(idp):
    idp.route("POST", "/api/v1/authn", authn)
    idp.route("POST", "/api/v1/authn/factors*", factor_call)
    idp.route("GET", "/qr/*", qr_page)
    idp.route("GET", "/home/*", app_page)
