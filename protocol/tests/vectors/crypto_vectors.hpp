#pragma once

// Known answers computed with Python's `cryptography` package by
// make_crypto_vectors.py in this folder (run by hand, never by the tests).

namespace tessaron::protocol::vectors {

// Secret box: key from the material bytes 0..31, nonce bytes 100..111.
inline constexpr const char* kBoxKeyHex =
    "30a76bc0aef334c4014876f16eb950e00f042c4946ea4cfdfe47d25650470a0d";
inline constexpr const char* kBoxNonce = "ZGVmZ2hpamtsbW5v";
inline constexpr const char* kBoxPlaintext =
    "sk-upstream-cr\xc3\xa9"
    "dential";
inline constexpr const char* kBoxAad = "upstream_credential:chn_demo";
inline constexpr const char* kBoxCiphertext =
    "8vgn7QnuxqWHhCu-nDh1wahk7FvitixyqNcbxlzmyZCO_AcxHWpM";
inline constexpr const char* kBoxEmptyCiphertext = "Gmt2VV4fLon3vd2XRcflwQ";

// X25519 envelope: recipient scalar bytes 1..32, one-time scalar bytes
// 33..64, nonce bytes 200..211.
inline constexpr const char* kX25519RecipientPrivate =
    "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
inline constexpr const char* kX25519RecipientPublic = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw";
inline constexpr const char* kX25519OneTimePrivate = "ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0A";
inline constexpr const char* kX25519Enc = "WGmv9FBUlzLLqu1eXfmzCm2jHLDldCutWtShp2jxpns";
inline constexpr const char* kEnvelopeNonce = "yMnKy8zNzs_Q0dLT";
inline constexpr const char* kX25519Plaintext = "hello relay";
inline constexpr const char* kX25519Aad = R"({"request_id":"req_1"})";
inline constexpr const char* kX25519Ciphertext = "T673c0ekkfV0W7xg6Q5ztR_HPtFL_tAloC_K";
inline constexpr const char* kX25519EmptyCiphertext = "jlt1a9lBCYM4L3pmVrTL0w";

// P-256 envelope: recipient scalar bytes 1..32, one-time scalar bytes 33..64,
// the same nonce.
inline constexpr const char* kP256RecipientScalarHex =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
inline constexpr const char* kP256RecipientPublic =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEUVw9brnjlrkE0_7Kf1T9zQzB6Ze_N13KUVrQpsO0A19FNr46UPMY-_mlR1"
    "kCoiFQK-8NV-CMU7LMClbxfZ-TVA";
inline constexpr const char* kP256RecipientPublicCompressed =
    "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgACUVw9brnjlrkE0_7Kf1T9zQzB6Ze_N13KUVrQpsO0A18";
inline constexpr const char* kP256OneTimeScalarHex =
    "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40";
inline constexpr const char* kP256Enc =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEHxQBRr-xslH4T03b4NTNz9d6_ZhKlSDjV5QCH4MSu57smVoIsfp3BN89zA"
    "tQqWZSY_t3Eflfn4pEnFCW5HyJKw";
inline constexpr const char* kP256Plaintext = "hello browser";
inline constexpr const char* kP256Aad = "aad-p256";
inline constexpr const char* kP256Ciphertext = "Nozo1yM2ZeXTsta_Cq4T-SdD4zTrCaaxjDEv0s0";
// The same one-time key written with a compressed point by the sender.
inline constexpr const char* kP256EncCompressed =
    "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgADHxQBRr-xslH4T03b4NTNz9d6_ZhKlSDjV5QCH4MSu54";
inline constexpr const char* kP256CiphertextCompressedEnc =
    "wpTkvKZIuwRTHq0JR2s4r4nlk06v7l_ToIAzLQQ";

// SubjectPublicKeyInfo texts of keys that are not P-256.
inline constexpr const char* kEd25519Spki =
    "MCowBQYDK2VwAyEAO2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik";
inline constexpr const char* kRsaSpki =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDCeeJz8A5oJIdY63I2enXfdaILQRl_KdYd7xWx9vV373yXV6mr8w9Kxr"
    "ZxbJBCDvmiraUc9ziD7DbIPZqmXWEMYJCZBcmrtB7N6w5YbCEeWlfKWj7hXoX-zW_hBBVrVUH8XUFqzsq59JeP7anh0W-t"
    "8Y-CMpsjSu2qBbcWHZ93NQIDAQAB";
inline constexpr const char* kP384Spki =
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAExngTjUESMmZmjcMo6W1DbPsuP2x2avP7-x77YOFDONTJK3g9skz38IfPY1yLv3"
    "EXsJndynDrJXDCBywq5TszPES0Ba3Xgl7iIZ9shbrud5Ha54GZ489DLMiXaNjKyGjN";

// Ed25519 over the canonical JSON of
// {"tenant_id":"tnt_1","b":1,"a":"é","nested":{"z":[1,2.5,null],"y":true}}.
inline constexpr const char* kEd25519Seed = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8";
inline constexpr const char* kEd25519Public = "JUO5L_EJVRFHatyDadtt3JM2ZaEZeN2hQE7hBmypVZ0";
inline constexpr const char* kEd25519Canonical =
    R"({"a":"é","b":1,"nested":{"y":true,"z":[1,2.5,null]},"tenant_id":"tnt_1"})";
inline constexpr const char* kEd25519Signature =
    "33qtQRqD5zqYw-KbAeIixZK-3R4fjOcQeYnFwWpgRWQ8HpXpU6w1cWkZPdUybe-6g5MeOhurUZrO_DjIXKrdCw";

}  // namespace tessaron::protocol::vectors
