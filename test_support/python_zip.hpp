/*
 * Writes the archive and a short script to temporary files, runs the script under python3 and
 * builds entries from the JSON it prints. Entry bytes cross the pipe as hex, because JSON strings
 * cannot carry arbitrary bytes. A separate helper splits an entry's text into lines.
 */
#pragma once

// Reads a ZIP archive with Python's zipfile module, a reader written
// independently of the libzip writer under test. Each entry comes back with
// the header fields zipfile reports and its inflated bytes.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaron::testing {

struct PythonZipEntry {
  std::string name;
  int compress_type = -1;           // 8 = deflate
  std::vector<int> date_time;       // year, month, day, hour, minute, second
  int create_system = -1;           // 3 = Unix
  std::uint32_t external_attr = 0;
  std::string data;
};

inline std::vector<PythonZipEntry> read_zip_with_python(const std::string& archive) {
  namespace fs = std::filesystem;
  // The process id keeps parallel test processes apart, and the argument's address keeps apart
  // simultaneous calls on different strings.
  const fs::path path = fs::temp_directory_path() /
                        ("tessaron-zip-" + std::to_string(::getpid()) + "-" +
                         std::to_string(reinterpret_cast<std::uintptr_t>(&archive)) + ".zip");
  {
    // The inner scope closes the stream, so the whole archive is on disk before Python opens it.
    std::ofstream out(path, std::ios::binary);
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  }
  // testzip returns the name of the first entry with a bad checksum. Passing sys.exit a string
  // prints it to standard error and exits with status 1, which the status check below turns into
  // an exception.
  const std::string script =
      "import json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "bad=z.testzip()\n"
      "if bad: sys.exit('crc '+bad)\n"
      "print(json.dumps([{'name':i.filename,'compress_type':i.compress_type,"
      "'date_time':list(i.date_time),'create_system':i.create_system,"
      "'external_attr':i.external_attr,'data':z.read(i).hex()} for i in z.infolist()]))\n";
  const std::string script_path = path.string() + ".py";
  {
    std::ofstream out(script_path);
    out << script;
  }
  const std::string command = "python3 '" + script_path + "' '" + path.string() + "'";
  std::string output;
  // popen starts a shell, so a missing python3 does not give a null pipe: the shell exits with 127
  // and the status check reports it.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start python3");
  char chunk[65536];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  // pclose waits for the script to end, so both files can be removed after it, before any throw
  // for a bad status.
  const int status = ::pclose(pipe);
  fs::remove(path);
  fs::remove(script_path);
  if (status != 0) throw std::runtime_error("python zipfile refused the archive");
  std::vector<PythonZipEntry> entries;
  for (const auto& item : nlohmann::json::parse(output)) {
    PythonZipEntry entry;
    entry.name = item.at("name").get<std::string>();
    entry.compress_type = item.at("compress_type").get<int>();
    entry.date_time = item.at("date_time").get<std::vector<int>>();
    entry.create_system = item.at("create_system").get<int>();
    entry.external_attr = item.at("external_attr").get<std::uint32_t>();
    const auto hex = item.at("data").get<std::string>();
    // Two hex digits make one byte: "504b" becomes 0x50 and 0x4b.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      entry.data.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The "\n"-ended lines of an entry's text, without their line feeds.
inline std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Without a further line feed, end is npos and the huge count makes substr take the rest.
    // "a\nb" gives "a" and "b", "a\n" gives only "a", and an empty text gives no lines.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace tessaron::testing
