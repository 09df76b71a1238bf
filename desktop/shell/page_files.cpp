/*
 * Finds embedded page files by exact path, expands their brotli streams and supplies the content
 * type and security policy for the page. A caller takes an entry from find_page_file, checks it
 * for null and passes it to decompress_page_file. The policy admits scripts by digest, so a
 * changed script text needs a new digest.
 */
#include "desktop/shell/page_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>

namespace tessaron::desktop::shell {

const PageFile* find_page_file(std::string_view path) {
  const auto files = page_files();
  const auto it =
      std::find_if(files.begin(), files.end(), [&](const PageFile& f) { return f.path == path; });
  return it == files.end() ? nullptr : &*it;
}

std::string decompress_page_file(const PageFile& file) {
  // The recorded size is the whole output buffer: a longer result fails to decode, and a shorter
  // one is caught below by out_size.
  std::string out(file.size, '\0');
  std::size_t out_size = out.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &out_size,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.size) {
    throw std::runtime_error("embedded page file " + std::string(file.path) + " is damaged");
  }
  return out;
}

std::string_view page_content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

std::string page_content_security_policy() {
  return "default-src 'none'; script-src 'sha256-" + std::string(page_script_digest()) +
         "'; style-src 'self'; img-src 'self'; connect-src 'self' http://127.0.0.1:*; "
         "base-uri 'none'; form-action 'none'; object-src 'none'";
}

}  // namespace tessaron::desktop::shell
