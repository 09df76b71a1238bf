/*
 * Checks the base64url, standard base64, hex and SHA-256 helpers against values that come from
 * elsewhere: published vectors, Python results and OpenSSL's own encoder. Encoding and decoding
 * are compared with fixed texts as well as with each other, since a round trip alone would accept
 * two matching mistakes. The decoder tests pin which texts are refused, and the stream tests pin
 * that feeding a hash in pieces gives the one-shot digest and that a stream is finished once its
 * digest is taken.
 */
#include "protocol/encoding.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "protocol/errors.hpp"

namespace tessaron::protocol {
namespace {

// RFC 4648 section 10 vectors, plus bytes that hit the two URL-safe letters.
TEST(EncodingTest, EncodesTheRfcVectorsWithoutPadding) {
  struct Case {
    std::string input;
    std::string text;
  };
  // The added rows reach the last two letters of the alphabet. Bytes FB FF are the bits 111110
  // 111111 1111, filled up with two zero bits to 60, so the indexes 62, 63 and 60 give "-_8".
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},       // standard alphabet: "+/8="
      {"\xfb\xef\xbe", "----"},  // standard alphabet: "++++"
      {"\xff\xff\xff", "____"},  // standard alphabet: "////"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(b64url_encode(as_byte_view(c.input)), c.text);
    EXPECT_EQ(to_string(b64url_decode(c.text)), c.input);
  }
}

// OpenSSL's standard-alphabet encoder is the independent reference for every
// length and every byte value position.
TEST(EncodingTest, MatchesOpenSslOverLengthsAndRoundTrips) {
  // Going up by one byte at a time meets each remainder modulo 3, and so the endings with no, one
  // and two padding signs, many times over.
  for (std::size_t length = 0; length <= 70; ++length) {
    SCOPED_TRACE(length);
    Bytes data(length);
    // Adding the length shifts the pattern, so a given position holds different bytes from one
    // round to the next.
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + length);
    // EVP_EncodeBlock writes whole groups of four and then a NUL, which the extra byte makes room
    // for. For 4 bytes that is 4 * 2 + 1 = 9.
    std::string reference(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                                        data.data(), static_cast<int>(length));
    // The returned count leaves out the NUL, so this cuts it off; otherwise the comparisons below
    // would see one character too many.
    reference.resize(static_cast<std::size_t>(written));
    // Only the two differing letters are swapped and the padding stays, which gives the padded
    // form the decoder must also take.
    const std::string padded_url = [&] {
      std::string text = reference;
      for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
      return text;
    }();
    std::string unpadded = padded_url;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();

    EXPECT_EQ(b64url_encode(data), unpadded);
    EXPECT_EQ(b64_encode(data), reference);
    EXPECT_EQ(b64url_decode(unpadded), data);
    EXPECT_EQ(b64url_decode(padded_url), data) << "trailing padding is optional";
  }
}

// Six bits go into each character and the last one may be partly used: 256 bits need 43
// characters, 96 bits exactly 16, and 512 bits 86.
TEST(EncodingTest, Common32ByteValueIs43CharactersWithoutPadding) {
  const Bytes value(32, 0xA5);
  const std::string text = b64url_encode(value);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find('='), std::string::npos);
  EXPECT_EQ(b64url_encode(Bytes(12, 1)).size(), 16u);
  EXPECT_EQ(b64url_encode(Bytes(64, 1)).size(), 86u);
}

TEST(EncodingTest, DecodeRefusesEverythingButTheStrictForm) {
  struct Case {
    const char* name;
    // A std::string, not a C string, so that the row with a NUL byte keeps all four of its
    // characters.
    std::string text;
  };
  // The unused-bit rows keep one text per value, padding aside. "Zg" and "Zh" both start with the
  // eight bits of "f", but "Zh" leaves 0001 in the four spare bits where "Zg" leaves 0000.
  const Case cases[] = {
      {"one stray character after the last group", "Zm9vY"},
      {"single character", "Z"},
      {"too little padding", "Zg="},
      {"too much padding", "Zg==="},
      {"padding on a full group", "Zm9v="},
      {"padding only", "===="},
      {"padding in the middle", "Zg==Zm8"},
      {"padding at the start", "=Zg"},
      {"standard plus", "Zm+v"},
      {"standard slash", "Zm/v"},
      {"leading space", " Zm9v"},
      {"trailing newline", "Zm9v\n"},
      {"inner space", "Zm 9v"},
      {"non-ASCII", "Zm9v\xc3\xa9"},
      {"NUL byte", std::string("Zm\0v", 4)},
      {"non-zero unused bits, one byte", "Zh"},
      {"non-zero unused bits, two bytes", "Zm9"},
      {"non-zero unused bits, padded", "Zh=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(b64url_decode(c.text), ValueError);
  }
  // The near misses above differ from accepted texts by one character.
  EXPECT_EQ(to_string(b64url_decode("Zg")), "f");
  EXPECT_EQ(to_string(b64url_decode("Zm8")), "fo");
}

TEST(EncodingTest, Sha256FormsMatchKnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
    std::string b64url;
  };
  // FIPS 180-2 "abc" and the empty message; base64url forms from Python.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sha256_hex(as_byte_view(c.input)), c.hex);
    EXPECT_EQ(sha256_b64url(as_byte_view(c.input)), c.b64url);
  }
}

// The standard alphabet keeps "+" and "/" and pads to whole groups; a
// base64url text in its place is what a peer would refuse.
TEST(EncodingTest, StandardBase64KeepsPlusSlashAndPadding) {
  const std::string cases[][2] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"\xfb\xff", "+/8="},
      {"\xfb\xef\xbe", "++++"},
      {"\xff\xff\xff", "////"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[1]);
    EXPECT_EQ(b64_encode(as_byte_view(c[0])), c[1]);
  }
}

TEST(EncodingTest, HexIsLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(hex_encode(Bytes{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
}

// Known answers from Python's hashlib (sha256(text.encode()).hexdigest()[:16]).
TEST(EncodingTest, ShortHashIsTheFirstSixteenHexDigitsOfSha256) {
  // The result is cut to 16 of the digest's 64 digits; the first value is the start of the empty
  // message's digest used above.
  EXPECT_EQ(short_hash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(short_hash("acct_123"), "182d1cfdc61992b7");
  EXPECT_EQ(short_hash("账户"), "061246bd31e084a7");
}

// The stream must give the one-shot digest however the input is cut,
// including empty pieces and cuts that straddle SHA-256's 64-byte blocks.
TEST(EncodingTest, Sha256StreamMatchesOneShotDigestAtEveryCut) {
  std::string data;
  // 131 is odd, so the pattern runs through all 256 byte values, NUL included, before it repeats.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>((i * 131 + 7) % 256));
  const std::string expected = sha256_hex(as_byte_view(data));
  // The sizes sit just below, at and above one block; 999 leaves a single last byte, and 4096 is
  // longer than the whole input.
  const std::size_t piece_sizes[] = {1, 3, 63, 64, 65, 999, 1000, 4096};
  for (const std::size_t piece : piece_sizes) {
    SCOPED_TRACE(piece);
    Sha256Stream stream;
    stream.update(std::string_view{});
    for (std::size_t at = 0; at < data.size(); at += piece) {
      // substr stops at the end of the data, so the last piece may be short: with 64 there are 15
      // full pieces and then 40 bytes.
      stream.update(std::string_view(data).substr(at, piece));
    }
    EXPECT_EQ(stream.hex_digest(), expected);
  }
  Sha256Stream empty;
  EXPECT_EQ(empty.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(EncodingTest, Sha256StreamRefusesUseAfterItsDigest) {
  Sha256Stream stream;
  stream.update(std::string_view("abc"));
  EXPECT_EQ(stream.hex_digest(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Taking the digest ends the stream. Further input and a second digest both raise logic_error,
  // the kind for misuse by the caller, not the ValueError that bad input text gets.
  EXPECT_THROW(stream.update(std::string_view("d")), std::logic_error);
  EXPECT_THROW(stream.hex_digest(), std::logic_error);
}

}  // namespace
}  // namespace tessaron::protocol
