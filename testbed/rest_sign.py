#!/usr/bin/python3
"""Signature checks of the conferencing service's REST side.

The client signs every request to the SDK server with a "sign" parameter
(raw base64 of SHA-256 over path and query, a fixed key and the first 100
body bytes) and the conference-control request with a "signature" parameter
(percent-encoded base64 HMAC-SHA-256 over "PUT", path, query and the base64
SHA-256 of the body prefix, joined by line feeds). This module recomputes
both with hashlib/hmac, independently of the client.

As a program it reads a JSON file {"cases": [...]} and prints, one line per
case, the URL the client should produce:
  {"kind": "sign", "uri": U[, "body": B]}
  {"kind": "hmac", "base": ..., "path": ..., "key": ...[, "query": Q][, "body": B]}
An absent "body" or "query" means none.
"""

import base64
import hashlib
import hmac
import json
import sys
import urllib.parse

SIGN_KEY = b"BromixTQZW"
BODY_PREFIX = 100


def body_prefix(body):
    """The body bytes that enter a digest: up to the first NUL, at most 100."""
    if body is None:
        return b""
    return body.split(b"\0", 1)[0][:BODY_PREFIX]


def b64(data):
    return base64.b64encode(data).decode("ascii")


def sign_value(signed_text, body):
    """The "sign" value over the path-and-query text and the body (bytes or None)."""
    return b64(hashlib.sha256(signed_text + SIGN_KEY + body_prefix(body)).digest())


def signature_value(path, query, body, key):
    """The "signature" value, percent-encoded as it stands in the URL."""
    body_hash = b64(hashlib.sha256(body_prefix(body)).digest())
    canonical = b"PUT\n" + path + b"\n" + (query or b"") + b"\n" + body_hash.encode("ascii")
    mac = hmac.new(key, canonical, hashlib.sha256).digest()
    return urllib.parse.quote_plus(b64(mac), safe="")


def sign_param(signed_text, body):
    """The "sign" parameter's value as the client writes it (bytes): a
    present but empty body (or one that starts with NUL) leaves it empty."""
    if body is not None and len(body_prefix(body)) == 0:
        return b""
    return sign_value(signed_text, body).encode("ascii")


def signed_uri(uri, body):
    """The whole URL the client should send for `uri` (bytes) and `body`."""
    start = uri.find(b"/", uri.find(b"https://") + 8)
    joint = b"&sign=" if b"?" in uri else b"?sign="
    return uri + joint + sign_param(uri[start:], body)


def hmac_uri(base, path, query, body, key):
    sig = signature_value(path, query, body, key).encode("ascii")
    if query is None:
        return base + path + b"?signature=" + sig
    return base + path + b"?" + query + b"&signature=" + sig


def check_target(target, body, external_prefix, hmac_key):
    """Checks the signature parameter of a request target (bytes as sent).

    Returns (kind, ok, detail): kind "sign", "signature" or "" when the
    target carries neither.
    """
    for name in (b"signature", b"sign"):
        at = max(target.rfind(b"&" + name + b"="), target.rfind(b"?" + name + b"="))
        if at < 0:
            continue
        got = target[at + len(name) + 2:]
        if name == b"sign":
            want = sign_param(target[:at], body)
            # On the wire an absent body and an empty one look alike: an
            # empty body was signed as one or the other.
            if not body_prefix(body) and got != want:
                want = sign_param(target[:at], None if body is not None else b"")
        else:
            head = target[:at]
            path, _, query = head.partition(b"?")
            query = query if target[at:at + 1] == b"&" else None
            if path.startswith(external_prefix):
                path = path[len(external_prefix):]
            want = signature_value(path, query, body, hmac_key).encode("ascii")
        ok = hmac.compare_digest(got, want)
        detail = "" if ok else "%s mismatch: got %r, want %r" % (name.decode(), got, want)
        return name.decode(), ok, detail
    return "", False, "no signature parameter"


def _opt(case, key):
    value = case.get(key)
    return None if value is None else value.encode("utf-8")


def main(path):
    with open(path, encoding="utf-8") as f:
        cases = json.load(f)["cases"]
    out = sys.stdout.buffer
    for case in cases:
        if case["kind"] == "sign":
            line = signed_uri(case["uri"].encode("utf-8"), _opt(case, "body"))
        else:
            line = hmac_uri(case["base"].encode("utf-8"), case["path"].encode("utf-8"), _opt(case, "query"),
                            _opt(case, "body"), case["key"].encode("utf-8"))
        out.write(line + b"\n")
    out.flush()


if __name__ == "__main__":
    main(sys.argv[1])
