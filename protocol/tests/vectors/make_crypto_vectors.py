#!/usr/bin/env python3
"""Known answers for the protocol tests, computed with the `cryptography` package.

Run by hand (`python3 make_crypto_vectors.py`) and paste the output into the
tests; the tests never run it. Every construction here is written out from the
wire format, independent of the C++ code. The RSA and P-384 keys are fresh on
each run; any of them serves.
"""
import base64
import hashlib
import json

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

DER = serialization.Encoding.DER
SPKI = serialization.PublicFormat.SubjectPublicKeyInfo
RAW = serialization.Encoding.Raw
RAW_PUB = serialization.PublicFormat.Raw


def b64u(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def hkdf(ikm: bytes, salt: bytes, info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def show(name: str, value: str) -> None:
    print(f'{name} = "{value}"')


ENVELOPE_INFO = b"keelwire-relay-envelope-v1"

print("# secret box")
material = bytes(range(32))
box_key = hkdf(material, hashlib.sha256(b"amber-ledger-boxkeys-derive-mix").digest(),
               b"keelwire-relay-secretbox-v1")
box_nonce = bytes(range(100, 112))
box_plain = "sk-upstream-crédential"
box_aad = b"upstream_credential:chn_demo"
show("box_key_hex", box_key.hex())
show("box_nonce", b64u(box_nonce))
show("box_ciphertext", b64u(AESGCM(box_key).encrypt(box_nonce, box_plain.encode(), box_aad)))
show("box_empty_ciphertext", b64u(AESGCM(box_key).encrypt(box_nonce, b"", b"")))

print("# x25519 envelope")
recipient = x25519.X25519PrivateKey.from_private_bytes(bytes(range(1, 33)))
recipient_pub = recipient.public_key().public_bytes(RAW, RAW_PUB)
one_time = x25519.X25519PrivateKey.from_private_bytes(bytes(range(33, 65)))
enc = one_time.public_key().public_bytes(RAW, RAW_PUB)
key = hkdf(one_time.exchange(recipient.public_key()), hashlib.sha256(enc + recipient_pub).digest(),
           ENVELOPE_INFO)
nonce = bytes(range(200, 212))
for label, plain, aad in [("x_", b"hello relay", b'{"request_id":"req_1"}'), ("x_empty_", b"", b"")]:
    show(label + "ciphertext", b64u(AESGCM(key).encrypt(nonce, plain, aad)))
show("x_recipient_private", b64u(bytes(range(1, 33))))
show("x_recipient_public", b64u(recipient_pub))
show("x_one_time_private", b64u(bytes(range(33, 65))))
show("x_enc", b64u(enc))
show("x_nonce", b64u(nonce))

print("# p-256 envelope")
p_recipient = ec.derive_private_key(int.from_bytes(bytes(range(1, 33)), "big"), ec.SECP256R1())
p_recipient_spki = p_recipient.public_key().public_bytes(DER, SPKI)
p_point_compressed = p_recipient.public_key().public_bytes(
    serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)
# SPKI with the compressed point: same algorithm identifier, shorter BIT STRING.
p_compressed_spki = (bytes([0x30, 0x39]) + p_recipient_spki[2:23] + bytes([0x03, 0x22, 0x00])
                     + p_point_compressed)
serialization.load_der_public_key(p_compressed_spki)  # proves the hand-built DER parses
p_one_time = ec.derive_private_key(int.from_bytes(bytes(range(33, 65)), "big"), ec.SECP256R1())
p_enc = p_one_time.public_key().public_bytes(DER, SPKI)
p_key = hkdf(p_one_time.exchange(ec.ECDH(), p_recipient.public_key()),
             hashlib.sha256(p_enc + p_recipient_spki).digest(), ENVELOPE_INFO)
show("p_recipient_scalar_hex", bytes(range(1, 33)).hex())
show("p_recipient_public", b64u(p_recipient_spki))
show("p_recipient_public_compressed", b64u(p_compressed_spki))
show("p_one_time_scalar_hex", bytes(range(33, 65)).hex())
show("p_enc", b64u(p_enc))
show("p_nonce", b64u(nonce))
show("p_ciphertext", b64u(AESGCM(p_key).encrypt(nonce, b"hello browser", b"aad-p256")))
# A sender that writes its one-time key with a compressed point: the salt takes
# `enc` as sent, the recipient part stays uncompressed.
p_enc_compressed = (bytes([0x30, 0x39]) + p_recipient_spki[2:23] + bytes([0x03, 0x22, 0x00])
                    + p_one_time.public_key().public_bytes(
                        serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint))
serialization.load_der_public_key(p_enc_compressed)
p_key_c = hkdf(p_one_time.exchange(ec.ECDH(), p_recipient.public_key()),
               hashlib.sha256(p_enc_compressed + p_recipient_spki).digest(), ENVELOPE_INFO)
show("p_enc_compressed", b64u(p_enc_compressed))
show("p_ciphertext_compressed_enc", b64u(AESGCM(p_key_c).encrypt(nonce, b"hello browser", b"aad-p256")))

print("# foreign keys for the P-256 loader")
show("ed25519_spki", b64u(ed25519.Ed25519PrivateKey.from_private_bytes(bytes(32))
                          .public_key().public_bytes(DER, SPKI)))
show("rsa_spki", b64u(rsa.generate_private_key(65537, 1024).public_key().public_bytes(DER, SPKI)))
show("p384_spki", b64u(ec.generate_private_key(ec.SECP384R1()).public_key().public_bytes(DER, SPKI)))

print("# ed25519 signature")
seed = bytes(range(64, 96))
signer = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
value = {"tenant_id": "tnt_1", "b": 1, "a": "é", "nested": {"z": [1, 2.5, None], "y": True}}
canonical = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
show("ed_seed", b64u(seed))
show("ed_public", b64u(signer.public_key().public_bytes(RAW, RAW_PUB)))
print("ed_canonical =", canonical)
show("ed_signature", b64u(signer.sign(canonical.encode())))

print("# merkle")


def leaf(h: str) -> bytes:
    return hashlib.sha256(b"leaf:" + bytes.fromhex(h)).digest()


def node(a: bytes, b: bytes) -> bytes:
    return hashlib.sha256(b"node:" + a + b).digest()


def merkle(hashes):
    # Level by level; an odd last node pairs with itself.
    level = [(leaf(h), [h]) for h in hashes]
    proofs = {h: [] for h in hashes}
    while len(level) > 1:
        nxt = []
        for i in range(0, len(level), 2):
            left = level[i]
            right = level[i + 1] if i + 1 < len(level) else left
            for h in left[1]:
                proofs[h].append(("right", right[0].hex()))
            if right is not left:
                for h in right[1]:
                    proofs[h].append(("left", left[0].hex()))
            nxt.append((node(left[0], right[0]), left[1] + (right[1] if right is not left else [])))
        level = nxt
    return level[0][0].hex(), proofs


events = [hashlib.sha256(f"event-{i}".encode()).hexdigest() for i in range(1, 6)]
for i, h in enumerate(events, 1):
    show(f"event_{i}", h)
for n in (1, 2, 3, 5):
    root, proofs = merkle(events[:n])
    show(f"root_{n}", root)
    for i, h in enumerate(events[:n], 1):
        print(f"  proof_{n}_{i} =", [(s, x) for s, x in proofs[h]])
