#pragma once

// One declarative mechanism for every JSON record of the system (sealed chat
// records, relay request and response bodies). A record is a plain struct with
// typed members whose initialisers are the defaults, plus one static
// descriptor that lists its fields in order, one for every member (a list
// that leaves a member out does not compile, or, put together from parts,
// throws when the descriptor is first built). The same descriptor drives
// strict parsing (collecting every violation), compact JSON writing in field
// order and a debug form without hidden fields.
//
// Declaring a record (header):
//
//   struct UserRegisterRequest {
//     std::optional<std::string> display_name;               // nullable, = null
//     std::string default_model = "deepseek-v4-flash";
//     std::int64_t max_tokens_per_request = 8000;
//     std::optional<std::int64_t> daily_token_budget;
//     static const RecordDescriptor& descriptor();
//   };
//
// and its field list (.cpp, so route files that include the header stay light):
//
//   const RecordDescriptor& UserRegisterRequest::descriptor() {
//     using R = UserRegisterRequest;
//     static const RecordDescriptor d = RecordDescriptor::of<R>("UserRegisterRequest", {
//         field<&R::display_name>("display_name").max_length(80).has_default(),
//         field<&R::default_model>("default_model").max_length(120).has_default(),
//         field<&R::max_tokens_per_request>("max_tokens_per_request").range(1,
//         128000).has_default(), field<&R::daily_token_budget>("daily_token_budget").range(1,
//         100000000).has_default(),
//     });
//     return d;
//   }
//
// Reading the notation "name (type, constraints, flags, = default)":
//   text -> std::string          int -> std::int64_t        number -> double
//   bool -> bool                 object -> JsonObject       list of X -> std::vector<X>
//   `OtherRecord` -> OtherRecord (a struct with its own descriptor())
//   nullable -> std::optional<X> (null is accepted and written as null)
//   "= value" -> the member initialiser plus .has_default(); without "=" the
//                field is required, even when it is nullable
//   hidden -> .hidden()
//   length a to b / at most b / at least a -> .length(a, b) / .max_length(b) / .min_length(a)
//                (code points, not bytes)
//   a to b / at least a (int or number) -> .range(a, b) / .at_least(a) (inclusive)
//   text, one of "x", "y" (or only "x") -> .pattern_one_of({"x", "y"})
//                (refused as string_pattern_mismatch with the pattern ^(x|y)$)
//   one of "x", "y" (a literal type, no "text") -> .one_of({"x", "y"}) (literal_error)
//   only ASCII letters, digits and the characters ... -> .ascii_chars("._:-")
//   object of text / object of int -> .object_of_text() / .object_of_int()
//   any other whole-string pattern -> .pattern("^...$", predicate)
//   (extends `Base`) -> struct Derived : Base {...} and
//                RecordDescriptor::extending<Derived, Base>("Derived", {own fields})
// Constraints on a list or an optional apply to each value inside it.
//
// Strictness: text must be a JSON string; an int a JSON integer within int64
// (never a bool, a float or a numeric string); a number an integer or a finite
// float; a bool a JSON boolean; null only for std::optional members (null for
// a non-nullable field with a default is refused). Keys the record does not
// declare are ignored. Violations raise ValidationError with pydantic-style
// {"type","loc","msg"} items; no item ever carries the input value.

#include <boost/pfr/tuple_size.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/errors.hpp"

namespace tessaron::protocol {

using Loc = std::vector<LocItem>;

// A free-form JSON field ("object"). Holds its value in insertion order so
// that a passed-through object is written back as it came.
class JsonObject {
 public:
  JsonObject();                                     // {}
  JsonObject(const nlohmann::ordered_json& value);  // NOLINT: implicit on purpose
  JsonObject(const nlohmann::json& value);          // NOLINT
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept;
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject();

  const nlohmann::ordered_json& get() const;
  nlohmann::ordered_json& get();

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  std::unique_ptr<nlohmann::ordered_json> value_;
};

class RecordDescriptor;

namespace record_detail {

enum class Kind : std::uint8_t { text, integer, number, boolean, object, record, optional, list };

// Shape of a member type, built at compile time from the C++ type; the
// untyped parser and writer walk it.
struct TypeNode {
  Kind kind;
  const TypeNode* inner = nullptr;
  const RecordDescriptor& (*descriptor)() = nullptr;
  // optional
  bool (*has_value)(const void*) = nullptr;
  void* (*emplace)(void*) = nullptr;
  void (*reset)(void*) = nullptr;
  const void* (*value)(const void*) = nullptr;
  // list
  std::size_t (*size)(const void*) = nullptr;
  void (*resize)(void*, std::size_t) = nullptr;
  void* (*element)(void*, std::size_t) = nullptr;
  const void* (*const_element)(const void*, std::size_t) = nullptr;
};

template <typename V>
struct TypeOf {
  static_assert(sizeof(V) == 0,
                "record members are std::string, std::int64_t, double, bool, JsonObject, a "
                "record, std::optional<...> or std::vector<...>");
};
template <>
struct TypeOf<std::string> {
  static constexpr TypeNode node{.kind = Kind::text};
};
template <>
struct TypeOf<std::int64_t> {
  static constexpr TypeNode node{.kind = Kind::integer};
};
template <>
struct TypeOf<double> {
  static constexpr TypeNode node{.kind = Kind::number};
};
template <>
struct TypeOf<bool> {
  static constexpr TypeNode node{.kind = Kind::boolean};
};
template <>
struct TypeOf<JsonObject> {
  static constexpr TypeNode node{.kind = Kind::object};
};

template <typename R>
concept DescribedRecord = requires {
  { R::descriptor() } -> std::same_as<const RecordDescriptor&>;
};

template <DescribedRecord R>
struct TypeOf<R> {
  static constexpr TypeNode node{.kind = Kind::record, .descriptor = &R::descriptor};
};

template <typename V>
struct TypeOf<std::optional<V>> {
  using O = std::optional<V>;
  static bool has_value(const void* p) { return static_cast<const O*>(p)->has_value(); }
  static void* emplace(void* p) { return &static_cast<O*>(p)->emplace(); }
  static void reset(void* p) { static_cast<O*>(p)->reset(); }
  static const void* value(const void* p) { return &**static_cast<const O*>(p); }
  static constexpr TypeNode node{.kind = Kind::optional,
                                 .inner = &TypeOf<V>::node,
                                 .has_value = &has_value,
                                 .emplace = &emplace,
                                 .reset = &reset,
                                 .value = &value};
};

template <typename V>
struct TypeOf<std::vector<V>> {
  using L = std::vector<V>;
  static std::size_t size(const void* p) { return static_cast<const L*>(p)->size(); }
  static void resize(void* p, std::size_t n) {
    static_cast<L*>(p)->clear();
    static_cast<L*>(p)->resize(n);
  }
  static void* element(void* p, std::size_t i) { return &(*static_cast<L*>(p))[i]; }
  static const void* const_element(const void* p, std::size_t i) {
    return &(*static_cast<const L*>(p))[i];
  }
  static constexpr TypeNode node{.kind = Kind::list,
                                 .inner = &TypeOf<V>::node,
                                 .size = &size,
                                 .resize = &resize,
                                 .element = &element,
                                 .const_element = &const_element};
};

template <auto Member>
struct MemberOf;
template <typename C, typename V, V C::*M>
struct MemberOf<M> {
  using Class = C;
  using Value = V;
  static void* get(void* r) { return &(static_cast<C*>(r)->*M); }
  static const void* cget(const void* r) { return &(static_cast<const C*>(r)->*M); }
};

// One address per record type, so a descriptor can refuse a field that
// belongs to another struct (for instance a base member listed again).
template <typename C>
inline constexpr char owner_tag = 0;

// A numeric bound as declared, kept with its kind so the message shows it the
// way it was written (1, 3.0 -> "3", 0.25).
struct Bound {
  bool integral = true;
  std::int64_t i = 0;
  double d = 0.0;
};

}  // namespace record_detail

// A whole-string pattern: the regular-expression text shown in the violation
// message and a predicate that decides it.
struct Pattern {
  std::string text;
  std::function<bool(std::string_view)> matches;
};

// One declared field. Built with field<&Record::member>("json_name") and the
// chained constraint calls below.
class Field {
 public:
  Field(std::string name, const record_detail::TypeNode* type, void* (*get)(void*),
        const void* (*cget)(const void*), const void* owner);

  Field& has_default();
  Field& hidden();
  Field& min_length(std::size_t n);
  Field& max_length(std::size_t n);
  Field& length(std::size_t min, std::size_t max);
  template <std::integral A, std::integral B>
  Field& range(A lo, B hi) {
    return set_range(int_bound(lo), int_bound(hi));
  }
  Field& range(double lo, double hi) { return set_range(double_bound(lo), double_bound(hi)); }
  template <std::integral A>
  Field& at_least(A lo) {
    ge_ = int_bound(lo);
    return *this;
  }
  Field& at_least(double lo) {
    ge_ = double_bound(lo);
    return *this;
  }
  Field& one_of(std::vector<std::string> values);
  Field& pattern_one_of(std::vector<std::string> values);
  Field& ascii_chars(std::string_view extra);
  Field& pattern(std::string text, std::function<bool(std::string_view)> matches);
  Field& object_of_text();
  Field& object_of_int();

  const std::string& name() const { return name_; }
  bool required() const { return !has_default_; }
  bool is_hidden() const { return hidden_; }
  const record_detail::TypeNode& type() const { return *type_; }

 private:
  friend class RecordDescriptor;
  friend struct RecordCodec;

  template <typename I>
  static record_detail::Bound int_bound(I v) {
    return {true, static_cast<std::int64_t>(v), static_cast<double>(v)};
  }
  static record_detail::Bound double_bound(double v) { return {false, 0, v}; }
  Field& set_range(record_detail::Bound lo, record_detail::Bound hi);

  std::string name_;
  const record_detail::TypeNode* type_;
  void* (*get_)(void*);
  const void* (*cget_)(const void*);
  const void* owner_;
  bool has_default_ = false;
  bool hidden_ = false;
  std::optional<std::size_t> min_length_;
  std::optional<std::size_t> max_length_;
  std::optional<record_detail::Bound> ge_;
  std::optional<record_detail::Bound> le_;
  std::vector<std::string> literals_;
  std::optional<Pattern> pattern_;
  std::optional<record_detail::Kind> object_values_;
};

template <auto Member>
Field field(std::string json_name) {
  using M = record_detail::MemberOf<Member>;
  return Field(std::move(json_name), &record_detail::TypeOf<typename M::Value>::node, &M::get,
               &M::cget, &record_detail::owner_tag<typename M::Class>);
}

namespace record_detail {

// Stands for any member in an aggregate initialiser; named only where
// nothing is evaluated.
struct AnyMember {
  template <typename T>
  operator T&() const&& noexcept;
};

template <typename R, typename Base, std::size_t... I>
constexpr bool initialisable_after_base(std::index_sequence<I...>) {
  return requires { R{std::declval<Base>(), (static_cast<void>(I), AnyMember{})...}; };
}

template <typename R, typename Base, std::size_t N = 0>
constexpr std::size_t members_after_base() {
  if constexpr (initialisable_after_base<R, Base>(std::make_index_sequence<N + 1>{})) {
    return members_after_base<R, Base, N + 1>();
  } else {
    return N;
  }
}

// The members a record struct declares itself. Boost.PFR counts those of an
// aggregate without a base; for a record that extends another, the members
// are the initialisers that may follow its base's.
template <typename R, typename Base = void>
constexpr std::size_t own_members() {
  if constexpr (std::is_void_v<Base>) {
    return boost::pfr::tuple_size_v<R>;
  } else {
    return members_after_base<R, Base>();
  }
}

template <std::size_t N>
std::vector<Field> field_list(Field (&fields)[N]) {
  return {std::make_move_iterator(std::begin(fields)), std::make_move_iterator(std::end(fields))};
}

}  // namespace record_detail

// A record's field list, base fields first for a record that extends another.
// It names every member the struct declares, since a member left out would
// never be read or written: a braced list is counted when it compiles, a
// list put together from shared parts when the descriptor is built.
class RecordDescriptor {
 public:
  template <typename R, std::size_t N>
  static RecordDescriptor of(std::string name, Field (&&fields)[N]) {
    static_assert(N == record_detail::own_members<R>(),
                  "a record's descriptor lists every member of its struct");
    return of<R>(std::move(name), record_detail::field_list(fields));
  }
  template <typename R>
  static RecordDescriptor of(std::string name, std::vector<Field> fields) {
    return RecordDescriptor(std::move(name), &record_detail::owner_tag<R>, nullptr, nullptr,
                            record_detail::own_members<R>(), std::move(fields));
  }

  template <typename R, typename Base, std::size_t N>
  requires std::derived_from<R, Base> && record_detail::DescribedRecord<Base>
  static RecordDescriptor extending(std::string name, Field (&&fields)[N]) {
    static_assert(N == record_detail::own_members<R, Base>(),
                  "a record's descriptor lists every member of its struct");
    return extending<R, Base>(std::move(name), record_detail::field_list(fields));
  }
  template <typename R, typename Base>
  requires std::derived_from<R, Base> && record_detail::DescribedRecord<Base>
  static RecordDescriptor extending(std::string name, std::vector<Field> fields) {
    return RecordDescriptor(std::move(name), &record_detail::owner_tag<R>, &Base::descriptor(),
                            &to_base<R, Base>, record_detail::own_members<R, Base>(),
                            std::move(fields));
  }

  const std::string& name() const { return name_; }
  const RecordDescriptor* base() const { return base_; }
  const std::vector<Field>& own_fields() const { return fields_; }
  // JSON names of every field in order, base fields first.
  std::vector<std::string> field_names() const;
  // The field of that JSON name, in this record or the one it extends.
  const Field* find_field(std::string_view json_name) const;

 private:
  friend struct RecordCodec;

  RecordDescriptor(std::string name, const void* owner, const RecordDescriptor* base,
                   void* (*to_base)(void*), std::size_t members, std::vector<Field> fields);

  template <typename R, typename Base>
  static void* to_base(void* p) {
    return static_cast<Base*>(static_cast<R*>(p));
  }

  std::string name_;
  const RecordDescriptor* base_;
  void* (*to_base_)(void*);
  std::vector<Field> fields_;
};

namespace record_detail {

void parse_into(const RecordDescriptor& d, void* out, const nlohmann::json& in, const Loc& loc);
void parse_into(const RecordDescriptor& d, void* out, const nlohmann::ordered_json& in,
                const Loc& loc);
void parse_text_into(const RecordDescriptor& d, void* out, std::string_view text, const Loc& loc);
void write_json(const RecordDescriptor& d, const void* in, nlohmann::ordered_json& out);
std::string json_text(const RecordDescriptor& d, const void* in);
std::string debug_text(const RecordDescriptor& d, const void* in);
void validate(const RecordDescriptor& d, const void* in, void* scratch, const Loc& loc);

}  // namespace record_detail

// Reads a record from a JSON value; `loc` is the prefix of every violation's
// location ({"body"} for a request body, {"query"} for query parameters).
// Throws ValidationError listing every violation.
template <record_detail::DescribedRecord T>
T parse_record(const nlohmann::json& value, const Loc& loc = {}) {
  T out{};
  record_detail::parse_into(T::descriptor(), &out, value, loc);
  return out;
}
template <record_detail::DescribedRecord T>
T parse_record(const nlohmann::ordered_json& value, const Loc& loc = {}) {
  T out{};
  record_detail::parse_into(T::descriptor(), &out, value, loc);
  return out;
}

// Reads a record from JSON text. Text that is not JSON is one "json_invalid"
// violation at loc + [byte position].
template <record_detail::DescribedRecord T>
T parse_record_text(std::string_view text, const Loc& loc = {}) {
  T out{};
  record_detail::parse_text_into(T::descriptor(), &out, text, loc);
  return out;
}

// Checks a record built in code against its own declaration (lengths,
// ranges, patterns); throws ValidationError like parse_record.
template <record_detail::DescribedRecord T>
void validate_record(const T& record, const Loc& loc = {}) {
  T scratch{};
  record_detail::validate(T::descriptor(), &record, &scratch, loc);
}

// The record as a JSON object in field order, every field present (null for
// an empty optional), hidden fields included. The two-argument form is also
// nlohmann's conversion hook, so `nlohmann::ordered_json j = record;` works
// (found by argument lookup: for records declared in tessaron::protocol).
template <record_detail::DescribedRecord T>
void to_json(nlohmann::ordered_json& out, const T& record) {
  record_detail::write_json(T::descriptor(), &record, out);
}
// `Json` is a parameter only so the header needs no complete JSON type; call
// it as to_json(record).
template <record_detail::DescribedRecord T, typename Json = nlohmann::ordered_json>
Json to_json(const T& record) {
  Json out;
  record_detail::write_json(T::descriptor(), &record, out);
  return out;
}

// Compact JSON text in field order (through the project's one writer).
template <record_detail::DescribedRecord T>
std::string record_json_text(const T& record) {
  return record_detail::json_text(T::descriptor(), &record);
}

// Compact JSON text with hidden fields left out at every level; the only form
// of a record that may be logged.
template <record_detail::DescribedRecord T>
std::string record_debug_text(const T& record) {
  return record_detail::debug_text(T::descriptor(), &record);
}

}  // namespace tessaron::protocol
