/*
 * Exercises records whose structs describe their own members through a static descriptor(), which
 * parsing, validation, JSON writing and the debug form work from. Most refusal tests take a
 * minimal valid body, change one key, and compare the type, text and location of the issues that
 * come back. The writing tests compare text made straight from the members with text made from a
 * JSON tree, and read it back. The last tests build faulty descriptors, which must fail with
 * std::logic_error, and compile-time assertions pin the member counts those checks rest on.
 */
#include "protocol/record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/json_text.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A small nested record used inside Sample, both in a list and as an optional. Its role is
// required, while secret may be absent and is hidden, so the tests can see whether hiding reaches
// into nested records.
struct Member {
  std::string role;
  std::string secret;
  static const RecordDescriptor& descriptor();
};

const RecordDescriptor& Member::descriptor() {
  using R = Member;
  // The function-local static is built on the first call and shared afterwards. If building it
  // throws, the exception leaves through this call and the next call tries again.
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("Member", {
                                            field<&R::role>("role"),
                                            field<&R::secret>("secret").hidden().has_default(),
                                        });
  return d;
}

// The main subject, with one member for nearly every kind of value and rule. The initial values
// here are what a parsed record holds when the key is absent, so changing one changes the
// expectations below, such as 8000 for count.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::int64_t count = 8000;
  double ratio = 0.5;
  // Nullable but declared without has_default(): null is accepted, while leaving the key out is
  // reported as missing. Contrast note, which is nullable and may also be absent.
  std::optional<double> maybe;
  bool flag = true;
  std::string mode = "active";
  std::string tool = "Codex";
  std::string code = "a.b";
  std::vector<Member> members;
  std::optional<Member> lead;
  JsonObject counts;
  std::vector<std::string> tags;
  std::string token;
  static const RecordDescriptor& descriptor();
};

// The order of this list is the order of the written keys and of the reported issues, so moving a
// line breaks the tests that compare whole texts. On tags, max_length(2) limits each string and
// not the number of entries: "toolong" is reported at its own index. A token left out of the body
// is accepted, although its empty default is shorter than the minimum of 8.
const RecordDescriptor& Sample::descriptor() {
  using R = Sample;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "Sample",
      {
          field<&R::name>("name").length(2, 5),
          field<&R::note>("note").max_length(3).has_default(),
          field<&R::count>("count").range(1, 128000).has_default(),
          field<&R::ratio>("ratio").range(0.25, 2.0).has_default(),
          field<&R::maybe>("maybe"),
          field<&R::flag>("flag").has_default(),
          field<&R::mode>("mode").pattern_one_of({"active", "disabled"}).has_default(),
          field<&R::tool>("tool").one_of({"WorkBuddy", "Codex", "Cherry Studio"}).has_default(),
          field<&R::code>("code").ascii_chars("._:/-").has_default(),
          field<&R::members>("members").has_default(),
          field<&R::lead>("lead").has_default(),
          field<&R::counts>("counts").object_of_int().has_default(),
          field<&R::tags>("tags").max_length(2).has_default(),
          field<&R::token>("token").min_length(8).hidden().has_default(),
      });
  return d;
}

struct Base {
  std::string first;
  std::int64_t second = 2;
  static const RecordDescriptor& descriptor();
};
const RecordDescriptor& Base::descriptor() {
  static const RecordDescriptor d = RecordDescriptor::of<Base>(
      "Base", {field<&Base::first>("first"), field<&Base::second>("second").has_default()});
  return d;
}
// Adds a single hidden member to Base, so the tests can tell inherited fields from its own.
struct Derived : Base {
  std::string third = "x";
  static const RecordDescriptor& descriptor();
};
// Only the new field is listed here. The base's fields come from naming Base as the second type,
// and they go ahead of this one.
const RecordDescriptor& Derived::descriptor() {
  static const RecordDescriptor d = RecordDescriptor::extending<Derived, Base>(
      "Derived", {field<&Derived::third>("third").hidden().has_default()});
  return d;
}

// Returns the issues of a refused body, or an empty list when the body is accepted. Only
// ValidationError is caught, so any other exception still fails the calling test.
std::vector<ValidationIssue> issues_of(const json& body) {
  try {
    parse_record<Sample>(body, {"body"});
  } catch (const ValidationError& e) {
    return e.issues();
  }
  return {};
}

// Holds just the two keys that Sample cannot do without, name and maybe. Tests overwrite or add
// one key, so an issue that appears can be put down to that key.
json minimal() { return {{"name", "abc"}, {"maybe", nullptr}}; }

// Expected type codes and texts are pydantic 2's strict JSON-mode answers for
// the same declarations (checked with pydantic 2.13).
TEST(RecordTest, StrictTypesRefuseLookAlikes) {
  struct Case {
    const char* what;
    const char* key;
    json value;
    const char* type;
    const char* msg;
  };
  // Each value is close to what the field wants, yet must not be converted. The integer
  // 9223372036854775808 is one more than the largest int64, and 8000.0 stays a float even though
  // it is whole. Having a default does not make a field nullable: it covers an absent key, not an
  // explicit null.
  const Case cases[] = {
      {"numeric string for an int", "count", "8000", "int_type", "Input should be a valid integer"},
      {"true for an int", "count", true, "int_type", "Input should be a valid integer"},
      {"whole float for an int", "count", 8000.0, "int_type", "Input should be a valid integer"},
      {"int past int64", "count", json::parse("9223372036854775808"), "int_type",
       "Input should be a valid integer"},
      {"null for an int with a default", "count", nullptr, "int_type",
       "Input should be a valid integer"},
      {"null for a text with a default", "mode", nullptr, "string_type",
       "Input should be a valid string"},
      {"number for a text", "name", 12, "string_type", "Input should be a valid string"},
      {"string for a number", "ratio", "0.5", "float_type", "Input should be a valid number"},
      {"bool for a number", "ratio", false, "float_type", "Input should be a valid number"},
      {"int for a bool", "flag", 1, "bool_type", "Input should be a valid boolean"},
      {"string for a bool", "flag", "true", "bool_type", "Input should be a valid boolean"},
      {"array for an object", "counts", json::array(), "dict_type", "Input should be an object"},
      {"object for a list", "members", json::object(), "list_type",
       "Input should be a valid array"},
      {"text for a record", "lead", "x", "model_type", "Input should be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json body = minimal();
    body[c.key] = c.value;
    const auto issues = issues_of(body);
    // Exactly one issue is required, which also shows that a wrong type is not reported a second
    // time as a broken range or length. The assertion guards the indexing below.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].type, c.type);
    if (c.msg) {
      EXPECT_EQ(issues[0].msg, c.msg);
    }
    EXPECT_EQ(issues[0].loc, (Loc{"body", c.key}));
  }
}

// The key is present, so the answer is a type error and not "missing", even though name is a
// required field.
TEST(RecordTest, NullForNonNullableTextIsAStringTypeError) {
  json body = minimal();
  body["name"] = nullptr;
  const auto issues = issues_of(body);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].type, "string_type");
}

TEST(RecordTest, ConstraintsCountCodePointsAndBoundsAreInclusive) {
  struct Case {
    const char* what;
    const char* key;
    json value;
    const char* type;  // nullptr: accepted
    const char* msg;
  };
  // Pairs of values sit on each side of a limit: count takes 1 and 128000 but refuses 0 and
  // 128001. For ratio, the integer 2 is both an integer given for a number and a value exactly on
  // the upper bound. That bound is declared as 2.0 but appears in the message as 2.
  const Case cases[] = {
      {"2 code points is the minimum", "name", "ab", nullptr, nullptr},
      {"1 code point is too short", "name", "a", "string_too_short",
       "String should have at least 2 characters"},
      {"5 Chinese characters fit although 15 bytes", "name", "中文中文中", nullptr, nullptr},
      {"5 emoji fit although 20 bytes", "name",
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
       nullptr, nullptr},
      {"6 code points are too long", "name", "abcdef", "string_too_long",
       "String should have at most 5 characters"},
      {"nullable length limit", "note", "abcd", "string_too_long",
       "String should have at most 3 characters"},
      {"null is fine when nullable", "note", nullptr, nullptr, nullptr},
      {"lower int bound", "count", 1, nullptr, nullptr},
      {"below lower int bound", "count", 0, "greater_than_equal",
       "Input should be greater than or equal to 1"},
      {"upper int bound", "count", 128000, nullptr, nullptr},
      {"above upper int bound", "count", 128001, "less_than_equal",
       "Input should be less than or equal to 128000"},
      {"int accepted for a number", "ratio", 2, nullptr, nullptr},
      {"float below bound", "ratio", 0.2, "greater_than_equal",
       "Input should be greater than or equal to 0.25"},
      {"float above bound", "ratio", 2.5, "less_than_equal",
       "Input should be less than or equal to 2"},
      {"pattern one of", "mode", "paused", "string_pattern_mismatch",
       "String should match pattern '^(active|disabled)$'"},
      {"literal in another case", "tool", "codex", "literal_error",
       "Input should be 'WorkBuddy', 'Codex' or 'Cherry Studio'"},
      {"literal accepted", "tool", "Cherry Studio", nullptr, nullptr},
      {"ascii chars with slash", "code", "deepseek/chat:v1", nullptr, nullptr},
      {"ascii chars refuse a space", "code", "deep seek", "string_pattern_mismatch",
       "String should match pattern '^[A-Za-z0-9._:/-]+$'"},
      {"ascii chars refuse non-ASCII", "code", "é", "string_pattern_mismatch", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json body = minimal();
    body[c.key] = c.value;
    const auto issues = issues_of(body);
    if (!c.type) {
      EXPECT_TRUE(issues.empty());
      continue;
    }
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].type, c.type);
    // A null msg means that only the type is compared, as in the non-ASCII code case.
    if (c.msg) {
      EXPECT_EQ(issues[0].msg, c.msg);
    }
  }
}

TEST(RecordTest, CollectsEveryViolationWithNestedLocationsAndNeverEchoesInput) {
  // One body breaks several rules at once. The second member lacks its role, the third is a number
  // instead of a record, and maybe is absent altogether. The token has 20 characters and passes
  // its minimum of 8, and the unknown key must raise nothing.
  const json body = {
      {"name", "x"},
      {"count", "8000"},
      {"members", {{{"role", "user"}}, {{"secret", "hunter2-secret"}}, 7}},
      {"lead", {{"role", 5}}},
      {"counts", {{"user", 3}, {"system", "many"}}},
      {"tags", {"ok", "toolong"}},
      {"token", "short-secret-value-x"},
      {"unknown", "ignored"},
  };
  const auto issues = issues_of(body);
  std::vector<std::pair<std::string, Loc>> got;
  for (const auto& i : issues) got.emplace_back(i.type, i.loc);
  // The issues follow the descriptor's order, not the body's: a plain json object sorts its keys,
  // which would put count before name. List positions are integers in a location and object keys
  // are strings, hence the explicit std::int64_t.
  const std::vector<std::pair<std::string, Loc>> want = {
      {"string_too_short", {"body", "name"}},
      {"int_type", {"body", "count"}},
      {"missing", {"body", "maybe"}},
      {"missing", {"body", "members", std::int64_t{1}, "role"}},
      {"model_type", {"body", "members", std::int64_t{2}}},
      {"string_type", {"body", "lead", "role"}},
      {"int_type", {"body", "counts", "system"}},
      {"string_too_long", {"body", "tags", std::int64_t{1}}},
  };
  EXPECT_EQ(got, want);

  // A hidden value that breaks its rule is refused without being repeated.
  json hidden = minimal();
  // Seven characters, one short of the minimum. The whole detail text is compared below, so an
  // extra member that carried the input would fail the test.
  hidden["token"] = "s3cr3t!";
  try {
    parse_record<Sample>(hidden, {"body"});
    FAIL() << "short token accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(
        e.detail_json(),
        R"([{"type":"string_too_short","loc":["body","token"],"msg":"String should have at least 8 characters"}])");
  }
}

TEST(RecordTest, MissingFieldsTakeMemberDefaultsAndUnknownKeysAreIgnored) {
  const auto s = parse_record<Sample>(json{{"name", "abc"}, {"maybe", 1.5}, {"extra", {1, 2}}});
  EXPECT_EQ(s.name, "abc");
  EXPECT_EQ(s.note, std::nullopt);
  EXPECT_EQ(s.count, 8000);
  EXPECT_EQ(s.ratio, 0.5);
  EXPECT_EQ(s.maybe, 1.5);
  EXPECT_TRUE(s.flag);
  EXPECT_TRUE(s.members.empty());
  // An untouched JsonObject is an empty object, not null.
  EXPECT_EQ(s.counts.get(), ordered_json::object());
}

TEST(RecordTest, ARepeatedKeyTakesItsLastValue) {
  // The last value wins both for the record's own keys and inside a nested object. There the
  // repeated key keeps its first position: a is written before b although its final value 3 comes
  // after b in the input.
  const auto s = parse_record_text<Sample>(
      R"({"name":"abc","maybe":null,"counts":{"a":1,"b":2,"a":3},"name":"xyz","maybe":2.5})");
  EXPECT_EQ(s.name, "xyz");
  EXPECT_EQ(s.maybe, 2.5);
  EXPECT_EQ(compact_json_text(s.counts.get()), R"({"a":3,"b":2})");
}

TEST(RecordTest, WritesEveryFieldInOrderAndTheDebugFormDropsHiddenFields) {
  // The values must satisfy Sample's rules, because the written text is parsed again below: the
  // name is two code points, the shortest allowed, and the token has ten.
  Sample s;
  s.name = "né";
  s.maybe = 1.0;
  s.members = {Member{"user", "pw-1"}};
  s.counts = json{{"user", 1}};
  s.token = "tok-secret";
  EXPECT_EQ(
      record_json_text(s),
      R"({"name":"né","note":null,"count":8000,"ratio":0.5,"maybe":1.0,"flag":true,)"
      R"("mode":"active","tool":"Codex","code":"a.b","members":[{"role":"user","secret":"pw-1"}],)"
      R"("lead":null,"counts":{"user":1},"tags":[],"token":"tok-secret"})");
  // Hidden fields are dropped at each level here, so the nested member shows its role without its
  // secret. The normal text keeps both secrets, as the expected string above shows.
  const std::string debug = record_debug_text(s);
  EXPECT_EQ(debug.find("pw-1"), std::string::npos);
  EXPECT_EQ(debug.find("tok-secret"), std::string::npos);
  EXPECT_NE(debug.find(R"("members":[{"role":"user"}])"), std::string::npos);

  // What is written reads back to the same values.
  const auto back = parse_record_text<Sample>(record_json_text(s));
  EXPECT_EQ(record_json_text(back), record_json_text(s));
  // The tree form keeps hidden values just as the text does, so it is no substitute for the debug
  // form in a log.
  const ordered_json j = to_json(s);
  EXPECT_EQ(j.at("members").at(0).at("secret"), "pw-1");
  EXPECT_EQ(j.at("token"), "tok-secret");
}

// Records are written to text from their members, without a tree; the text
// must be byte for byte what the one writer gives the same record as a
// tree, with every kind of value at its edges, and text the writer refuses
// must be refused the same way.
TEST(RecordTest, TextFromMembersMatchesTheWrittenTree) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. Each one changes a
    // fresh Sample and leaves the other members at their defaults.
    void (*fill)(Sample&);
  };
  const Case cases[] = {
      {"defaults", [](Sample&) {}},
      {"escapes and raw non-ASCII",
       [](Sample& s) {
         // The explicit length of 14 covers the quote, the backslash, the slash and the control
         // characters up to 0x7f. With the three characters added, the name has 17 code points,
         // far beyond its limit of 5, and it is still written: writing does not check the declared
         // rules.
         s.name = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", 14) + "中文😀";
         s.note = "";
       }},
      {"integer and double edges",
       [](Sample& s) {
         s.count = std::numeric_limits<std::int64_t>::min();
         s.ratio = 1e21;
         s.maybe = -0.000123;
       }},
      {"largest integer, tiny double",
       [](Sample& s) {
         s.count = std::numeric_limits<std::int64_t>::max();
         // This is the smallest positive double, at the far end from 1e21 above, so both ends of
         // exponent formatting are compared.
         s.ratio = 5e-324;
         s.maybe = 100.0;
         s.flag = false;
       }},
      {"nested records, lists and an object",
       [](Sample& s) {
         s.members = {Member{"user", "pw"}, Member{"assistant", ""}};
         s.lead = Member{"lead", "x"};
         // An ordered_json keeps z ahead of a, so a writer that sorted keys would differ. The
         // nested value would break the integers-only rule on parsing, but that rule does not
         // apply here.
         s.counts = ordered_json{{"z", 1}, {"a", {{"n", nullptr}, {"l", {1, 2.5, "t"}}}}};
         s.tags = {"", "b"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sample s;
    c.fill(s);
    // Comparing the two writers with each other avoids spelling out the expected text, but a
    // mistake shared by both would pass. The fixed strings in the test above cover that side.
    EXPECT_EQ(record_json_text(s), compact_json_text(to_json(s)));
  }
  Sample bad;
  // The byte 0xff never occurs in UTF-8, so neither path can write this string. The first tag is
  // valid, so the writer must notice the fault after output has begun.
  bad.tags = {"ok", std::string("\xff\xfe", 2)};
  EXPECT_THROW(compact_json_text(to_json(bad)), ValueError);
  EXPECT_THROW(record_json_text(bad), ValueError);
}

TEST(RecordTest, ValidatesRecordsBuiltInCode) {
  Sample s;
  s.name = "abc";
  // Exactly the minimum length of 8. The default empty token would fall below the limit.
  s.token = "12345678";
  EXPECT_NO_THROW(validate_record(s));
  s.count = 0;
  // Adds a valid nested record, so that count remains the only fault and the single issue expected
  // below can be pinned to it.
  s.members = {Member{std::string(3, 'x'), ""}};
  try {
    // The second argument starts each reported location, so the same check can speak of a
    // "response" here where parsing spoke of a "body".
    validate_record(s, {"response"});
    FAIL() << "count 0 accepted";
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.issues().size(), 1u);
    EXPECT_EQ(e.issues()[0].loc, (Loc{"response", "count"}));
  }
}

TEST(RecordTest, ExtendedRecordsCarryBaseFieldsFirst) {
  // The input gives third before first, while the written form below puts the base's fields first.
  // The absent second takes its default of 2.
  const auto d = parse_record_text<Derived>(R"({"third":"z","first":"a"})");
  EXPECT_EQ(d.first, "a");
  EXPECT_EQ(d.second, 2);
  EXPECT_EQ(d.third, "z");
  EXPECT_EQ(record_json_text(d), R"({"first":"a","second":2,"third":"z"})");
  EXPECT_EQ(record_debug_text(d), R"({"first":"a","second":2})");
  EXPECT_EQ(Derived::descriptor().field_names(),
            (std::vector<std::string>{"first", "second", "third"}));
  try {
    // Both faults lie in the base's fields, one missing and one of the wrong type, and they are
    // reported in declaration order. The absent third has a default and adds nothing.
    parse_record_text<Derived>(R"({"second":"2"})", {"body"});
    FAIL();
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.issues().size(), 2u);
    EXPECT_EQ(e.issues()[0].loc, (Loc{"body", "first"}));
    EXPECT_EQ(e.issues()[1].loc, (Loc{"body", "second"}));
  }
}

TEST(RecordTest, UnparsableOrNonObjectBodies) {
  // With the first 0 in the case below, the array holds kMaxJsonValues + 1 numbers, which is over
  // the limit even before the other values are counted.
  std::string many_zeros;
  for (std::size_t i = 0; i < kMaxJsonValues; ++i) many_zeros += ",0";
  struct Case {
    std::string text;
    const char* type;
  };
  // Text that cannot be accepted as JSON gives json_invalid, while well-formed JSON that is not an
  // object gives model_type. The difference matters to callers that tell a broken message from a
  // wrong one.
  const Case cases[] = {
      {R"({"name":)", "json_invalid"},
      {"", "json_invalid"},
      {"{\"name\":\"\xff\"}", "json_invalid"},  // not UTF-8
      {"[1]", "model_type"},
      {"\"x\"", "model_type"},
      // Deep enough to overflow the stack of anything that walks it.
      {"{\"name\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}", "json_invalid"},
      // Numbers no double holds, under a key the record ignores and under one it reads.
      {R"({"name":"abc","maybe":null,"unknown":1e999})", "json_invalid"},
      {R"({"name":"abc","maybe":-1e400})", "json_invalid"},
      // More values than any message holds, refused before they are built.
      {R"({"name":"abc","maybe":null,"unknown":[0)" + many_zeros + "]}", "json_invalid"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because two of the cases run to hundreds of thousands.
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      parse_record_text<Sample>(c.text, {"body"});
      FAIL();
    } catch (const ValidationError& e) {
      ASSERT_EQ(e.issues().size(), 1u);
      EXPECT_EQ(e.issues()[0].type, c.type);
      // Only the first part of the location is compared, so this test leaves open whether anything
      // follows it.
      EXPECT_EQ(std::get<std::string>(e.issues()[0].loc.at(0)), "body");
    }
  }
}

// Has one member and lists one field, so the count is right. The fault is that the field belongs
// to Base, which Stray does not derive from.
struct Stray {
  std::string own;
  static const RecordDescriptor& descriptor();
};
const RecordDescriptor& Stray::descriptor() {
  static const RecordDescriptor d =
      RecordDescriptor::of<Stray>("Stray", {field<&Base::first>("first")});
  return d;
}

struct Counted {
  std::int64_t count = 0;
};
struct Named {
  std::string name;
  std::optional<std::string> note;
};

TEST(RecordTest, DeclarationMistakesAreCaughtWhenTheDescriptorIsBuilt) {
  EXPECT_THROW(Stray::descriptor(), std::logic_error);
  // A length limit makes no sense on an integer, and it is refused when the descriptor is built,
  // before a value is ever checked. The next case names both members of Named but gives them the
  // same key.
  EXPECT_THROW(RecordDescriptor::of<Counted>("X", {field<&Counted::count>("count").max_length(3)}),
               std::logic_error);
  EXPECT_THROW(
      RecordDescriptor::of<Named>("X", {field<&Named::name>("a"), field<&Named::note>("a")}),
      std::logic_error);
}

// Counted by hand: members of every kind, a base counts as none of the
// derived record's own, and static members are not members.
struct Assorted : Base {
  std::optional<Member> lead;
  std::vector<Member> members;
  JsonObject extra;
  // However deeply its type is nested, this counts as one member.
  std::optional<std::vector<std::optional<std::int64_t>>> counts;
  bool flag = false;
  double ratio = 0.5;
  static const RecordDescriptor& descriptor();
};
// These stop the build instead of failing a test. A member added to Sample needs a new number here
// as well as a field in its descriptor.
static_assert(record_detail::own_members<Sample>() == 14);
static_assert(record_detail::own_members<Member>() == 2);
static_assert(record_detail::own_members<Derived, Base>() == 1);
static_assert(record_detail::own_members<Assorted, Base>() == 6);

// A braced field list that leaves a member out does not compile (a test of
// its own builds one); a list put together from parts is counted when the
// descriptor is built, which every use of the record does first.
TEST(RecordTest, AFieldListPutTogetherFromPartsNamesEveryMember) {
  // Spelling out std::vector<Field> selects the form that is counted at run time. A bare braced
  // list would be counted by the compiler, and the faulty cases below could then not be built at
  // all.
  EXPECT_NO_THROW(RecordDescriptor::of<Counted>(
      "Counted", std::vector<Field>{field<&Counted::count>("count")}));
  EXPECT_THROW(
      RecordDescriptor::of<Named>("Named", std::vector<Field>{field<&Named::name>("name")}),
      std::logic_error);
  EXPECT_THROW(RecordDescriptor::of<Counted>("Counted", std::vector<Field>{}), std::logic_error);
  // Passing the list through a vector parameter keeps the count at run time, even when the caller
  // writes braces. Derived has one member of its own, so an empty list throws and naming third is
  // enough; the base's two fields are not asked for.
  const auto extended = [](std::vector<Field> fields) {
    return RecordDescriptor::extending<Derived, Base>("Derived", std::move(fields));
  };
  EXPECT_THROW(extended({}), std::logic_error);
  EXPECT_NO_THROW(extended({field<&Derived::third>("third")}));
}

}  // namespace
}  // namespace tessaron::protocol
