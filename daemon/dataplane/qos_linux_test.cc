/*
 * Checks that apply and clear each issue the qdisc delete even when tc fails, and that only apply
 * logs.
 */
#include "daemon/dataplane/qos_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/log.h"

namespace vorna::daemon {
namespace {

using ::testing::ElementsAre;

TEST(QoSTest, RemovesShapingAndLogs) {
  FakeExecRunner exec;
  // tc failing, as it does when no qdisc is present, must not make apply fail.
  exec.On({"tc"}, ExecResult{.exit_code = 2, .output = "Error: Cannot delete qdisc"});
  log::Capture cap;
  EXPECT_TRUE(ApplyInterfaceQoS(exec, "vorna0", 20));
  ClearInterfaceQoS(exec, "vorna0");
  EXPECT_THAT(exec.CallLines(),
              ElementsAre("tc qdisc del dev vorna0 root", "tc qdisc del dev vorna0 root"));
  EXPECT_THAT(cap.Lines(),
              ElementsAre("[INFO] QoS: 记账 20 Mbps，不套 vorna0（限速在管控 DERP 传输）"));
}

}  // namespace
}  // namespace vorna::daemon
