/*
 * Checks the DOS time conversion and the archives write_zip builds. The time tests unpack the two
 * packed fields back into calendar numbers, and the archive tests hand the bytes to Python's
 * reader, so an independent implementation judges the format. Further tests hold the output to be
 * repeatable, cover the archive without entries and expect ZipError for bad input.
 */
#include "platform/zip_archive.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support/python_zip.hpp"

namespace tessaron::platform {
namespace {

TEST(DosTimeUtc, CalendarFields) {
  struct Case {
    const char* name;
    std::int64_t unix_seconds;
    int year, month, day, hour, minute, second;
  };
  // For example, 1767225600 + 3661 is 01:01:01; its one second halves to 0 steps and reads back as
  // 0. In the same way 1767311999 is 23:59:59, stored as 29 steps and read back as 58.
  const Case cases[] = {
      {"first DOS second", 315532800, 1980, 1, 1, 0, 0, 0},
      {"before 1980 holds at the first second", 0, 1980, 1, 1, 0, 0, 0},
      {"new year 2026", 1767225600, 2026, 1, 1, 0, 0, 0},
      {"odd seconds round down to the two-second step", 1767225600 + 3661, 2026, 1, 1, 1, 1, 0},
      {"leap day", 1709164800 + 45296, 2024, 2, 29, 12, 34, 56},
      {"last second of a day", 1767311999, 2026, 1, 1, 23, 59, 58},
      {"after 2107 holds at the last stamp", 5000000000LL, 2107, 12, 31, 23, 59, 58},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DosTime t = dos_time_utc(c.unix_seconds);
    // The date holds years since 1980 above bit 9, the month in four bits and the day in the low
    // five. The time holds the hour above bit 11, the minute in six bits and two-second steps in
    // the low five.
    EXPECT_EQ((t.date >> 9) + 1980, c.year);
    EXPECT_EQ((t.date >> 5) & 0x0f, c.month);
    EXPECT_EQ(t.date & 0x1f, c.day);
    EXPECT_EQ(t.time >> 11, c.hour);
    EXPECT_EQ((t.time >> 5) & 0x3f, c.minute);
    EXPECT_EQ((t.time & 0x1f) * 2, c.second);
  }
}

TEST(DosTimeUtc, IgnoresTheLocalZone) {
  const char* before = std::getenv("TZ");
  // The value is copied because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = before ? before : "";
  const DosTime utc = dos_time_utc(1767225600);
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  const DosTime shanghai = dos_time_utc(1767225600);
  // TZ belongs to the whole process, so it is put back before the check. A variable that was unset
  // is removed again, since an empty TZ is not the same as none.
  if (before) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(utc, shanghai);
}

// The names are deliberately out of alphabetical order, so a writer that sorted them would fail
// the order check. The set also covers an empty body, three different modes and a long repetitive
// text that must shrink.
std::vector<ZipEntry> sample_entries() {
  std::string large;
  for (int i = 0; i < 5000; ++i) large += "line " + std::to_string(i) + "\n";
  return {
      {"README.md", "# Title\n\nText.\n", 0644},
      {"bin/start.sh", "#!/bin/sh\necho hi\n", 0755},
      {"data/large.txt", large, 0644},
      {"empty.txt", "", 0644},
      {"a-first-by-name.txt", "placed last", 0600},
  };
}

TEST(WriteZip, PythonReadsEntriesInOrderWithGivenStampAndModes) {
  const auto entries = sample_entries();
  const std::string archive = write_zip(entries, dos_time_utc(1767225600 + 45296));
  const auto read = testing::read_zip_with_python(archive);
  ASSERT_EQ(read.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(read[i].name, entries[i].name);
    EXPECT_EQ(read[i].data, entries[i].data);
    // Holds for the empty entry too: write_zip asks for deflate whatever the size.
    EXPECT_EQ(read[i].compress_type, 8);
    EXPECT_EQ(read[i].date_time, (std::vector<int>{2026, 1, 1, 12, 34, 56}));
    EXPECT_EQ(read[i].create_system, 3);
    // The Unix mode sits in the upper 16 bits of the attributes; the lower half must stay zero.
    EXPECT_EQ(read[i].external_attr >> 16, entries[i].mode);
    EXPECT_EQ(read[i].external_attr & 0xffffu, 0u);
  }
  EXPECT_LT(archive.size(), entries[2].data.size() / 2) << "the large entry is deflated";
}

TEST(WriteZip, SameInputGivesSameBytes) {
  const auto stamp = dos_time_utc(1767225600);
  const std::string first = write_zip(sample_entries(), stamp);
  EXPECT_EQ(first, write_zip(sample_entries(), stamp));
  // Two seconds is the smallest change sure to show: 1767225601 would round down to the same stamp
  // and give equal bytes.
  EXPECT_NE(first, write_zip(sample_entries(), dos_time_utc(1767225602)));
}

TEST(WriteZip, NoEntriesIsAnEmptyArchive) {
  const std::string archive = write_zip({}, dos_time_utc(1767225600));
  EXPECT_TRUE(testing::read_zip_with_python(archive).empty());
}

TEST(WriteZip, RefusesBadEntries) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
  };
  // 0100644 carries a bit above 07777, which is enough for refusal although its permission part is
  // ordinary.
  const Case cases[] = {
      {"empty name", {{"", "x", 0644}}},
      {"repeated name", {{"a.txt", "x", 0644}, {"a.txt", "y", 0644}}},
      {"file-type bits", {{"a.txt", "x", 0100644}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(write_zip(c.entries, dos_time_utc(1767225600)), ZipError);
  }
}

}  // namespace
}  // namespace tessaron::platform
