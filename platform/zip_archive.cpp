/*
 * Builds a ZIP archive in memory with libzip and returns its bytes. write_zip checks the entries,
 * opens an archive over a growable buffer source, adds each entry with fixed compression, stamp
 * and attributes, closes the archive to make libzip write, and reads the buffer back through
 * read_all. libzip failures are turned into ZipError by fail, and the two smart pointers release
 * the archive and the buffer on every early exit. dos_time_utc is separate: it makes the stamp a
 * caller passes in.
 */
#include "platform/zip_archive.hpp"

#include <zip.h>

#include <chrono>
#include <memory>
#include <set>
#include <string_view>

namespace tessaron::platform {
namespace {

constexpr std::int64_t kFirstDosSecond = 315532800;  // 1980-01-01T00:00:00Z

// Discards instead of closing, so an archive abandoned by an exception is dropped without being
// written.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceCloser {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;
using SourcePtr = std::unique_ptr<zip_source_t, SourceCloser>;

// The error text is copied into the message before the throw, because unwinding may free the
// object that owns the error. A null error leaves just the description.
[[noreturn]] void fail(std::string_view what, zip_error_t* error) {
  std::string message = "zip: ";
  message += what;
  if (error != nullptr) {
    message += ": ";
    message += zip_error_strerror(error);
  }
  throw ZipError(message);
}

[[noreturn]] void fail_archive(std::string_view what, zip_t* archive) {
  fail(what, zip_get_error(archive));
}

// Runs before any libzip object exists. The set holds views into the caller's entries, which stay
// unchanged while it lives, so no name is copied.
void check_entries(const std::vector<ZipEntry>& entries) {
  std::set<std::string_view> names;
  for (const auto& entry : entries) {
    if (entry.name.empty()) throw ZipError("zip: entry name is empty");
    if (!names.insert(entry.name).second) throw ZipError("zip: entry name repeats");
    if ((entry.mode & ~std::uint32_t{07777}) != 0) throw ZipError("zip: mode holds file-type bits");
  }
}

// Works only once the archive has been closed, since that is when the buffer holds the finished
// file. The source is opened for reading here and closed again on every path after that.
std::string read_all(zip_source_t* source) {
  if (zip_source_open(source) != 0) fail("reopen buffer", zip_source_error(source));
  zip_stat_t stat;
  zip_stat_init(&stat);
  // A successful stat may still lack the size, so its valid flag is tested before the size is
  // used.
  if (zip_source_stat(source, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    zip_source_close(source);
    fail("size of buffer", zip_source_error(source));
  }
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const zip_int64_t got = zip_source_read(source, bytes.data() + done, bytes.size() - done);
    // Zero counts as a failure too: the source ended before its stated size, and going on would
    // loop forever.
    if (got <= 0) {
      zip_source_close(source);
      fail("read buffer", zip_source_error(source));
    }
    done += static_cast<std::size_t>(got);
  }
  zip_source_close(source);
  return bytes;
}

}  // namespace

DosTime dos_time_utc(std::int64_t unix_seconds) {
  using namespace std::chrono;
  // An earlier year would make the year offset below negative.
  if (unix_seconds < kFirstDosSecond) unix_seconds = kFirstDosSecond;
  const sys_seconds point{seconds{unix_seconds}};
  const auto day = floor<days>(point);
  year_month_day date{day};
  hh_mm_ss clock{point - day};
  // The year has seven bits, so 2107 is offset 127, the largest that fits; 2108 would spill out of
  // the field.
  if (static_cast<int>(date.year()) > 2107) {
    date = year{2107} / December / 31;
    clock = hh_mm_ss<seconds>{hours{23} + minutes{59} + seconds{58}};
  }
  DosTime out;
  // 2026-01-01 gives 46 << 9 | 1 << 5 | 1 = 23585. For 12:34:56 the time is 12 << 11 | 34 << 5 |
  // 28 = 25692.
  out.date = static_cast<std::uint16_t>(((static_cast<int>(date.year()) - 1980) << 9) |
                                        (static_cast<unsigned>(date.month()) << 5) |
                                        static_cast<unsigned>(date.day()));
  out.time = static_cast<std::uint16_t>((clock.hours().count() << 11) |
                                        (clock.minutes().count() << 5) |
                                        (clock.seconds().count() / 2));
  return out;
}

std::string write_zip(const std::vector<ZipEntry>& entries, DosTime stamp) {
  check_entries(entries);
  // libzip deletes an archive left without entries instead of writing one;
  // an empty archive is its end-of-central-directory record alone.
  if (entries.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zip_error_t error;
  zip_error_init(&error);
  SourcePtr buffer{zip_source_buffer_create(nullptr, 0, 0, &error)};
  if (!buffer) fail("buffer", &error);
  ArchivePtr archive{zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error)};
  if (!archive) fail("open", &error);
  // The archive takes a reference on open; ours keeps the bytes readable
  // after zip_close hands the written buffer back.
  zip_source_keep(buffer.get());
  for (const auto& entry : entries) {
    // The final 0 tells libzip not to free the bytes. It does not copy them either, and reads them
    // during zip_close, so the entries must stay alive and unchanged until then.
    zip_source_t* data = zip_source_buffer(archive.get(), entry.data.data(), entry.data.size(), 0);
    if (data == nullptr) fail_archive("entry data", archive.get());
    const zip_int64_t index =
        zip_file_add(archive.get(), entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    // The archive takes over the data source only when the add succeeds; after a failure it is
    // still ours to free.
    if (index < 0) {
      zip_source_free(data);
      fail_archive("add entry", archive.get());
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // Every attribute is set explicitly so that no default, such as the current time, reaches the
    // bytes. The mode goes into the upper half: 0644 is 0x1A4 and becomes 0x01A40000.
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 9) != 0 ||
        zip_file_set_dostime(archive.get(), at, stamp.time, stamp.date, 0) != 0 ||
        zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(entry.mode) << 16) != 0) {
      fail_archive("entry attributes", archive.get());
    }
  }
  // After a failed close the archive is still open, so the smart pointer keeps it and discards it
  // during unwinding.
  if (zip_close(archive.get()) != 0) fail_archive("write", archive.get());
  archive.release();  // zip_close freed it
  return read_all(buffer.get());
}

}  // namespace tessaron::platform
