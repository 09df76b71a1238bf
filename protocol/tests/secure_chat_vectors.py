#!/usr/bin/env python3
"""Known answers for secure_chat_test.cpp, computed with the `cryptography`
package and Python's json module, independently of the C++ code.

Run: python3 protocol/tests/secure_chat_vectors.py > protocol/tests/secure_chat_vectors.hpp
"""
import base64
import hashlib
import json

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

INFO = b"keelwire-relay-envelope-v1"
RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def x_priv(byte):
    return x25519.X25519PrivateKey.from_private_bytes(bytes([byte]) * 32)


def seal_x25519(recipient_pub_raw, one_time_byte, nonce, plaintext, aad):
    eph = x_priv(one_time_byte)
    enc = eph.public_key().public_bytes(**RAW)
    shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(recipient_pub_raw))
    key = HKDF(hashes.SHA256(), 32, hashlib.sha256(enc + recipient_pub_raw).digest(), INFO).derive(shared)
    ct = AESGCM(key).encrypt(nonce, plaintext, aad)
    return {"enc": b64(enc), "nonce": b64(nonce), "ciphertext": b64(ct)}


relay = x_priv(0x11)
answer = x_priv(0x22)
ident = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([0x33]) * 32)
relay_pub = relay.public_key().public_bytes(**RAW)
answer_pub = answer.public_key().public_bytes(**RAW)
ident_pub = ident.public_key().public_bytes(**RAW)

request = {
    "tenant_id": "acct_demo",
    "vendor_token": "",
    "user_key_alg": "ed25519",
    "envelope_alg": "x25519-hkdf-sha256-aesgcm-v1",
    "user_public_key": b64(ident_pub),
    "key_id": "device-0123456789ab",
    "request_id": "req_00112233445566778899aabbccddeeff",
    "timestamp": 1700000000,
    "nonce": "0123456789abcdef0123456789abcdef",
    "model_alias": "deepseek-v4-flash",
    "max_tokens": 512,
    "response_public_key": b64(answer_pub),
}
payload = {
    "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "你好 \"world\"\n"}],
    "vendor_token": "sat_secret-token",
    "upstream_base_url": None,
    "upstream_api_key": None,
    "temperature": 0.2,
    "stream": True,
    "client_tool": "Codex",
}
plaintext = compact(payload)
aad = canonical({k: request[k] for k in ("request_id", "tenant_id", "model_alias", "max_tokens", "key_id",
                                         "user_public_key", "response_public_key", "timestamp", "nonce")})
envelope = seal_x25519(relay_pub, 0x44, bytes([0x55]) * 12, plaintext.encode(), aad.encode())
request["envelope"] = envelope
env_hash = b64(hashlib.sha256(canonical(envelope).encode()).digest())
sig_payload = canonical({k: request[k] for k in ("tenant_id", "key_id", "request_id", "timestamp", "nonce",
                                                 "model_alias", "max_tokens", "response_public_key")}
                        | {"envelope_hash": env_hash})
request["signature"] = b64(ident.sign(sig_payload.encode()))
envelope_text = "secure-envelope-v1:" + b64(compact(request).encode())

# Answer: 81 code points -> two chunks; chunk seq n sealed with one-time key
# byte 0x60+n and nonce byte 0x70+n.
answer_text = "答" * 79 + "ok"
pieces = [answer_text[:80], answer_text[80:]]
chunks = []
for seq, piece in enumerate(pieces, start=1):
    r_aad = canonical({"request_id": request["request_id"], "tenant_id": "acct_demo", "seq": seq})
    chunks.append({"seq": seq, "envelope": seal_x25519(answer_pub, 0x60 + seq, bytes([0x70 + seq]) * 12,
                                                       piece.encode(), r_aad.encode())})
concat = b"".join(canonical(c["envelope"]).encode() for c in chunks)
audit = "ab" * 32
rid = request["request_id"]
json_answer = compact({"request_id": rid, "encrypted_chunks": chunks, "audit_event_hash": audit})
ndjson_line = canonical({"envelope": chunks[0]["envelope"], "seq": 1}) + "\n"
chunk_content = "secure-chunk-v1:" + b64(canonical({"format": "secure-chunk-v1", "request_id": rid, "seq": 1,
                                                   "envelope": chunks[0]["envelope"]}).encode())
sse_chunk = "data: " + canonical({"id": rid, "object": "chat.completion.chunk", "created": 1700000005,
                                  "model": "secure-deepseek-v4-flash",
                                  "choices": [{"index": 0, "delta": {"content": chunk_content},
                                               "finish_reason": None}]}) + "\n\n"
sse_stop = "data: " + canonical({"id": rid, "object": "chat.completion.chunk", "created": 1700000005,
                                 "model": "secure-deepseek-v4-flash",
                                 "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                                 "secure_relay": {"request_id": rid, "audit_event_hash": audit}}) + "\n\n"
response_content = "secure-response-v1:" + b64(canonical({"format": "secure-response-v1", "request_id": rid,
                                                          "audit_event_hash": audit,
                                                          "encrypted_chunks": chunks}).encode())
openai = compact({"id": rid, "object": "chat.completion", "created": 1700000005, "model": "secure-deepseek-v4-flash",
                  "choices": [{"index": 0, "message": {"role": "assistant", "content": response_content},
                               "finish_reason": "stop"}],
                  "usage": {"total_tokens": 0},
                  "secure_relay": {"format": "keelwire-relay-openai-response-v1", "request_id": rid,
                                   "audit_event_hash": audit, "chunk_count": 2}})

# P-256 browser signature over a fixed account request's signature payload.
p256 = ec.derive_private_key(0x1234567890ABCDEF, ec.SECP256R1())
p256_pub = b64(p256.public_key().public_bytes(serialization.Encoding.DER,
                                              serialization.PublicFormat.SubjectPublicKeyInfo))
account_env = {"enc": "ZW5j", "nonce": "bm9uY2U", "ciphertext": "Y2lwaGVy"}
account_payload = canonical({"key_id": "web-key-1", "request_id": "req_account_1", "timestamp": 1700000100,
                             "nonce": "fedcba9876543210fedcba9876543210", "response_public_key": p256_pub,
                             "envelope_hash": b64(hashlib.sha256(canonical(account_env).encode()).digest())})
der = p256.sign(account_payload.encode(), ec.ECDSA(hashes.SHA256(), deterministic_signing=True))
r, s = decode_dss_signature(der)
raw = r.to_bytes(32, "big") + s.to_bytes(32, "big")
p384 = ec.derive_private_key(0x1234567890ABCDEF, ec.SECP384R1())
p384_pub = b64(p384.public_key().public_bytes(serialization.Encoding.DER,
                                              serialization.PublicFormat.SubjectPublicKeyInfo))
p384_sig = b64(p384.sign(account_payload.encode(), ec.ECDSA(hashes.SHA256(), deterministic_signing=True)))

# Associated data of the account request envelope: a browser answer key apart
# from the signing key, so a swap of the two shows.
p256_answer = ec.derive_private_key(0xFEDCBA0987654321, ec.SECP256R1())
p256_answer_pub = b64(p256_answer.public_key().public_bytes(serialization.Encoding.DER,
                                                            serialization.PublicFormat.SubjectPublicKeyInfo))
account_aad = canonical({"request_id": "req_account_1", "key_id": "web-key-1", "user_public_key": p256_pub,
                         "response_public_key": p256_answer_pub, "timestamp": 1700000100,
                         "nonce": "fedcba9876543210fedcba9876543210"})

out = {
    "kRelayPublicKey": b64(relay_pub),
    "kAnswerPrivateKey": b64(bytes([0x22]) * 32),
    "kIdentityPrivateKey": b64(bytes([0x33]) * 32),
    "kPlaintext": plaintext,
    "kRequestAad": aad,
    "kSignaturePayload": sig_payload,
    "kEnvelopeHash": env_hash,
    "kEnvelopeText": envelope_text,
    "kAnswerText": answer_text,
    "kJsonAnswer": json_answer,
    "kNdjsonLine": ndjson_line,
    "kSseChunkEvent": sse_chunk,
    "kSseStopEvent": sse_stop,
    "kResponseContent": response_content,
    "kOpenAiAnswer": openai,
    "kEncryptedResponseHash": hashlib.sha256(concat).hexdigest(),
    "kEncryptedResponseBytes": len(concat),
    "kP256PublicKey": p256_pub,
    "kAccountSignaturePayload": account_payload,
    "kP256DerSignature": b64(der),
    "kP256RawSignature": b64(raw),
    "kP384PublicKey": p384_pub,
    "kP384Signature": p384_sig,
    "kP256AnswerPublicKey": p256_answer_pub,
    "kAccountRequestAad": account_aad,
}
print("#pragma once")
print("// Generated by secure_chat_vectors.py; do not edit.")
print("#include <cstdint>")
print("namespace tessaron::protocol::vectors {")
for name, value in out.items():
    if isinstance(value, int):
        print(f"constexpr std::int64_t {name} = {value};")
    else:
        print(f"constexpr char {name}[] = {json.dumps(value, ensure_ascii=False)};")
print("}  // namespace tessaron::protocol::vectors")
