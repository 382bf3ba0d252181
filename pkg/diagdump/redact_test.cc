#include "pkg/diagdump/redact.h"

#include <gtest/gtest.h>

namespace vorna::diagdump {
namespace {

const std::string kB64 = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kB64b = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

TEST(RedactWGDumpTest, Cases) {
  struct {
    std::string in, want;
  } cases[] = {
      // interface line: 4 fields, third a port
      {kB64 + "\t" + kB64b + "\t51820\toff", "REDACTED\t" + kB64b + "\t51820\toff"},
      // 4 fields whose third is not a port stay
      {"a\tb\tc\td", "a\tb\tc\td"},
      // peer line: 8 fields, preshared key present / absent
      {kB64b + "\t" + kB64 + "\t1.2.3.4:5\t10.9.0.2/32\t0\t0\t0\t25",
       kB64b + "\tREDACTED\t1.2.3.4:5\t10.9.0.2/32\t0\t0\t0\t25"},
      {kB64b + "\t(none)\t1.2.3.4:5\t10.9.0.2/32\t0\t0\t0\toff",
       kB64b + "\t(none)\t1.2.3.4:5\t10.9.0.2/32\t0\t0\t0\toff"},
      // a hexadecimal preshared key counts as a key too
      {"p\t" + std::string(64, 'a') + "\te\ta\t0\t0\t0", "p\tREDACTED\te\ta\t0\t0\t0"},
      // a 6-field line is neither kind
      {"p\t" + kB64 + "\te\ta\t0\t0", "p\t" + kB64 + "\te\ta\t0\t0"},
      // key=value forms, any case and leading blanks
      {"  Private_Key=" + kB64, "private_key=REDACTED"},
      {"preshared_key=abc", "preshared_key=REDACTED"},
      {"public_key=" + kB64, "public_key=" + kB64},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactWGDump(c.in), c.want) << c.in;
}

TEST(RedactWGDumpTest, WholeDumpKeepsLinesAndNewlines) {
  std::string dump = kB64 + "\t" + kB64b + "\t51820\toff\n" + kB64b + "\t" + kB64 +
                     "\t(none)\t10.9.0.2/32\t0\t0\t0\toff\n";
  std::string out = RedactWGDump(dump);
  EXPECT_EQ(out.find(kB64), std::string::npos);
  EXPECT_EQ(out, "REDACTED\t" + kB64b + "\t51820\toff\n" + kB64b +
                     "\tREDACTED\t(none)\t10.9.0.2/32\t0\t0\t0\toff\n");
}

}  // namespace
}  // namespace vorna::diagdump
