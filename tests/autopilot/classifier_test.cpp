#include "autopilot/classifier.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.hpp"

namespace kelvane::autopilot::classifier {
namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

class Classifier : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.write("shop/package.json", R"({"name":"shop"})");
    temp_.write("blog/package.json", R"({"name":"blog"})");
    temp_.make_dir("shop/src/pages");
    shop_ = (temp_.path() / "shop").string();
    blog_ = (temp_.path() / "blog").string();
  }

  // A vite server run by node in the shop project, seen before, with every detail known.
  records::PortEntry dev_server() const {
    records::PortEntry owner;
    owner.pid = 812;
    owner.process = "node";
    owner.executable = "/usr/bin/node";
    owner.command = {"node", shop_ + "/node_modules/vite/bin/vite.js"};
    owner.user = "dev";
    owner.startedAt = kNow - 100;
    owner.parentPid = 800;
    owner.cwd = shop_ + "/src";
    owner.system = false;
    owner.isProtected = false;
    return owner;
  }

  testing::TempDir temp_;
  std::string shop_;
  std::string blog_;
};

TEST_F(Classifier, NoOwnerIsBlocked) {
  const Safety safety = classify(std::nullopt, shop_, true, kNow);
  EXPECT_EQ(safety.category, Category::Unknown);
  EXPECT_EQ(safety.risk, ConflictRisk::Blocked);
  EXPECT_EQ(safety.heading, kUnverifiedHeading);
  EXPECT_EQ(safety.reasons, std::vector<std::string>{kNoOwner});
  EXPECT_FALSE(safety.project);
  EXPECT_FALSE(safety.projectPath);
  EXPECT_TRUE(safety.previouslyObserved);
}

TEST_F(Classifier, ADevelopmentServerOfTheSameProjectIsLowWithOneReason) {
  const Safety safety = classify(dev_server(), shop_ + "//", true, kNow);
  EXPECT_EQ(safety.category, Category::DevServer);
  EXPECT_EQ(safety.risk, ConflictRisk::Low);
  EXPECT_EQ(safety.heading, kDevServerHeading);
  EXPECT_EQ(safety.reasons, std::vector<std::string>{kDevServer});
  EXPECT_EQ(safety.project, "shop");
  EXPECT_EQ(safety.projectPath, shop_);
  EXPECT_FALSE(safety.differentProject);
  EXPECT_FALSE(safety.possiblyStale);
}

struct Case {
  const char* what;
  std::function<void(records::PortEntry&)> change;
  Category category;
  ConflictRisk risk;
  const char* heading;
  std::vector<std::string> reasons;
};

TEST_F(Classifier, KindsAndRisks) {
  using C = Category;
  using R = ConflictRisk;
  const std::string infrastructure = "postgres appears to be a database or infrastructure service. Stopping it may "
                                     "interrupt other applications. Explicit confirmation is required.";
  const std::vector<Case> cases = {
      {"pid below 5", [](auto& o) { o.pid = 4; }, C::SystemProcess, R::Blocked, kProtectedHeading, {kProtected}},
      {"owned by root", [](auto& o) { o.user = "root"; }, C::SystemProcess, R::Blocked, kProtectedHeading, {kProtected}},
      {"marked protected", [](auto& o) { o.isProtected = true; }, C::SystemProcess, R::Blocked, kProtectedHeading, {kProtected}},
      {"marked system", [](auto& o) { o.system = true; }, C::SystemProcess, R::Blocked, kProtectedHeading, {kProtected}},
      {"no pid", [](auto& o) { o.pid.reset(); }, C::SystemProcess, R::Blocked, kProtectedHeading, {kProtected}},
      {"no start time", [](auto& o) { o.startedAt.reset(); }, C::Unknown, R::Blocked, kUnverifiedHeading, {kIncomplete}},
      {"no user", [](auto& o) { o.user.reset(); }, C::Unknown, R::Blocked, kUnverifiedHeading, {kIncomplete}},
      {"no executable", [](auto& o) { o.executable.reset(); }, C::Unknown, R::Blocked, kUnverifiedHeading, {kIncomplete}},
      {"no arguments", [](auto& o) { o.command.clear(); }, C::Unknown, R::Blocked, kUnverifiedHeading, {kIncomplete}},
      {"sshd is a system service first", [](auto& o) { o.executable = "/usr/sbin/sshd"; }, C::SystemProcess,
       R::Blocked, kCriticalHeading, {kCritical}},
      {"postgres", [](auto& o) { o.process = "postgres"; }, C::Infrastructure, R::High, kInfrastructureHeading,
       {infrastructure}},
      {"postgres with a vite argument",
       [](auto& o) {
         o.process = "postgres";
         o.command = {"postgres", "vite"};
       },
       C::Infrastructure, R::High, kInfrastructureHeading, {infrastructure}},
      {"python3 serving http.server",
       [](auto& o) {
         o.process = "python3";
         o.executable = "/usr/bin/python3";
         o.command = {"python3", "-m", "http.server"};
       },
       C::DevServer, R::Low, kDevServerHeading, {kDevServer}},
      {"python3 running a script",
       [](auto& o) {
         o.process = "python3";
         o.executable = "/usr/bin/python3";
         o.command = {"python3", "app.py"};
       },
       C::UserProcess, R::High, kOtherHeading, {kOther}},
      {"python without the 3 is on no list",
       [](auto& o) {
         o.process = "python";
         o.executable = "/usr/bin/python";
         o.command = {"python", "-m", "http.server"};
       },
       C::UserProcess, R::High, kOtherHeading, {kOther}},
      {"a marker is case-sensitive", [](auto& o) { o.command = {"node", "server.js", "Dev"}; }, C::UserProcess,
       R::High, kOtherHeading, {kOther}},
      {"node with --watch", [](auto& o) { o.command = {"node", "--watch", "server.js"}; }, C::DevServer, R::Low,
       kDevServerHeading, {kDevServer}},
      {"a name is compared lower-cased",
       [](auto& o) {
         o.process = "Vite";
         o.executable = "/opt/tools/Vite";
         o.command = {"Vite"};
       },
       C::DevServer, R::Low, kDevServerHeading, {kDevServer}},
      {"a process.title owner matches no name",
       [](auto& o) {
         o.process = "next-server (v1";
         o.command = {"next-server (v14.2.3)"};
       },
       C::UserProcess, R::High, kOtherHeading, {kOther}},
      {"a cut name matches through its arguments",
       [](auto& o) {
         o.process = "webpack-dev-ser";
         o.command = {"node", "/w/shop/node_modules/.bin/webpack-dev-server"};
       },
       C::DevServer, R::Low, kDevServerHeading, {kDevServer}},
      {"a path ending in .. gives no name",
       [](auto& o) {
         o.process = "x";
         o.executable = "/opt/vite/..";
         o.command = {"/opt/vite/.."};
       },
       C::UserProcess, R::High, kOtherHeading, {kOther}},
      {"no parent", [](auto& o) { o.parentPid.reset(); }, C::DevServer, R::High, kDevServerHeading,
       {kDevServer, kAttributionIncomplete}},
      {"another process without a working directory",
       [](auto& o) {
         o.command = {"node", "app.js"};
         o.cwd.reset();
       },
       C::Unknown, R::High, kOtherHeading, {kOther, kAttributionIncomplete}},
  };
  for (const Case& c : cases) {
    records::PortEntry owner = dev_server();
    c.change(owner);
    const Safety safety = classify(owner, shop_, true, kNow);
    EXPECT_EQ(safety.category, c.category) << c.what;
    EXPECT_EQ(safety.risk, c.risk) << c.what;
    EXPECT_EQ(safety.heading, c.heading) << c.what;
    EXPECT_EQ(safety.reasons, c.reasons) << c.what;
    // The project is filled in whenever the working directory is known, whatever the verdict.
    EXPECT_EQ(safety.project.has_value(), owner.cwd.has_value()) << c.what;
  }
}

TEST_F(Classifier, AnotherProjectRaisesLowToMediumAndAnOldServerThereMayBeLeftOver) {
  const Safety other = classify(dev_server(), blog_, true, kNow);
  EXPECT_TRUE(other.differentProject);
  EXPECT_EQ(other.risk, ConflictRisk::Medium);
  EXPECT_EQ(other.reasons, (std::vector<std::string>{kDevServer, kDifferentProject}));

  const Safety unseen = classify(dev_server(), blog_, false, kNow);
  EXPECT_EQ(unseen.risk, ConflictRisk::Medium);
  EXPECT_EQ(unseen.reasons, (std::vector<std::string>{kDevServer, kDifferentProject, kNotObserved}));

  auto orphan = dev_server();
  orphan.parentPid.reset();
  EXPECT_EQ(classify(orphan, blog_, true, kNow).risk, ConflictRisk::High);

  auto old = dev_server();
  old.startedAt = kNow - kStaleAge;
  const Safety stale = classify(old, blog_, true, kNow);
  EXPECT_TRUE(stale.possiblyStale);
  EXPECT_EQ(stale.reasons.back(), kPossiblyStale);
  old.startedAt = kNow - kStaleAge + 1;
  EXPECT_FALSE(classify(old, blog_, true, kNow).possiblyStale);
  old.startedAt = kNow - 10 * kStaleAge;
  EXPECT_FALSE(classify(old, shop_, true, kNow).possiblyStale);  // the same project, never
  old.startedAt = kNow + 50;  // a start in the future is age 0
  EXPECT_FALSE(classify(old, blog_, true, kNow).possiblyStale);

  auto infrastructure = dev_server();
  infrastructure.process = "redis-server";
  infrastructure.startedAt = kNow - 10 * kStaleAge;
  const Safety redis = classify(infrastructure, blog_, true, kNow);
  EXPECT_EQ(redis.risk, ConflictRisk::High);  // a higher risk stays
  EXPECT_FALSE(redis.possiblyStale);           // only development servers
}

TEST_F(Classifier, ProjectRootsAndNames) {
  EXPECT_EQ(project_root(shop_ + "/src/pages"), shop_);
  EXPECT_EQ(project_name(shop_ + "/src/pages"), "shop");
  EXPECT_EQ(project_name("/"), "/");
  // A path the privacy guard refuses is used as written.
  EXPECT_EQ(project_root("relative/dir"), "relative/dir");
  // No project above: the directory itself.
  const std::string plain = temp_.make_dir("loose/dir").string();
  EXPECT_EQ(project_root(plain), plain);
  EXPECT_EQ(project_name(plain), "dir");
}

}  // namespace
}  // namespace kelvane::autopilot::classifier
