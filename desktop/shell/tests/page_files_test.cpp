/*
 * Compares the embedded page files with their sources on disk, read from TESSARON_PAGE_DIR at run
 * time. The expected digest is computed here from main.js and then used twice: in the integrity
 * attribute expected in index.html and in the expected security policy. The tests also cover
 * lookups that must miss and a stream that has been cut short.
 */
#include "desktop/shell/page_files.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>

namespace tessaron::desktop::shell {
namespace {

std::string source(const std::string& name) {
  std::ifstream in(std::string(TESSARON_PAGE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Computed here with OpenSSL's one-shot calls, apart from the build step.
std::string digest_of(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // A SHA-256 digest has 32 bytes, which base64 turns into 44 characters; the 45th place holds the
  // terminating NUL that the return below depends on.
  unsigned char b64[45];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return reinterpret_cast<const char*>(b64);
}

TEST(PageFiles, CarriesTheThreeFilesCompressedAndServesThemWhole) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html"}, {"/main.js", "text/javascript"}, {"/styles.css", "text/css"}};
  ASSERT_EQ(page_files().size(), std::size(cases));
  const std::string script_digest = digest_of(source("main.js"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const PageFile* file = find_page_file(c.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(page_content_type(file->path), c.type);
    std::string expected = source(std::string(c.path).substr(1));
    if (std::string_view(c.path) == "/index.html") {
      const std::string tag = "<script src=\"main.js\"";
      // The embedded index.html differs from its source in one place: the integrity attribute
      // follows directly after the src attribute of the script tag.
      expected.insert(expected.find(tag) + tag.size(),
                      " integrity=\"sha256-" + script_digest + "\"");
    }
    EXPECT_EQ(decompress_page_file(*file), expected);
    // Stored as a brotli stream, not as the text itself.
    EXPECT_LT(file->compressed.size(), expected.size());
    // Decoding straight from the stored bytes, without decompress_page_file, shows that they are a
    // valid brotli stream on their own.
    std::string plain(expected.size(), '\0');
    std::size_t size = plain.size();
    ASSERT_EQ(BrotliDecoderDecompress(file->compressed.size(), file->compressed.data(), &size,
                                      reinterpret_cast<std::uint8_t*>(plain.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(plain.substr(0, size), expected);
  }
  // Paths match as whole strings: a missing letter, a missing leading slash or a parent step finds
  // nothing.
  EXPECT_EQ(find_page_file("/index.htm"), nullptr);
  EXPECT_EQ(find_page_file("index.html"), nullptr);
  EXPECT_EQ(find_page_file("/../CMakeLists.txt"), nullptr);
}

TEST(PageFiles, PolicyAdmitsOnlyTheBuiltScriptAndTheLoopbackConnector) {
  const std::string digest = digest_of(source("main.js"));
  EXPECT_EQ(page_script_digest(), digest);
  EXPECT_EQ(page_content_security_policy(),
            "default-src 'none'; script-src 'sha256-" + digest +
                "'; style-src 'self'; img-src 'self'; connect-src 'self' http://127.0.0.1:*; "
                "base-uri 'none'; form-action 'none'; object-src 'none'");
}

TEST(PageFiles, DamagedBytesAreRefused) {
  const PageFile& real = *find_page_file("/main.js");
  std::vector<std::uint8_t> cut(real.compressed.begin(),
                                real.compressed.begin() + real.compressed.size() / 2);
  // The recorded size stays that of the full file, so the shortened stream alone causes the
  // refusal.
  const PageFile damaged{real.path, cut, real.size};
  EXPECT_THROW(decompress_page_file(damaged), std::runtime_error);
}

}  // namespace
}  // namespace tessaron::desktop::shell
