// Compiled by a test that expects the compiler to refuse it: each descriptor
// below leaves a member of its struct out, which would never be read or
// written.

#include "protocol/record.hpp"

namespace tessaron::protocol {

struct Kept {
  std::string name;
  std::int64_t count = 0;
  static const RecordDescriptor& descriptor();
};

#ifdef FORGOTTEN_IN_EXTENDING
const RecordDescriptor& Kept::descriptor() {
  static const RecordDescriptor d = RecordDescriptor::of<Kept>(
      "Kept", {field<&Kept::name>("name"), field<&Kept::count>("count").has_default()});
  return d;
}

struct Extended : Kept {
  std::string shown;
  std::string forgotten;
  static const RecordDescriptor& descriptor();
};
const RecordDescriptor& Extended::descriptor() {
  static const RecordDescriptor d =
      RecordDescriptor::extending<Extended, Kept>("Extended", {field<&Extended::shown>("shown")});
  return d;
}
#else
const RecordDescriptor& Kept::descriptor() {
  static const RecordDescriptor d =
      RecordDescriptor::of<Kept>("Kept", {field<&Kept::name>("name")});
  return d;
}
#endif

}  // namespace tessaron::protocol
