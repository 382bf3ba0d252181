#include "pkg/model/node_type.h"

#include <gtest/gtest.h>

namespace vorna::model {
namespace {

TEST(ParseNodeType, Table) {
  struct Case {
    const char* raw;
    const char* sn;
    const char* want;
  };
  const Case cases[] = {
      // The raw type wins over the serial number and is matched ignoring case.
      {"Linux_Agent", "VN-BOX-1", "linux_host"},
      {"EDGE_UNIT", "", "vorna_box"},
      {"edge_unit_plus", "", "vorna_box_plus"},
      {"mini_server", "", "vorna_cloud_router"},
      {"admin_desktop", "", "desktop_client"},
      {"windows_host", "", "desktop_client"},
      {"phone_ios", "", "phone_ios"},
      {"phone_android", "", "phone_android"},
      // Empty or unknown raw type: the serial number's prefix in upper case decides.
      {"", "vn-box-123", "vorna_box"},
      {"", "SKYBOX-7", "vorna_box"},
      {"", "VN-PLUS-1", "vorna_box_plus"},
      {"router", "SRV-9", "vorna_cloud_router"},
      {"", "vn-router-2", "vorna_cloud_router"},
      {"", "WND-1", "desktop_client"},
      {"", "VN-LX-1", "linux_host"},
      {"", "apl-1", "phone_ios"},
      {"", "PHAD-1", "phone_android"},
      {"", "PHA-1", "phone_android"},
      {"gadget", "linux-HOST0123", "linux_host"},
      {"", "", "linux_host"},
      // A prefix must start the serial number, not merely occur in it.
      {"", "X-VN-BOX-1", "linux_host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNodeType(c.raw, c.sn), c.want) << "raw=" << c.raw << " sn=" << c.sn;
  }
}

}  // namespace
}  // namespace vorna::model
