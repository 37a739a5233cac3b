#!/usr/bin/env python3
"""Writes proof_vectors.json from Python's own hashlib/hmac, an implementation independent of the
C++ and JavaScript ones that test against it. Run again only when a vector is added."""
import base64, hashlib, hmac, json, os

LABEL = b"ZELK-AUTH-v1"
WS = " \t\r\n\x0b\x0c\x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"

def norm(fp):
    return "".join(c.upper() if "a" <= c <= "z" else c for c in fp.strip(WS)).encode()

def vec(name, password, salt, nonce, offer_fp, answer_fp):
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 60000, 32)
    msg = LABEL + nonce + norm(offer_fp) + norm(answer_fp)
    return {
        "name": name, "password": password,
        "salt": base64.b64encode(salt).decode(), "nonce": base64.b64encode(nonce).decode(),
        "offer_fingerprint": offer_fp, "answer_fingerprint": answer_fp,
        "key": base64.b64encode(key).decode(),
        "proof": base64.b64encode(hmac.new(key, msg, hashlib.sha256).digest()).decode(),
    }

fp1 = "sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3B:07:F4:3F:9D:55:B1:E3:0F:D5:08:1F"
fp2 = "sha-256 0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0:01:23:45:67:89:AB:CD:EF:FE:DC:BA:98:76:54:32:10"
salt = bytes(range(16))
nonce = bytes(range(100, 132))
vectors = [
    vec("temporary password", "k7m2pqrs", salt, nonce, fp1, fp2),
    vec("lower-case fingerprints give the same proof", "k7m2pqrs", salt, nonce, fp1.lower(), fp2.lower()),
    vec("white space around fingerprints is trimmed", "k7m2pqrs", salt, nonce, "  " + fp1 + "\t", "\u00a0" + fp2),
    vec("non-ASCII password", "şifre-Größe-ü", bytes([0xff] * 16), bytes(32), fp1, fp2),
    vec("empty salt", "password", b"", bytes([7] * 32), fp1, fp2),
    vec("no fingerprints", "hunter2hunter2", salt, nonce, "", ""),
]
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "proof_vectors.json"), "w", encoding="utf-8") as f:
    json.dump({"label": LABEL.decode(), "iterations": 60000, "vectors": vectors}, f, ensure_ascii=False, indent=2)
    f.write("\n")
