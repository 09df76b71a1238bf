/*
 * Runs the clipboard and URL services against small shell scripts and checks what those scripts
 * received. A test writes a script into its own temporary directory, passes the path to
 * DesktopServices and reads the files the script left. Clipboard writers have exited when the call
 * returns, so their output can be read at once; the URL opener is detached, so its output is
 * awaited through a ".done" marker. The last test covers which programs are chosen from the
 * environment, without starting them.
 */
#include "platform/desktop_services.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace tessaron::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Small stand-ins for wl-copy, xclip and xdg-open: shell scripts started by
// path, each leaving what it saw in files of the test's directory.
class DesktopServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/desktop-services-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Background children some fakes leave behind.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().extension() == ".bgpid") {
        auto pid = std::stoi(read(entry.path()));
        // kill with 0 or a negative number reaches whole process groups, and 1 is init, so a
        // number that small is not signalled.
        if (pid > 1) ::kill(pid, SIGKILL);
      }
    }
    fs::remove_all(dir_);
  }

  std::string program(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::string out(const std::string& name) const { return (dir_ / name).string(); }

  // A file that does not exist reads as empty text, so a script that never ran shows up as a
  // failed comparison.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Polls for a file a detached program writes; the deadline only bounds a
  // failing run.
  std::string wait_for_file(const std::string& name) const {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The script touches the marker after its output is complete, so a half-written file is not
    // read. Scripts used with this helper must keep that order.
    auto path = dir_ / (name + ".done");
    while (!fs::exists(path)) {
      if (std::chrono::steady_clock::now() > deadline) return "<missing>";
      std::this_thread::sleep_for(5ms);
    }
    return read(dir_ / name);
  }

  // Signal 0 only tests for existence. A zombie still exists, so this holds once the process has
  // been reaped as well as ended.
  static bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  fs::path dir_;
};

TEST_F(DesktopServicesTest, ClipboardWriterGetsTheWholeTextOnStandardInput) {
  auto writer = program("wl-copy", "cat > '" + out("copied") + "'");
  DesktopServices services({{{writer}}, {}, 5000ms});
  std::string wide;
  // 196,608 bytes in all, more than the usual 64 KiB pipe holds, so the text takes several writes,
  // and their boundaries may fall inside a character.
  for (int i = 0; i < 65536; ++i) wide += "\xe4\xb8\xad";  // U+4E2D, three bytes each
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"shell syntax stays text", "a'b\"c $(id) `id`; rm -rf /\n"},
      {"65536 characters of three bytes each", wide},
      {"larger than a pipe buffer", std::string(1 << 20, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& text = c.text;
    ASSERT_TRUE(services.write_clipboard(text));
    // `cat >` truncates the file on each run, so text from the case before can't make this one
    // pass.
    EXPECT_EQ(read(out("copied")), text);
  }
}

TEST_F(DesktopServicesTest, WritersAreTriedInOrderUntilOneSucceeds) {
  // Reads all its input before it fails, so the writer that succeeds must be given the text again
  // from the start.
  auto failing = program("failing", "cat > /dev/null; exit 3");
  auto missing = (dir_ / "not-there").string();
  auto good = program("good", "cat > '" + out("copied") + "'");
  DesktopServices services(
      {{{failing}, {missing}, {good, "-selection", "clipboard", "-i"}}, {}, 5000ms});
  ASSERT_TRUE(services.write_clipboard("hello"));
  EXPECT_EQ(read(out("copied")), "hello");

  // Failure is reported when the list runs out, whether its programs failed, could not start or
  // were never named.
  DesktopServices none({{{failing}, {missing}}, {}, 5000ms});
  EXPECT_FALSE(none.write_clipboard("hello"));
  DesktopServices empty({{}, {}, 5000ms});
  EXPECT_FALSE(empty.write_clipboard("hello"));
}

TEST_F(DesktopServicesTest, WriterThatExitsWithoutReadingFailsWithoutKillingUs) {
  // The pipe's reader is gone before the text fits: EPIPE, not SIGPIPE.
  auto quitter = program("quitter", "exit 0");
  DesktopServices services({{{quitter}}, {}, 5000ms});
  // 1 MiB can't fit into the pipe, so the write is sure to meet the missing reader. A short text
  // might be buffered whole and hide the case.
  EXPECT_FALSE(services.write_clipboard(std::string(1 << 20, 'z')));
}

TEST_F(DesktopServicesTest, HangingWriterIsKilledAndReapedAtTheLimit) {
  // `exec` makes sleep take over the shell's pid, so the number written to the file is that of the
  // process to be killed. cat drains the input first, so the limit is reached while waiting for
  // the exit and not while writing.
  auto hanging =
      program("hanging", "echo $$ > '" + out("pid") + "'; cat > /dev/null; exec sleep 60");
  DesktopServices services({{{hanging}}, {}, 300ms});
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(services.write_clipboard("hello"));
  auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the writer was given its full time; the upper one lies far below
  // the 60 seconds it would sleep.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  auto pid = std::stoi(read(out("pid")));
  EXPECT_TRUE(process_gone(pid)) << "the writer was left running or as a zombie";
}

TEST_F(DesktopServicesTest, WriterIsWaitedForByItsExitNotByItsOutput) {
  // Like xclip: a child stays behind holding the selection (and whatever
  // descriptors it inherited) while the program itself exits at once.
  auto forking = program("xclip", "cat > '" + out("copied") + "'; sleep 60 & echo $! > '" +
                                      out("child.bgpid") + "'; exit 0");
  // The background sleep keeps its inherited descriptors for 60 seconds, so waiting for them to
  // close would run into the 5-second limit. The 3-second bound below tells the two apart. Its pid
  // goes to a .bgpid file, which TearDown uses to end it.
  DesktopServices services({{{forking}}, {}, 5000ms});
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(services.write_clipboard("kept"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(read(out("copied")), "kept");
}

TEST_F(DesktopServicesTest, ChildrenInheritOnlyTheStandardDescriptors) {
  // A descriptor of ours without close-on-exec, as a careless library
  // might leave one.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 exist in the child anyway, so a lower number would prove nothing.
  ASSERT_GE(leaked, 3);
  // The number is fixed in the script's text, while $$ is left for the script's shell to expand to
  // its own pid.
  auto fd_path = "/proc/$$/fd/" + std::to_string(leaked);
  auto writer =
      program("writer", "cat > /dev/null; if [ -e " + fd_path +
                            " ]; then echo leaked; else echo closed; fi > '" + out("fds") + "'");
  DesktopServices services({{{writer}}, {}, 5000ms});
  EXPECT_TRUE(services.write_clipboard("x"));
  EXPECT_EQ(read(out("fds")), "closed\n");

  // The opener is started by a separate call, so the same check is made for it.
  auto opener =
      program("xdg-open", "if [ -e " + fd_path + " ]; then echo leaked; else echo closed; fi > '" +
                              out("open-fds") + "'; touch '" + out("open-fds.done") + "'");
  DesktopServices open_services({{}, {opener}, 5000ms});
  EXPECT_TRUE(open_services.open_url("https://relay.example.com/"));
  EXPECT_EQ(wait_for_file("open-fds"), "closed\n");
  ::close(leaked);
}

TEST_F(DesktopServicesTest, ChildrenGetNoneOfTheConnectorSettings) {
  // The connector keeps its tokens and keys in variables like these.
  ::setenv("SECURE_CONNECTOR_ACCOUNT_TOKEN", "acct-token-marker", 1);
  ::setenv("SECURE_CONNECTOR_PROVIDER_API_KEY", "provider-key-marker", 1);
  ::setenv("TESSARON_E2E_KEPT", "kept", 1);
  // Draining the input first keeps the writer from failing on a closed pipe, which would spoil the
  // result for another reason.
  const std::string dump = "cat > /dev/null; env > '" + out("writer-env") + "'";
  auto writer = program("writer", dump);
  DesktopServices services({{{writer}}, {}, 5000ms});
  EXPECT_TRUE(services.write_clipboard("x"));
  auto opener =
      program("xdg-open", "env > '" + out("open-env") + "'; touch '" + out("open-env.done") + "'");
  DesktopServices open_services({{}, {opener}, 5000ms});
  EXPECT_TRUE(open_services.open_url("https://relay.example.com/"));
  // Waiting for the opener's file here means both dumps are complete before the variables are
  // removed and the checks begin.
  const std::string seen[] = {read(out("writer-env")), wait_for_file("open-env")};
  ::unsetenv("SECURE_CONNECTOR_ACCOUNT_TOKEN");
  ::unsetenv("SECURE_CONNECTOR_PROVIDER_API_KEY");
  ::unsetenv("TESSARON_E2E_KEPT");
  for (const auto& env : seen) {
    EXPECT_EQ(env.find("SECURE_CONNECTOR_"), std::string::npos) << env;
    // Looks for the values as well as the names, so a setting passed on under another name is
    // caught too.
    EXPECT_EQ(env.find("marker"), std::string::npos);
    EXPECT_NE(env.find("TESSARON_E2E_KEPT=kept"), std::string::npos)
        << "the rest of the environment stays";
    // An emptied environment would pass the checks above; this and the kept variable show that the
    // removal is selective.
    EXPECT_NE(env.find("PATH="), std::string::npos);
  }
}

TEST_F(DesktopServicesTest, OpenerGetsTheUrlAsExactlyOneArgumentInASessionOfItsOwn) {
  // $# and $1 as the program saw them, and its session id beside its pid.
  auto opener =
      program("xdg-open",
              "{ echo \"$#\"; printf '%s\\n' \"$1\"; echo $$; cut -d' ' -f6 /proc/$$/stat; } > '" +
                  out("args") + "'; touch '" + out("args.done") + "'");
  DesktopServices services({{}, {opener}, 5000ms});
  // A shell would split this at the space, the semicolon and the ampersand and run what stands in
  // $(id) and the backticks. Arriving unchanged as $1, with $# at 1, shows that none took part.
  const std::string url = "https://relay.example.com/login?token=a b;c&d=$(id)`id`";
  ASSERT_TRUE(services.open_url(url));
  std::istringstream lines(wait_for_file("args"));
  std::string count, seen, pid, session;
  std::getline(lines, count);
  std::getline(lines, seen);
  std::getline(lines, pid);
  std::getline(lines, session);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(seen, url);
  // A process that calls setsid becomes the leader of a session whose id is its own pid.
  EXPECT_EQ(session, pid) << "the opener leads a session of its own";
}

// The opener is not waited for, yet a program that can't be executed must still come back as
// false, as must an empty command.
TEST_F(DesktopServicesTest, OpenerThatCannotStartIsReported) {
  DesktopServices missing({{}, {(dir_ / "not-there").string()}, 5000ms});
  EXPECT_FALSE(missing.open_url("https://relay.example.com/"));
  DesktopServices none({{}, {}, 5000ms});
  EXPECT_FALSE(none.open_url("https://relay.example.com/"));
}

TEST_F(DesktopServicesTest, DefaultProgramsFollowTheSessionAndThePath) {
  auto bin = dir_ / "bin";
  fs::create_directories(bin);
  for (const char* name : {"wl-copy", "xclip", "xsel", "xdg-open"}) {
    // These files are only looked up, so they need the executable bit but no body.
    std::ofstream(bin / name) << "#!/bin/sh\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  const std::string b = bin.string();
  using Argv = std::vector<std::string>;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<Argv> writers;
    Argv opener;
  };
  // The expected order is also the order of trying: wl-copy first when there is a Wayland display,
  // then xclip and xsel when there is an X display. The opener depends on the path alone. In the
  // last case neither the relative directory nor the absent one supplies a program, so both lists
  // stay empty.
  const Case cases[] = {
      {"wayland and X",
       {{"PATH", b}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       {{b + "/wl-copy"},
        {b + "/xclip", "-selection", "clipboard", "-i"},
        {b + "/xsel", "--clipboard", "--input"}},
       {b + "/xdg-open"}},
      {"X only",
       {{"PATH", b}, {"DISPLAY", ":0"}},
       {{b + "/xclip", "-selection", "clipboard", "-i"}, {b + "/xsel", "--clipboard", "--input"}},
       {b + "/xdg-open"}},
      {"wayland only",
       {{"PATH", b}, {"WAYLAND_DISPLAY", "wayland-0"}},
       {{b + "/wl-copy"}},
       {b + "/xdg-open"}},
      {"no display: no clipboard", {{"PATH", b}}, {}, {b + "/xdg-open"}},
      {"empty display values count as unset",
       {{"PATH", b}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
       {},
       {b + "/xdg-open"}},
      {"programs not on the path are left out",
       {{"PATH", "relative/bin:" + (dir_ / "nothing").string()}, {"DISPLAY", ":0"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables come from a map, so the cases don't depend on the session the tests run in.
    MapEnvironment env(c.env);
    auto programs = default_desktop_programs(env);
    EXPECT_EQ(programs.clipboard_writers, c.writers);
    EXPECT_EQ(programs.url_opener, c.opener);
    EXPECT_EQ(programs.clipboard_timeout, 5000ms);
  }
}

}  // namespace
}  // namespace tessaron::platform
