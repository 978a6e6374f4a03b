"""Azure AD token endpoint of the loopback identity provider (plugin of saml_idp.py): the OAuth 2.0
password grant that answers a SAML 2.0 assertion as its "access_token".

    POST /<tenant>/oauth2/token     form fields grant_type=password,
                                    requested_token_type=urn:ietf:params:oauth:token-type:saml2,
                                    username, password, client_id, client_secret, resource (= client_id)

Configuration (POST /__config {"azure": {...}}; every key optional):
    tenant, user, password, client_id, client_secret
                    what is accepted ("tenant-1", "user@example.com", "azure-password", "client-1",
                    "client-secret-1"); anything else gets 401 {"error": "invalid_grant"}
    token_form      how the assertion's Base64 is written: "base64url" (default: "-" and "_", no
                    padding), "entity" (standard alphabet, "=" written as "&#x3d;"), "standard"
    status          the status of a successful reply (200)
    reply           a body to answer instead of the token (any text)
The assertion carries the configured "roles" of saml_idp.py.
"""
import base64
import json

import saml_idp


def settings():
    return saml_idp.config("azure", {})


def token(handler, request):
    cfg = settings()
    tenant = request["path"][1:].split("/oauth2/token")[0]
    form = request["form"]
    expected = {
        "grant_type": "password",
        "requested_token_type": "urn:ietf:params:oauth:token-type:saml2",
        "username": cfg.get("user", "user@example.com"),
        "password": cfg.get("password", "azure-password"),
        "client_id": cfg.get("client_id", "client-1"),
        "client_secret": cfg.get("client_secret", "client-secret-1"),
        "resource": cfg.get("client_id", "client-1"),
    }
    if tenant != cfg.get("tenant", "tenant-1") or form != expected:
        return 401, [("Content-Type", "application/json")], json.dumps(
            {"error": "invalid_grant", "error_description": "AADSTS50126: Invalid username or password."})
    if "reply" in cfg:
        return cfg.get("status", 200), [("Content-Type", "application/json")], cfg["reply"]
    assertion = saml_idp.saml_assertion_xml(saml_idp.config("roles", saml_idp.DEFAULT_ROLES)).encode("utf-8")
    if len(assertion) % 3 == 0:
        assertion += b"\n"  # so that the Base64 text needs padding, which the repairs must restore
    form_kind = cfg.get("token_form", "base64url")
    if form_kind == "base64url":
        text = base64.urlsafe_b64encode(assertion).decode("ascii").rstrip("=")
    elif form_kind == "entity":
        text = base64.b64encode(assertion).decode("ascii").replace("=", "&#x3d;")
    else:
        text = base64.b64encode(assertion).decode("ascii")
    body = {"token_type": "Bearer", "issued_token_type": "urn:ietf:params:oauth:token-type:saml2",
            "expires_in": "3599", "resource": expected["resource"], "access_token": text}
    return cfg.get("status", 200), [("Content-Type", "application/json")], json.dumps(body)


def register(idp):
    idp.route("POST", "/*", token)
