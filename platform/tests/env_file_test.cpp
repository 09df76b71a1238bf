#include "platform/env_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace tessaron::platform {
namespace {

TEST(EnvFileSyntax, Table) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> key;  // none: the line sets nothing
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"plain", "KEY=value", "KEY", "value"},
      {"export prefix", "export KEY=value", "KEY", "value"},
      {"blanks around key and value", "  KEY  =   value  ", "KEY", "value"},
      {"split at the first equals", "URL=http://x/?a=b", "URL", "http://x/?a=b"},
      {"empty value", "KEY=", "KEY", ""},
      {"no equals: a key without value", "KEY", "KEY", std::nullopt},
      {"single quotes are literal", R"(KEY='a\nb "c" $HOME')", "KEY", R"(a\nb "c" $HOME)"},
      {"double quotes honour escapes", R"(KEY="a\nb \"c\" d\\e \t")", "KEY", "a\nb \"c\" d\\e \\t"},
      {"no expansion", "KEY=${OTHER}/x", "KEY", "${OTHER}/x"},
      {"trailing comment on an unquoted value", "KEY=value # note", "KEY", "value"},
      {"hash inside a word stays", "KEY=a#b", "KEY", "a#b"},
      {"comment only", "KEY= # note", "KEY", ""},
      {"comment after a quoted value", "KEY=\"a # b\" # note", "KEY", "a # b"},
      {"hash inside quotes stays", "KEY='x #y'", "KEY", "x #y"},
      {"unmatched quote stays as written", "KEY=\"abc", "KEY", "\"abc"},
      {"text after the closing quote", "KEY='a'b", "KEY", "'a'b"},
      {"lone quote", "KEY='", "KEY", "'"},
      {"underscore and digits", "_K9=v", "_K9", "v"},
      {"key starting with a digit", "9KEY=v", std::nullopt, std::nullopt},
      {"key with a dash", "MY-KEY=v", std::nullopt, std::nullopt},
      {"key with a blank inside", "MY KEY=v", std::nullopt, std::nullopt},
      {"comment line", "# KEY=v", std::nullopt, std::nullopt},
      {"indented comment", "   # KEY=v", std::nullopt, std::nullopt},
      {"blank line", "   ", std::nullopt, std::nullopt},
      {"CRLF ending", "KEY=value\r", "KEY", "value"},
      {"unicode value", "NAME=\xE5\xAE\x89\xE5\x85\xA8", "NAME", "\xE5\xAE\x89\xE5\x85\xA8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = parse_env_text(c.line);
    if (!c.key) {
      EXPECT_TRUE(file.assignments.empty());
      continue;
    }
    ASSERT_EQ(file.assignments.size(), 1u);
    EXPECT_EQ(file.assignments[0].key, *c.key);
    EXPECT_EQ(file.assignments[0].value, c.value);
  }
}

TEST(EnvFileSyntax, IgnoredLinesAreReportedByNumberOnly) {
  auto file = parse_env_text("A=1\n\n# c\nbad-key=secret-value\nB=2\n=x\n");
  ASSERT_EQ(file.assignments.size(), 2u);
  EXPECT_EQ(file.assignments[0].line, 1);
  EXPECT_EQ(file.assignments[1].line, 5);
  EXPECT_EQ(file.ignored_lines, (std::vector<int>{4, 6}));
}

TEST(EnvFileApply, OverwritingAndKeepingExistingValues) {
  auto file = parse_env_text("A=file\nB=file\nC\nB=later\n");
  struct Case {
    const char* name;
    EnvOverwrite mode;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"overwrite", EnvOverwrite::kOverwrite, {{"A", "file"}, {"B", "later"}, {"C", "env"}}},
      {"keep existing", EnvOverwrite::kKeepExisting, {{"A", "env"}, {"B", "later"}, {"C", "env"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnvironment env({{"A", "env"}, {"C", "env"}});
    apply_env(file, env, c.mode);
    EXPECT_EQ(env.values(), c.expected);
  }
}

TEST(EnvFileApply, FilesReachTheProcessEnvironment) {
  auto path =
      std::filesystem::temp_directory_path() / ("tessaron-env-" + std::to_string(::getpid()));
  std::ofstream(path) << "export TESSARON_ENV_TEST_A='one'\nTESSARON_ENV_TEST_B=two # c\n";
  ::setenv("TESSARON_ENV_TEST_B", "before", 1);
  ::unsetenv("TESSARON_ENV_TEST_A");
  ProcessEnvironment env;
  apply_env_file(path, env, EnvOverwrite::kKeepExisting);
  EXPECT_EQ(env.get("TESSARON_ENV_TEST_A").value_or(""), "one");
  EXPECT_EQ(env.get("TESSARON_ENV_TEST_B").value_or(""), "before");
  apply_env_file(path, env, EnvOverwrite::kOverwrite);
  EXPECT_EQ(env.get("TESSARON_ENV_TEST_B").value_or(""), "two");
  std::filesystem::remove(path);
  EXPECT_TRUE(read_env_file(path).assignments.empty());
  ::unsetenv("TESSARON_ENV_TEST_A");
  ::unsetenv("TESSARON_ENV_TEST_B");
}

}  // namespace
}  // namespace tessaron::platform
