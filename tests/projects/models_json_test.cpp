#include "projects/models_json.hpp"

#include <gtest/gtest.h>

namespace kelvane::projects {
namespace {

constexpr const char* kMinimal =
    R"({"name":"shop","rootPath":"/w/shop","displayPath":"~/shop","frameworks":[],"confidence":"HIGH",)"
    R"("evidence":"Process working directory","manifests":["package.json"]})";

TEST(ProjectIdentityJson, MissingOptionalsAreWrittenBackAsNull) {
  auto identity = json::read_text<records::ProjectIdentity>(kMinimal);
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_FALSE(identity->gitDirty.has_value());
  EXPECT_EQ(json::write(to_json(*identity)),
            R"({"name":"shop","rootPath":"/w/shop","displayPath":"~/shop","projectType":null,"frameworks":[],)"
            R"("repository":null,"gitBranch":null,"gitDirty":null,"confidence":"HIGH",)"
            R"("evidence":"Process working directory","manifests":["package.json"]})");
  identity->gitDirty = false;
  identity->repository = records::RepositoryInfo{std::nullopt, std::nullopt, "shop", "example.com/shop", std::nullopt};
  auto again = json::read_text<records::ProjectIdentity>(json::write(to_json(*identity)));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *identity);
}

TEST(ProjectIdentityJson, RefusesWhatTheRulesRefuse) {
  std::string base = kMinimal;
  auto with = [&](std::string from, std::string to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    const char* error_prefix;
  };
  for (const Case& c : {
           Case{with("\"HIGH\"", "\"high\""), "unknown variant `high`"},
           Case{with("\"HIGH\"", "{\"HIGH\":null}"), "invalid type: map"},
           Case{with("\"frameworks\":[],", ""), "missing field `frameworks`"},
           Case{with("\"name\":\"shop\",", "\"name\":\"shop\",\"name\":\"shop\","), "duplicate field `name`"},
           Case{with("\"frameworks\":[]", "\"frameworks\":[],\"repository\":{\"repository\":\"a\"}"),
                "missing field `remoteUrl`"},
           Case{with("\"frameworks\":[]", "\"frameworks\":[],\"gitDirty\":\"yes\""), "invalid type: string"},
       }) {
    auto identity = json::read_text<records::ProjectIdentity>(c.text);
    ASSERT_FALSE(identity.has_value()) << c.text;
    EXPECT_EQ(identity.error().rfind(c.error_prefix, 0), 0u) << identity.error();
  }
  auto extra = json::read_text<records::ProjectIdentity>(with("\"frameworks\"", "\"owner\":\"x\",\"frameworks\""));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(json::write(to_json(*extra)).find("owner"), std::string::npos);
}

TEST(RepositoryInfo, AbsentOptionalEqualsOnlyAbsent) {
  records::RepositoryInfo a{"GitHub", "acme", "shop", "github.com/acme/shop", "https://github.com/acme/shop"};
  records::RepositoryInfo b = a;
  b.webUrl.reset();
  EXPECT_NE(a, b);
}

TEST(RecentProjectJson, RoundTripsAndRefusesBadRecords) {
  const std::string identity = kMinimal;
  const std::string record = R"({"identity":)" + identity + R"(,"lastObserved":1700000000,"pinned":true,"knownPorts":[3000,5173]})";
  auto list = json::read_text<std::vector<RecentProject>>("[" + record + "]");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].knownPorts, (std::vector<std::uint16_t>{3000, 5173}));
  auto written = json::write(to_json(*list));
  EXPECT_EQ(written.rfind(R"([{"identity":{"name":"shop",)", 0), 0u);
  EXPECT_EQ(written.find("\n"), std::string::npos);
  EXPECT_EQ(json::read_text<std::vector<RecentProject>>(written).value(), *list);

  auto with = [&](std::string from, std::string to) {
    std::string text = "[" + record + "," + record + "]";
    const auto at = text.rfind(from);
    text.replace(at, from.size(), to);
    return text;
  };
  for (const std::string& bad : {
           with(R"(,"knownPorts":[3000,5173])", ""),
           with("1700000000", "-1"),
           with("1700000000", "1.5"),
           with("5173", "65536"),
           with(R"("pinned":true)", R"("pinned":"true")"),
           with(R"("HIGH")", R"("High")"),
       }) {
    EXPECT_FALSE(json::read_text<std::vector<RecentProject>>(bad).has_value()) << bad;
  }
  EXPECT_TRUE(json::read_text<std::vector<RecentProject>>(with("[3000,5173]", "[]")).has_value());
}

TEST(ProjectSnapshotJson, WritesEveryKey) {
  ProjectSnapshot snapshot;
  EXPECT_EQ(json::write(to_json(snapshot)), R"({"projects":[],"resolving":false,"storageError":null})");
  snapshot.storageError = "x";
  snapshot.resolving = true;
  EXPECT_EQ(json::write(to_json(snapshot)), R"({"projects":[],"resolving":true,"storageError":"x"})");
  actions::Applications applications{{"vscode"}, {"terminal"}};
  EXPECT_EQ(json::write(actions::to_json(applications)), R"({"editors":["vscode"],"terminals":["terminal"]})");
}

}  // namespace
}  // namespace kelvane::projects
