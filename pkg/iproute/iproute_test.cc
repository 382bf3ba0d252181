/*
 * Tests NetlinkExec against the real `ip` inside a private network namespace. Devices are set up
 * with the real program, the in-process forms are run, and their effects and texts are read back
 * with `ip`. A Recorder serves as the fallback and logs every argv that reaches the real program,
 * which shows which forms stayed in-process. Both tests skip where a namespace cannot be made.
 */
#include "pkg/iproute/iproute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <functional>
#include <thread>

#include "pkg/base/strings.h"

namespace vorna::iproute {
namespace {

using ::testing::HasSubstr;

// Runs `body` on a thread in a network namespace of its own (what it and the programs it starts
// see); false when this host cannot make one.
bool InOwnNetns(const std::function<void()>& body) {
  bool made = false;
  std::thread t([&] {
    // unshare moves only this thread, and the programs it starts, into the new namespace; the
    // caller's thread keeps its own.
    if (unshare(CLONE_NEWNET) != 0) return;
    made = true;
    body();
  });
  // The join makes the write to `made` visible before it is read.
  t.join();
  return made;
}

// Runs the real `ip`, expects success, and returns its output for text checks.
std::string Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  ExecResult r = RealExec().Run(argv);
  EXPECT_TRUE(r.ok()) << str::Join(argv, " ") << ": " << r.output;
  return r.output;
}

// Records what reaches the real program.
class Recorder : public ExecRunner {
 public:
  // Logs the joined argv, then runs it for real, so the pass-through commands still take effect.
  ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& opts = {}) override {
    passed.push_back(str::Join(argv, " "));
    return RealExec().Run(argv, opts);
  }
  bool Has(const std::string& p) override { return RealExec().Has(p); }
  std::vector<std::string> passed;
};

// The tunnel's set-up as the data plane runs it, answered in-process, leaves the link as `ip`
// itself would: address, MTU, up, the subnet route; and the failures read as `ip`'s.
TEST(NetlinkExec, SetsUpALinkAsIpWould) {
  Recorder real;
  NetlinkExec ip(real);
  bool ran = InOwnNetns([&] {
    Ip({"link", "set", "lo", "up"});
    Ip({"link", "add", "vt0", "type", "veth", "peer", "name", "vt1"});
    Ip({"link", "set", "vt1", "up"});
    // Gives vt0 an address so the flush below has something to remove.
    Ip({"addr", "add", "192.0.2.9/24", "dev", "vt0"});

    EXPECT_TRUE(ip.Run({"ip", "link", "show", "dev", "vt0"}).ok());
    ExecResult missing = ip.Run({"ip", "link", "show", "dev", "vt9"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_THAT(missing.output, HasSubstr("does not exist"));

    EXPECT_TRUE(ip.Run({"ip", "addr", "flush", "dev", "vt0"}).ok());
    EXPECT_THAT(Ip({"-4", "addr", "show", "dev", "vt0"}), ::testing::Not(HasSubstr("inet ")));
    EXPECT_TRUE(ip.Run({"ip", "addr", "add", "10.9.0.7/32", "dev", "vt0"}).ok());
    ExecResult again = ip.Run({"ip", "addr", "add", "10.9.0.7/32", "dev", "vt0"});
    // The second add fails because the request carries NLM_F_EXCL.
    EXPECT_FALSE(again.ok());
    EXPECT_THAT(again.output, HasSubstr("File exists"));
    EXPECT_TRUE(ip.Run({"ip", "link", "set", "dev", "vt0", "mtu", "1380"}).ok());
    EXPECT_TRUE(ip.Run({"ip", "link", "set", "dev", "vt0", "up"}).ok());
    EXPECT_TRUE(ip.Run({"ip", "route", "replace", "10.9.0.0/24", "dev", "vt0"}).ok());
    // Repeating the replace must also succeed.
    EXPECT_TRUE(ip.Run({"ip", "route", "replace", "10.9.0.0/24", "dev", "vt0"}).ok());

    const std::string link = Ip({"link", "show", "dev", "vt0"});
    EXPECT_THAT(link, HasSubstr("mtu 1380"));
    EXPECT_THAT(link, HasSubstr(",UP"));
    EXPECT_THAT(Ip({"-4", "addr", "show", "dev", "vt0"}),
                HasSubstr("inet 10.9.0.7/32 scope global vt0"));
    EXPECT_EQ(str::TrimSpace(Ip({"route", "show", "dev", "vt0"})), "10.9.0.0/24 scope link");

    ExecResult down = ip.Run({"ip", "link", "set", "dev", "vt9", "up"});
    EXPECT_EQ(down.exit_code, 1);
    EXPECT_THAT(down.output, HasSubstr("Cannot find device \"vt9\""));
  });
  if (!ran) GTEST_SKIP() << "cannot make network namespaces here";
  // Nothing reached the real program: every form here was answered over netlink.
  EXPECT_THAT(real.passed, ::testing::IsEmpty());
}

// A route look-up answers with the words callers read (dev, via, src) as `ip route get` does;
// forms it does not know go to the program.
TEST(NetlinkExec, RouteLookupsMatchIpAndOtherCommandsPassThrough) {
  Recorder real;
  NetlinkExec ip(real);
  bool ran = InOwnNetns([&] {
    Ip({"link", "add", "vt0", "type", "veth", "peer", "name", "vt1"});
    Ip({"link", "set", "vt1", "up"});
    Ip({"addr", "add", "192.0.2.9/24", "dev", "vt0"});
    Ip({"link", "set", "vt0", "up"});
    Ip({"route", "add", "default", "via", "192.0.2.1", "dev", "vt0"});
    for (const std::vector<std::string>& q :
         {std::vector<std::string>{"ip", "-4", "route", "get", "1.1.1.1"},
          std::vector<std::string>{"ip", "route", "get", "192.0.2.1"}}) {
      ExecResult mine = ip.Run(q);
      ASSERT_TRUE(mine.ok()) << mine.output;
      // Compares against `ip`'s own output: the first word and the word after each of via, dev and
      // src, with "-" when the word is absent.
      std::vector<std::string> theirs = str::Fields(Ip({q.begin() + 1, q.end()}));
      std::vector<std::string> ours = str::Fields(mine.output);
      EXPECT_EQ(ours.front(), theirs.front());
      for (const char* word : {"via", "dev", "src"}) {
        auto at = [&](const std::vector<std::string>& w) {
          for (size_t i = 0; i + 1 < w.size(); ++i)
            if (w[i] == word) return w[i + 1];
          return std::string("-");
        };
        EXPECT_EQ(at(ours), at(theirs)) << word << " of " << str::Join(q, " ");
      }
    }
    Ip({"route", "del", "default"});
    // Without a default route the kernel answers ENETUNREACH, which comes back as status 2.
    ExecResult none = ip.Run({"ip", "route", "get", "203.0.113.1"});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_THAT(none.output, HasSubstr("RTNETLINK answers: Network is unreachable"));

    EXPECT_TRUE(ip.Run({"ip", "route", "flush", "dev", "vt0"}).ok());
    EXPECT_TRUE(ip.Run({"ip", "link", "del", "dev", "vt0"}).ok());
  });
  if (!ran) GTEST_SKIP() << "cannot make network namespaces here";
  // Only the two forms outside the known set reached the real program.
  EXPECT_THAT(real.passed, ::testing::ElementsAre("ip route flush dev vt0", "ip link del dev vt0"));
  // An IPv6 prefix and a name with a slash are not handled in-process. The MTU form is handled
  // whether or not the device exists.
  EXPECT_FALSE(NetlinkExec::Handles({"ip", "addr", "add", "fe80::1/64", "dev", "vt0"}));
  EXPECT_FALSE(NetlinkExec::Handles({"ip", "link", "show", "dev", "../x"}));
  EXPECT_TRUE(NetlinkExec::Handles({"ip", "link", "set", "dev", "vorna0", "mtu", "1380"}));
}

}  // namespace
}  // namespace vorna::iproute
